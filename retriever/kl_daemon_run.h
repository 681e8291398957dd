#pragma once
// What the dimensioning daemon keeps from pass to pass for one run: set up
// once, then changed only on the daemon thread.
#include "retriever/kl_pallet_retriever.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

struct KL_PalletRetriever::DaemonRun {
    float frameRate = 10.f;         // frames per second of the tracking camera
    int64_t previousFrameTime = 0;  // µs, newest tracking frame of the last pass; 0: none yet
    int64_t frameTime = 0;          // µs, newest tracking frame of this pass
    bool grabbed = false;           // this pass's grab succeeded
    // The tracking camera's newest frame shows the zone: a grab that found no
    // frame set, or a camera that sent nothing, leaves it without depth.
    bool fresh = false;
    int ringLength = 1;  // the tracking camera's ring
    int externalCameraCountdown = 1;
    int calibrationCountdown = 1;
    int64_t nextCalibrationTime = 0;  // µs of frame time
    // Mean floor error and its spread (mm) of the last calibration check.
    std::optional<std::pair<float, float>> calError;

    // Results of the last pass: the time-out of a request reads them.
    bool motion = false;
    bool still = true;
    bool item = false;
    bool fork = false;
    // A fork's markers in sight, tracked moving: a fork driving through,
    // whether or not its load is in the zone yet.
    bool forkMoving = false;
    bool framesMissing = false;  // the last frame set to measure lacked a camera's frame
    // Why the request waited when an item was last in sight; empty when
    // nothing held it back or nothing was seen since the request came.
    std::string inSightReason;
    // The last refusal of a load measured on a later frame set, for this request.
    std::string laterReason;

    bool movingItemMode = false;  // a SICK cluster: the forks may carry an item through
    bool autoTrigger = false;
    boost::property_tree::ptree autoTriggerRequest;
    bool calibrationMonitor = true;
};
