// Time and peak memory of the checkerboard calibration's pose solution
// (KL_CheckerCalibrator::calibrate) for 2 to 5 cameras and 6, 10 and 20
// frames, 4 x 12, 5 x 9 and 6 cameras x 10, 20, 40 frames, in two layouts:
// "row", cameras 3 m up in a row 1 m apart, each board seen whole by one to
// three of them (a dock's calibration); "dense", cameras 0.2 m apart, every
// board seen by every camera (the most paths).
// The detections are the exact corners plus a tenth of a pixel of noise.
// Each run is a child process of its own, so its peak resident memory is its
// own.
//
//
// Then the poses the calibration finds on the simulated rig of
// sim/scenes/checkerboard_calibration.json (four cameras 3.3 m up, lenses
// with k1 0.07-0.09), its frames rendered as the cameras deliver them and
// collected as a cluster collects them, with the calibration parameters of
// the shipped preset: each camera's error in millimetres and degrees against
// where it hangs, for the SICK cameras of the file and for ifm cameras in
// their places, with these lenses and with ideal ones, corners rectified or
// not. "views px": the worst detection's pixel error against the solved
// poses (above RmsThreshold the calibration is refused); "floor": the floor
// of each camera's last frame through its new pose, without a depth bias
// (height and tilt, and the range correction it needs).
//
// Usage: bench_calibrate [--enumerate]
//   "summed": calibrate() as built ("shortest" for six cameras). --enumerate
//   adds "listed": building the same graph and averaging over its simple
//   paths listed one by one (the exponential reference, up to 5 cameras), at
//   most 60 s per run.
#include "bench/kl_bench_cores.h"
#include "sensors/kl_calib_paths.h"
#include "sensors/kl_cam_view.h"
#include "sensors/kl_checker_calibrator.h"
#include "tests/sensors/calib_synth.h"
#include "tests/sensors/kl_calib_rig.h"
#include "sim/kl_sim_scene_file.h"
#include "utilities/kl_log.h"

#include <boost/property_tree/xml_parser.hpp>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct Setup {
    std::vector<KL_SimCheckerCamera> cams;
    std::vector<KL_SimCheckerboard> boards;
    KL_CornerStore store;
};

KL_SimCheckerCamera camera(double x, double y, double yaw)
{
    KL_SimCheckerCamera c = KL_SimCheckerCamera::lookingDown(x, y, 3000, yaw);
    c.m_width = 480;
    c.m_height = 360;
    c.m_focal = 375.f;
    c.m_cx = 239.5f;
    c.m_cy = 179.5f;
    return c;
}

Setup makeSetup(int V, int F, double spacing)
{
    Setup s;
    cv::RNG rng(1234 + 97 * V + F);
    for (int v = 0; v < V; ++v)
        s.cams.push_back(camera(spacing * (v - 0.5 * (V - 1)), rng.uniform(-100.0, 100.0), rng.uniform(-0.1, 0.1)));
    const double span = spacing * (V - 1);
    s.store.assign(V, std::vector<KL_Corners>(F));
    while (static_cast<int>(s.boards.size()) < F) {
        const int k = static_cast<int>(s.boards.size());
        const double x = -span / 2 + (F > 1 ? span * k / (F - 1) : 0.0) + rng.uniform(-150.0, 150.0);
        const KL_SimCheckerboard b = KL_SynthBoardAt(x, rng.uniform(-300.0, 300.0), rng.uniform(-0.3, 0.3));
        int seen = 0;
        for (int v = 0; v < V; ++v) {
            KL_Corners c = KL_SynthCorners(s.cams[v], b);
            for (auto& p : c) {
                p.x += static_cast<float>(rng.gaussian(0.1));
                p.y += static_cast<float>(rng.gaussian(0.1));
            }
            seen += !c.empty();
            s.store[v][k] = c;
        }
        if (seen > 0)
            s.boards.push_back(b);
    }
    return s;
}

boost::property_tree::ptree viewTree(const KL_SimCheckerCamera& c)
{
    boost::property_tree::ptree t;
    t.put("DataType", "GRAY8");
    t.put("ImageSize", std::to_string(c.m_width) + " " + std::to_string(c.m_height));
    t.put("ImageCenter", std::to_string(c.m_cx) + " " + std::to_string(c.m_cy));
    t.put("FocLength", std::to_string(c.m_focal));
    return t;
}

