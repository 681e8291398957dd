#include "sim/kl_sim_scene.h"

#include <cmath>
#include <limits>
#include <utility>

KL_SimFloor::KL_SimFloor(int amp, double h) : amplitude(amp), height(h) {}

bool KL_SimFloor::intersect(const KL_SimRay& ray, double tMin, KL_SimHit& hit) const
{
    if (ray.dir[2] == 0.0)
        return false;
    const double t = (height - ray.origin[2]) / ray.dir[2];
    if (!(t > tMin && t < hit.t))
        return false;
    hit.t = t;
    for (int i = 0; i < 3; ++i)
        hit.point[i] = ray.origin[i] + t * ray.dir[i];
    hit.normal[0] = 0;
    hit.normal[1] = 0;
    hit.normal[2] = ray.dir[2] < 0 ? 1 : -1;
    hit.amplitude = amplitude;
    hit.flags = 0;
    return true;
}

KL_SimBox::KL_SimBox(double cx, double cy, double yw, double l, double w, double h, double base, int amp)
    : centreX(cx), centreY(cy), yaw(yw), length(l), width(w), height(h), baseHeight(base), amplitude(amp)
{
}

// Slab test in the box's own axes.
bool KL_SimBox::intersect(const KL_SimRay& ray, double tMin, KL_SimHit& hit) const
{
    const double c = std::cos(yaw), s = std::sin(yaw);
    const double centre[3] = {centreX, centreY, baseHeight + height / 2};
    const double rel[3] = {ray.origin[0] - centre[0], ray.origin[1] - centre[1], ray.origin[2] - centre[2]};
    const double o[3] = {c * rel[0] + s * rel[1], -s * rel[0] + c * rel[1], rel[2]};
    const double d[3] = {c * ray.dir[0] + s * ray.dir[1], -s * ray.dir[0] + c * ray.dir[1], ray.dir[2]};
    const double half[3] = {length / 2, width / 2, height / 2};
    double tNear = -std::numeric_limits<double>::infinity();
    double tFar = std::numeric_limits<double>::infinity();
    int nearAxis = -1, farAxis = -1;
    double nearSign = 0, farSign = 0;
    for (int a = 0; a < 3; ++a) {
        if (d[a] == 0.0) {
            if (std::fabs(o[a]) > half[a])
                return false;
            continue;
        }
        double t1 = (-half[a] - o[a]) / d[a];
        double t2 = (half[a] - o[a]) / d[a];
        double s1 = -1, s2 = 1;
        if (t1 > t2) {
            std::swap(t1, t2);
            std::swap(s1, s2);
        }
        if (t1 > tNear) {
            tNear = t1;
            nearAxis = a;
            nearSign = s1;
        }
        if (t2 < tFar) {
            tFar = t2;
            farAxis = a;
            farSign = s2;
        }
    }
    if (tNear > tFar)
        return false;
    double t = tNear;
    int axis = nearAxis;
    double sign = nearSign;
    if (!(t > tMin)) {
        t = tFar;
        axis = farAxis;
        sign = farSign;
    }
    if (!(t > tMin && t < hit.t) || axis < 0)
        return false;
    double nLocal[3] = {0, 0, 0};
    nLocal[axis] = sign;
    hit.t = t;
    for (int i = 0; i < 3; ++i)
        hit.point[i] = ray.origin[i] + t * ray.dir[i];
    hit.normal[0] = c * nLocal[0] - s * nLocal[1];
    hit.normal[1] = s * nLocal[0] + c * nLocal[1];
    hit.normal[2] = nLocal[2];
    hit.amplitude = amplitude;
    hit.flags = 0;
    return true;
}

void KL_SimScene::add(std::shared_ptr<const KL_SimPrimitive> primitive)
{
    if (primitive)
        primitives.push_back(std::move(primitive));
}

bool KL_SimScene::trace(const KL_SimRay& ray, KL_SimHit& hit, double tMin) const
{
    hit.t = std::numeric_limits<double>::infinity();
    bool found = false;
    for (const auto& p : primitives)
        found = p->intersect(ray, tMin, hit) || found;
    return found;
}
