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
#include "utilities/kl_log.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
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
        cal.calibViews.push_back(new KL_CamView(viewTree(c), F + 3));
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

}  // namespace

int main(int argc, char** argv)
{
    const bool enumerate = argc > 1 && std::strcmp(argv[1], "--enumerate") == 0;
    KL_InitLogging("error");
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
    return 0;
}
