#pragma once
// The floor as a calibrated camera sees it in one frame: how far its measured
// ranges lie from where its pose puts the floor (z = 0), and where the floor
// points lie through that pose. A calibration whose poses are right sees the
// floor at z = 0 and level.
class KL_CamView;

struct KL_FloorView {
    int points = 0;         // floor points the plane was fitted to
    double rangeError = 0;  // mm: measured minus expected range to the floor (the range correction it needs)
    double height = 0;      // mm: mean height of the floor points above z = 0
    double tilt = 0;        // degrees between the floor points' plane and z = 0
};

// Looks at the floor in ring slot `slot` of an "XYZIF" view, every point
// moved towards the camera by depthBias along its line of sight first (as
// the SICK cluster applies a view's DepthBias). The range error is a robust
// mean over 8 x 8 pixel blocks of the whole image: blocks that lie off the
// common level (a calibration board lying on the floor, anything standing
// on it) are left out. The plane is fitted to the points within 150 mm of
// z = 0, then to those within 15 mm of the first plane. False when fewer
// than 500 points lie near z = 0: the camera does not see the floor where
// its pose puts it.
bool KL_LookAtFloor(const KL_CamView& view, int slot, float depthBias, KL_FloorView& out);
