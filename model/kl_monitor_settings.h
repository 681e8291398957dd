#pragma once
// What the calibration check of a cluster needs of the configuration, read
// once out of the document (config/kl_model_settings.h).
struct KL_MonitorSettings {
    // False when FloorTolerance or CalErrorThresh is no number: nothing can then be checked.
    bool valid = true;
    float floorTolerance = 0.03f;   // share of the expected distance a floor pixel may be off
    float calErrorThresh = 100.0f;  // mm a camera's mean floor error may reach
};
