// Accuracy of the forklift dimensioner on a forklift scene's truck driving
// into the zone, measured as the daemon measures it: one synchronised frame
// set per pass pushed into the cameras' rings, the fork tracked pass by pass,
// the capture at the first pass whose track the daemon accepts, and again 5,
// 10, 15 and 30 passes later. Prints the error of the load's dimension across
// the forks, along them and of its height, in mm and in divisions of 0.5 in,
// per speed, and the item's centre in the fork frame (y along the forks from
// the carriage face).
//
// usage: fork_motion [-step frames] [-stop x] [scene.json [speed m/s ...]]
//   -step: a pass every that many frames (default 1);
//   -stop: the truck stops with its carriage face at x mm (default: the scene's).
// FORK_MOTION_FRAMES=1 adds each buffered frame's result, FORK_MOTION_POINTS=1
// the points of the load's back per camera and flag word, FORK_MOTION_LOG=1
// the dimensioner's log.
#include "model/kl_dim_result.h"
#include "dimensioning/kl_fork_marker_buffer.h"
#include "dimensioning/kl_forklift_dim.h"
#include "sensors/kl_cam_view.h"
#include "sim/kl_sim_scene_file.h"
#include "tests/dimensioning/kl_dim_rig.h"

#include <boost/log/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr double Division = 12.7;

struct Truth {
    double across, along, height;
};
// The load of both forklift scenes: 1000 mm across the forks, 1200 along,
// 900 high on the rig's 144 mm pallet.
constexpr Truth SceneLoad = {1000, 1200, 900 + 144};

// The daemon's configuration of the demo: the model's work area and zone of
// interest, the rig's pallets, rings of 16 frames (30 frames per second).
bool loadScene(const std::string& path, double speed, KL_DimRig& rig)
{
    std::string error;
    if (!KL_LoadSimScene(path, rig.rig, error)) {
        std::fprintf(stderr, "fork_motion: %s\n", error.c_str());
        return false;
    }
    // The cluster synchronises the cameras' frames to their clocks.
    if (!std::getenv("FORK_MOTION_OWN_PHASES"))
        for (KL_SimCamera& cam : rig.rig.cameras)
            cam.phaseMs = 0.0;
    bool found = false;
    for (KL_SimObject& o : rig.rig.scene.objects) {
        if (o.timeline.path.empty())
            continue;  // the forklift is the scene's moving object (its kind is its name)
        if (speed > 0)
            o.timeline.speed = speed * 1000.0;
        found = true;
    }
    if (!found) {
        std::fprintf(stderr, "fork_motion: %s carries no moving forklift\n", path.c_str());
        return false;
    }
    rig.frames = 16;
    const int area[4] = {0, 0, 2745, 2745}, zoi[4] = {0, 0, 1220, 1220};
    std::copy(area, area + 4, rig.workArea);
    std::copy(zoi, zoi + 4, rig.zoneOfInterest);
    rig.protectedXml = "<TareParameters><PalletHeight>144</PalletHeight>"
                       "<PalletTopDeckThickness>44</PalletTopDeckThickness></TareParameters>";
    if (!rig.build()) {
        std::fprintf(stderr, "fork_motion: the rig's cluster was not built\n");
        return false;
    }
    return true;
}

// One pass: the frame set of cam 0's frame n pushed into every ring.
bool pushFrameSet(KL_DimRig& rig, int64_t n)
{
    for (int c = 0; c < rig.cluster->sensorCount; ++c) {
        KL_FrameBuffer* ring = rig.cluster->views[c]->frameBuffer;
        KL_RotateFrameBuffer(ring, rig.rig.frameTime(c, n).stampMs * 1000);
        if (!rig.rig.renderXyzif(c, n, ring->frames[0]))
            return false;
    }
    return true;
}

void printResult(const char* what, double t, double forkX, int code, const KL_DimResult& r, const Truth& truth)
{
    // Length is the longer side: it goes with the longer true side.
    const double longer = std::max(r.m_length, r.m_width), shorter = std::min(r.m_length, r.m_width);
    const double across = truth.across >= truth.along ? longer : shorter;
    const double along = truth.across >= truth.along ? shorter : longer;
    if (code != 0) {
        std::printf("  %-8s t %6.3f s, carriage x %7.0f: code %d (%s)\n", what, t, forkX, code, r.m_message.c_str());
        return;
    }
    const double e[3] = {across - truth.across, along - truth.along, r.m_height - truth.height};
    std::printf("  %-8s t %6.3f s, carriage x %7.0f: %7.1f %7.1f %7.1f | %+6.1f %+6.1f %+6.1f mm | %+5.2f %+5.2f "
                "%+5.2f div | centre %.0f %.0f\n",
                what, t, forkX, across, along, r.m_height, e[0], e[1], e[2], e[0] / Division, e[1] / Division,
                e[2] / Division, r.m_center[0], r.m_center[1]);
}

}  // namespace

