/*
 * Simulates range cameras: it works out when a frame is taken, casts the camera's rays through a
 * snapshot of the scene, adds noise and a status to each pixel, and encodes the result as SICK or
 * ifm frames or as XYZIF planes. Every render goes through KL_SimRig::measure, which fetches a
 * cached RayTable, builds a Tracer and fills the pixels that encodeSick or encodeIfm then read.
 * Buffers live in a per-thread Scratch, so its contents last until the next render on that thread.
 * Noise follows from seed, camera, frame key and pixel, so a repeated call gives the same frame.
 */
#include "sim/kl_sim_rig.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

namespace {

// Counter-based random numbers: every value is a hash of what it belongs to,
// so a frame's noise does not depend on what was rendered before it.
uint64_t mix(uint64_t x)
{
    // This is the SplitMix64 step. The addition moves zero, which the later lines would map to
    // itself; all the steps can be inverted, so different inputs give different outputs.
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

double uniform01(uint64_t h)
{
    // Uses the top 53 bits, as many as a double's mantissa holds, and scales by 2^-53. The added
    // half keeps the result above 0.
    return (static_cast<double>(h >> 11) + 0.5) * (1.0 / 9007199254740992.0);
}

// Two independent standard Gaussian values from a hash (Marsaglia's polar method).
void gaussianPair(uint64_t h, double& g1, double& g2)
{
    // Draws points in the square until one falls inside the unit circle, which happens about 79%
    // of the time. s = 0 is refused because of the logarithm and the division. Rehashing h gives
    // new points while the outcome still depends on the starting hash alone.
    for (;;) {
        h = mix(h);
        const double u = 2.0 * uniform01(h) - 1.0;
        h = mix(h);
        const double v = 2.0 * uniform01(h) - 1.0;
        const double s = u * u + v * v;
        if (s > 0.0 && s < 1.0) {
            const double f = std::sqrt(-2.0 * std::log(s) / s);
            g1 = u * f;
            g2 = v * f;
            return;
        }
    }
}

uint64_t frameKey(uint32_t seed, int cam, uint64_t key, uint64_t stream)
{
    // The stream number starts at bit 40, clear of the 32-bit seed. Mixing between the inputs
    // keeps camera and key from cancelling or swapping: a plain xor would give camera 1, key 2 the
    // noise of camera 2, key 1. Stream 0 serves pixel noise, stream 1 frame jitter.
    return mix(mix(mix(seed ^ (stream << 40)) ^ static_cast<uint64_t>(cam)) ^ key);
}

// A traced sample: its range from the ray cross and its amplitude (0: no
// light came back).
struct Sample {
    // The range is the length along the ray in millimetres. measure compares surface between
    // corners to find edges; a miss leaves it 0.
    float range = 0.f;
    float amplitude = 0.f;
    uint32_t surface = 0;
};

constexpr int kTile = 16;  // pixels per side of a tile

// Work buffers of one measurement, kept per thread.
struct Scratch {
    std::vector<Sample> corners;    // (width + 1) x (height + 1)
    std::vector<double> partRects;  // per part: ideal-image bounds
    // Tile i owns tileParts[tileStart[i]] up to but not including tileParts[tileStart[i + 1]].
    // Parts {0, 2}, {} and {1} are stored as starts 0, 2, 2, 3 and parts 0, 2, 1.
    std::vector<int32_t> tileStart, tileParts;
    std::vector<KL_SimPixel> pixels;
    KL_SimSickFrame sick;
    KL_SimIfmFrame ifm;
};

Scratch& scratch()
{
    // Callers on one thread share this object, and its vectors keep their capacity between frames.
    // A reference into it is overwritten by the next render on the same thread.
    thread_local Scratch s;
    return s;
}

// What a camera's ray directions depend on.
struct LensKey {
    int width = 0, height = 0;
    // Eight scalars, the last a constant 0, followed by the nine rotation entries. A camera field
    // that comes to influence RayTable must be added here, or a stale table would be returned. The
    // position is absent because directions do not depend on it, so a camera that moves without
    // turning reuses its table.
    double values[17] = {};

    explicit LensKey(const KL_SimCamera& c) : width(c.width), height(c.height)
    {
        const double v[8] = {c.fx, c.fy, c.cx, c.cy, c.k1, c.k2, c.illuminationFalloff, 0.0};
        std::copy(v, v + 8, values);
        std::copy(c.R, c.R + 9, values + 8);
    }
    bool operator==(const LensKey& o) const
    {
        return width == o.width && height == o.height && std::equal(values, values + 17, o.values);
    }
};

// A camera's rays, worked out once per lens and orientation: the unit
// directions (measuring frame) through every pixel corner, each pixel's
// illumination falloff, and each tile's extent in ideal image coordinates.
struct RayTable {
    explicit RayTable(const KL_SimCamera& cam) : key(cam)
    {
        const int w = cam.width, h = cam.height, gw = w + 1;
        // Three floats per pixel corner, row by row, with one more column and row than there are
        // pixels.
        corner.resize(3 * static_cast<size_t>(gw) * (h + 1));
        for (int r = 0; r <= h; ++r)
            for (int c = 0; c <= w; ++c) {
                const KL_SimVec d = KL_SimRotate(cam.R, cam.pixelRay(c - 0.5, r - 0.5)).unit();
                float* out = &corner[3 * (static_cast<size_t>(r) * gw + c)];
                out[0] = static_cast<float>(d.x);
                out[1] = static_cast<float>(d.y);
                out[2] = static_cast<float>(d.z);
            }
        falloff.resize(static_cast<size_t>(w) * h);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                const KL_SimVec ray = cam.pixelRay(c, r);
                // Holds for a ray with z = 1. The exponent is halved below because the cosine is
                // already squared: ray (0.5, 0, 1) gives 1 / 1.25 = 0.8, and a falloff of 4 gives
                // 0.8^2 = 0.64.
                const double cos2 = 1.0 / ray.dot(ray);  // squared cos of the angle off the optical axis
                falloff[static_cast<size_t>(r) * w + c] =
                    static_cast<float>(std::pow(cos2, cam.illuminationFalloff / 2));
            }
        // Rounds up so that a partial tile at the right or bottom is counted: a width of 170 gives
        // 11 tiles.
        tilesX = (w + kTile - 1) / kTile;
        const int tilesY = (h + kTile - 1) / kTile;
        for (int ty = 0; ty < tilesY; ++ty)
            for (int tx = 0; tx < tilesX; ++tx) {
                // The tile's border rays bound every ray inside it.
                const int c0 = tx * kTile, c1 = std::min(w, c0 + kTile);
                const int r0 = ty * kTile, r1 = std::min(h, r0 + kTile);
                double t[4] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
                auto grow = [&](double u, double v) {
                    const KL_SimVec ray = cam.pixelRay(u, v);
                    t[0] = std::min(t[0], ray.x);
                    t[1] = std::max(t[1], ray.x);
                    t[2] = std::min(t[2], ray.y);
                    t[3] = std::max(t[3], ray.y);
                };
                // Walks the whole border, not just the four tile corners, because lens distortion
                // can bend an edge and put its extreme in the middle.
                for (int c = c0; c <= c1; ++c) {
                    grow(c - 0.5, r0 - 0.5);
                    grow(c - 0.5, r1 - 0.5);
                }
                for (int r = r0; r <= r1; ++r) {
                    grow(c0 - 0.5, r - 0.5);
                    grow(c1 - 0.5, r - 0.5);
                }
                // Tiles are appended row by row, the order that Tracer::trace relies on for its
                // index.
                tileRect.insert(tileRect.end(), t, t + 4);
            }
    }

    LensKey key;
    std::vector<float> corner;
    std::vector<float> falloff;
    std::vector<double> tileRect;  // per tile: x from, x to, y from, y to
    int tilesX = 0;
};

// The tables of the cameras rendered last, shared by every rig and thread.
std::shared_ptr<const RayTable> rayTable(const KL_SimCamera& cam)
{
    static std::mutex mutex;
    static std::vector<std::shared_ptr<const RayTable>> recent;
    const LensKey key(cam);
    // Held while a table is built too, so threads asking for the same new lens build it once;
    // other callers wait meanwhile.
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = 0; i < recent.size(); ++i)
        if (recent[i]->key == key) {
            // Moves the hit to the front and shifts the ones before it back by one, so the list
            // stays ordered by last use: [a, b, c] with i = 2 becomes [c, a, b].
            std::rotate(recent.begin(), recent.begin() + static_cast<long>(i),
                        recent.begin() + static_cast<long>(i) + 1);
            return recent[0];
        }
    auto table = std::make_shared<const RayTable>(cam);
    recent.insert(recent.begin(), table);
    // Drops the least recently used table. A render still working with it holds its own
    // shared_ptr, so the table lives until that render ends.
    if (recent.size() > 8)
        recent.pop_back();
    return table;
}

