#include "sim/kl_sim_rig.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Counter-based random numbers: every value is a hash of what it belongs to,
// so a frame's noise does not depend on what was rendered before it.
uint64_t mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

double uniform01(uint64_t h)
{
    return (static_cast<double>(h >> 11) + 0.5) * (1.0 / 9007199254740992.0);
}

uint64_t frameKey(uint32_t seed, int cam, uint64_t key, uint64_t stream)
{
    return mix(mix(mix(seed ^ (stream << 40)) ^ static_cast<uint64_t>(cam)) ^ key);
}

// A traced sample: its range from the ray cross and its amplitude (0: no
// light came back).
struct Sample {
    float range = 0.f;
    float amplitude = 0.f;
    uint32_t surface = 0;
};

struct Tracer {
    const KL_SimCamera& cam;
    const KL_SimSnapshot& scene;
    KL_SimVec origin;
    double cosMax;

    Sample trace(const KL_SimVec& dir) const
    {
        Sample s;
        KL_SimHit hit;
        if (!scene.trace(origin, dir, hit))
            return s;
        s.surface = hit.surface;
        s.range = static_cast<float>(hit.t);
        const double cosine = -dir.dot(hit.normal);
        const double m = hit.t / 1000.0;
        if (hit.material.retro)
            s.amplitude = static_cast<float>(cam.gain * hit.material.reflectivity / (m * m));
        else if (cosine >= cosMax)
            s.amplitude = static_cast<float>(cam.gain * hit.material.reflectivity * cosine / (m * m));
        return s;
    }

    KL_SimVec worldRay(double u, double v) const { return KL_SimRotate(cam.R, cam.pixelRay(u, v)).unit(); }
};

// Work buffers of one measurement, kept per thread.
struct Scratch {
    std::vector<Sample> corners;   // (width + 1) x (height + 1)
    std::vector<KL_SimPixel> pixels;
    KL_SimSickFrame sick;
    KL_SimIfmFrame ifm;
};

Scratch& scratch()
{
    thread_local Scratch s;
    return s;
}

int16_t clamp16(double v)
{
    return static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, std::round(v))));
}


// A SICK data handler's maps of the measured pixels.
void encodeSick(const KL_SimCamera& c, const std::vector<KL_SimPixel>& pixels, KL_SimSickFrame& out)
{
    KL_SimSickParameters& P = out.parameters;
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
        out.intensity[i] = static_cast<uint16_t>(std::min(65535.0f, std::round(p.amplitude)));
        if (p.status == KL_SimPixel::Valid) {
            const double d = std::round(p.range / KL_SimSickFrame::kDistanceUnit);
            out.distance[i] = static_cast<uint16_t>(std::max(1.0, std::min(65534.0, d)));
        } else {
            out.state[i] = p.status == KL_SimPixel::Saturated ? KL_SimSickFrame::kStateSaturated
                                                               : KL_SimSickFrame::kStateInvalid;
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
                const KL_SimVec u = c.pixelRay(col, r).unit();
                out.xyz[3 * i] = clamp16(u.x * p.range);
                out.xyz[3 * i + 1] = clamp16(u.y * p.range);
                out.xyz[3 * i + 2] = clamp16(u.z * p.range - c.f2rc);
                out.amplitude[i] = amplitude;
            } else if (p.status == KL_SimPixel::Saturated) {
                out.amplitude[i] = amplitude;
                out.confidence[i] = KL_SimIfmFrame::kInvalid | KL_SimIfmFrame::kSaturated;
            } else {
                // The camera blanks what it marks invalid.
                out.confidence[i] = KL_SimIfmFrame::kInvalid;
            }
        }
}

} // namespace

int KL_SimSickAmplitude(unsigned intensity)
{
    if (intensity == 0)
        return 0;
    if (intensity >= 525)
        return 255;
    const int v = static_cast<int>(std::floor(70.0 * std::log(intensity + 12.0) - 185.0));
    return std::max(0, std::min(255, v));
}

