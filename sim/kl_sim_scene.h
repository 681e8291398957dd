#pragma once
// Scene of the simulated camera rig, in the measuring frame (millimetres, z
// up, the floor at z = 0): the floor and a list of objects, each a rigid set
// of parts (boxes, discs, a checkerboard face) placed by its timeline.
// snapshot(t) freezes the objects as they stand at time t (seconds) for ray
// casting.
#include "sim/kl_sim_checkerboard.h"
#include "sim/kl_sim_math.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

// How a surface returns the cameras' light. A diffuse surface returns
// reflectivity x cos(incidence) of what a white sheet facing the camera
// would; a retro-reflector sends its light back to the source whatever the
// incidence, reflectivity times a white sheet's return.
struct KL_SimMaterial {
    double reflectivity = 0.5;
    bool retro = false;
};

struct KL_SimHit {
    double t = std::numeric_limits<double>::infinity();  // distance along the unit ray, mm
    KL_SimVec normal{0, 0, 1};                           // world, facing the ray's origin
    KL_SimMaterial material;
    uint32_t surface = 0;  // equal values: one face of one part, one shade
};

// One rigid piece of an object, in the object's own frame.
struct KL_SimPart {
    enum Kind : uint8_t { Box, Disc, Board };
    // What the part is to a dimensioner: freight standing in the zone (a box,
    // a pallet and its load), freight on a forklift's blades, or neither (the
    // truck, its markers, the board).
    enum Role : uint8_t { Fixture, Freight, Carried };
    Kind kind = Box;
    Role role = Fixture;
    KL_SimVec centre;  // box and board: centre; disc: centre
    KL_SimVec half;    // box: half extents; disc: radius in x; board: pattern in KL_SimObject::board
    double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // part axes in the object frame (columns); a disc faces its z axis
    bool axisAligned = true;
    KL_SimMaterial material;  // board: light squares and margin
    KL_SimMaterial dark;      // board: dark squares
};

// Where an object stands over time: it appears at `appear`, stands at its
// placement or moves from the first point of `path` along the polyline at
// `speed`, stays at the last point, and is gone from `leave` on.
struct KL_SimTimeline {
    double appear = -std::numeric_limits<double>::infinity();  // s
    double leave = std::numeric_limits<double>::infinity();    // s
    double start = -std::numeric_limits<double>::infinity();   // s, motion begins (default: appear)
    std::vector<KL_SimVec> path;                               // mm; the object's reference point passes through these
    double speed = 0.0;                                        // mm/s
    bool followPath = false;                                   // heading along the current segment (yaw adds to it)
};

struct KL_SimObject {
    std::string kind;  // "box", "pallet", "forklift", "checkerboard", ...
    std::vector<KL_SimPart> parts;
    KL_SimCheckerboard board;  // the pattern of a Board part, centred on the part
    // Placement of the object's frame: reference point, yaw about z, then tilt
    // about the turned x axis and pitch about the turned y axis (radians).
    KL_SimVec position;
    double yaw = 0.0, tilt = 0.0, pitch = 0.0;
    KL_SimTimeline timeline;

    // Pose at time t (rotation R, object frame origin at T); false while absent.
    bool poseAt(double t, double* R, KL_SimVec& T) const;
};

// A part as it stands in the measuring frame at one moment.
struct KL_SimWorldPart {
    KL_SimPart::Kind kind = KL_SimPart::Box;
    bool aligned = false;  // its axes are the measuring frame's
    double R[9];           // its axes in the measuring frame (columns)
    KL_SimVec centre;
    const KL_SimPart* part = nullptr;
    const KL_SimCheckerboard* board = nullptr;
    uint32_t surface = 0;  // id of its first face; faces and shades add to it

    // The corners of its bounds, in the measuring frame.
    void corners(KL_SimVec out[8]) const;
};

// The scene's parts as they stand at one moment, ready for ray casting. It
// points into the scene, which must outlive it.
class KL_SimSnapshot {
public:
    // Nearest hit along origin + t dir (dir unit length, t > 0).
    bool trace(const KL_SimVec& origin, const KL_SimVec& dir, KL_SimHit& hit) const;