// Casts one camera's rays through a snapshot. Each tile of the image lists
// the parts whose bounds it may see (their extent in the camera's ideal image
// coordinates x/z, y/z from the ray cross), so a ray meets only the floor and
// its tile's parts.
class Tracer {
public:
    // Keeps references to the camera, the table and the scratch, so all three must outlive the
    // tracer. Building another Tracer on the same scratch replaces the tile lists this one reads.
    Tracer(const KL_SimCamera& cam, const RayTable& rays, const KL_SimSnapshot& snap, Scratch& work)
        : m_cam(cam), m_rays(rays), m_cast(snap, cam.rayCross()), m_cosMax(std::cos(cam.maxIncidence)), m_work(work)
    {
        const size_t nParts = snap.parts.size();
        std::vector<double>& rects = work.partRects;
        rects.assign(4 * nParts, 0.0);
        for (size_t k = 0; k < nParts; ++k) {
            KL_SimVec corners[8];
            snap.parts[k].corners(corners);
            double* r = &rects[4 * k];
            r[0] = r[2] = std::numeric_limits<double>::infinity();
            r[1] = r[3] = -std::numeric_limits<double>::infinity();
            for (const KL_SimVec& P : corners) {
                // Into the camera's axes, where x/z and y/z are directly comparable with tileRect.
                // If all eight corners are in front of the camera, their projections enclose the
                // whole box.
                const KL_SimVec q = KL_SimRotateBack(cam.R, P - m_cast.origin);
                if (!(q.z > 1e-6)) {  // reaches behind the camera: seen anywhere
                    r[0] = r[2] = -std::numeric_limits<double>::infinity();
                    r[1] = r[3] = std::numeric_limits<double>::infinity();
                    break;
                }
                r[0] = std::min(r[0], q.x / q.z);
                r[1] = std::max(r[1], q.x / q.z);
                r[2] = std::min(r[2], q.y / q.z);
                r[3] = std::max(r[3], q.y / q.z);
            }
        }
        work.tileStart.assign(1, 0);
        work.tileParts.clear();
        const double eps = 1e-9;
        for (size_t tile = 0; tile < rays.tileRect.size() / 4; ++tile) {
            const double* t = &rays.tileRect[4 * tile];
            for (size_t k = 0; k < nParts; ++k) {
                const double* r = &rects[4 * k];
                // Interval overlap in x and y. The small margin keeps a part that just touches a
                // tile's border in the lists on both sides.
                if (r[0] <= t[1] + eps && r[1] >= t[0] - eps && r[2] <= t[3] + eps && r[3] >= t[2] - eps)
                    work.tileParts.push_back(static_cast<int32_t>(k));
            }
            // Written for tiles without parts as well, so the array ends with one more entry than
            // there are tiles and trace can read tile + 1.
            work.tileStart.push_back(static_cast<int32_t>(work.tileParts.size()));
        }
    }

