#pragma once
// Scene of the simulated camera rig: a list of primitives in the measuring
// frame (millimetres, z up, the floor at z = 0). Every primitive answers the
// same ray query, so new kinds (fork blades, reflective marker discs, a
// calibration board) plug in as further classes.
#include <cstdint>
#include <memory>
#include <vector>

// origin + t * dir, in the measuring frame; dir need not be unit length.
struct KL_SimRay {
    double origin[3];
    double dir[3];
};

struct KL_SimHit {
    double t = 0.0;              // ray parameter of the hit
    double point[3] = {0, 0, 0}; // measuring frame
    double normal[3] = {0, 0, 1};
    int amplitude = 0;           // 0 to 255
    int32_t flags = 0;           // pixel flags the surface reports (e.g. saturation)
};

class KL_SimPrimitive {
public:
    virtual ~KL_SimPrimitive() = default;
    // True when the ray meets the surface at some t with tMin < t < hit.t;
    // then hit holds the new, nearer hit.
    virtual bool intersect(const KL_SimRay& ray, double tMin, KL_SimHit& hit) const = 0;
};

// The plane z = height (the floor by default), seen from both sides.
class KL_SimFloor : public KL_SimPrimitive {
public:
    explicit KL_SimFloor(int amplitude = 100, double height = 0.0);
    bool intersect(const KL_SimRay& ray, double tMin, KL_SimHit& hit) const override;

    int amplitude;
    double height;
};

// Upright box standing between baseHeight and baseHeight + height; its
// length runs along the direction yaw (radians from the x axis).
class KL_SimBox : public KL_SimPrimitive {
public:
    KL_SimBox(double centreX, double centreY, double yaw, double length, double width, double height,
              double baseHeight = 0.0, int amplitude = 180);
    bool intersect(const KL_SimRay& ray, double tMin, KL_SimHit& hit) const override;

    double centreX, centreY, yaw, length, width, height, baseHeight;
    int amplitude;
};

class KL_SimScene {
public:
    void add(std::shared_ptr<const KL_SimPrimitive> primitive);
    // Nearest hit over all primitives with t > tMin.
    bool trace(const KL_SimRay& ray, KL_SimHit& hit, double tMin = 1e-6) const;

    std::vector<std::shared_ptr<const KL_SimPrimitive>> primitives;
};
