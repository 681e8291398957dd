// Frames and their point cloud: each pixel's ray from the camera's lens
// terms, scaled by its measured distance.
#include "platform/visionary/kl_visionary.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

namespace visionary {

constexpr double VisionaryTMiniData::DISTANCE_MAP_UNIT;

// Ray per pixel, per millimetre of distance, in metres: (xd, yd, 1) / (1000 |(xd, yd, 1)|).
struct VisionaryTMiniData::Rays {
    // fits() compares just the terms the table is computed from. f2rc is left out because
    // generatePointCloud() applies it per frame, so changing it needs no new table.
    CameraParameters params;
    std::vector<float> x, y, z;

    // By the bits, so that a lens whose terms are not numbers also finds
    // its table again instead of building one for every frame.
    bool fits(const CameraParameters& p) const
    {
        const auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
        return p.width == params.width && p.height == params.height && same(p.fx, params.fx) && same(p.fy, params.fy) &&
               same(p.cx, params.cx) && same(p.cy, params.cy) && same(p.k1, params.k1) && same(p.k2, params.k2);
    }
};

namespace {

std::atomic<uint64_t> tablesBuilt{0};

}  // namespace

uint64_t VisionaryTMiniData::rayTablesBuilt()
{
    return tablesBuilt.load();
}

// Finds the ray table for the current parameters: first the one this object holds, then one shared
// by another handler, and only then a newly built one. m_rays keeps the returned reference alive
// until a call with other parameters replaces it.
const VisionaryTMiniData::Rays& VisionaryTMiniData::rays()
{
    if (m_rays && m_rays->fits(m_params))
        return *m_rays;
    // Every frame of a camera has the same rays: share them between handlers.
    static std::mutex cacheMutex;
    // Weak pointers let a table die with the last handler using it; the scan below erases the
    // expired entries it passes.
    static std::vector<std::weak_ptr<const Rays>> cache;
    // The lock is held while building too, so two threads that need the same new table build it
    // once.
    std::lock_guard<std::mutex> lock(cacheMutex);
    for (auto it = cache.begin(); it != cache.end();) {
        std::shared_ptr<const Rays> r = it->lock();
        if (!r) {
            it = cache.erase(it);
            continue;
        }
        if (r->fits(m_params)) {
            m_rays = r;
            return *m_rays;
        }
        ++it;
    }
    auto r = std::make_shared<Rays>();
    r->params = m_params;
    const size_t n = static_cast<size_t>(m_params.width) * static_cast<size_t>(m_params.height);
    r->x.resize(n);
    r->y.resize(n);
    r->z.resize(n);
    const CameraParameters& p = m_params;
    for (int row = 0; row < p.height; ++row) {
        for (int col = 0; col < p.width; ++col) {
            const double xp = (p.cx - col) / p.fx;
            const double yp = (p.cy - row) / p.fy;
            const double q = xp * xp + yp * yp;
            const double m = 1.0 + p.k1 * q + p.k2 * q * q;
            const double xd = xp * m;
            const double yd = yp * m;
            // Normalises the ray and converts to metres. With cx - col = 200, fx = 400, yp = 0, k1
            // = 0.2 and k2 = 0, xp is 0.5, m is 1.05 and xd is 0.525, so scale is about 0.000885.
            // A distance of 2000 mm then gives x = 0.93 and z = 1.77, which is 2 m from the lens.
            const double scale = 1.0 / (1000.0 * std::sqrt(xd * xd + yd * yd + 1.0));
            const size_t i = static_cast<size_t>(row) * p.width + col;
            r->x[i] = static_cast<float>(xd * scale);
            r->y[i] = static_cast<float>(yd * scale);
            r->z[i] = static_cast<float>(scale);
        }
    }
    cache.push_back(r);
    ++tablesBuilt;
    m_rays = r;
    return *m_rays;
}

// Writes one point per pixel in row order. It relies on the distance map having width times height
// entries, which setFrame() and the grabber both check, since the ray table is indexed without a
// test of its own.
void VisionaryTMiniData::generatePointCloud(std::vector<PointXYZ>& pointCloud)
{
    const size_t n = m_distance.size();
    pointCloud.resize(n);
    if (n == 0)
        return;
    const Rays& r = rays();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float f2rc = static_cast<float>(m_params.f2rc / 1000.0);
    for (size_t i = 0; i < n; ++i) {
        const uint16_t d = m_distance[i];
        // Pixels with 0 or 0xFFFF become NaN points rather than being left out, so a point's index
        // still gives its row and column.
        if (d == 0 || d == 0xFFFF) {
            pointCloud[i] = {nan, nan, nan};
            continue;
        }
        const float mm = static_cast<float>(DISTANCE_MAP_UNIT * d);
        // f2rc was divided by 1000 to match the metres of the rays: a value of 50 moves z back by
        // 0.05.
        pointCloud[i] = {r.x[i] * mm, r.y[i] * mm, r.z[i] * mm - f2rc};
    }
}

bool VisionaryTMiniData::setFrame(uint64_t timestampMs, const CameraParameters& params, std::vector<uint16_t> distance,
                                  std::vector<uint16_t> intensity, std::vector<uint16_t> state)
{
    if (params.width <= 0 || params.height <= 0)
        return false;
    const size_t n = static_cast<size_t>(params.width) * static_cast<size_t>(params.height);
    // All checks come before the first assignment, so a rejected frame leaves the old one whole.
    if (distance.size() != n || intensity.size() != n || state.size() != n)
        return false;
    m_timestampMs = timestampMs;
    m_params = params;
    m_distance = std::move(distance);
    m_intensity = std::move(intensity);
    m_state = std::move(state);
    return true;
}

}  // namespace visionary
