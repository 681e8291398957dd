// scene_accuracy: the appliance's accuracy on scene files, measured through
// the user's own route (kl_scene_route.h) and against the scenes' truth
// (sim/kl_sim_truth.h). Per scene: what the item is, its true and measured
// size, the error per dimension in millimetres and in divisions, the result
// code and message; then the summary an inspector asks for, overall, per
// camera family and per kind of item. Exit status 1 when a dimension
// published with code 0 is more than one division off.
#include "bench/kl_scene_plan.h"
#include "bench/kl_scene_route.h"
#include "sensors/kl_calib_reference.h"

#include <boost/filesystem.hpp>
#include <boost/log/core.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;
using nlohmann::json;

namespace {

// The defaults stand for a run with nothing but scene paths on the command line. Only the scenes
// have no default, and parseOptions refuses a command line without one.
struct Options {
    std::vector<std::string> scenes;
    std::string calibration;  // a checkerboard scene to calibrate on
    std::string work;         // where the runs' folders go
    std::string kltracker = KL_BUILD_DIR "/app/kltracker";
    std::string source = KL_SOURCE_DIR;
    int jobs = 2;
    bool truePoses = false;
    bool keep = false;
    double settle = 40.0;
    // Handed to KL_CalibrationScene for the scenes made here; no command-line option changes it.
    double placeSeconds = 4.0;
    std::string logLevel = "info";  // the daemon's, in every run
};

void usage()
{
    std::fprintf(stderr,
                 "usage: scene_accuracy [options] <scene.json>...\n"
                 "Runs every scene through the appliance as a user does (a fresh appliance root, the shipped\n"
                 "preset, kltracker -setconfig, the calibration through the calibrating daemon, kltracker -start,\n"
                 "a Capture request, kltracker -result), each in a network namespace of its own, and prints the\n"
                 "error of every dimension against the scene's truth and the summary.\n"
                 "  -j <n>                runs at a time (default 2)\n"
                 "  --true-poses          the cameras' true poses instead of calibrating\n"
                 "  --calibration <scene> the checkerboard scene to calibrate the scenes with its cameras on\n"
                 "                        (default: one made from each scene's own cameras)\n"
                 "  --work <dir>          the runs' folders (logs, results); default a new folder in /tmp\n"
                 "  --keep                keep every run's appliance root\n"
                 "  --settle <s>          scene time before anything comes into the zone (default 40)\n"
                 "  --kltracker <path>    the program to run (default the build's)\n"
                 "  --log <level>         the daemon's log level in every run (default info; debug shows the\n"
                 "                        dimensioners' steps)\n"
                 "Exit status: 1 when a dimension published with code 0 is more than one division off, 3 when\n"
                 "a run could not go through the route, 2 for bad arguments.\n");
}

// An option that takes a value matches only when another argument follows. With "--settle" as the
// last argument it falls through to the leading-dash test, and the result is false, as for an
// unknown option. Whatever does not start with a dash is a scene path.
bool parseOptions(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        // Both "-j 4" and "-j4" are taken. The count is held at 1 or more, so "-j 0" or a word
        // that is no number gives one run at a time; with 0 the loop in main could not start
        // anything.
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "-j" && more)
            o.jobs = std::max(1, std::atoi(argv[++i]));
        else if (a.rfind("-j", 0) == 0 && a.size() > 2)
            o.jobs = std::max(1, std::atoi(a.c_str() + 2));
        else if (a == "--true-poses")
            o.truePoses = true;
        else if (a == "--calibration" && more)
            o.calibration = argv[++i];
        else if (a == "--work" && more)
            o.work = argv[++i];
        else if (a == "--keep")
            o.keep = true;
        else if (a == "--settle" && more)
            o.settle = std::atof(argv[++i]);
        else if (a == "--kltracker" && more)
            o.kltracker = argv[++i];
        else if (a == "--log" && more)
            o.logLevel = argv[++i];
        else if (!a.empty() && a[0] == '-')
            return false;
        else
            o.scenes.push_back(a);
    }
    return !o.scenes.empty();
}

