// Accuracy of the drop-and-clear dimensioner on the simulated rig: every
// scene's error of length, width and height in millimetres and in divisions
// of 0.5 in (12.7 mm), or the code it refused the scene with, and the
// summary an inspector asks for (of the dimensions published).
#include "model/kl_dim_result.h"
#include "dimensioning/kl_drop_and_clear_dim.h"
#include "dimensioning/kl_forklift_dim.h"
#include "sim/kl_sim_truth.h"
#include "tests/dimensioning/kl_dim_rig.h"

#include <boost/log/core.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr double Division = 12.7;

// Range noise of the cameras: none, a constant 5 mm, or the family's own
// model (distance and amplitude dependent) with a few dropouts. Flying
// pixels at depth edges come with the cameras' footprints in every case.
struct Noise {
    const char* name;
    double sigma;  // mm; negative: the family's model
    double dropout;
};
const Noise Clean = {"none", 0, 0};
const Noise Sigma5 = {"sigma 5", 5, 0};
const Noise Tof = {"tof", -1, 0.005};

struct Scene {
    int cameras;
    double length, width, height;  // the load (a box), mm
    double x, y, yawDeg;
    double pallet;  // height of a pallet under the load (0: none), 1200 x 1000 mm
    Noise noise;
    int frames;
};

struct Outcome {
    int code;
    double L, W, H;
    double tL = 0, tW = 0, tH = 0;  // the item's true size (sim/kl_sim_truth.h)
};

// The true size of the scene's only item at time t.
void truthOf(const KL_SimScene& scene, double t, Outcome& o)
{
    const std::vector<KL_SimTrueItem> items = KL_SimTrueItems(scene, t);
    if (items.empty())
        return;
    o.tL = items.front().length;
    o.tW = items.front().width;
    o.tH = items.front().height;
}

Outcome measure(const Scene& s)
{
    KL_DimRig rig;
    KL_AddCameras(rig.rig, s.cameras);
    rig.frames = s.frames;
    KL_SimObject item;
    if (s.pallet > 0) {
        KL_SimPalletSpec spec;
        spec.length = 1200;
        spec.width = 1000;
        spec.height = s.pallet;
        spec.loadSize[0] = s.length;
        spec.loadSize[1] = s.width;
        spec.loadSize[2] = s.height;
        item = KL_SimMakePallet(spec);
    } else {
        item = KL_SimMakeBox(s.length, s.width, s.height, {0.6, false});
    }
    item.position = KL_SimVec(s.x, s.y, 0);
    item.yaw = s.yawDeg * M_PI / 180.0;
    rig.rig.scene.add(item);
    KL_SetRangeNoise(rig.rig, s.noise.sigma);
    for (KL_SimCamera& cam : rig.rig.cameras)
        cam.noise.dropoutRate = s.noise.dropout;
    Outcome o{1, 0, 0, 0, 0, 0, 0};
    truthOf(rig.rig.scene, 0.0, o);
    if (!rig.build() || !rig.render())
        return o;
    KL_DropAndClearDim dim(rig.cluster.get(), rig.settings(), false, false);
    KL_DimResult result;
    o.code = dim.dimension(&result);
    o.L = std::max(result.m_length, result.m_width);
    o.W = std::min(result.m_length, result.m_width);
    o.H = result.m_height;
    return o;
}

// A forklift carrying a box on a pallet (the rig's pallet, 144 mm; its top
// 44 mm above the blades), four SICK cameras with their own clocks.
struct ForkScene {
    double length, width, height;  // the box: across the blades, along them, height
    double speed;                  // m/s along the blades
    double inclineDeg;
};

Outcome measureFork(const ForkScene& s)
{
    KL_DimRig rig;
    rig.frames = 16;
    KL_AddCameras(rig.rig, 4);
    KL_SetCameraClocks(rig.rig);
    rig.protectedXml = "<TareParameters><PalletHeight>144</PalletHeight>"
                       "<PalletTopDeckThickness>44</PalletTopDeckThickness></TareParameters>";
    KL_SimForkliftSpec spec;
    spec.loadSize[0] = s.length;
    spec.loadSize[1] = s.width;
    spec.loadSize[2] = s.height;
    spec.loadOnPallet = true;
    spec.bladeIncline = s.inclineDeg * M_PI / 180.0;
    rig.rig.scene.add(KL_ForkliftAlongX(spec, s.speed > 0 ? 300 : -s.width / 2 - 50, s.speed));
    const double t = s.speed > 0 ? KL_ForkliftTime : 1.0;
    Outcome o{1, 0, 0, 0, 0, 0, 0};
    truthOf(rig.rig.scene, t, o);
    if (!rig.build() || !rig.render(t))
        return o;
    KL_ForkliftDim dim(rig.cluster.get(), rig.settings(), false, false);
    KL_DimResult result;
    o.code = dim.dimension(&result);
    o.L = std::max(result.m_length, result.m_width);
    o.W = std::min(result.m_length, result.m_width);
    o.H = result.m_height;
    return o;
}

