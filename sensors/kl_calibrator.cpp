#include "sensors/kl_calibrator.h"

#include "sensors/kl_cam_view.h"

KL_Calibrator::KL_Calibrator() = default;

KL_Calibrator::~KL_Calibrator()
{
    for (KL_CamView* view : calibViews)
        delete view;
    calibViews.clear();
}

float KL_Calibrator::calibrationObjectHeight()
{
    return 0.f;
}

void KL_Calibrator::clear()
{
    for (KL_CamView* view : calibViews)
        delete view;
    calibViews.clear();
    frameCount = 0;
    trackerDetections.clear();
    calibParameters.clear();
}

// Frame collection and the reference camera are filled in with the
// checkerboard calibration.
bool KL_Calibrator::addFrame(const std::vector<KL_CamView*>& views)
{
    (void)views;
    return false;
}

KL_CamView* KL_Calibrator::createReferenceCamera()
{
    return nullptr;
}