    // The sample through pixel corner (c, r) (of pixel (pc, pr)'s tile).
    Sample corner(int c, int r, int pc, int pr) const
    {
        // The corner index can equal the width or height, where no pixel exists, so the caller
        // names a pixel to choose the tile. A corner on a tile border lies within the bounds of
        // both tiles, so either list serves.
        const float* d = &m_rays.corner[3 * (static_cast<size_t>(r) * (m_cam.width + 1) + c)];
        return trace(KL_SimVec(d[0], d[1], d[2]), pc, pr);
    }

    // The sample at image position (u, v) inside pixel (c, r).
    Sample at(double u, double v, int c, int r) const
    {
        return trace(KL_SimRotate(m_cam.R, m_cam.pixelRay(u, v)).unit(), c, r);
    }

private:
    // dir must have unit length: hit.t is used as a distance and the dot product as a cosine.
    Sample trace(const KL_SimVec& dir, int c, int r) const
    {
        const int tile = (r / kTile) * m_rays.tilesX + c / kTile;
        const int32_t first = m_work.tileStart[tile], last = m_work.tileStart[tile + 1];
        Sample s;
        KL_SimHit hit;
        if (!m_cast.trace(dir, m_work.tileParts.data() + first, static_cast<size_t>(last - first), hit))
            return s;
        s.surface = hit.surface;
        s.range = static_cast<float>(hit.t);
        const double cosine = -dir.dot(hit.normal);
        // Square millimetres to square metres: a hit at 2000 mm divides the returned light by 4.
        const double m2 = hit.t * hit.t * 1e-6;
        // Retroreflectors ignore the angle of incidence. Other surfaces fade with its cosine and
        // return nothing beyond maxIncidence; such a sample still carries its range and surface,
        // and its zero amplitude marks the absence of light.
        if (hit.material.retro)
            s.amplitude = static_cast<float>(m_cam.gain * hit.material.reflectivity / m2);
        else if (cosine >= m_cosMax)
            s.amplitude = static_cast<float>(m_cam.gain * hit.material.reflectivity * cosine / m2);
        return s;
    }

