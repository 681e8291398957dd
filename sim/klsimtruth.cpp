// klsimtruth: the true length, width and height of every item a scene file
// carries (a box, a pallet with its load, the load on a forklift's blades),
// and, given a capture's status document, the measured dimensions beside
// them with the error in millimetres and in divisions.
#include "sim/kl_sim_rig.h"
#include "sim/kl_sim_scene.h"
#include "sim/kl_sim_scene_file.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace pt = boost::property_tree;
using json = nlohmann::json;

namespace {

struct Item {
    std::string name;
    double length, width, height;  // mm, length the longer side
};

double number(const json& j, const char* key, size_t i, double fallback)
{
    return j.contains(key) && j[key].is_array() && j[key].size() > i ? j[key][i].get<double>() : fallback;
}

Item item(std::string name, double a, double b, double h)
{
    return {std::move(name), std::max(a, b), std::min(a, b), h};
}

// The scene file is valid here (the rig's reader accepted it); only the
// members the sizes depend on are read, with the rig's defaults.
std::vector<Item> itemsOf(const json& scene)
{
    const double palletHeight = KL_SimPalletSpec().height;
    std::vector<Item> items;
    for (const json& o : scene.value("objects", json::array())) {
        const std::string type = o.value("type", "");
        const std::string name = o.value("name", type);
        if (type == "box") {
            items.push_back(item(name, number(o, "size", 0, 0), number(o, "size", 1, 0), number(o, "size", 2, 0)));
        } else if (type == "pallet") {
            const double l = number(o, "size", 0, 1200), w = number(o, "size", 1, 800);
            const double h = o.value("height", palletHeight);
            if (!o.contains("load")) {
                items.push_back(item(name, l, w, h));
                continue;
            }
            const json& load = o["load"];
            // The load may stand out over the pallet's edges.
            const double dx = std::fabs(number(load, "offset", 0, 0)), dy = std::fabs(number(load, "offset", 1, 0));
            const double L = std::max(l, number(load, "size", 0, 0) + 2 * dx);
            const double W = std::max(w, number(load, "size", 1, 0) + 2 * dy);
            items.push_back(item(name, L, W, h + number(load, "size", 2, 0)));
        } else if (type == "forklift" && o.contains("load")) {
            // The load is measured, not the truck: its pallet is cut to it.
            const json& load = o["load"];
            const double h = number(load, "size", 2, 0) + (load.value("pallet", false) ? palletHeight : 0.0);
            items.push_back(item(name + " load", number(load, "size", 0, 0), number(load, "size", 1, 0), h));
        }
    }
    return items;
}

// The first Dimensions element anywhere in the tree.
const pt::ptree* findDimensions(const pt::ptree& tree)
{
    for (const auto& child : tree) {
        if (child.first == "Dimensions")
            return &child.second;
        if (const pt::ptree* found = findDimensions(child.second))
            return found;
    }
    return nullptr;
}

double millimetresPer(const std::string& unit)
{
    if (unit == "in")
        return 25.4;
    if (unit == "cm")
        return 10.0;
    if (unit == "m")
        return 1000.0;
    return 1.0;
}

int compare(const Item& truth, const std::string& statusPath)
{
    pt::ptree doc;
    try {
        pt::read_xml(statusPath, doc);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "klsimtruth: %s\n", e.what());
        return 1;
    }
    const pt::ptree* dims = findDimensions(doc);
    if (!dims) {
        std::fprintf(stderr, "klsimtruth: %s holds no Dimensions\n", statusPath.c_str());
        return 1;
    }
    if (dims->get<std::string>("<xmlattr>.UnknownDimensions", "false") == "true") {
        std::printf("not measured: %s\n", dims->get<std::string>("<xmlattr>.UnknownDimensionsReason", "").c_str());
        return 1;
    }
    const std::string unit = dims->get<std::string>("<xmlattr>.DimUnit", "mm");
    const double mm = millimetresPer(unit);
    const double division = dims->get<double>("Division", 0.0);
    std::printf("%-8s %12s %14s %12s %10s\n", "", "measured", "", "true", "error");
    int worst = 0;
    const struct {
        const char* name;
        double truth;
    } rows[] = {{"Length", truth.length}, {"Width", truth.width}, {"Height", truth.height}};
    for (const auto& row : rows) {
        const double value = dims->get<double>(row.name, 0.0);
        const double error = value * mm - row.truth;
        const double divisions = division > 0 ? error / (division * mm) : 0.0;
        std::printf("%-8s %7.2f %-4s (%7.1f mm) %7.1f mm %+7.1f mm = %+5.2f division(s) of %g %s\n", row.name, value,
                    unit.c_str(), value * mm, row.truth, error, divisions, division, unit.c_str());
        worst = std::max(worst, static_cast<int>(std::ceil(std::fabs(divisions) - 1e-9)));
    }
    std::printf("largest error: %s one division\n", worst <= 1 ? "within" : "more than");
    return worst <= 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3 || std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help") {
        std::fprintf(stderr,
                     "usage: klsimtruth <scene.json> [<status.xml>]\n"
                     "Prints the true length x width x height of every item of the scene; with a capture's status\n"
                     "document (kltracker -result), the measured dimensions beside the first item's, with the error\n"
                     "in millimetres and in divisions. Exit status 1 when an error exceeds one division.\n");
        return 2;
    }
    KL_SimRig rig;
    std::string error;
    if (!KL_LoadSimScene(argv[1], rig, error)) {
        std::fprintf(stderr, "klsimtruth: %s\n", error.c_str());
        return 1;
    }
    json scene;
    try {
        std::ifstream in(argv[1]);
        scene = json::parse(in);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "klsimtruth: %s\n", e.what());
        return 1;
    }
    const std::vector<Item> items = itemsOf(scene);
    if (items.empty()) {
        std::fprintf(stderr, "klsimtruth: the scene carries no item\n");
        return 1;
    }
    if (argc == 2) {
        for (const Item& i : items)
            std::printf("%s: %.0f x %.0f x %.0f mm\n", i.name.c_str(), i.length, i.width, i.height);
        return 0;
    }
    std::printf("%s, true size %.0f x %.0f x %.0f mm:\n", items.front().name.c_str(), items.front().length,
                items.front().width, items.front().height);
    return compare(items.front(), argv[2]);
}