int main(int argc, char** argv)
{
    boost::log::core::get()->set_logging_enabled(std::getenv("FORK_MOTION_LOG") != nullptr);
    int a = 1, step = 1;
    double stop = 0.0;
    bool stopSet = false;
    while (argc > a + 1 && argv[a][0] == '-') {
        if (std::string(argv[a]) == "-step") {
            step = std::max(1, std::atoi(argv[a + 1]));
        } else if (std::string(argv[a]) == "-stop") {
            stop = std::atof(argv[a + 1]);
            stopSet = true;
        }
        a += 2;
    }
    const std::string scene = argc > a ? argv[a] : KL_SIM_SCENES "/forklift_delivery.json";
    std::vector<double> speeds;
    for (int i = a + 1; i < argc; ++i)
        speeds.push_back(std::atof(argv[i]));
    if (speeds.empty())
        speeds = {0.6, 1.2, 2.4};
    const int later[] = {5, 10, 15, 30};
    std::printf("%s, a pass every %d frame(s)\n", scene.c_str(), step);
    std::printf("  (across, along the forks, height: measured | error mm | error div)\n");
    for (double speed : speeds) {
        KL_DimRig rig;
        if (!loadScene(scene, speed, rig))
            return 1;
        for (KL_SimObject& o : rig.rig.scene.objects)
            if (stopSet && !o.timeline.path.empty())
                o.timeline.path.back().x = stop;
        const Truth& truth = SceneLoad;
        const KL_SimObject* fork = nullptr;
        for (const KL_SimObject& o : rig.rig.scene.objects)
            if (!o.timeline.path.empty())
                fork = &o;
        std::printf("speed %.1f m/s\n", speed);
        KL_ForkliftDim dim(rig.cluster.get(), rig.settings(), false, std::getenv("FORK_MOTION_LOG") != nullptr);
        const double t0 = fork->timeline.start;
        int64_t n = rig.rig.frameAt(0, t0);
        int captured = -1, pass = 0;
        for (; pass < 400; ++pass, n += step) {
            if (!pushFrameSet(rig, n))
                return 1;
            const bool tracked = dim.trackFork(false) &&
                                 dim.markerBuffer->markersAreConsistent(rig.cluster->referenceView.get(), true, false);
            const double t = rig.rig.frameTime(0, n).sceneTime;
            double R[9];
            KL_SimVec T;
            fork->poseAt(t, R, T);
            const bool first = tracked && captured < 0;
            bool again = false;
            for (int l : later)
                again = again || (captured >= 0 && pass == captured + l);
            if (first || again) {
                if (first)
                    captured = pass;
                KL_DimResult r;
                const int code = dim.dimension(&r);
                char what[16];
                std::snprintf(what, sizeof what, first ? "capture" : "+%d", pass - captured);
                printResult(what, t, T.x, code, r, truth);
                if (std::getenv("FORK_MOTION_POINTS")) {
                    // Points of the load's back (y < 120, z > 50) per camera and flag.
                    for (int k = 0; k < dim.sensorCount; ++k) {
                        std::map<int, std::pair<int, float>> byFlag;
                        for (int i = 0; i < dim.keptCount[k]; ++i) {
                            const float y = dim.localY[k][i], z = dim.localZ[k][i];
                            if (y < 0.f || y > 120.f || z < 50.f || std::fabs(dim.localX[k][i]) > 450.f)
                                continue;
                            auto& e = byFlag[dim.pointFlags[k][i]];
                            if (e.first == 0 || y < e.second)
                                e.second = y;
                            ++e.first;
                        }
                        for (const auto& e : byFlag)
                            std::printf("    cam %d flags 0x%x: %d points, least y %.1f\n", k, e.first, e.second.first,
                                        e.second.second);
                    }
                }
                if (std::getenv("FORK_MOTION_FRAMES")) {
                    for (size_t i = 0; i < dim.frameResults.size(); ++i) {
                        const double ti = rig.rig.frameTime(0, n - static_cast<int64_t>(i) * step).sceneTime;
                        KL_SimVec Ti;
                        fork->poseAt(ti, R, Ti);
                        char f[32];
                        std::snprintf(f, sizeof f, " #%zu", i);
                        printResult(f, ti, Ti.x, dim.frameResults[i]->m_unknownDimensions ? -1 : 0,
                                    *dim.frameResults[i], truth);
                    }
                }
            }
            if (captured >= 0 && pass >= captured + later[3])
                break;
        }
        if (captured < 0)
            std::printf("  never captured\n");
    }
    return 0;
}