    const KL_SimCamera& m_cam;
    const RayTable& m_rays;
    KL_SimRaycaster m_cast;
    double m_cosMax;
    const Scratch& m_work;
};

int16_t clamp16(double v)
{
    // Limits before the cast, since converting a double outside the int16_t range is undefined;
    // 40000 becomes 32767.
    return static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, std::round(v))));
}

// A SICK data handler's maps of the measured pixels.
void encodeSick(const KL_SimCamera& c, const std::vector<KL_SimPixel>& pixels, KL_SimSickFrame& out)
{
    KL_SimSickParameters& P = out.parameters;
    // The frame may be a reused one, so the parameters are reset before filling.
    P = KL_SimSickParameters();
    P.width = c.width;
    P.height = c.height;
    P.fx = c.fx;
    P.fy = c.fy;
    P.cx = c.cx;
    P.cy = c.cy;
    P.k1 = c.k1;
    P.k2 = c.k2;
    P.f2rc = c.f2rc;
    const size_t count = pixels.size();
    out.distance.assign(count, 0);
    out.intensity.assign(count, 0);
    out.state.assign(count, 0);
    for (size_t i = 0; i < count; ++i) {
        const KL_SimPixel& p = pixels[i];
        // Stored whatever the status, so a pixel without a distance still shows its brightness.
        out.intensity[i] = static_cast<uint16_t>(std::min(65535.0f, std::round(p.amplitude)));
        if (p.status == KL_SimPixel::Valid) {
            const double d = std::round(p.range / KL_SimSickFrame::kDistanceUnit);
            // 0 and 65535 are kept free because sickToXyzif reads both as "no distance"; a valid
            // pixel therefore lands in 1 to 65534.
            out.distance[i] = static_cast<uint16_t>(std::max(1.0, std::min(65534.0, d)));
        } else {
            // The distance stays 0. Statuses other than Saturated merge into one invalid state
            // here.
            out.state[i] =
                p.status == KL_SimPixel::Saturated ? KL_SimSickFrame::kStateSaturated : KL_SimSickFrame::kStateInvalid;
        }
    }
}