// The dock as the scene files have it: four cameras of one family at the
// corners, 3.3 m up, tilted 10 degrees towards the middle, with distorted
// lenses (k1 0.07 to 0.09), the family's noise and a few dropouts; items
// small and large, turned, dark, on a pallet, at the zone's edges. What no
// camera can measure within one division is refused: a refusal counts apart.
struct DockScene {
    const char* kind;
    KL_SimFamily family;
    double length, width, height;  // the box or the pallet's load, mm
    double x, y, yawDeg;
    double reflectivity;
    double pallet;  // height of a 1200 x 1000 pallet under the load (0: none)
};

// Whether every side of the item's footprint has a camera standing on its
// side: within the cameras' span (SICK at 1100, 900; ifm at 900, 700).
bool measurable(const DockScene& s)
{
    const bool sick = s.family == KL_SimFamily::Sick;
    const double cx = sick ? 1100 : 900, cy = sick ? 900 : 700;
    const double l = s.pallet > 0 ? std::max(s.length, 1200.0) : s.length;
    const double w = s.pallet > 0 ? std::max(s.width, 1000.0) : s.width;
    const double c = std::cos(s.yawDeg * M_PI / 180.0), n = std::sin(s.yawDeg * M_PI / 180.0);
    for (double a : {-0.5, 0.5})
        for (double b : {-0.5, 0.5}) {
            const double x = s.x + a * l * c - b * w * n, y = s.y + a * l * n + b * w * c;
            if (std::fabs(x) >= cx || std::fabs(y) >= cy)
                return false;
        }
    return true;
}

Outcome measureDock(const DockScene& s)
{
    KL_DimRig rig;
    const bool sick = s.family == KL_SimFamily::Sick;
    rig.hwModel = sick ? "SICKVIZ" : "IFM_O3D3";
    rig.frames = sick ? 4 : 1;
    const double cx = sick ? 1100 : 900, cy = sick ? 900 : 700;
    const double xs[4] = {-cx, cx, -cx, cx}, ys[4] = {-cy, -cy, cy, cy}, yaws[4] = {0, 0, 180, 180};
    const double k1[4] = {0.08, 0.07, 0.09, 0.075}, k2[4] = {0.01, 0.012, 0.008, 0.01};
    for (int i = 0; i < 4; ++i) {
        KL_SimCamera cam =
            KL_SimCamera::lookingDown(s.family, xs[i], ys[i], 3300, yaws[i] * KL_SimDegree, 10 * KL_SimDegree);
        cam.k1 = k1[i];
        cam.k2 = k2[i];
        cam.noise.dropoutRate = 0.005;
        rig.rig.cameras.push_back(cam);
    }
    KL_SetCameraClocks(rig.rig);
    KL_SimObject item;
    if (s.pallet > 0) {
        KL_SimPalletSpec spec;
        spec.length = 1200;
        spec.width = 1000;
        spec.height = s.pallet;
        spec.loadSize[0] = s.length;
        spec.loadSize[1] = s.width;
        spec.loadSize[2] = s.height;
        spec.load.reflectivity = s.reflectivity;
        item = KL_SimMakePallet(spec);
    } else {
        item = KL_SimMakeBox(s.length, s.width, s.height, {s.reflectivity, false});
    }
    item.position = KL_SimVec(s.x, s.y, 0);
    item.yaw = s.yawDeg * M_PI / 180.0;
    rig.rig.scene.add(item);
    if (!rig.build() || !rig.render())
        return {1, 0, 0, 0};
    KL_DropAndClearDim dim(rig.cluster.get(), rig.settings(), false, false);
    KL_DimResult result;
    const int code = dim.dimension(&result);
    return {code, std::max(result.m_length, result.m_width), std::min(result.m_length, result.m_width),
            result.m_height};
}

}  // namespace

