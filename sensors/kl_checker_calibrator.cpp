#include "sensors/kl_checker_calibrator.h"

KL_CheckerCalibrator::KL_CheckerCalibrator() = default;

KL_CheckerCalibrator::~KL_CheckerCalibrator() = default;

bool KL_CheckerCalibrator::calibrate()
{
    return false;
}

bool KL_CheckerCalibrator::lookForCalibrationObject(int frameIndex)
{
    (void)frameIndex;
    return false;
}

float KL_CheckerCalibrator::calibrationObjectHeight()
{
    return boardHeight;
}

void KL_CheckerCalibrator::clear()
{
    KL_Calibrator::clear();
}