// An ifm frame's buffers of the measured pixels (diagnostics apart).
void encodeIfm(const KL_SimCamera& c, const std::vector<KL_SimPixel>& pixels, KL_SimIfmFrame& out)
{
    out.width = c.width;
    out.height = c.height;
    const size_t count = pixels.size();
    out.xyz.assign(3 * count, 0);
    out.amplitude.assign(count, 0);
    out.confidence.assign(count, 0);
    for (int r = 0; r < c.height; ++r)
        for (int col = 0; col < c.width; ++col) {
            const size_t i = static_cast<size_t>(r) * c.width + col;
            const KL_SimPixel& p = pixels[i];
            const uint16_t amplitude = static_cast<uint16_t>(std::min(65535.0f, std::round(p.amplitude)));
            if (p.status == KL_SimPixel::Valid) {
                // The point is in the camera's own axes, so the rotation is not applied. f2rc is
                // taken off along the optical axis alone: a range of 2000 on the axis with f2rc =
                // 10 gives z = 1990.
                const KL_SimVec u = c.pixelRay(col, r).unit();
                out.xyz[3 * i] = clamp16(u.x * p.range);
                out.xyz[3 * i + 1] = clamp16(u.y * p.range);
                out.xyz[3 * i + 2] = clamp16(u.z * p.range - c.f2rc);
                out.amplitude[i] = amplitude;
            } else if (p.status == KL_SimPixel::Saturated) {
                // A saturated pixel keeps its amplitude but has zero coordinates.
                out.amplitude[i] = amplitude;
                out.confidence[i] = KL_SimIfmFrame::kInvalid | KL_SimIfmFrame::kSaturated;
            } else {
                // The camera blanks what it marks invalid.
                out.confidence[i] = KL_SimIfmFrame::kInvalid;
            }
        }
}

}  // namespace

int KL_SimSickAmplitude(unsigned intensity)
{
    if (intensity == 0)
        return 0;
    // The curve reaches 255 at this intensity: 70 * ln(537) - 185 is about 255.02, while 524 gives
    // 254. At the low end 1 gives about -5.5, which the clamp below turns into 0.
    if (intensity >= 525)
        return 255;
    const int v = static_cast<int>(std::floor(70.0 * std::log(intensity + 12.0) - 185.0));
    return std::max(0, std::min(255, v));
}

int KL_SimIfmAmplitude(unsigned amplitude)
{
    // Steeper than the SICK curve, reaching 255 at an amplitude of 342. There is no special case
    // for zero: 75 * ln(12) - 185 is about 1.4, so amplitude 0 maps to 1.
    const int v = static_cast<int>(std::floor(std::log(amplitude + 12.0) * 75.0 - 185.0));
    return std::max(0, std::min(255, v));
}

KL_SimFrameTime KL_SimRig::frameTime(int cam, int64_t n) const
{
    KL_SimFrameTime f;
    f.index = n;
    // An unknown camera gets a time with just the index filled in.
    if (cam < 0 || cam >= static_cast<int>(cameras.size()))
        return f;
    const KL_SimCamera& c = cameras[cam];
    // The lower limit on the rate avoids a division by zero; frameAt uses the same limit so that
    // it inverts this formula.
    const double period = 1000.0 / std::max(c.frameRate, 1e-3);
    double camMs = c.phaseMs + static_cast<double>(n) * period;
    // Shifts the frame by up to jitterMs either way. The shift is hashed from n, so asking again
    // for the same frame gives the same time.
    if (c.jitterMs > 0)
        camMs += c.jitterMs * (2.0 * uniform01(frameKey(seed, cam, static_cast<uint64_t>(n), 1)) - 1.0);
    // The camera's clock runs clockOffsetMs ahead of the scene. At 20 frames per second with phase
    // 10 and offset 40, frame 3 is at 160 ms on the camera's clock and 0.12 s in the scene. The
    // stamp keeps the camera's clock, rounded to whole milliseconds.
    f.sceneTime = (camMs - c.clockOffsetMs) / 1000.0;
    const double stamp = static_cast<double>(epochMs) + std::round(camMs);
    f.stampMs = stamp > 0 ? static_cast<uint64_t>(stamp) : 0;
    return f;
}

int64_t KL_SimRig::frameAt(int cam, double sceneTime) const
{
    if (cam < 0 || cam >= static_cast<int>(cameras.size()))
        return 0;
    const KL_SimCamera& c = cameras[cam];
    const double camMs = sceneTime * 1000.0 + c.clockOffsetMs;
    // Inverts frameTime without its jitter, so this is a first guess; it is negative for times
    // before the phase.
    int64_t n = static_cast<int64_t>(std::floor((camMs - c.phaseMs) * std::max(c.frameRate, 1e-3) / 1000.0));
    // Jitter and rounding can put the guess off by some frames. Stepping down, then up, ends with
    // frame n at or before sceneTime and frame n + 1 after it.
    while (frameTime(cam, n).sceneTime > sceneTime)
        --n;
    while (frameTime(cam, n + 1).sceneTime <= sceneTime)
        ++n;
    return n;
}