    bool floor = true;
    double floorHeight = 0.0;
    KL_SimMaterial floorMaterial;
    std::vector<KL_SimWorldPart> parts;
};

// Rays from one origin through a snapshot: each part keeps that origin in its
// own frame, so a ray costs a rotation of its direction per part.
class KL_SimRaycaster {
public:
    KL_SimRaycaster(const KL_SimSnapshot& snapshot, const KL_SimVec& origin);
    // Nearest hit on the floor and every part, or the floor and the listed parts.
    bool trace(const KL_SimVec& dir, KL_SimHit& hit) const;
    bool trace(const KL_SimVec& dir, const int32_t* parts, size_t count, KL_SimHit& hit) const;

    const KL_SimSnapshot& snapshot;
    KL_SimVec origin;

private:
    bool floorHit(const KL_SimVec& dir, KL_SimHit& hit) const;
    void partHit(size_t k, const KL_SimVec& dir, KL_SimHit& hit) const;
    std::vector<KL_SimVec> m_local;  // origin in each part's frame
};

class KL_SimScene {
public:
    void add(KL_SimObject object) { objects.push_back(std::move(object)); }
    KL_SimSnapshot snapshot(double t) const;

    bool floor = true;
    double floorHeight = 0.0;
    KL_SimMaterial floorMaterial{0.3, false};
    std::vector<KL_SimObject> objects;
};

// ---- The objects of a loading dock. Lengths in mm, angles in radians. ----

// A box of length (along its x) x width x height standing on its base at
// position (the centre of the base).
KL_SimObject KL_SimMakeBox(double length, double width, double height, const KL_SimMaterial& material);

struct KL_SimPalletSpec {
    double length = 1200.0, width = 800.0, height = 144.0;  // the pallet alone
    int deckBoards = 5;                                     // top boards running along the length
    double boardThickness = 22.0;
    double blockLength = 145.0, blockWidth = 100.0;
    KL_SimMaterial wood{0.45, false};
    // The load on the deck (none when a size is 0): a box of loadSize, its
    // centre moved by loadOffset (x, y) from the deck's centre.
    double loadSize[3] = {0, 0, 0};
    double loadOffset[2] = {0, 0};
    KL_SimMaterial load{0.6, false};
};
// Reference point: centre of the pallet's footprint, on its underside.
KL_SimObject KL_SimMakePallet(const KL_SimPalletSpec& spec);

// A forklift truck carrying its fork frame. Object frame: origin on the floor
// below the middle of the carriage's face, x across the truck, y along the
// blades (forwards), z up. Two retro-reflective marker discs sit facing up
// above the carriage, `markerDistance` apart across the truck, `markerHeight`
// above the blades' top and `markerSetback` behind the carriage face, the
// geometry the fork-marker detection expects.
struct KL_SimForkliftSpec {
    double bladeHeight = 150.0;  // top of the blades at the heel above the floor
    double bladeLength = 1150.0, bladeWidth = 120.0, bladeThickness = 45.0;
    double bladeSpacing = 600.0;  // centre to centre
    double bladeIncline = 0.0;    // radians, tips up
    double carriageWidth = 1000.0, carriageThickness = 270.0;
    double markerDistance = 785.0, markerHeight = 500.0, markerSetback = 135.0;
    double markerDiameters[2] = {50.0, 50.0};  // left (-x), right (+x)
    double truckLength = 2000.0, truckWidth = 1100.0, truckHeight = 2100.0;
    KL_SimMaterial steel{0.25, false};
    KL_SimMaterial body{0.4, false};
    KL_SimMaterial marker{300.0, true};
    // Load on the blades: a box of loadSize whose near edge lies loadSetback
    // in front of the carriage face, optionally on a pallet.
    double loadSize[3] = {0, 0, 0};
    double loadSetback = 50.0;
    bool loadOnPallet = false;
    KL_SimMaterial load{0.6, false};
};
KL_SimObject KL_SimMakeForklift(const KL_SimForkliftSpec& spec);

// The board lying flat on the floor, its top face at its thickness; the
// object's position is the pattern's centre and its yaw the board's.
KL_SimObject KL_SimMakeCheckerboard(const KL_SimCheckerboard& board, const KL_SimMaterial& light,
                                    const KL_SimMaterial& dark);