int KL_SimIfmAmplitude(unsigned amplitude)
{
    const int v = static_cast<int>(std::floor(std::log(amplitude + 12.0) * 75.0 - 185.0));
    return std::max(0, std::min(255, v));
}

KL_SimFrameTime KL_SimRig::frameTime(int cam, int64_t n) const
{
    KL_SimFrameTime f;
    f.index = n;
    if (cam < 0 || cam >= static_cast<int>(cameras.size()))
        return f;
    const KL_SimCamera& c = cameras[cam];
    const double period = 1000.0 / std::max(c.frameRate, 1e-3);
    double camMs = c.phaseMs + static_cast<double>(n) * period;
    if (c.jitterMs > 0)
        camMs += c.jitterMs * (2.0 * uniform01(frameKey(seed, cam, static_cast<uint64_t>(n), 1)) - 1.0);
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
    int64_t n = static_cast<int64_t>(std::floor((camMs - c.phaseMs) * std::max(c.frameRate, 1e-3) / 1000.0));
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
    return static_cast<size_t>(cameras[cam].width) * cameras[cam].height * 5;
}

bool KL_SimRig::measure(int camIndex, double sceneTime, uint64_t noiseKey, std::vector<KL_SimPixel>& out) const
{
    if (camIndex < 0 || camIndex >= static_cast<int>(cameras.size()))
        return false;
    const KL_SimCamera& cam = cameras[camIndex];
    const int w = cam.width, h = cam.height;
    if (w <= 0 || h <= 0 || !(cam.fx > 0) || !(cam.fy > 0))
        return false;
    const KL_SimSnapshot snap = scene.snapshot(sceneTime);
    const Tracer tracer{cam, snap, cam.rayCross(), std::cos(cam.maxIncidence)};

    // Samples at every pixel corner, shared by the four pixels around it.
    std::vector<Sample>& corners = scratch().corners;
    const int gw = w + 1;
    corners.resize(static_cast<size_t>(gw) * (h + 1));
    for (int r = 0; r <= h; ++r)
        for (int c = 0; c <= w; ++c)
            corners[static_cast<size_t>(r) * gw + c] = tracer.trace(tracer.worldRay(c - 0.5, r - 0.5));

    out.assign(static_cast<size_t>(w) * h, KL_SimPixel());
    const int n = std::max(1, cam.supersampling);
    const double invSamples = 1.0 / (n * n);
    const uint64_t key = frameKey(seed, camIndex, noiseKey, 0);
    const bool noisy = cam.noise.enabled();
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            const size_t i = static_cast<size_t>(r) * w + c;
            const size_t g = static_cast<size_t>(r) * gw + c;
            const Sample centre = tracer.trace(tracer.worldRay(c, r));
            const uint32_t s = centre.surface;
            double amplitude, range;
            if (corners[g].surface == s && corners[g + 1].surface == s && corners[g + gw].surface == s &&
                corners[g + gw + 1].surface == s) {
                amplitude = centre.amplitude;
                range = centre.range;
            } else {
                // The footprint straddles an edge: its share of every surface counts.
                double sumA = 0.0, sumAR = 0.0;
                for (int a = 0; a < n; ++a)
                    for (int b = 0; b < n; ++b) {
                        const Sample x = tracer.trace(
                            tracer.worldRay(c + (b + 0.5) / n - 0.5, r + (a + 0.5) / n - 0.5));
                        sumA += x.amplitude;
                        sumAR += double(x.amplitude) * x.range;
                    }
                amplitude = sumA * invSamples;
                range = sumA > 0 ? sumAR / sumA : 0.0;
            }
            KL_SimPixel& p = out[i];
            if (!(amplitude > 0.0)) {
                p.status = KL_SimPixel::NoReturn;
                continue;
            }
            const KL_SimVec ray = cam.pixelRay(c, r);
            const double offAxis = 1.0 / ray.norm();   // cos of the angle off the optical axis
            amplitude *= std::pow(offAxis, cam.illuminationFalloff);

            double g1 = 0.0, g2 = 0.0;
            if (noisy || cam.noise.amplitude > 0) {
                // Box-Muller: two Gaussian values from the pixel's hash.
                const uint64_t hv = mix(key ^ (i * 0x9E3779B97F4A7C15ULL));
                const double u1 = uniform01(hv), u2 = uniform01(mix(hv));
                const double rad = std::sqrt(-2.0 * std::log(u1));
                g1 = rad * std::cos(6.283185307179586 * u2);
                g2 = rad * std::sin(6.283185307179586 * u2);
            }
            const double measured = std::max(0.0, amplitude + g2 * cam.noise.amplitude * std::sqrt(amplitude));
            p.amplitude = static_cast<float>(measured);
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
    const double warm = 1.0 - std::exp(-std::max(0.0, sceneTime) / 600.0);
    for (int k = 0; k < 4; ++k)
        out[k] = static_cast<int32_t>(std::lround(250.0 + rise[k] * warm + (cam % 4)));
}

