#pragma once
// The floor as a calibrated camera sees it in one frame: how far its measured
// ranges lie from where its pose puts the floor (z = 0), and where the floor
// points lie through that pose. A calibration whose poses are right sees the
// floor at z = 0 and level.
#include <string>

class KL_CamView;
class KL_SensorCluster;

struct KL_FloorView {
    int points = 0;         // floor points the plane was fitted to
    double rangeError = 0;  // mm: measured minus expected range to the floor (the range correction it needs)
    double height = 0;      // mm: mean height of the floor points above z = 0
    double tilt = 0;        // degrees between the floor points' plane and z = 0
};

// Looks at the floor in ring slot `slot` of an "XYZIF" view (every other
// pixel of every other row), every point moved towards the camera by
// depthBias along its line of sight first, as the SICK cluster applies a
// view's DepthBias. The range error is a robust mean over 8 x 8 pixel blocks
// of the whole image: blocks off the common level (a calibration board lying
// on the floor, anything standing on it) are left out. The plane is fitted
// to the points within 150 mm of z = 0, then to those within 15 mm of the
// first plane. False when fewer than 500 points lie near z = 0: the camera
// does not see the floor where its pose puts it.
bool KL_LookAtFloor(const KL_CamView& view, int slot, float depthBias, KL_FloorView& out);

// After a calibration: each view's depth bias set to the range error of the
// floor in its newest frame (loaded without a bias). Why not (naming the
// sensor by its Id; the views already fitted keep their new bias) when a
// sensor does not see the floor or needs a bias beyond maxBias mm; empty
// when every bias is set.
std::string KL_FitDepthBiasesToFloor(KL_SensorCluster& cluster, double maxBias);

// Every "XYZIF" view's newest frame through its pose and depth bias: the
// floor within maxHeight mm of z = 0 and within maxTilt degrees of level, or
// why not, naming the first sensor that sees it elsewhere.
std::string KL_CheckFloorThroughPoses(const KL_SensorCluster& cluster, double maxHeight, double maxTilt);
