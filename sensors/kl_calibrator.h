#pragma once
// Base of the pose calibration of a sensor cluster's cameras: the grey-level
// working copies of the camera views into which a calibration run collects
// its frames, and the calibration parameters.
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class KL_CamView;

// Where the calibration object was seen in one of the tracking camera's frames.
struct KL_TrackerDetection {
    float x = 0.f;  // pixels
    float y = 0.f;
    uint64_t timeStamp = 0;  // microseconds
};

// Fills the amplitude of pixels that came without distance and without
// amplitude (Z 0, amplitude 0 or 1: an ifm camera's invalid pixels) from
// their measured neighbours, so that scattered dropouts do not break a board
// in the grey image. Clusters of more than 32 such pixels (a dark region that
// returned nothing) stay as delivered.
void KL_FillAmplitudeDropouts(int32_t* amplitude, const int32_t* z, int w, int h);

// A number of the calibration parameters, read in the C locale (def when the
// key is absent); logs "<who><key> is not a number" when it is not one.
bool KL_ReadCalibNumber(const boost::property_tree::ptree& params, const char* key, const char* def, float& out,
                        const char* who);

class KL_Calibrator {
public:
    KL_Calibrator();
    virtual ~KL_Calibrator();
    KL_Calibrator(const KL_Calibrator&) = delete;
    KL_Calibrator& operator=(const KL_Calibrator&) = delete;

    virtual bool calibrate() = 0;
    virtual bool lookForCalibrationObject(int frameIndex) = 0;
    virtual float calibrationObjectHeight();
    // Ends the calibration run: drops the calibration views.
    virtual void clear();

    // Adds the newest frame of each camera view to the calibration views.
    bool addFrame(const std::vector<KL_CamView*>& views);
    // New reference view over the calibrated poses; null when none can be made.
    std::unique_ptr<KL_CamView> createReferenceCamera();
    // Fits k1 and k2 of the view to its own 3-D points (ring frames 0 to 2),
    // keeping focal length and centre. Exceptions of the fit reach the caller.
    void estimateRadialDistortion(KL_CamView* view);

    int frameCount = 0;
    std::vector<std::unique_ptr<KL_CamView>> calibViews;  // in the cluster's view order
    std::vector<KL_TrackerDetection> trackerDetections;
    int trackerIndex = 0;
    boost::property_tree::ptree calibParameters;
    int viewCount = 0;
    int minFrameCount = 4;  // MinNbFrames
    int minGoodFrames = 3;  // least usable frames per camera
    // Why the last calibrate() failed, for the operator, naming the camera
    // (empty when it did not).
    std::string refusal;
    // The cameras as an operator knows them ("camera 2 (192.168.0.12)"), in
    // view order; "sensor #<view>" where none is given.
    std::vector<std::string> viewNames;
    std::string viewName(int view) const;
};
