#pragma once
// The true size of what a scene holds at one moment, in the form a
// dimensioner publishes it: length x width x height in millimetres, the
// length the longer side of the footprint.
//
// - Freight standing in the zone (boxes, pallets with their load): the
//   smallest rectangle around everything the item covers seen from above
//   (an offset or overhanging load included, turned as the item is turned),
//   the height from the floor to its highest point. Objects whose parts
//   touch or overlap form one item: a stack, a box on a pallet's load, boxes
//   side by side.
// - Freight on a forklift's blades (the load, with its pallet when it has
//   one): measured in the load's own frame (across the blades, along them,
//   up, turned with the blades' incline), the height from the load's
//   underside (its pallet's when it has one) to its top. The truck, its
//   blades and markers are not freight.
#include "sim/kl_sim_rig.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstddef>
#include <string>
#include <vector>

struct KL_SimTrueItem {
    std::string name;                          // the objects' labels, joined by " + "
    double length = 0, width = 0, height = 0;  // mm, length >= width
    double centre[2] = {0, 0};                 // footprint centre, measuring frame, mm
    double angle = 0.0;                        // direction of the length side from x towards y, radians
    bool carried = false;                      // on a forklift's blades
    bool moving = false;                       // some part of it moves at that moment
    std::vector<size_t> objects;               // indices into the scene's objects
    std::vector<KL_SimVec> corners;            // the corners of its parts, measuring frame
    // Carried items: the load's frame (columns across, along, up) and a point of it.
    double frame[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    KL_SimVec origin;
};

// Every item of the scene at time t (seconds): freight standing on the floor
// first, then each forklift's load, in the order of the scene's objects.
std::vector<KL_SimTrueItem> KL_SimTrueItems(const KL_SimScene& scene, double t);

// Several items measured as one (what a dimensioner measures of everything
// it sees together): carried items in the first carried item's frame.
// Empty when items is empty.
KL_SimTrueItem KL_SimTrueUnion(const std::vector<KL_SimTrueItem>& items, double floorHeight = 0.0);

// The measuring zone of the rig: the rectangle (along the measuring frame's
// axes) around the floor below every camera and where every camera's
// optical axis meets the floor, 300 mm wider on every side. lo and hi get x, y.
void KL_SimZone(const KL_SimRig& rig, double lo[2], double hi[2]);
// True when the item's footprint centre lies in the rig's zone.
bool KL_SimInZone(const KL_SimRig& rig, const KL_SimTrueItem& item);

// A stretch of scene time during which nothing moves or appears or leaves.
struct KL_SimSpan {
    double from = 0.0, to = 0.0;  // s; to may be infinite
};

// The stretches between the moments at which an object appears, leaves,
// starts or stops moving (from scene time 0 on).
std::vector<KL_SimSpan> KL_SimStillSpans(const KL_SimScene& scene);

// The moment a capture of the scene is meant for, and which freight it
// measures: the first still stretch in which freight stands in the rig's
// zone (carried = whether that freight is on a forklift), else the first
// moment a forklift's load is in the zone while it moves. False when no
// freight is ever in the zone. `span` gets the stretch (a moving load: while
// it is in the zone).
bool KL_SimCaptureMoment(const KL_SimRig& rig, double& t, bool& carried, KL_SimSpan* span = nullptr);

// The dimensions a capture published (its status document or result), to be
// held against the truth.
struct KL_SimPublished {
    std::string mode;         // ModeOfOperation
    bool unknown = false;     // refused: no dimensions
    std::string reason;       // why, when refused
    std::string unit = "mm";  // as published
    double mmPerUnit = 1.0;
    double size[3] = {0, 0, 0};  // length, width, height in unit
    double division = 0.0;       // in unit; 0 when not published
};
// False when the document holds no Dimensions element.
bool KL_SimReadPublished(const boost::property_tree::ptree& doc, KL_SimPublished& out);
