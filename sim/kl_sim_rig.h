#pragma once
// The simulated camera rig: posed cameras that render XYZIF frames of a
// scene, with optional depth noise, dropouts and mixed pixels at depth edges.
#include "sim/kl_sim_camera.h"
#include "sim/kl_sim_scene.h"

#include <cstdint>
#include <vector>

struct KL_SimNoise {
    double depthSigma = 0.0;       // mm, Gaussian noise on the measured range
    double dropoutRate = 0.0;      // share of pixels without a return (all planes 0)
    int32_t dropoutFlags = 0;      // flag plane value of a dropped pixel
    bool mixedPixels = false;      // blend the depths of pixels that straddle a depth edge
    double edgeThreshold = 50.0;   // mm of depth spread inside a pixel that makes it mixed
    uint32_t seed = 1;
};

class KL_SimRig {
public:
    // Renders camera cam into frame: five planes of width x height int32
    // (X, Y, Z in the camera's axes in mm, amplitude, flags). A pixel that
    // sees nothing is all zeros. frameNumber varies the noise between frames.
    bool render(int cam, int32_t* frame, uint64_t frameNumber = 0) const;
    // Values one XYZIF frame of camera cam holds.
    size_t frameValues(int cam) const;

    std::vector<KL_SimCamera> cameras;
    KL_SimScene scene;
    KL_SimNoise noise;
};
