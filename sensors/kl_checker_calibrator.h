#pragma once
// Checkerboard calibration: finds a board lying on the floor in the
// calibration views' frames and computes every camera's pose from it.
#include "sensors/kl_calibrator.h"

class KL_CheckerCalibrator : public KL_Calibrator {
public:
    KL_CheckerCalibrator();
    ~KL_CheckerCalibrator() override;

    bool calibrate() override;
    bool lookForCalibrationObject(int frameIndex) override;
    float calibrationObjectHeight() override;
    void clear() override;

    float boardHeight = 0.f;   // thickness of the chosen board (mm)
    bool inverted = false;
};