long peakKiB()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// In the child: one calibration, its time (ms) and the growth of the peak
// resident memory (KiB) written to the pipe.
void runOne(int V, int F, double spacing, bool enumerate, int out)
{
    const Setup s = makeSetup(V, F, spacing);
    KL_CheckerCalibrator cal;
    for (const auto& c : s.cams)
        cal.calibViews.push_back(std::make_unique<KL_CamView>(viewTree(c), F + 3));
    cal.viewCount = V;
    cal.trackerIndex = 0;
    cal.calibParameters.add_child("CheckerBoard", boost::property_tree::ptree());
    cal.calibParameters.put("ComputeCxCyDistCoeffs", "false");
    cal.minGoodFrames = 1;
    cal.findCheckerSize();
    cal.frameCount = F;
    cal.cornerStore = s.store;

    const long before = peakKiB();
    const auto t0 = std::chrono::steady_clock::now();
    bool ok;
    if (enumerate) {
        // The listed paths over the same graph the calibration builds.
        Graph graph(F, V);
        std::vector<std::vector<KL_CalibTransform>> poses(V);
        ok = cal.buildGraph(graph, poses, 1, 0.5f);
        KL_PathMeans means;
        KL_PathSetMeans(graph, poses, KL_AllSimplePaths(graph), means);
    } else {
        ok = cal.calibrate();
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const long growth = peakKiB() - before;
    char line[128];
    const int n = std::snprintf(line, sizeof line, "%d %.3f %ld", ok ? 1 : 0, ms, growth);
    if (write(out, line, static_cast<size_t>(n)) != n)
        _exit(3);
}

// The rig's cameras as another family's, in the same places with the same lenses.
KL_SimRig asFamily(const KL_SimRig& rig, KL_SimFamily family, bool idealLens)
{
    KL_SimRig out = rig;
    for (KL_SimCamera& c : out.cameras) {
        KL_SimCamera d = c.family == family ? c : KL_SimCamera::ofFamily(family);
        if (c.family != family) {
            d.name = c.name;
            d.address = c.address;
            std::copy(c.R, c.R + 9, d.R);
            std::copy(c.t, c.t + 3, d.t);
            d.k1 = c.k1;
            d.k2 = c.k2;
            d.clockOffsetMs = c.clockOffsetMs;
            d.phaseMs = c.phaseMs;
        }
        if (idealLens)
            d.k1 = d.k2 = 0;
        c = d;
    }
    return out;
}

void rigPoses()
{
    KL_SimRig file;
    std::string error;
    if (!KL_LoadSimScene(std::string(KL_SIM_SCENES) + "/checkerboard_calibration.json", file, error)) {
        std::printf("checkerboard_calibration.json: %s\n", error.c_str());
        return;
    }
    boost::property_tree::ptree preset;
    boost::property_tree::read_xml(KL_PRESET, preset, boost::property_tree::xml_parser::trim_whitespace);
    const boost::property_tree::ptree shipped =
        preset.get_child("Configuration.ProtectedParameters.SensorCluster.CalibrationParameters");
    const std::string shippedRectify = shipped.get<std::string>("NeedsRadialRectification", "false");

    std::printf("\nPoses on the rig of checkerboard_calibration.json, preset calibration parameters "
                "(NeedsRadialRectification %s, ComputeCxCyDistCoeffs %s)\n",
                shippedRectify.c_str(), shipped.get<std::string>("ComputeCxCyDistCoeffs", "true").c_str());
    std::printf("%-6s %-6s %-9s %-9s %6s %8s %9s %9s %22s %22s\n", "family", "lens", "rectified", "result", "frames",
                "views px", "worst mm", "worst deg", "floor mm (worst |z|)", "tilt deg, bias mm");
    for (KL_SimFamily family : {KL_SimFamily::Sick, KL_SimFamily::Ifm})
        for (bool ideal : {false, true})
            for (const char* rectify : {"true", "false"}) {
                const KL_SimRig rig = asFamily(file, family, ideal);
                boost::property_tree::ptree params = shipped;
                params.put("NeedsRadialRectification", rectify);
                KL_RigCalibration run(rig, params);
                for (double t : KL_BoardPlaceTimes(rig))
                    run.add(t);
                const bool ok = run.calibrate();
                std::printf("%-6s %-6s %-9s %-9s %6d %8.2f", KL_SimFamilyName(family), ideal ? "ideal" : "k1 .08",
                            rectify, ok ? "accepted" : "refused", run.calibrator().frameCount,
                            static_cast<KL_CheckerCalibrator&>(run.calibrator()).viewDisagreement);
                if (!ok) {
                    std::printf("  %s\n", run.calibrator().refusal.c_str());
                    continue;
                }
                double worstMm = 0, worstDeg = 0;
                const auto errors = run.errors();
                for (const KL_RigPoseError& e : errors) {
                    worstMm = std::max(worstMm, e.mm);
                    worstDeg = std::max(worstDeg, e.degrees);
                }
                double floorZ = 0, tilt = 0, biasLow = 1e9, biasHigh = -1e9;
                for (const KL_FloorView& f : run.floors()) {
                    floorZ = std::max(floorZ, std::fabs(f.height));
                    tilt = std::max(tilt, f.tilt);
                    biasLow = std::min(biasLow, f.rangeError);
                    biasHigh = std::max(biasHigh, f.rangeError);
                }
                std::printf(" %9.1f %9.2f %22.1f %10.2f, %4.1f..%4.1f\n", worstMm, worstDeg, floorZ, tilt, biasLow,
                            biasHigh);
                for (size_t v = 0; v < errors.size(); ++v) {
                    const KL_RigPoseError& e = errors[v];
                    std::printf("    camera %zu: %5.1f mm (%5.1f %5.1f %5.1f), %4.2f deg, score %4.2f\n", v + 1, e.mm,
                                e.dx, e.dy, e.dz, e.degrees, run.calibrator().calibViews[v]->calibrationScore);
                }
                std::fflush(stdout);
            }
}

}  // namespace

