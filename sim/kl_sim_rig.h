#pragma once
// The simulated camera rig: a scene and the time-of-flight cameras that look
// at it. Each camera renders, at any moment of the scene, what it measures
// (kl_sim_camera.h for the conventions), in the form its family delivers:
//
// - SICK form: distance, intensity and state maps and the frame's time stamp
//   on the camera's clock, as the SICK library's data handler holds them;
// - ifm form: the XYZ image, amplitude, confidence and diagnostic buffers of
//   an ifm frame;
// - XYZIF: the five int32 planes a camera family's cluster writes into a
//   view's ring from those (for tests and benchmarks that skip the family).
//
// How a pixel is measured: its footprint is averaged (the rays through the
// pixel corners are traced; a pixel whose corners do not all lie on one face
// of one shade is supersampled), the amplitude of each sample is gain x reflectivity
// x cos(incidence) / (range in m)^2, the pixel's amplitude the footprint's
// mean and its range the amplitude-weighted mean of its samples' ranges (so
// a pixel across a depth edge flies between the surfaces by their shares).
// Then the camera's depth bias and noise (KL_SimNoiseModel) are added; a
// pixel gets no distance when its amplitude is below the camera's minimum,
// its range outside the camera's limits, it saturates, or it drops out at
// random. Noise and jitter are deterministic for the rig's seed. Rendering is
// const and thread-safe: cameras may render on threads of their own.
#include "sim/kl_sim_camera.h"
#include "sim/kl_sim_scene.h"

#include <cstdint>
#include <vector>

// When a camera takes frame n, in scene time and on the camera's clock.
struct KL_SimFrameTime {
    int64_t index = 0;
    double sceneTime = 0.0;  // s
    uint64_t stampMs = 0;    // ms since 1970 on the camera's clock
};

// One pixel as measured, before a family encodes it.
struct KL_SimPixel {
    enum Status : uint8_t { Valid, NoReturn, TooDark, OutOfRange, Saturated, Dropout };
    float range = 0.f;      // mm from the ray cross, bias and noise included (0 without distance)
    float amplitude = 0.f;  // raw counts, noise included
    uint8_t status = NoReturn;
};

// Camera parameters of a SICK data handler (the library's record).
struct KL_SimSickParameters {
    int width = 0, height = 0;
    double cameraToWorld[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    double fx = 0, fy = 0, cx = 0, cy = 0;
    double k1 = 0, k2 = 0, p1 = 0, p2 = 0, k3 = 0;
    double f2rc = 0;
};

// A SICK Visionary-T mini frame. The distance unit is 0.25 mm (0: no
// distance); the state word carries 0x8000 on a saturated pixel and 0x0800
// on any other pixel without a distance; the intensity is kept for every
// pixel that returned light.
struct KL_SimSickFrame {
    static constexpr double kDistanceUnit = 0.25;  // mm
    static constexpr uint16_t kStateSaturated = 0x8000;
    static constexpr uint16_t kStateInvalid = 0x0800;
    KL_SimSickParameters parameters;
    std::vector<uint16_t> distance, intensity, state;  // row-major
    uint64_t timeStampMs = 0;
    int64_t frameIndex = 0;
};

// An ifm O3D3xx frame: XYZ in mm (camera axes, 0 0 0 without distance),
// normalised amplitude (0 where the camera marks the pixel invalid),
// confidence (bit 1: invalid, bit 2: saturated) and the diagnostic buffer,
// whose first four values are the illumination, two front-end and processor
// temperatures in tenths of a degree.
struct KL_SimIfmFrame {
    static constexpr uint8_t kInvalid = 1;
    static constexpr uint8_t kSaturated = 2;
    int width = 0, height = 0;
    std::vector<int16_t> xyz;  // 3 per pixel
    std::vector<uint16_t> amplitude;
    std::vector<uint8_t> confidence;
    int32_t diagnostic[6] = {0, 0, 0, 0, 0, 0};
};

class KL_SimRig {
public:
    std::vector<KL_SimCamera> cameras;
    KL_SimScene scene;
    uint32_t seed = 1;
    uint64_t epochMs = 1704067200000ULL;  // scene time 0 on the cameras' clocks (2024-01-01 UTC)

    // The schedule of camera cam's frames.
    KL_SimFrameTime frameTime(int cam, int64_t n) const;
    // The newest frame taken at or before scene time t.
    int64_t frameAt(int cam, double sceneTime) const;

    // Measures camera cam at scene time t; noiseKey picks the noise (frames
    // with equal keys share it). out gets width x height pixels.
    bool measure(int cam, double sceneTime, uint64_t noiseKey, std::vector<KL_SimPixel>& out) const;

    // Frame n of a SICK camera, taken at its scheduled time.
    bool renderSick(int cam, int64_t n, KL_SimSickFrame& out) const;
    // An ifm camera triggered at scene time t (trigger counts the triggers).
    bool renderIfm(int cam, double sceneTime, uint64_t trigger, KL_SimIfmFrame& out) const;
    // The XYZIF planes (5 x width x height) a cluster of the camera's family
    // writes for frame n (SICK: the view's DepthBias is 0) or for a camera
    // measured at scene time t with noise key noiseKey.
    bool renderXyzif(int cam, int64_t n, int32_t* planes) const;
    bool renderXyzifAt(int cam, double sceneTime, uint64_t noiseKey, int32_t* planes) const;
    // Same as renderXyzif (the rig's first form).
    bool render(int cam, int32_t* planes, uint64_t frameNumber = 0) const
    {
        return renderXyzif(cam, static_cast<int64_t>(frameNumber), planes);
    }
    // Values of one XYZIF frame of camera cam (0 for a camera that does not exist).
    size_t frameValues(int cam) const;

    // Temperatures (tenths of a degree) of an ifm camera at scene time t:
    // illumination, front end 1 and 2, processor; they warm up from 25 degrees.
    void temperatures(int cam, double sceneTime, int32_t out[4]) const;
};

// The intensity-to-amplitude tables of the two families' clusters.
int KL_SimSickAmplitude(unsigned intensity);  // 0..255; 525 and above: 255
int KL_SimIfmAmplitude(unsigned amplitude);   // 0..255
