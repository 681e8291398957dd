// klsimtruth: the true length, width and height of every item a scene file
// holds at one moment (kl_sim_truth.h), and, given a capture's status
// document, the measured dimensions beside those of what was measured, with
// the error in millimetres and in divisions.
#include "sim/kl_sim_rig.h"
#include "sim/kl_sim_scene_file.h"
#include "sim/kl_sim_truth.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace pt = boost::property_tree;

namespace {

constexpr double kPi = 3.14159265358979323846;

void printItem(const KL_SimRig& rig, const KL_SimTrueItem& item)
{
    // The optional remarks print as empty strings when they do not apply. The angle is kept in
    // radians and shown in degrees.
    std::printf("%s: %.0f x %.0f x %.0f mm (centre %.0f %.0f, turned %.1f deg%s%s%s)\n", item.name.c_str(), item.length,
                item.width, item.height, item.centre[0], item.centre[1], item.angle * 180.0 / kPi,
                item.carried ? ", on the blades" : "", item.moving ? ", moving" : "",
                KL_SimInZone(rig, item) ? "" : ", outside the zone");
}

// The return value becomes the exit status: 0 only when dimensions were published and no error
// exceeds one division.
int compare(const KL_SimRig& rig, double t, const std::string& statusPath)
{
    pt::ptree doc;
    // read_xml throws both for a file it cannot open and for malformed XML.
    try {
        pt::read_xml(statusPath, doc);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "klsimtruth: %s\n", e.what());
        return 1;
    }
    KL_SimPublished published;
    if (!KL_SimReadPublished(doc, published)) {
        std::fprintf(stderr, "klsimtruth: %s holds no Dimensions\n", statusPath.c_str());
        return 1;
    }
    // A forklift's capture measures the load on its blades; any other what
    // stands in the zone.
    const std::string& mode = published.mode;
    const bool carried = mode == "Stop and Go" || mode == "In Motion";
    std::vector<KL_SimTrueItem> seen;
    // Same choice of freight as the capture: items of the other kind, or with their centre outside
    // the zone, would distort the union below.
    for (const KL_SimTrueItem& item : KL_SimTrueItems(rig.scene, t))
        if (item.carried == carried && KL_SimInZone(rig, item))
            seen.push_back(item);
    if (seen.empty()) {
        std::fprintf(stderr, "klsimtruth: at %.2f s no %s is in the zone\n", t,
                     carried ? "forklift's load" : "freight");
        return 1;
    }
    const KL_SimTrueItem truth = KL_SimTrueUnion(seen, rig.scene.floorHeight);
    std::printf("measured (%s) at %.2f s: %s, true size %.0f x %.0f x %.0f mm\n", mode.c_str(), t, truth.name.c_str(),
                truth.length, truth.width, truth.height);
    // Checked after the true size is printed, so that a refused capture still shows what stood
    // there.
    if (published.unknown) {
        std::printf("not measured: %s\n", published.reason.c_str());
        return 1;
    }
    const char* unit = published.unit.c_str();
    const double mm = published.mmPerUnit;
    const double division = published.division;
    std::printf("%-8s %12s %14s %12s %10s\n", "", "measured", "", "true", "error");
    int worst = 0;
    const char* names[3] = {"Length", "Width", "Height"};
    const double truths[3] = {truth.length, truth.width, truth.height};
    for (int i = 0; i < 3; ++i) {
        const double value = published.size[i];
        // Positive when the capture measured too large. With 120 cm published, a true 1192 mm and
        // a division of 2 cm, the error is +8 mm, or 8 / (2 * 10) = 0.4 divisions.
        const double error = value * mm - truths[i];
        // A division of 0 means none was published; the quotient is then set to 0 instead of
        // dividing by zero.
        const double divisions = division > 0 ? error / (division * mm) : 0.0;
        std::printf("%-8s %7.2f %-4s (%7.1f mm) %7.1f mm %+7.1f mm = %+5.2f division(s) of %g %s\n", names[i], value,
                    unit, value * mm, truths[i], error, divisions, division, unit);
        // Rounded up to whole divisions: 0.4 gives 1, 1.2 gives 2. The small slack keeps rounding
        // noise on an error of exactly one division from raising it to 2.
        worst = std::max(worst, static_cast<int>(std::ceil(std::fabs(divisions) - 1e-9)));
    }
    std::printf("largest error: %s one division\n", worst <= 1 ? "within" : "more than");
    return worst <= 1 ? 0 : 1;
}