int main()
{
    boost::log::core::get()->set_logging_enabled(false);
    std::vector<Scene> scenes;
    const double sizes[][3] = {{1200, 1000, 900}, {800, 600, 400}, {1600, 1100, 1400}, {500, 400, 300}};
    const double places[][2] = {{0, 0}, {150, -120}};
    for (int cams : {1, 2, 4})
        for (const auto& sz : sizes)
            for (double yaw : {0.0, 30.0})
                for (const auto& p : places)
                    for (const Noise& n : {Clean, Sigma5, Tof})
                        scenes.push_back({cams, sz[0], sz[1], sz[2], p[0], p[1], yaw, 0.0, n, n.sigma != 0 ? 4 : 1});
    for (int cams : {1, 2, 4})
        for (double yaw : {0.0, 30.0})
            for (const Noise& n : {Clean, Tof})
                scenes.push_back({cams, 1100, 900, 800, 0, 0, yaw, 144, n, n.sigma != 0 ? 4 : 1});

    std::printf("%-4s %-22s %-6s %-6s %-8s %-5s | %-23s | %-26s | %s\n", "cams", "item L x W x H (mm)", "yaw", "pallet",
                "noise", "code", "measured L x W x H", "error L / W / H (mm)", "error (div)");
    // Absolute errors by group: the summary is given per mounting and for the forklift.
    std::map<std::string, std::vector<double>> groups;
    int scenesRun = 0;
    int failed = 0;
    for (const Scene& s : scenes) {
        const Outcome o = measure(s);
        ++scenesRun;
        // Per mounting, and per yaw as well: how well a side is seen depends on
        // how it turns towards the cameras when there are fewer than four.
        const std::string mounting = std::to_string(s.cameras) + (s.cameras == 1 ? " camera" : " cameras");
        std::vector<double>& errors = groups[mounting];
        std::vector<double>& yawErrors = groups[mounting + ", yaw " + std::to_string(static_cast<int>(s.yawDeg))];
        const double tL = o.tL, tW = o.tW, tH = o.tH;
        char item[64];
        std::snprintf(item, sizeof item, "%.0f x %.0f x %.0f", tL, tW, tH);
        if (o.code != 0) {
            ++failed;
            std::printf("%-4d %-22s %-6.0f %-6.0f %-8s %-5d | (not measured)\n", s.cameras, item, s.yawDeg, s.pallet,
                        s.noise.name, o.code);
            continue;
        }
        const double e[3] = {o.L - tL, o.W - tW, o.H - tH};
        for (double v : e) {
            errors.push_back(std::fabs(v));
            yawErrors.push_back(std::fabs(v));
        }
        std::printf(
            "%-4d %-22s %-6.0f %-6.0f %-8s %-5d | %7.1f %7.1f %7.1f | %+8.1f %+8.1f %+8.1f | %+5.2f %+5.2f %+5.2f\n",
            s.cameras, item, s.yawDeg, s.pallet, s.noise.name, o.code, o.L, o.W, o.H, e[0], e[1], e[2], e[0] / Division,
            e[1] / Division, e[2] / Division);
    }
    std::printf("\nForklift (4 cameras, rings of 16 frames, the cameras' own clocks, the family's noise):\n");
    std::printf("%-22s %-6s %-8s %-5s | %-23s | %-26s | %s\n", "item L x W x H (mm)", "m/s", "incline", "code",
                "measured L x W x H", "error L / W / H (mm)", "error (div)");
    std::vector<ForkScene> forks;
    for (double speed : {0.0, 1.5, 3.0, 4.4})
        for (const auto& sz : {std::array<double, 3>{1000, 800, 600}, std::array<double, 3>{1200, 1000, 900},
                               std::array<double, 3>{800, 600, 400}})
            forks.push_back({sz[0], sz[1], sz[2], speed, 0.0});
    forks.push_back({1000, 800, 600, 0.0, 2.0});
    forks.push_back({1000, 800, 600, 3.0, 2.0});
    for (const ForkScene& f : forks) {
        const Outcome o = measureFork(f);
        ++scenesRun;
        std::vector<double>& errors = groups[f.speed > 0 ? "forklift driving" : "forklift standing"];
        const double tL = o.tL, tW = o.tW, tH = o.tH;
        char item[64];
        std::snprintf(item, sizeof item, "%.0f x %.0f x %.0f", tL, tW, tH);
        if (o.code != 0) {
            ++failed;
            std::printf("%-22s %-6.1f %-8.1f %-5d | (not measured)\n", item, f.speed, f.inclineDeg, o.code);
            continue;
        }
        const double e[3] = {o.L - tL, o.W - tW, o.H - tH};
        for (double v : e)
            errors.push_back(std::fabs(v));
        std::printf("%-22s %-6.1f %-8.1f %-5d | %7.1f %7.1f %7.1f | %+8.1f %+8.1f %+8.1f | %+5.2f %+5.2f %+5.2f\n",
                    item, f.speed, f.inclineDeg, o.code, o.L, o.W, o.H, e[0], e[1], e[2], e[0] / Division,
                    e[1] / Division, e[2] / Division);
    }
    std::printf("\nThe dock (4 cameras tilted 10 degrees, distorted lenses, the family's noise and dropouts; "
                "SICK rings of 4 frames):\n");
    std::printf("%-7s %-13s %-22s %-6s %-5s %-6s | %-23s | %-26s | %s\n", "family", "kind", "item L x W x H (mm)",
                "yaw", "refl", "code", "measured L x W x H", "error L / W / H (mm)", "error (div)");
    std::vector<DockScene> dock;
    for (KL_SimFamily family : {KL_SimFamily::Sick, KL_SimFamily::Ifm}) {
        const std::vector<DockScene> set = {
            {"parcel", family, 300, 200, 150, 0, 0, 0, 0.6, 0},
            {"parcel", family, 400, 300, 250, -120, 90, 40, 0.6, 0},
            {"parcel", family, 500, 400, 300, 100, -60, 17, 0.6, 0},
            {"box", family, 800, 600, 400, 150, -100, 33, 0.6, 0},
            {"box", family, 1200, 1000, 900, 0, 0, 0, 0.6, 0},
            {"tall", family, 1200, 1200, 1800, 0, 0, 8, 0.6, 0},
            {"dark", family, 800, 600, 400, 0, 0, 0, 0.07, 0},
            {"dark", family, 1200, 1000, 900, 50, 0, 21, 0.1, 0},
            {"pallet", family, 1100, 900, 800, 0, 0, 0, 0.6, 144},
            {"pallet", family, 1200, 800, 1000, -80, 60, 12, 0.5, 144},
            {"zone edge", family, 1300, 700, 600, 430, 0, 0, 0.6, 0},
            {"beyond", family, 1100, 600, 500, 700, 0, 0, 0.6, 0},
            {"beyond", family, 900, 600, 500, 0, 650, 0, 0.6, 0},
        };
        dock.insert(dock.end(), set.begin(), set.end());
    }
    int refusedRight = 0, refusedWrong = 0, publishedWrong = 0;
    for (const DockScene& d : dock) {
        const Outcome o = measureDock(d);
        ++scenesRun;
        const bool sick = d.family == KL_SimFamily::Sick;
        const double tL = d.pallet > 0 ? std::max(std::max(d.length, 1200.0), std::max(d.width, 1000.0))
                                       : std::max(d.length, d.width);
        const double tW = d.pallet > 0 ? std::min(std::max(d.length, 1200.0), std::max(d.width, 1000.0))
                                       : std::min(d.length, d.width);
        const double tH = d.height + d.pallet;
        char item[64];
        std::snprintf(item, sizeof item, "%.0f x %.0f x %.0f", tL, tW, tH);
        const bool inSpan = measurable(d);
        if (o.code != 0) {
            ++failed;
            (inSpan ? refusedWrong : refusedRight) += 1;
            std::printf("%-7s %-13s %-22s %-6.0f %-5.2f %-6d | (refused%s)\n", sick ? "sick" : "ifm", d.kind, item,
                        d.yawDeg, d.reflectivity, o.code, inSpan ? "" : ": a side lies beyond the cameras");
            continue;
        }
        if (!inSpan)
            ++publishedWrong;
        const double e[3] = {o.L - tL, o.W - tW, o.H - tH};
        std::vector<double>& errors = groups[std::string("dock, ") + (sick ? "sick" : "ifm")];
        for (double v : e)
            errors.push_back(std::fabs(v));
        std::printf("%-7s %-13s %-22s %-6.0f %-5.2f %-6d | %7.1f %7.1f %7.1f | %+8.1f %+8.1f %+8.1f | %+5.2f %+5.2f "
                    "%+5.2f\n",
                    sick ? "sick" : "ifm", d.kind, item, d.yawDeg, d.reflectivity, o.code, o.L, o.W, o.H, e[0], e[1],
                    e[2], e[0] / Division, e[1] / Division, e[2] / Division);
    }
    std::printf("Dock: %d refused as they should be, %d measurable scenes refused, %d that should have been "
                "refused published\n",
                refusedRight, refusedWrong, publishedWrong);

    std::printf("\nScenes: %d, not measured: %d\n", scenesRun, failed);
    std::printf("%-22s %6s | %-22s | %-22s | %-12s | %s\n", "group", "dims", "largest error", "95th percentile",
                "within 1 div", "within 1/2 div");
    for (auto& g : groups) {
        std::vector<double>& e = g.second;
        std::sort(e.begin(), e.end());
        const size_t n = e.size();
        if (n == 0)
            continue;
        const double p95 = e[std::min(n - 1, static_cast<size_t>(std::ceil(0.95 * n)) - 1)];
        const size_t one = std::count_if(e.begin(), e.end(), [](double v) { return v <= Division; });
        const size_t half = std::count_if(e.begin(), e.end(), [](double v) { return v <= Division / 2; });
        std::printf("%-22s %6zu | %7.1f mm (%5.2f div) | %7.1f mm (%5.2f div) | %6.1f %%     | %6.1f %%\n",
                    g.first.c_str(), n, e.back(), e.back() / Division, p95, p95 / Division, 100.0 * one / n,
                    100.0 * half / n);
    }
    return 0;
}
