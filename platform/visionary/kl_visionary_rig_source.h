#pragma once
// The simulated rig as the frame source of a simulated SICK camera: the
// camera's own schedule and clock, and its frames in the SICK form.
#include "platform/visionary/kl_visionary_sim.h"

#include <memory>
#include <mutex>

struct KL_SimCamera;

class KL_RigVisionarySource : public KL_VisionaryFrameSource {
public:
    // Keeps a copy of the rig: time synchronisation changes this camera's schedule only.
    KL_RigVisionarySource(const KL_SimRig& rig, int camera);
    ~KL_RigVisionarySource() override;

    int64_t frameAt(double sceneTime) const override;
    double frameTime(int64_t n) const override;
    bool render(int64_t n, KL_VisionarySimFrame& frame) override;
    void synchronise(int framesPerSecond) override;

private:
    mutable std::mutex m_mutex;
    const std::unique_ptr<KL_SimRig> m_rig;
    const int m_camera;
    const double m_ownRate;
    const double m_ownPhaseMs;
};

// The identity a rig camera announces.
KL_VisionarySimSettings KL_RigCameraSettings(const KL_SimCamera& camera);
