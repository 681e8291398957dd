#pragma once
// What the dimensioners and the fork-marker code need of the configuration,
// read once out of the document (config/kl_dim_settings.h), so that nothing
// under dimensioning/ looks into it. Each default is what a document without
// the key gives.
#include <cstdint>
#include <string>

// The point digest's limits and the zones, taken when a dimensioner is built.
struct KL_CloudSettings {
    int32_t depthMin = 700;  // mm
    int32_t depthMax = 4500;
    int32_t flagMask = 0;  // raw pixel-flag bits of masked points
    float floorTolerance = 0.03f;
    float leniencyThreshold = 5.f;
    int32_t workArea[4] = {0, 0, 0, 0};  // Cx, Cy, W, H, mm in the reference camera's frame
    int32_t zoneOfInterest[4] = {0, 0, 0, 0};
};

struct KL_StackabilitySettings {
    bool enabled = true;
    float scoreThreshold = 0.9f;
};

// The drop-and-clear's, taken again whenever the configuration changes.
struct KL_DropAndClearSettings {
    KL_StackabilitySettings stackability;
    float palletHeight = 0.f;  // mm taken off the height: 0 unless the tare mode names a pallet
};

// The fork-marker detection's and the marker buffer's, taken again whenever
// the configuration changes.
struct KL_MarkerSettings {
    // False when a setting of the detection is no number: no marker is found.
    bool valid = true;
    int32_t blobIntensityThreshold = 254;
    int32_t saturationFlags = 524290;          // the family's raw bits of a saturated pixel
    float distance = 785.f;                    // mm between the markers
    float location[3] = {0.f, -135.f, 500.f};  // their midpoint from the fork origin, mm
    float bladesHeightMax = 432.f;
    float halo = 15.f;  // mm a marker's glow adds to its diameter
    float deltaZThreshold = 160.f;
    float pairTolerance = 32.f;
    bool rightHanded = false;
    float diffThreshold = 8.f;  // mm between the diameters that tells the markers apart
};

// The forklift's, taken when it is built: its work images are sized by them.
struct KL_ForkliftSetup {
    float bladesHeightMin = 100.f;  // mm
    float bladesHeightMax = 432.f;
    float markersMinScore = 0.75f;
    float maxSpeedForward = 4.5f;  // m/s
    float maxSpeedReverse = 2.7f;
    float xrayPixelSize = 6.35f;    // mm
    float inclineDivision = 0.25f;  // degrees
    float minInclineDeg = -3.5f;
    float maxInclineDeg = 7.5f;
};

// The forklift's, taken again whenever the configuration changes.
struct KL_ForkliftSettings {
    KL_MarkerSettings markers;
    KL_StackabilitySettings stackability;
    float palletHeight = 127.f;  // mm
    float topDeck = 13.f;
    bool palletTare = false;  // the tare mode names a pallet
    std::string speedUnit = "mph";
    // A pallet height of an inch or less stands for no pallet at all.
    bool palletConfigured() const { return palletHeight > 25.4f; }
};

// Everything both dimensioners take, from one reading of the configuration.
struct KL_DimSettings {
    KL_CloudSettings cloud;
    KL_DropAndClearSettings dropAndClear;
    KL_ForkliftSetup forkliftSetup;
    KL_ForkliftSettings forklift;
};