size_t KL_SimRig::frameValues(int cam) const
{
    if (cam < 0 || cam >= static_cast<int>(cameras.size()))
        return 0;
    // Five planes of one value per pixel, the size a caller must provide for renderXyzif; 640 x
    // 480 needs 1536000.
    return static_cast<size_t>(cameras[cam].width) * cameras[cam].height * 5;
}

bool KL_SimRig::measure(int camIndex, double sceneTime, uint64_t noiseKey, std::vector<KL_SimPixel>& out) const
{
    if (camIndex < 0 || camIndex >= static_cast<int>(cameras.size()))
        return false;
    const KL_SimCamera& cam = cameras[camIndex];
    const int w = cam.width, h = cam.height;
    // The negated comparisons also reject NaN focal lengths. Failure is reported before out is
    // touched.
    if (w <= 0 || h <= 0 || !(cam.fx > 0) || !(cam.fy > 0))
        return false;
    const KL_SimSnapshot snap = scene.snapshot(sceneTime);
    // out may be this scratch's own pixels vector, as in the render methods; the tracing here uses
    // its other buffers, so the two do not collide.
    Scratch& work = scratch();
    const std::shared_ptr<const RayTable> rays = rayTable(cam);
    const Tracer tracer(cam, *rays, snap, work);

    // Samples at every pixel corner, shared by the four pixels around it.
    std::vector<Sample>& corners = work.corners;
    const int gw = w + 1;
    corners.resize(static_cast<size_t>(gw) * (h + 1));
    for (int r = 0; r <= h; ++r)
        for (int c = 0; c <= w; ++c)
            corners[static_cast<size_t>(r) * gw + c] = tracer.corner(c, r, std::min(c, w - 1), std::min(r, h - 1));

    out.assign(static_cast<size_t>(w) * h, KL_SimPixel());
    const int n = std::max(1, cam.supersampling);
    const double invSamples = 1.0 / (n * n);
    const uint64_t key = frameKey(seed, camIndex, noiseKey, 0);
    const bool noisy = cam.noise.enabled();
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            const size_t i = static_cast<size_t>(r) * w + c;
            // g[0], g[1], g[gw] and g[gw + 1] are the pixel's four corners. When all four rays
            // miss they agree too, and the zero amplitude leads to NoReturn below.
            const Sample* g = &corners[static_cast<size_t>(r) * gw + c];
            const uint32_t s = g[0].surface;
            double amplitude, range;
            if (g[1].surface == s && g[gw].surface == s && g[gw + 1].surface == s) {
                // One face of one shade across the footprint: amplitude and range vary smoothly.
                amplitude = 0.25 * (double(g[0].amplitude) + g[1].amplitude + g[gw].amplitude + g[gw + 1].amplitude);
                range = 0.25 * (double(g[0].range) + g[1].range + g[gw].range + g[gw + 1].range);
            } else {
                // The footprint straddles an edge: its share of every surface counts.
                double sumA = 0.0, sumAR = 0.0;
                for (int a = 0; a < n; ++a)
                    for (int b = 0; b < n; ++b) {
                        const Sample x = tracer.at(c + (b + 0.5) / n - 0.5, r + (a + 0.5) / n - 0.5, c, r);
                        sumA += x.amplitude;
                        sumAR += double(x.amplitude) * x.range;
                    }
                // Amplitude is averaged over all samples, including those without light, while
                // range is weighted by amplitude. With n = 2, samples of 30 at 1000 mm and 10 at
                // 3000 mm plus two dark ones give amplitude 10 and range 1500.
                amplitude = sumA * invSamples;
                range = sumA > 0 ? sumAR / sumA : 0.0;
            }
            KL_SimPixel& p = out[i];
            if (!(amplitude > 0.0)) {
                p.status = KL_SimPixel::NoReturn;
                continue;
            }
            amplitude *= rays->falloff[i];

            double g1 = 0.0, g2 = 0.0;
            // g1 goes to the range and g2 to the amplitude. Multiplying the index spreads
            // neighbouring pixels over the key before it is hashed.
            if (noisy || cam.noise.amplitude > 0)
                gaussianPair(mix(key ^ (i * 0x9E3779B97F4A7C15ULL)), g1, g2);
            // The deviation grows with the square root of the signal: amplitude 400 with a noise
            // factor of 0.5 varies by 10. The result is held at 0 or above.
            const double measured = std::max(0.0, amplitude + g2 * cam.noise.amplitude * std::sqrt(amplitude));
            p.amplitude = static_cast<float>(measured);
            // The first matching test decides the status, so a pixel both saturated and out of
            // range is Saturated. Brightness tests use the noisy amplitude, range limits the range
            // before bias and noise.
            if (measured >= cam.saturation)
                p.status = KL_SimPixel::Saturated;
            else if (measured < cam.minAmplitude)
                p.status = KL_SimPixel::TooDark;
            else if (range < cam.minRange || range > cam.maxRange)
                p.status = KL_SimPixel::OutOfRange;
            else if (cam.noise.dropoutRate > 0 &&
                     uniform01(mix(key ^ (i * 0xD1B54A32D192ED03ULL) ^ 0x5bd1e995)) < cam.noise.dropoutRate)
                p.status = KL_SimPixel::Dropout;
            else
                p.status = KL_SimPixel::Valid;
            if (p.status == KL_SimPixel::Valid) {
                // The range deviation follows from the amplitude before noise. Range is written
                // for Valid pixels alone, so readers must check the status first.
                const double sigma = noisy ? cam.noise.rangeSigma(range, amplitude) : 0.0;
                p.range = static_cast<float>(std::max(0.0, range + cam.depthBias + g1 * sigma));
            }
        }
    }
    return true;
}

