#pragma once
// What the dimensioning daemon sees of the zone on every pass, from the
// tracking camera's frames: how much of the work area moves, and whether an
// item stands in it. Both tests touch every pixel of the frame, so they keep
// the cheap comparisons first and the isolated-point test last.
#include <cstdint>

class KL_CamView;
class KL_Config;
class KL_PointCloudDim;

struct KL_SceneWatch {
    // The settings of both tests, read anew on every pass so that a capture's
    // configuration override changes them while the capture is pending.
    // Texts that are no numbers keep the defaults.
    explicit KL_SceneWatch(const KL_Config& config);

    // Share of the frame's pixels that moved between the newest frame and
    // the one min(frames - 1, 4) places older, inside the work area.
    float motionRatio(const KL_CamView& tracker, const KL_CamView& reference, KL_PointCloudDim& dim) const;
    // The stored motion level followed towards the ratio (fast up, slower down).
    float nextMotionLevel(float level, float ratio) const;
    bool isStill(float level) const { return level <= threshold; }
    // True as soon as more points than a 152 mm square's worth stand above
    // the floor in the work area (edges included).
    bool itemInSight(const KL_CamView& tracker, const KL_CamView& reference, KL_PointCloudDim& dim) const;
    // The frame that many places back in the view's ring has a depth at all.
    // A camera whose frame did not come has it zeroed: it shows nothing of
    // the zone, neither an empty floor nor a still one.
    static bool showsDepth(const KL_CamView& view, int frame = 0);
    // The older frame the motion test compares the newest one with.
    static int motionReference(const KL_CamView& tracker);

    int32_t depthMin = 700;
    int32_t motionArea[4] = {0, 0, 305, 305};  // Cx, Cy, W, H (mm) of the motion test
    int32_t itemArea[4] = {0, 0, 0, 0};        // the same for the item test
    float lambdaUp = 0.9f;
    float lambdaDown = 0.5f;
    float depthTolerance = 0.03f;  // share of the tracking camera's height
    float threshold = 0.01f;       // motion level above which the scene moves
    float zeroHeight = 0.f;        // mm
    float floorTolerance = 0.03f;  // share of the reference camera's height
};