int main(int argc, char** argv)
{
    const bool enumerate = argc > 1 && std::strcmp(argv[1], "--enumerate") == 0;
    KL_InitLogging(std::getenv("KL_BENCH_LOG") ? std::getenv("KL_BENCH_LOG") : "error");
    std::printf("calibrate(): pose solution for cameras x frames (%u cores)\n", KL_BenchCores());
    std::printf("%-7s %-8s %-7s %-8s %12s %16s\n", "layout", "cameras", "frames", "paths", "time (ms)",
                "peak grows (MB)");
    // 2 to 5 cameras x 6, 10, 20 frames; the sizes whose listing stalled a
    // calibration; six cameras (shortest paths, nothing to list).
    std::vector<std::pair<int, int>> sizes;
    for (int V = 2; V <= 5; ++V)
        for (int F : {6, 10, 20})
            sizes.emplace_back(V, F);
    sizes.insert(sizes.end(), {{4, 12}, {5, 9}, {6, 10}, {6, 20}, {6, 40}});
    for (double spacing : {1000.0, 200.0})
        for (const auto& size : sizes)
            for (int pass = 0; pass < (enumerate && size.first <= 5 ? 2 : 1); ++pass) {
                const int V = size.first, F = size.second;
                int fds[2];
                if (pipe(fds) != 0)
                    return 1;
                const pid_t child = fork();
                if (child == 0) {
                    close(fds[0]);
                    if (pass == 1)
                        alarm(60);
                    runOne(V, F, spacing, pass == 1, fds[1]);
                    _exit(0);
                }
                close(fds[1]);
                char buf[128] = {0};
                const ssize_t got = read(fds[0], buf, sizeof buf - 1);
                close(fds[0]);
                int status = 0;
                waitpid(child, &status, 0);
                const char* method = pass == 1 ? "listed" : V > 5 ? "shortest" : "summed";
                const char* layout = spacing > 500 ? "row" : "dense";
                int ok = 0;
                double ms = 0;
                long kib = 0;
                if (got <= 0 || std::sscanf(buf, "%d %lf %ld", &ok, &ms, &kib) != 3) {
                    std::printf("%-7s %-8d %-7d %-8s %12s %16s\n", layout, V, F, method, "> 60000", "-");
                    continue;
                }
                std::printf("%-7s %-8d %-7d %-8s %12.1f %16.1f%s\n", layout, V, F, method, ms, kib / 1024.0,
                            ok ? "" : "  (refused)");
                std::fflush(stdout);
            }
    rigPoses();
    return 0;
}
