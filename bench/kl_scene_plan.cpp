#include "bench/kl_scene_plan.h"

#include "sim/kl_sim_scene_file.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

using nlohmann::json;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

std::string baseName(const std::string& path)
{
    std::string name = path.substr(path.find_last_of('/') + 1);
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
        name.resize(name.size() - 5);
    return name;
}

// The scene with every time moved on by `shift` s. What stands in the zone
// from the beginning is set down at `shift`; what moves keeps its start.
json shiftedScene(const json& scene, double shift)
{
    json out = scene;
    for (json& o : out["objects"]) {
        if (o.value("type", "") == "floor")
            continue;
        const bool appears = o.contains("appear");
        if (appears)
            o["appear"] = o["appear"].get<double>() + shift;
        else
            o["appear"] = shift;
        if (o.contains("leave"))
            o["leave"] = o["leave"].get<double>() + shift;
        if (o.contains("start"))
            o["start"] = o["start"].get<double>() + shift;
        else if (o.contains("path") && !appears)
            o["start"] = 1e9;  // a path with neither start nor appearance was never driven
    }
    return out;
}

double reflectivityOf(const json& o, const char* key, double fallback)
{
    return o.contains(key) && o[key].is_number() ? o[key].get<double>() : fallback;
}

// The faces an item shows the cameras: dark (black film) or so bright that
// they stand in for glossy ones (the scene format has no mirror-like face).
bool darkOrGlossy(const json& o)
{
    std::vector<double> r;
    const std::string type = o.value("type", "");
    if (type == "box")
        r.push_back(reflectivityOf(o, "reflectivity", 0.6));
    if (type == "pallet") {
        r.push_back(reflectivityOf(o, "reflectivity", 0.45));
        if (o.contains("load"))
            r.push_back(reflectivityOf(o["load"], "reflectivity", 0.6));
    }
    if (type == "forklift" && o.contains("load"))
        r.push_back(reflectivityOf(o["load"], "reflectivity", 0.6));
    return std::any_of(r.begin(), r.end(), [](double v) { return v <= 0.15 || v >= 0.9; });
}

// A pallet whose load stands out over its edges or off its middle.
bool overhanging(const json& o)
{
    if (o.value("type", "") != "pallet" || !o.contains("load"))
        return false;
    const json& load = o["load"];
    const double L = o.contains("size") ? o["size"][0].get<double>() : 1200.0;
    const double W = o.contains("size") ? o["size"][1].get<double>() : 800.0;
    const double dx = load.contains("offset") ? load["offset"][0].get<double>() : 0.0;
    const double dy = load.contains("offset") ? load["offset"][1].get<double>() : 0.0;
    return load["size"][0].get<double>() / 2 + std::fabs(dx) > L / 2 + 1 ||
           load["size"][1].get<double>() / 2 + std::fabs(dy) > W / 2 + 1 || std::fabs(dx) > 1 || std::fabs(dy) > 1;
}

// The item reaches beyond where the cameras hang, or a corner of its
// footprint lies where no camera sees the floor.
bool atTheEdge(const KL_SimRig& rig, const KL_SimTrueItem& item)
{
    double lo[2] = {kInf, kInf}, hi[2] = {-kInf, -kInf};
    for (const KL_SimCamera& c : rig.cameras) {
        lo[0] = std::min(lo[0], c.t[0]);
        hi[0] = std::max(hi[0], c.t[0]);
        lo[1] = std::min(lo[1], c.t[1]);
        hi[1] = std::max(hi[1], c.t[1]);
    }
    const double ca = std::cos(item.angle), sa = std::sin(item.angle);
    for (int k = 0; k < 4; ++k) {
        const double a = (k & 1 ? 0.5 : -0.5) * item.length, b = (k & 2 ? 0.5 : -0.5) * item.width;
        const KL_SimVec corner(item.centre[0] + a * ca - b * sa, item.centre[1] + a * sa + b * ca,
                               rig.scene.floorHeight);
        if (corner.x < lo[0] || corner.x > hi[0] || corner.y < lo[1] || corner.y > hi[1])
            return true;
        bool seen = false;
        for (const KL_SimCamera& c : rig.cameras) {
            double u = 0, v = 0;
            seen = seen ||
                   (c.project(c.toCamera(corner), u, v) && u >= 0 && v >= 0 && u <= c.width - 1 && v <= c.height - 1);
        }
        if (!seen)
            return true;
    }
    return false;
}

