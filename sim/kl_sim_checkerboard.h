#pragma once
// A calibration checkerboard lying on the floor, rendered into the frames of
// simulated downward-looking pinhole cameras, with its true inner corners.
#include <cstdint>
#include <vector>

// Ideal pinhole camera; pose maps camera axes (z along the optical axis) into
// the floor frame (z = 0 the floor, z up): p_floor = R p_cam + t.
struct KL_SimCheckerCamera {
    int m_width = 640;
    int m_height = 480;
    float m_focal = 500.f;
    float m_cx = 319.5f;
    float m_cy = 239.5f;
    double m_rotation[9] = {1, 0, 0, 0, -1, 0, 0, 0, -1};
    double m_location[3] = {0, 0, 3000};

    // Looking down from (x, y, z), turned by yaw about the vertical and tilted
    // by tilt about its own x axis (radians).
    static KL_SimCheckerCamera lookingDown(double x, double y, double z, double yaw = 0.0, double tilt = 0.0);
};

struct KL_SimCheckerboard {
    int m_blocksWidth = 8;
    int m_blocksHeight = 7;
    float m_widthMM = 1118.f;  // patterned area
    float m_heightMM = 982.f;
    float m_thicknessMM = 5.f;
    float m_marginMM = 70.f;  // white border around the pattern
    bool m_inverted = false;  // dark squares and border swapped with light ones
    double m_centerX = 0.0;   // pattern centre on the floor
    double m_centerY = 0.0;
    double m_yaw = 0.0;  // radians, board width axis against floor x

    // Inner corners in the floor frame, in the order an image from above
    // lists them: rows from the board's far edge (+height) down, each along +width.
    std::vector<std::vector<double>> innerCorners() const;
    // Shade at (lu, lw) of the board's own axes (along its width and height,
    // from the pattern's centre): -1 off the board, 0 light (or margin), 1 dark.
    int shadeLocal(double lu, double lw) const;
};

struct KL_SimCheckerLevels {
    int m_dark = 30;
    int m_light = 220;
    int m_floor = 110;
};

// One rendered frame: grey levels (0..255) and the XYZ of each pixel in the
// camera's frame (millimetres; 0 where the ray misses the floor).
struct KL_SimCheckerFrame {
    int m_width = 0;
    int m_height = 0;
    std::vector<int32_t> m_gray;
    std::vector<int32_t> m_x, m_y, m_z;

    // "XYZIF" layout: X, Y, Z, amplitude, flags planes one after the other.
    std::vector<int32_t> xyzif() const;
};

// Renders the board (nullptr: floor only) as seen by the camera, with
// supersampling so that edges carry sub-pixel information.
KL_SimCheckerFrame KL_RenderCheckerboard(const KL_SimCheckerCamera& camera, const KL_SimCheckerboard* board,
                                         const KL_SimCheckerLevels& levels = KL_SimCheckerLevels(),
                                         int supersampling = 4);

// True inner corners projected into the camera's image (pixels), in the
// order of innerCorners(); false when any lies outside the image or behind.
bool KL_ProjectCheckerCorners(const KL_SimCheckerCamera& camera, const KL_SimCheckerboard& board,
                              std::vector<float>& xs, std::vector<float>& ys);