void usage()
{
    // Goes to stderr, which keeps stdout for results.
    std::fprintf(stderr,
                 "usage: klsimtruth <scene.json> [--time <s>] [<status.xml>]\n"
                 "Prints the true length x width x height of every item of the scene at the scene time given (by\n"
                 "default the moment a capture of the scene is meant for: the first stretch in which freight stands\n"
                 "still in the zone below the cameras, or the first moment a forklift's load drives into it). With\n"
                 "a capture's status document (kltracker -result), the measured dimensions beside those of what the\n"
                 "capture measured (everything in the zone together; a forklift's capture, its load), with the\n"
                 "error in millimetres and in divisions. Exit status 1 when an error exceeds one division.\n");
}

}  // namespace

int main(int argc, char** argv)
{
    std::string scenePath, statusPath;
    double t = 0.0;
    bool timeGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            usage();
            return 2;
        }
        if (arg == "--time" && i + 1 < argc) {
            char* end = nullptr;
            t = std::strtod(argv[++i], &end);
            // Rejects trailing text, as in "5s", as well as infinity and NaN, which strtod
            // accepts.
            if (!end || *end || !std::isfinite(t)) {
                usage();
                return 2;
            }
            // Remembered apart from t, because 0 is a valid time to ask for.
            timeGiven = true;
        } else if (scenePath.empty()) {
            scenePath = arg;
        } else if (statusPath.empty()) {
            statusPath = arg;
        } else {
            usage();
            return 2;
        }
    }
    if (scenePath.empty()) {
        usage();
        return 2;
    }
    KL_SimRig rig;
    std::string error;
    if (!KL_LoadSimScene(scenePath, rig, error)) {
        std::fprintf(stderr, "klsimtruth: %s\n", error.c_str());
        return 1;
    }
    bool carried = false;
    KL_SimSpan moment;
    double meantAt = 0.0;
    // Worked out even when a time is given, though only the runs without one use it. When it
    // returns false, meantAt stays 0 and moment empty.
    const bool meant = KL_SimCaptureMoment(rig, meantAt, carried, &moment);
    if (!timeGiven)
        t = meantAt;
    if (!timeGiven && statusPath.empty()) {
        // Every stretch in which the scene stands still, and a load that only drives through.
        bool any = false;
        for (const KL_SimSpan& span : KL_SimStillSpans(rig.scene)) {
            // Nothing changes within a still stretch, so one moment inside it shows the items for
            // all of it; an endless one is probed a second after its start.
            const double at = std::isfinite(span.to) ? (span.from + span.to) / 2 : span.from + 1.0;
            const std::vector<KL_SimTrueItem> items = KL_SimTrueItems(rig.scene, at);
            if (items.empty())
                continue;
            any = true;
            std::printf("from %.2f s to %.2f s:\n", span.from, span.to);
            for (const KL_SimTrueItem& item : items)
                printItem(rig, item);
        }
        // Tells the two kinds of capture moment apart. For a still stretch the moment lies after
        // its start, at most two seconds in; for a load driving through, both get the very same
        // value, so comparing with == is exact.
        if (meant && moment.from == t) {
            any = true;
            std::printf("from %.2f s to %.2f s, driving through:\n", moment.from, moment.to);
            for (const KL_SimTrueItem& item : KL_SimTrueItems(rig.scene, t))
                if (item.carried)
                    printItem(rig, item);
        }
        if (!any)
            std::fprintf(stderr, "klsimtruth: the scene holds no item\n");
        if (meant)
            std::printf("a capture is meant for %.2f s\n", t);
        return any ? 0 : 1;
    }
    // Reached with a status document but no time: without a meant moment there is nothing to
    // compare it with.
    if (!timeGiven && !meant) {
        std::fprintf(stderr, "klsimtruth: no freight ever stands in the zone\n");
        return 1;
    }
    // With a time given and no document, the items at that moment are listed, inside the zone or
    // not. An empty list gives exit status 1.
    if (statusPath.empty()) {
        const std::vector<KL_SimTrueItem> items = KL_SimTrueItems(rig.scene, t);
        std::printf("at %.2f s:\n", t);
        for (const KL_SimTrueItem& item : items)
            printItem(rig, item);
        return items.empty() ? 1 : 0;
    }
    return compare(rig, t, statusPath);
}