bool KL_SimRig::renderSick(int cam, int64_t n, KL_SimSickFrame& out) const
{
    std::vector<KL_SimPixel>& pixels = scratch().pixels;
    const KL_SimFrameTime when = frameTime(cam, n);
    // The frame number is the noise key, so rendering frame n again repeats its noise. For an
    // unknown camera measure returns false before cameras[cam] is read, and out stays as it was.
    if (!measure(cam, when.sceneTime, static_cast<uint64_t>(n), pixels))
        return false;
    encodeSick(cameras[cam], pixels, out);
    out.timeStampMs = when.stampMs;
    out.frameIndex = n;
    return true;
}

void KL_SimRig::temperatures(int cam, double sceneTime, int32_t out[4]) const
{
    static const double rise[4] = {200.0, 120.0, 110.0, 150.0};
    // Approaches 1 with a time constant of 600 s, and times before the start count as 0. At 600 s
    // it is about 0.632, so camera 0's first value is 250 + 126.4, rounded to 376.
    const double warm = 1.0 - std::exp(-std::max(0.0, sceneTime) / 600.0);
    for (int k = 0; k < 4; ++k)
        out[k] = static_cast<int32_t>(std::lround(250.0 + rise[k] * warm + (cam % 4)));
}

bool KL_SimRig::renderIfm(int cam, double sceneTime, uint64_t trigger, KL_SimIfmFrame& out) const
{
    std::vector<KL_SimPixel>& pixels = scratch().pixels;
    // The trigger takes the place of the frame number as noise key, so equal triggers at the same
    // scene time give equal frames.
    if (!measure(cam, sceneTime, trigger, pixels))
        return false;
    encodeIfm(cameras[cam], pixels, out);
    temperatures(cam, sceneTime, out.diagnostic);
    out.diagnostic[4] = out.diagnostic[5] = 0;
    return true;
}

