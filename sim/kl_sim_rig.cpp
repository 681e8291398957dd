#include "sim/kl_sim_rig.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace {

struct Sample {
    bool hit = false;
    double depth = 0.0;   // camera z
    int amplitude = 0;
    int32_t flags = 0;
};

Sample traceSample(const KL_SimCamera& cam, const KL_SimScene& scene, double u, double v, double* rx,
                   double* ry)
{
    cam.pixelRay(u, v, rx, ry);
    const double dc[3] = {*rx, *ry, 1.0};
    KL_SimRay ray;
    for (int r = 0; r < 3; ++r) {
        ray.origin[r] = cam.t[r];
        ray.dir[r] = cam.R[r * 3] * dc[0] + cam.R[r * 3 + 1] * dc[1] + cam.R[r * 3 + 2] * dc[2];
    }
    Sample s;
    KL_SimHit hit;
    if (scene.trace(ray, hit)) {
        // The camera-frame ray has z = 1, so its parameter is the depth.
        s.hit = true;
        s.depth = hit.t;
        s.amplitude = hit.amplitude;
        s.flags = hit.flags;
    }
    return s;
}

int32_t roundMm(double v)
{
    return static_cast<int32_t>(std::lround(v));
}

} // namespace

size_t KL_SimRig::frameValues(int cam) const
{
    if (cam < 0 || cam >= static_cast<int>(cameras.size()))
        return 0;
    return static_cast<size_t>(cameras[cam].width) * cameras[cam].height * 5;
}

bool KL_SimRig::render(int camIndex, int32_t* frame, uint64_t frameNumber) const
{
    if (!frame || camIndex < 0 || camIndex >= static_cast<int>(cameras.size()))
        return false;
    const KL_SimCamera& cam = cameras[camIndex];
    const size_t plane = static_cast<size_t>(cam.width) * cam.height;
    std::memset(frame, 0, plane * 5 * sizeof(int32_t));
    std::mt19937 rng(noise.seed + 7919u * static_cast<uint32_t>(camIndex) +
                     104729u * static_cast<uint32_t>(frameNumber));
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);

    for (int v = 0; v < cam.height; ++v) {
        for (int u = 0; u < cam.width; ++u) {
            const size_t i = static_cast<size_t>(v) * cam.width + u;
            double rx, ry;
            Sample s = traceSample(cam, scene, u, v, &rx, &ry);
            if (noise.mixedPixels) {
                // A pixel covers a small patch: when its corners see depths far
                // apart it returns a blend that lies between the surfaces.
                static const double off[4][2] = {{-0.35, -0.35}, {0.35, -0.35}, {-0.35, 0.35}, {0.35, 0.35}};
                double lo = 1e300, hi = -1e300, sum = 0.0, ampSum = 0.0;
                int hits = 0;
                for (const auto& o : off) {
                    double sx, sy;
                    const Sample c = traceSample(cam, scene, u + o[0], v + o[1], &sx, &sy);
                    if (!c.hit)
                        continue;
                    const double range = c.depth * std::sqrt(sx * sx + sy * sy + 1.0);
                    lo = std::min(lo, range);
                    hi = std::max(hi, range);
                    sum += range;
                    ampSum += c.amplitude;
                    ++hits;
                }
                if (hits > 0 && hi - lo > noise.edgeThreshold) {
                    s.hit = true;
                    s.depth = (sum / hits) / std::sqrt(rx * rx + ry * ry + 1.0);
                    s.amplitude = static_cast<int>(ampSum / hits);
                }
            }
            const bool dropped = noise.dropoutRate > 0.0 && uniform(rng) < noise.dropoutRate;
            const double n = noise.depthSigma > 0.0 ? gauss(rng) * noise.depthSigma : 0.0;
            if (!s.hit || dropped) {
                if (dropped)
                    frame[4 * plane + i] = noise.dropoutFlags;
                continue;
            }
            double depth = s.depth;
            if (n != 0.0)
                depth += n / std::sqrt(rx * rx + ry * ry + 1.0);   // noise along the line of sight
            if (depth <= 0.0)
                continue;
            frame[i] = roundMm(rx * depth);
            frame[plane + i] = roundMm(ry * depth);
            frame[2 * plane + i] = roundMm(depth);
            frame[3 * plane + i] = std::max(0, std::min(255, s.amplitude));
            frame[4 * plane + i] = s.flags;
        }
    }
    return true;
}