// readlink writes no terminating zero, so the string is built from the returned length. Empty when
// the link cannot be read.
std::string selfPath()
{
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool writeText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// Nine significant digits are enough to carry a float through text and back unchanged, and %g
// drops trailing zeros: 88.0 becomes "88".
std::string num(double v)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

// ---- The configuration each run merges in ----

// The shipped preset with what the rig needs: its camera family, the
// rig's pallets (144 mm, a 44 mm top deck above the blades), no scale or
// RFID reader to look for, the log at the level asked for.
bool baseConfiguration(const Options& o, const std::string& family, pt::ptree& doc, std::string& error)
{
    try {
        // Trimming drops the preset's own indentation, which would otherwise stay in the tree as
        // text and be written out again beside the indentation writeXml adds.
        pt::read_xml(o.source + "/presets/KLPD-100_default_config.xml", doc, pt::xml_parser::trim_whitespace);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    pt::ptree& c = doc.get_child("Configuration");
    // A family other than "sick" gets the ifm model. put replaces a value the preset already has
    // and creates the path when it is absent, so the lines below hold either way.
    c.put("ProtectedParameters.SensorCluster.<xmlattr>.HwModel", family == "sick" ? "SICKVIZ" : "IFM_O3D3");
    c.put("ProtectedParameters.TareParameters.PalletHeight", "144");
    c.put("ProtectedParameters.TareParameters.PalletTopDeckThickness", "44");
    c.put("UnprotectedParameters.LogLevel", o.logLevel);
    c.put("UnprotectedParameters.ScaleParameters.ScaleType", "NONE");
    c.put("UnprotectedParameters.RfidParameters.ReaderType", "NONE");
    return true;
}

// The cameras as the configuration lists them: each at its address, with
// its true pose (calibrated) or as discovery describes an unknown one.
void putSensors(const KL_SimRig& rig, bool calibrated, pt::ptree& doc)
{
    pt::ptree& c = doc.get_child("Configuration");
    // The first camera decides the model for the whole list, so the rig must have at least one
    // camera and all of one family.
    const bool sick = rig.cameras.front().family == KL_SimFamily::Sick;
    pt::ptree list;
    list.put("<xmlattr>.HwModel", sick ? "SICKVIZ" : "IFM_O3D3");
    list.put("<xmlattr>.TrackerId", "1");
    // Filled only for a calibrated rig, as the input of the reference view computed after the
    // loop.
    std::vector<KL_RefCamInput> refs;
    int id = 0;
    for (const KL_SimCamera& cam : rig.cameras) {
        pt::ptree sensor;
        // Ids count from 1 in the order of the rig's cameras.
        sensor.put("Id", ++id);
        sensor.put("DeviceConfig.IpHostname", cam.address);
        // A SICK camera without a serial is listed with eight zeros. For an ifm camera the serial
        // is derived from its MAC, and the element is left out when the MAC has another form.
        if (sick)
            sensor.put("DeviceConfig.SerialNo", cam.serial.empty() ? "00000000" : cam.serial);
        else if (const std::string serial = KL_IfmSerialOf(cam.mac); !serial.empty())
            sensor.put("DeviceConfig.SerialNo", serial);
        pt::ptree view;
        if (calibrated) {
            view = cam.camViewTree();
            KL_RefCamInput r;
            for (int i = 0; i < 3; ++i)
                r.m_location[i] = static_cast<float>(cam.t[i]);
            for (int i = 0; i < 9; ++i)
                r.m_orientation[i] = static_cast<float>(cam.R[i]);
            r.m_width = cam.width;
            r.m_height = cam.height;
            // The reference view takes one focal length per camera, so the two axes are averaged:
            // 400 and 402 give 401.
            r.m_focal = static_cast<float>((cam.fx + cam.fy) / 2);
            refs.push_back(r);
        } else {
            // An uncalibrated view carries no location or orientation, since finding them is the
            // calibration's work. Its image centre is simply the middle of the image: 176 x 132
            // gives "88 66".
            view.put("DataType", "XYZIF");
            view.put("IsCalibrated", "false");
            view.put("ImageSize", std::to_string(cam.width) + " " + std::to_string(cam.height));
            view.put("ImageCenter", num(cam.width / 2.0) + " " + num(cam.height / 2.0));
            view.put("FocLength", num((cam.fx + cam.fy) / 2));
        }
        sensor.put_child("CamView", view);
        // add_child appends. put_child would replace the Sensor before it and leave only the last
        // camera in the list.
        list.add_child("Sensor", sensor);
    }
    // Replaces the preset's sensor list as a whole, so none of its entries survive next to the
    // rig's.
    c.put_child("CalibrationData.Sensors", list);
    if (!calibrated)
        return;
    // The top-down reference view over the cameras, as the calibration makes it.
    KL_RefCamGeometry g;
    // These three come from the merged configuration, and the numbers given here apply only when
    // it has no readable value.
    const float height = c.get<float>("ProtectedParameters.SensorCluster.CalibrationParameters.ReferenceHeight", 3353);
    const float focal =
        c.get<float>("ProtectedParameters.SensorCluster.CalibrationParameters.ReferenceFocalLength", 400);
    const float pixel = c.get<float>("ProtectedParameters.SensorCluster.CalibrationParameters.ReferencePixelSize", -1);
    // When no reference view can be computed, the sensors stay in the document and its
    // ReferenceCamView is left as it was.
    if (!KL_ComputeReferenceCamera(refs, pixel, height, focal, g))
        return;
    pt::ptree ref;
    ref.put("DataType", "VIRTUAL");
    ref.put("IsCalibrated", "true");
    ref.put("CalibrationScore", "0");
    ref.put("ImageSize", std::to_string(g.m_width) + " " + std::to_string(g.m_height));
    ref.put("ImageCenter", num(g.m_width / 2.0) + " " + num(g.m_height / 2.0));
    ref.put("FocLength", num(g.m_focal));
    ref.put("Location", num(g.m_location[0]) + " " + num(g.m_location[1]) + " " + num(g.m_location[2]));
    std::string o;
    for (int i = 0; i < 9; ++i)
        o += (i ? " " : "") + num(g.m_orientation[i]);
    ref.put("Orientation", o);
    ref.put("LensDistortions", "0 0 0 0 0 0 0 0");
    ref.put("DepthBias", "0");
    c.put_child("CalibrationData.ReferenceCamView", ref);
}

// Turns the writer's exception, for example for a folder that cannot be written, into false. The
// file is indented with one tab per level.
bool writeXml(const std::string& path, const pt::ptree& doc)
{
    try {
        pt::write_xml(path, doc, std::locale(), pt::xml_writer_make_settings<std::string>('\t', 1));
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// ---- Runs, several at a time, each in a network namespace of its own ----

struct Job {
    // One child process and its folder. A job waits while pid is -1 and done is false, runs while
    // pid is positive and done is false, and is over once done is set. A capture whose calibration
    // failed becomes done without ever having a pid.
    std::string mode;  // "calibrate" or "capture"
    std::string dir;
    // Index into setKeys, setFailure and setCalibrated in main, which run in parallel.
    int set = -1;    // the camera set (calibration) it needs or makes
    // Stays -1 for a calibration, so the search for a scene's folder at the end cannot match one.
    int scene = -1;  // index into the plans
    pid_t pid = -1;
    bool done = false;
};

// The parent gets fork's result back at once and collects the child later with wait. The child
// becomes unshare, which starts this same program again with --route; the order of the arguments
// must match what main reads from argv. If unshare cannot be executed, the child leaves through
// _exit, so it neither runs the parent's exit handlers nor flushes its copy of the parent's
// buffered output.
pid_t launch(const Options& o, const Job& job)
{
    // The link is resolved here because "/proc/self/exe" passed on as it stands would mean unshare
    // by the time it is executed.
    const std::string self = selfPath();
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    // As root a network namespace of its own; otherwise through a user namespace.
    const char* flag = ::geteuid() == 0 ? "-n" : "-rn";
    // The child's stderr is appended to a file in its own folder, which keeps the messages of
    // parallel runs out of each other and off the terminal.
    const std::string log = job.dir + "/route.err";
    if (FILE* f = std::freopen(log.c_str(), "a", stderr))
        (void)f;
    ::execlp("unshare", "unshare", flag, self.c_str(), "--route", job.mode.c_str(), job.dir.c_str(), o.source.c_str(),
             o.kltracker.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
}

// ---- The figures ----

struct Row {
    // Points into main's vector of plans, which must not grow or go away while rows are in use.
    const KL_ScenePlan* plan = nullptr;
    std::string outcome;  // "measured", "refused", "not run"
    std::string message;
    int code = 0;
    bool published = false;  // code 0 with dimensions
    double measured[3] = {0, 0, 0};
    // Signed, measured minus true: positive when the appliance reports the item too large.
    double error[3] = {0, 0, 0};  // mm
    // Holds unless the result names a positive division of its own.
    double division = 12.7;       // mm
};

// The checks go from the earliest failure to the latest: the plan, the calibration, the run, then
// the result. The first that applies sets the outcome, so a scene that never ran is not counted as
// a refusal. The folder is not touched when the plan or the calibration failed, and may then be
// empty or missing.
Row rowOf(const KL_ScenePlan& plan, const std::string& dir, const std::string& calibrationFailure)
{
    Row row;
    row.plan = &plan;
    if (!plan.error.empty()) {
        row.outcome = "not run";
        row.message = plan.error;
        return row;
    }
    if (!calibrationFailure.empty()) {
        row.outcome = "not run";
        row.message = "calibration: " + calibrationFailure;
        return row;
    }
    std::map<std::string, std::string> out = KL_ReadKeyValues(dir + "/outcome.txt");
    // Reading a missing key gives an empty string, so a missing or cut-short outcome file fails
    // this test too.
    if (out["status"] != "ok") {
        row.outcome = "not run";
        row.message = out.count("message") ? out["message"] : "the run ended without an outcome";
        return row;
    }
    row.code = std::atoi(out["reply_code"].c_str());
    row.message = out["reply_message"];
    if (!out["note"].empty())
        row.message += (row.message.empty() ? "" : "; ") + out["note"];
    KL_SimPublished published;
    bool dims = false;
    try {
        std::ifstream in(dir + "/result.xml");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The file holds what a program printed, so text ahead of the first angle bracket is
        // skipped before parsing. No bracket at all, or XML that does not parse, leaves dims
        // false.
        const size_t start = text.find('<');
        if (start != std::string::npos) {
            std::istringstream xml(text.substr(start));
            pt::ptree doc;
            pt::read_xml(xml, doc);
            dims = KL_SimReadPublished(doc, published);
        }
    } catch (const std::exception&) {
        dims = false;
    }
    // A reply of code 0 whose result holds no dimensions is no refusal: the
    // run is counted apart, as one that did not go through.
    if (!dims && row.code == 0) {
        row.outcome = "not run";
        row.message = "code 0, but the result holds no dimensions";
        return row;
    }
    // Dimensions alone are not enough: a code other than 0 or a result marked unknown is still a
    // refusal. The message is the reply's if it has one, then the reason in the result, then a
    // fixed text.
    if (!dims || row.code != 0 || published.unknown) {
        row.outcome = "refused";
        if (row.message.empty() && dims)
            row.message = published.reason;
        if (row.message.empty())
            row.message = "no dimensions";
        return row;
    }
    // Size and division are both published in the result's unit, so one factor converts them. In
    // inches a division of 0.5 becomes 0.5 * 25.4 = 12.7 mm.
    const double mm = published.mmPerUnit;
    if (published.division > 0)
        row.division = published.division * mm;
    // Length, width and height are compared position by position with the published sizes. Nothing
    // is reordered, so a swapped length and width shows up as two errors.
    const double truth[3] = {plan.truth.length, plan.truth.width, plan.truth.height};
    for (int i = 0; i < 3; ++i) {
        row.measured[i] = published.size[i] * mm;
        row.error[i] = row.measured[i] - truth[i];
    }
    row.outcome = "measured";
    row.published = true;
    return row;
}

// The scenes measured are those left when refused and notRun are taken from scenes. Both vectors
// get three entries per measured scene, so their sizes stay equal.
struct Tally {
    std::vector<std::pair<double, const Row*>> errors;  // |error| in divisions, with its row
    std::vector<double> mm;
    int scenes = 0, refused = 0, notRun = 0;
};

// Every row counts as a scene, but only a published one adds errors. The tally keeps the row's
// address, so the vector of rows must be complete before the first call.
void addRow(Tally& t, const Row& r)
{
    ++t.scenes;
    if (r.outcome == "refused")
        ++t.refused;
    if (r.outcome == "not run")
        ++t.notRun;
    if (!r.published)
        return;
    for (double e : r.error) {
        // Each error is scaled by its own row's division, which lets results with different
        // divisions share one tally.
        t.errors.emplace_back(std::fabs(e) / r.division, &r);
        t.mm.push_back(std::fabs(e));
    }
}

// Takes the tally by value because it sorts the millimetre errors in place.
void printTally(const std::string& name, Tally t)
{
    const size_t n = t.errors.size();
    // Without errors there is no percentage to divide out and no worst entry to read, so the line
    // gets dashes.
    if (n == 0) {
        std::printf("%-20s %6d %7d %8d %5zu |      -        -  |        -        |   -\n", name.c_str(), t.scenes,
                    t.refused, t.notRun, n);
        return;
    }
    std::sort(t.mm.begin(), t.mm.end());
    const size_t one = std::count_if(t.errors.begin(), t.errors.end(), [](const auto& e) { return e.first <= 1.0; });
    const size_t half = std::count_if(t.errors.begin(), t.errors.end(), [](const auto& e) { return e.first <= 0.5; });
    // The nearest-rank percentile: with n = 30, ceil(28.5) is 29, so index 28 of the sorted
    // errors. With a single scene, n = 3, it is index 2, the largest error.
    const double p95 = t.mm[std::min(n - 1, static_cast<size_t>(std::ceil(0.95 * n)) - 1)];
    // Worst is judged in divisions, not millimetres. Multiplying by that row's division gives the
    // millimetres back for printing: 0.5 of 12.7 is 6.35 mm.
    const auto worst = std::max_element(t.errors.begin(), t.errors.end(),
                                        [](const auto& a, const auto& b) { return a.first < b.first; });
    std::printf("%-20s %6d %7d %8d %5zu | %6.1f %% %6.1f %% | %6.1f mm %6.1f mm (%4.2f d) %s\n", name.c_str(), t.scenes,
                t.refused, t.notRun, n, 100.0 * one / n, 100.0 * half / n, p95, worst->first * worst->second->division,
                worst->first, worst->second->plan->name.c_str());
}

std::string dims(const double* v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f x %.0f x %.0f", v[0], v[1], v[2]);
    return buf;
}

}  // namespace

// Plans the scenes, groups them by camera set, prepares one folder per run, works through the runs
// in child processes and prints the tables. The same program is also the child: launch starts it
// again with --route, and it then performs one run and returns. Parent and child share only the
// files in the run's folder.
int main(int argc, char** argv)
{
    // Set before the branch, so that log records of the linked code are off in the parent and in
    // the child alike.
    boost::log::core::get()->set_logging_enabled(false);
    // The child side: one run of the route inside its own network.
    if (argc == 6 && std::strcmp(argv[1], "--route") == 0) {
        const KL_RouteTools tools{argv[4], argv[5]};
        if (std::strcmp(argv[2], "calibrate") == 0)
            return KL_RouteCalibrate(argv[3], tools);
        return KL_RouteCapture(argv[3], tools);
    }

    Options o;
    if (!parseOptions(argc, argv, o)) {
        usage();
        return 2;
    }
    if (o.work.empty()) {
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X characters.
        char temp[] = "/tmp/scene_accuracy.XXXXXX";
        if (!::mkdtemp(temp)) {
            std::perror("scene_accuracy: mkdtemp");
            return 2;
        }
        o.work = temp;
    }
    fs::create_directories(o.work);
    // Every run's folder is built from this path, so the children and the programs they start get
    // absolute paths that do not depend on a working directory.
    o.work = fs::canonical(o.work).string();
    std::fprintf(stderr, "scene_accuracy: runs in %s\n", o.work.c_str());

    // Filled completely before any address is taken: setExample and the rows point into this
    // vector, and another push_back could move its elements.
    std::vector<KL_ScenePlan> plans;
    for (const std::string& path : o.scenes)
        plans.push_back(KL_PlanScene(path, o.settle));

    // Camera sets: one calibration each.
    std::vector<std::string> setKeys;
    std::vector<int> setOf(plans.size(), -1);
    std::vector<std::string> setFamily;
    std::vector<const KL_ScenePlan*> setExample;
    for (size_t i = 0; i < plans.size(); ++i) {
        if (!plans[i].error.empty())
            continue;
        // Scenes with equal camera keys share a set, and with it one calibration. If the first two
        // scenes have the same cameras and the third has others, setOf becomes 0, 0, 1 and two
        // calibrations run. A plan with an error keeps -1 and gets no job.
        auto it = std::find(setKeys.begin(), setKeys.end(), plans[i].cameraKey);
        if (it == setKeys.end()) {
            setKeys.push_back(plans[i].cameraKey);
            setExample.push_back(&plans[i]);
            it = setKeys.end() - 1;
        }
        setOf[i] = static_cast<int>(it - setKeys.begin());
    }
    json givenCalibration;
    std::string givenKey;
    if (!o.calibration.empty()) {
        std::ifstream in(o.calibration);
        try {
            givenCalibration = json::parse(in);
            // The cameras' JSON text serves as the key to compare with the sets. A calibration
            // scene without cameras throws here and ends the program with status 2.
            givenKey = givenCalibration.at("cameras").dump();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "scene_accuracy: %s: %s\n", o.calibration.c_str(), e.what());
            return 2;
        }
    }

    std::vector<Job> jobs;
    std::vector<std::string> setFailure(setKeys.size());
    std::vector<std::string> setCalibrated(setKeys.size());
    for (size_t s = 0; s < setKeys.size(); ++s) {
        const KL_ScenePlan& example = *setExample[s];
        pt::ptree config;
        std::string error;
        // Done even with true poses, so that an unreadable preset ends the program before any run
        // is started.
        if (!baseConfiguration(o, example.family, config, error)) {
            std::fprintf(stderr, "scene_accuracy: the preset: %s\n", error.c_str());
            return 2;
        }
        if (o.truePoses)
            continue;
        Job job;
        job.mode = "calibrate";
        job.set = static_cast<int>(s);
        job.dir = o.work + "/calibration-" + std::to_string(s + 1);
        fs::create_directories(job.dir);
        json scene;
        // The given checkerboard scene is used only for the set with exactly its cameras. Every
        // other set gets one generated from its own cameras.
        if (!givenKey.empty() && givenKey == setKeys[s]) {
            scene = givenCalibration;
        } else if (!KL_CalibrationScene(example.cameras, example.floor, o.placeSeconds, 4, scene, error)) {
            // No job is made for this set. Its captures find the failure in the scheduling loop
            // and are dropped there.
            setFailure[s] = error;
            continue;
        }
        // The discovery of the family finds SICK cameras; ifm ones are listed.
        if (example.family == "ifm")
            putSensors(example.rig, false, config);
        writeText(job.dir + "/scene.json", scene.dump(1));
        writeXml(job.dir + "/config.xml", config);
        jobs.push_back(job);
    }
    for (size_t i = 0; i < plans.size(); ++i) {
        if (!plans[i].error.empty())
            continue;
        Job job;
        job.mode = "capture";
        job.scene = static_cast<int>(i);
        job.set = setOf[i];
        // The number in front keeps the folders apart when two scenes have the same name.
        job.dir = o.work + "/" + std::to_string(i + 1) + "-" + plans[i].name;
        fs::create_directories(job.dir);
        writeText(job.dir + "/scene.json", plans[i].shifted.dump(1));
        writeText(job.dir + "/plan.txt", std::string("carried=") + (plans[i].carried ? "1" : "0") + "\nmoving=" +
                                             (plans[i].moving ? "1" : "0") + "\nfrom=" + num(plans[i].span.from) +
                                             "\nto=" + num(plans[i].span.to) + "\n");
        // With true poses the configuration is known now and no calibration will run. Otherwise it
        // is copied in from the calibrated set just before the launch.
        if (o.truePoses) {
            pt::ptree config;
            std::string error;
            baseConfiguration(o, plans[i].family, config, error);
            putSensors(plans[i].rig, true, config);
            writeXml(job.dir + "/config.xml", config);
        }
        jobs.push_back(job);
    }

    // Calibrations first; a scene runs once its cameras are calibrated.
    size_t running = 0, finished = 0;
    // Each round starts as many waiting jobs as there are free places, then blocks until one child
    // ends. The outcome of a calibration is recorded in setCalibrated or setFailure, which the
    // next round's captures look at.
    while (finished < jobs.size()) {
        for (Job& job : jobs) {
            if (running >= static_cast<size_t>(o.jobs))
                break;
            if (job.pid > 0 || job.done)
                continue;
            if (job.mode == "capture" && !o.truePoses) {
                const int s = job.set;
                // A dropped job must count as finished too, or the loop's condition would never be
                // met.
                if (!setFailure[s].empty()) {
                    job.done = true;
                    ++finished;
                    continue;
                }
                // The calibration is still waiting or running; the job is looked at again after
                // the next child ends.
                if (setCalibrated[s].empty())
                    continue;
                // Overwrites, because a folder given with --work may still hold the configuration
                // of an earlier run.
                fs::copy_file(setCalibrated[s], job.dir + "/config.xml", fs::copy_option::overwrite_if_exists);
            }
            job.pid = launch(o, job);
            ++running;
            std::fprintf(stderr, "scene_accuracy: %s %s\n", job.mode.c_str(), job.dir.c_str());
        }
        // Nothing runs and this round started nothing, as when the remaining captures were all
        // dropped, so there is no child to wait for.
        if (running == 0)
            break;
        int status = 0;
        const pid_t pid = ::wait(&status);
        if (pid <= 0)
            break;
        for (Job& job : jobs) {
            // A finished job's pid may have been given to a new process since.
            if (job.pid != pid || job.done)
                continue;
            job.done = true;
            --running;
            ++finished;
            // What the run wrote decides, not the child's exit status. A child that died early
            // without an outcome file counts as failed because status is then empty.
            std::map<std::string, std::string> out = KL_ReadKeyValues(job.dir + "/outcome.txt");
            if (job.mode == "calibrate") {
                if (out["status"] == "ok")
                    setCalibrated[job.set] = job.dir + "/calibrated.xml";
                else
                    setFailure[job.set] = out.count("message") ? out["message"] : "the calibration ended early";
                std::fprintf(stderr, "scene_accuracy: calibration %d: %s%s\n", job.set + 1,
                             out["status"] == "ok" ? "" : "failed: ", out["message"].c_str());
            } else {
                std::fprintf(stderr, "scene_accuracy: %s: %s (%s s)\n", plans[job.scene].name.c_str(),
                             out["message"].c_str(), out["seconds"].c_str());
                // Only the appliance root goes. The log, the outcome and the result beside it
                // stay, and rowOf still needs the last two.
                if (!o.keep)
                    fs::remove_all(job.dir + "/root");
            }
        }
    }

    // The table per scene.
    std::vector<Row> rows;
    // Rows follow the order of the command line, whatever order the runs ended in.
    for (size_t i = 0; i < plans.size(); ++i) {
        std::string dir;
        for (const Job& job : jobs)
            if (job.scene == static_cast<int>(i))
                dir = job.dir;
        // With true poses no calibration took part, and a plan that failed has no set, so both
        // pass an empty text. rowOf then reports the plan's own error.
        const std::string failure = setOf[i] >= 0 && !o.truePoses ? setFailure[setOf[i]] : "";
        rows.push_back(rowOf(plans[i], dir, failure));
    }
    std::printf("Poses: %s; division %.1f mm\n\n", o.truePoses ? "the cameras' true poses" : "calibrated on the rig",
                rows.empty() ? 12.7 : rows.front().division);
    std::printf("%-26s %-5s %-17s | %-20s | %-20s | %-22s | %-20s | %s\n", "scene", "fam", "kind", "true L x W x H mm",
                "measured", "error L / W / H mm", "error (div)", "code  message");
    for (const Row& r : rows) {
        const KL_ScenePlan& p = *r.plan;
        const double truth[3] = {p.truth.length, p.truth.width, p.truth.height};
        std::printf("%-26s %-5s %-17s | %-20s | ", p.name.c_str(), p.family.c_str(), p.kind.c_str(),
                    p.error.empty() ? dims(truth).c_str() : "-");
        if (r.published)
            std::printf("%-20s | %+6.1f %+6.1f %+6.1f   | %+5.2f %+5.2f %+5.2f  | %-5d %s\n", dims(r.measured).c_str(),
                        r.error[0], r.error[1], r.error[2], r.error[0] / r.division, r.error[1] / r.division,
                        r.error[2] / r.division, r.code, r.message.c_str());
        else
            std::printf("%-20s | %-22s | %-20s | %-5d %s%s\n", "-", "-", "-", r.code,
                        r.outcome == "not run" ? "not run: " : "", r.message.c_str());
    }

    // The summary: overall, per family, per kind.
    Tally all;
    // Each row goes into three tallies: the overall one, its family's and its kind's. A plan
    // without a family or kind is gathered under "-".
    std::map<std::string, Tally> byFamily, byKind;
    bool beyond = false, notRun = false;
    for (const Row& r : rows) {
        addRow(all, r);
        addRow(byFamily[r.plan->family.empty() ? "-" : r.plan->family], r);
        addRow(byKind[r.plan->kind.empty() ? "-" : r.plan->kind], r);
        notRun = notRun || r.outcome == "not run";
        // The small margin keeps an error of exactly one division, slightly enlarged by
        // floating-point arithmetic, from counting as beyond. Refused scenes and those not run
        // cannot set the flag.
        for (double e : r.error)
            beyond = beyond || (r.published && std::fabs(e) > r.division + 1e-9);
    }
    std::printf("\n%-20s %6s %7s %8s %5s | %-17s | %-16s | %s\n", "", "scenes", "refused", "not run", "dims",
                "<= 1 d   <= 1/2 d", "95th percentile", "worst (scene)");
    printTally("all", all);
    for (const auto& f : byFamily)
        printTally("family " + f.first, f.second);
    // Fixes the order of the printed lines, which the map would sort by name; a kind without a row
    // is left out.
    const char* kinds[] = {
        "parcel", "pallet", "stack/overhang", "dark/glossy", "zone edge", "forklift standing", "forklift driving"};
    for (const char* k : kinds)
        if (byKind.count(k))
            printTally(k, byKind[k]);
    // A dimension beyond one division outranks a run that did not go through: with both, the
    // status is 1 and not 3.
    if (beyond)
        return 1;
    return notRun ? 3 : 0;
}