bool KL_SimRig::renderIfm(int cam, double sceneTime, uint64_t trigger, KL_SimIfmFrame& out) const
{
    std::vector<KL_SimPixel>& pixels = scratch().pixels;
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
                const double xp = (P.cx - c) / P.fx, yp = (P.cy - r) / P.fy;
                const double q = xp * xp + yp * yp, m = 1 + P.k1 * q + P.k2 * q * q;
                const double xd = xp * m, yd = yp * m, nrm = std::sqrt(xd * xd + yd * yd + 1);
                const double range = KL_SimSickFrame::kDistanceUnit * d;
                const float x = static_cast<float>(xd / (1000 * nrm) * range);
                const float y = static_cast<float>(yd / (1000 * nrm) * range);
                const float z = static_cast<float>(range / (1000 * nrm) - P.f2rc / 1000);
                if (z > 0) {
                    X = static_cast<int32_t>(std::floor(0.5f - x * 1000.f));
                    Y = static_cast<int32_t>(std::floor(0.5f - y * 1000.f));
                    Z = static_cast<int32_t>(std::floor(z * 1000.f + 0.5f));
                }
            }
            planes[i] = X;
            planes[n + i] = Y;
            planes[2 * n + i] = Z;
            planes[3 * n + i] = KL_SimSickAmplitude(f.intensity[i]);
            planes[4 * n + i] = (static_cast<int32_t>(f.state[i]) << 4) | (f.intensity[i] >= 525 ? 2 : 0);
        }
}

// The ifm cluster's conversion of a frame into XYZIF.
void ifmToXyzif(const KL_SimIfmFrame& f, int32_t* planes)
{
    const size_t n = static_cast<size_t>(f.width) * f.height;
    for (size_t i = 0; i < n; ++i) {
        planes[i] = f.xyz[3 * i];
        planes[n + i] = f.xyz[3 * i + 1];
        planes[2 * n + i] = f.xyz[3 * i + 2];
        planes[3 * n + i] = KL_SimIfmAmplitude(f.amplitude[i]);
        planes[4 * n + i] = f.confidence[i] & 2;
    }
}

} // namespace

bool KL_SimRig::renderXyzif(int cam, int64_t n, int32_t* planes) const
{
    if (cam < 0 || cam >= static_cast<int>(cameras.size()))
        return false;
    return renderXyzifAt(cam, frameTime(cam, n).sceneTime, static_cast<uint64_t>(n), planes);
}

bool KL_SimRig::renderXyzifAt(int cam, double sceneTime, uint64_t noiseKey, int32_t* planes) const
{
    if (!planes || cam < 0 || cam >= static_cast<int>(cameras.size()))
        return false;
    Scratch& s = scratch();
    if (cameras[cam].family == KL_SimFamily::Ifm) {
        if (!renderIfm(cam, sceneTime, noiseKey, s.ifm))
            return false;
        ifmToXyzif(s.ifm, planes);
        return true;
    }
    // A SICK frame measured at that moment, whatever the camera's schedule.
    if (!measure(cam, sceneTime, noiseKey, s.pixels))
        return false;
    encodeSick(cameras[cam], s.pixels, s.sick);
    sickToXyzif(s.sick, planes);
    return true;
}
