#pragma once
// Geometry of the virtual top-down reference camera over calibrated cameras.
#include <vector>

struct KL_RefCamInput {
    float m_location[3] = {0.f, 0.f, 0.f};
    float m_orientation[9] = {1.f, 0.f, 0.f, 0.f, -1.f, 0.f, 0.f, 0.f, -1.f};
    int m_width = 0;
    int m_height = 0;
    float m_focal = 0.f;
};

class KL_CamView;
KL_RefCamInput KL_RefCamInputOf(const KL_CamView& view);

struct KL_RefCamGeometry {
    int m_width = 0;          // image columns
    int m_height = 0;         // image rows
    float m_focal = 0.f;      // pixels
    float m_pixelSize = 0.f;  // millimetres of floor per pixel
    float m_heading = 0.f;    // radians, the reference x axis in the floor plane
    float m_location[3] = {0.f, 0.f, 0.f};
    float m_orientation[9] = {1.f, 0.f, 0.f, 0.f, -1.f, 0.f, 0.f, 0.f, -1.f};
};

// pixelSize < 0: refHeight and refFocal give the scale; otherwise the mean
// camera height does. False without cameras.
bool KL_ComputeReferenceCamera(const std::vector<KL_RefCamInput>& cams, float pixelSize, float refHeight,
                               float refFocal, KL_RefCamGeometry& out);

// The reference image, centred at (cx, cy) on `ref`'s pose, widened evenly
// on both sides so that it reaches 10 pixels beyond the work area (centre x,
// y, width, height in millimetres along the reference axes) wherever a camera
// sees within `range` mm. Returns the pixels added on each side, columns
// and rows; 0 where the image already reaches.
struct KL_RefImageGrowth {
    int m_cols = 0;
    int m_rows = 0;
};
KL_RefImageGrowth KL_ReachWorkArea(const std::vector<KL_RefCamInput>& cams, const KL_RefCamGeometry& ref, float cx,
                                   float cy, const float area[4], float range);