std::string kindOf(const KL_ScenePlan& plan)
{
    if (plan.carried)
        return plan.moving ? "forklift driving" : "forklift standing";
    if (atTheEdge(plan.rig, plan.truth))
        return "zone edge";
    const json& objects = plan.shifted["objects"];
    bool dark = false, stacked = plan.truth.objects.size() > 1, pallet = false;
    for (size_t k : plan.truth.objects) {
        // Scene objects are the file's objects without the floor, in order.
        size_t seen = 0;
        for (const json& o : objects) {
            if (o.value("type", "") == "floor")
                continue;
            if (seen++ != k)
                continue;
            dark = dark || darkOrGlossy(o);
            stacked = stacked || overhanging(o);
            pallet = pallet || o.value("type", "") == "pallet";
        }
    }
    if (dark)
        return "dark/glossy";
    if (stacked)
        return "stack/overhang";
    return pallet ? "pallet" : "parcel";
}

bool readJson(const std::string& path, json& out, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot be read";
        return false;
    }
    try {
        out = json::parse(in);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    return true;
}

}  // namespace

KL_ScenePlan KL_PlanScene(const std::string& path, double settleSeconds)
{
    KL_ScenePlan plan;
    plan.path = path;
    plan.name = baseName(path);
    KL_SimRig original;
    if (!KL_LoadSimScene(path, original, plan.error))
        return plan;
    json scene;
    if (!readJson(path, scene, plan.error))
        return plan;
    plan.cameras = scene["cameras"];
    plan.family = KL_SimFamilyName(original.cameras.front().family);
    // The appliance drives the cameras of one family: those of the first.
    json own = json::array();
    for (const json& c : plan.cameras)
        if (c.value("family", "") == plan.family)
            own.push_back(c);
    plan.cameras = own;
    for (const json& o : scene.value("objects", json::array()))
        if (o.value("type", "") == "floor")
            plan.floor = o;
    plan.cameraKey = plan.cameras.dump();
    if (!scene.contains("objects"))
        scene["objects"] = json::array();
    plan.shift = settleSeconds;
    plan.shifted = shiftedScene(scene, settleSeconds);
    plan.shifted["cameras"] = plan.cameras;
    if (!KL_ParseSimScene(plan.shifted.dump(), plan.rig, plan.error)) {
        plan.error = "shifted: " + plan.error;
        return plan;
    }
    double t = 0.0;
    if (!KL_SimCaptureMoment(plan.rig, t, plan.carried, &plan.span)) {
        plan.error = "no freight ever stands in the zone below the cameras";
        return plan;
    }
    std::vector<KL_SimTrueItem> seen;
    for (const KL_SimTrueItem& item : KL_SimTrueItems(plan.rig.scene, t))
        if (item.carried == plan.carried && KL_SimInZone(plan.rig, item))
            seen.push_back(item);
    plan.truth = KL_SimTrueUnion(seen, plan.rig.scene.floorHeight);
    plan.moving = plan.truth.moving;
    plan.kind = kindOf(plan);
    return plan;
}