namespace {

// The SICK cluster's conversion of a data handler into XYZIF (DepthBias 0):
// the library's point cloud, axes reversed to grow with column and row.
void sickToXyzif(const KL_SimSickFrame& f, int32_t* planes)
{
    const KL_SimSickParameters& P = f.parameters;
    const size_t n = static_cast<size_t>(P.width) * P.height;
    for (int r = 0; r < P.height; ++r)
        for (int c = 0; c < P.width; ++c) {
            const size_t i = static_cast<size_t>(r) * P.width + c;
            const uint16_t d = f.distance[i];
            int32_t X = 0, Y = 0, Z = 0;
            if (d != 0 && d != 0xFFFF) {
                // The axes are taken reversed here; the minus signs in the rounding below turn
                // them back, so X grows with the column and Y with the row.
                const double xp = (P.cx - c) / P.fx, yp = (P.cy - r) / P.fy;
                const double q = xp * xp + yp * yp, m = 1 + P.k1 * q + P.k2 * q * q;
                const double xd = xp * m, yd = yp * m, nrm = std::sqrt(xd * xd + yd * yd + 1);
                const double range = KL_SimSickFrame::kDistanceUnit * d;
                // Dividing by the ray's length gives its unit direction, and the 1000 turns
                // millimetres into metres; f2rc is converted likewise.
                const float x = static_cast<float>(xd / (1000 * nrm) * range);
                const float y = static_cast<float>(yd / (1000 * nrm) * range);
                const float z = static_cast<float>(range / (1000 * nrm) - P.f2rc / 1000);
                // A point at or behind the reference plane keeps zero coordinates.
                if (z > 0) {
                    // floor(0.5 + value) rounds to the nearest millimetre, with halves going up
                    // even for negative values.
                    X = static_cast<int32_t>(std::floor(0.5f - x * 1000.f));
                    Y = static_cast<int32_t>(std::floor(0.5f - y * 1000.f));
                    Z = static_cast<int32_t>(std::floor(z * 1000.f + 0.5f));
                }
            }
            planes[i] = X;
            planes[n + i] = Y;
            planes[2 * n + i] = Z;
            planes[3 * n + i] = KL_SimSickAmplitude(f.intensity[i]);
            // The state moves up four bits to leave room for the low flag, whose threshold is the
            // intensity at which KL_SimSickAmplitude returns its maximum.
            planes[4 * n + i] = (static_cast<int32_t>(f.state[i]) << 4) | (f.intensity[i] >= 525 ? 2 : 0);
        }
}

// The ifm cluster's conversion of a frame into XYZIF.
void ifmToXyzif(const KL_SimIfmFrame& f, int32_t* planes)
{
    const size_t n = static_cast<size_t>(f.width) * f.height;
    for (size_t i = 0; i < n; ++i) {
        // Interleaved 16-bit triples become separate 32-bit planes.
        planes[i] = f.xyz[3 * i];
        planes[n + i] = f.xyz[3 * i + 1];
        planes[2 * n + i] = f.xyz[3 * i + 2];
        planes[3 * n + i] = KL_SimIfmAmplitude(f.amplitude[i]);
        // Of the confidence bits, just the one of value 2 reaches the flags plane.
        planes[4 * n + i] = f.confidence[i] & 2;
    }
}

}  // namespace

bool KL_SimRig::renderXyzif(int cam, int64_t n, int32_t* planes) const
{
    if (cam < 0 || cam >= static_cast<int>(cameras.size()))
        return false;
    // The key is n, as in renderSick, so the planes come from the same measurement as the raw
    // frame of that number.
    return renderXyzifAt(cam, frameTime(cam, n).sceneTime, static_cast<uint64_t>(n), planes);
}

bool KL_SimRig::renderXyzifAt(int cam, double sceneTime, uint64_t noiseKey, int32_t* planes) const
{
    // planes must have room for frameValues(cam) values; it stays untouched when the call fails.
    if (!planes || cam < 0 || cam >= static_cast<int>(cameras.size()))
        return false;
    Scratch& s = scratch();
    if (cameras[cam].family == KL_SimFamily::Ifm) {
        // renderIfm measures into this thread's pixels and encodes into s.ifm, a separate member,
        // so input and output do not overlap.
        if (!renderIfm(cam, sceneTime, noiseKey, s.ifm))
            return false;
        ifmToXyzif(s.ifm, planes);
        return true;
    }
    // A SICK frame measured at that moment, whatever the camera's schedule.
    if (!measure(cam, sceneTime, noiseKey, s.pixels))
        return false;
    // Going through the encoded frame gives the planes the same 16-bit rounding and limits as a
    // raw SICK frame.
    encodeSick(cameras[cam], s.pixels, s.sick);
    sickToXyzif(s.sick, planes);
    return true;
}