bool KL_CalibrationScene(const json& cameras, const json& floor, double placeSeconds, int rounds, json& scene,
                         std::string& error)
{
    KL_SimRig rig;
    const json floorObject = floor.is_object() ? floor : json{{"type", "floor"}, {"reflectivity", 0.3}};
    json probe = {{"cameras", cameras}, {"objects", json::array({floorObject})}};
    if (!KL_ParseSimScene(probe.dump(), rig, error))
        return false;
    const KL_SimCheckerboard board;
    // Each camera's part of the floor (half way from below it to where its
    // optical axis meets the floor), and the middle of them all.
    std::vector<KL_SimVec> aim;
    KL_SimVec middle;
    for (const KL_SimCamera& c : rig.cameras) {
        const KL_SimVec axis(c.R[2], c.R[5], c.R[8]);
        const double s = axis.z < -1e-6 ? (rig.scene.floorHeight - c.t[2]) / axis.z : 0.0;
        aim.emplace_back(c.t[0] + s * axis.x / 2, c.t[1] + s * axis.y / 2, 0.0);
        middle = middle + aim.back() * (1.0 / static_cast<double>(rig.cameras.size()));
    }
    struct Place {
        double x, y, yaw;
    };
    const double yaws[] = {5, -10, 20, -25, 12, -5, 30, -40, 45, 90, -15, 25};
    std::vector<Place> places;
    const auto add = [&](const KL_SimVec& p) {
        places.push_back({p.x, p.y, yaws[places.size() % (sizeof yaws / sizeof yaws[0])]});
    };
    add(middle);
    for (const KL_SimVec& a : aim)
        add(middle + (a - middle) * 0.65);
    for (size_t i = 0; i + 1 < aim.size(); ++i)
        add(middle + (aim[i] + aim[i + 1] - middle * 2.0) * 0.3);

    // Whether the camera sees the whole board (its white margin included).
    const auto seesWhole = [&](const KL_SimCamera& c, const Place& p) {
        const double hx = board.m_widthMM / 2.0 + board.m_marginMM, hy = board.m_heightMM / 2.0 + board.m_marginMM;
        const double ca = std::cos(p.yaw * KL_SimDegree), sa = std::sin(p.yaw * KL_SimDegree);
        for (int k = 0; k < 4; ++k) {
            const double a = k & 1 ? hx : -hx, b = k & 2 ? hy : -hy;
            const KL_SimVec corner(p.x + a * ca - b * sa, p.y + a * sa + b * ca,
                                   rig.scene.floorHeight + board.m_thicknessMM);
            double u = 0, v = 0;
            constexpr double kInset = 4.0;  // pixels
            if (!c.project(c.toCamera(corner), u, v) || u < kInset || v < kInset || u > c.width - 1 - kInset ||
                v > c.height - 1 - kInset)
                return false;
        }
        return true;
    };
    for (size_t i = 0; i < rig.cameras.size(); ++i) {
        const auto count = [&] {
            return std::count_if(places.begin(), places.end(),
                                 [&](const Place& p) { return seesWhole(rig.cameras[i], p); });
        };
        // A camera that sees too few: more places right where it looks.
        for (int extra = 0; extra < 3 && count() < 3; ++extra)
            add(aim[i] + (middle - aim[i]) * (0.1 * extra));
        // Still too few (a camera looking steeply at a small zone): the board
        // laid square or across where it looks, then around that, wherever
        // the camera sees it whole.
        std::vector<KL_SimVec> around = {aim[i]};
        for (const double r : {250.0, 500.0})
            for (int a = 0; a < 8; ++a)
                around.push_back(
                    aim[i] + KL_SimVec(std::cos(a * 45.0 * KL_SimDegree), std::sin(a * 45.0 * KL_SimDegree), 0) * r);
        for (const KL_SimVec& at : around)
            for (const double yaw : {0.0, 90.0})
                if (count() < 3 && seesWhole(rig.cameras[i], {at.x, at.y, yaw}))
                    places.push_back({at.x, at.y, yaw});
        if (count() < 3) {
            error = "camera " + std::to_string(i + 1) + " sees the board whole at fewer than three places";
            return false;
        }
    }

    // The board lies on the floor, wherever the floor is.
    json objects = json::array({floorObject});
    double t = 0.0;
    for (int round = 0; round < rounds; ++round)
        for (size_t k = 0; k < places.size(); ++k, t += placeSeconds)
            objects.push_back({{"type", "checkerboard"},
                               {"name", "place" + std::to_string(k + 1)},
                               {"position", {places[k].x, places[k].y, rig.scene.floorHeight}},
                               {"yaw", places[k].yaw},
                               {"appear", t},
                               {"leave", t + placeSeconds}});
    scene = {{"seed", 11}, {"cameras", cameras}, {"objects", objects}};
    return true;
}
