#pragma once
// The cluster of 3-D cameras (sensors) that look at the measuring zone. Every
// camera family derives from it; the base itself is complete and touches no
// hardware, so it can be built just to inspect the configuration.
#include "sensors/kl_camera_family.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/thread/thread.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class KL_CamView;
class KL_Calibrator;
class KL_Config;

// Sensor status codes.
enum : int32_t {
    KL_SENSOR_OK = 0,
    KL_SENSOR_NOT_CONNECTED = 1,
    KL_SENSOR_CONNECTING = 2,
    KL_SENSOR_RESETTING = 8,
    KL_SENSOR_BUSY_MASK = 0xa,  // no new connection attempt while set
};

class KL_SensorCluster {
public:
    explicit KL_SensorCluster(KL_Config& config);
    virtual ~KL_SensorCluster();
    KL_SensorCluster(const KL_SensorCluster&) = delete;
    KL_SensorCluster& operator=(const KL_SensorCluster&) = delete;

    // Family operations; the base does nothing and reports success.
    virtual std::vector<boost::property_tree::ptree> discoverSensors();
    // True when the camera a discovery descriptor names answers the family's
    // connection and identity checks (it is left unconnected afterwards);
    // false, with a warning naming it, when it does not. Safe to call for
    // several descriptors at once.
    virtual bool verifySensor(const boost::property_tree::ptree& descriptor);
    virtual bool connect();
    virtual bool disconnect();
    virtual int goToSleep();
    virtual int wakeUp();
    virtual boost::property_tree::ptree getSensorTemperaturesTree(bool grabFirst);
    virtual int getHardwareDiagnostic();
    virtual bool grabDataFrame(int mode, int sensorId);
    // Check of every camera's calibration against the floor; appends a row to
    // "/dev/shm/karlon/calReport.csv". See kl_calibration_monitor.cpp.
    virtual bool monitorCalibration(KL_Config& config, bool adjustDepthBias, int frameIndex, float* meanError,
                                    float* errorSpread, bool verbose);

    void loadFromConfig(KL_Config& config);
    bool saveToConfig(KL_Config& config);
    // Descriptor: DeviceConfig and CamView required, RgbCamView optional.
    bool addSensor(boost::property_tree::ptree descriptor);
    // OR of every sensor's status code; 1 without sensors.
    int state() const;
    // View index of the tracking sensor; 0 when its Id is not configured.
    int trackerIndex() const;
    // The sensor at a view index as an operator finds it: "camera " + its Id
    // and, when configured, its address in brackets.
    std::string sensorName(size_t index) const;
    void clear();
    // Dumps every ring as folder + "CamView_<Id>.dat" (and "RgbCamView_<Id>.dat").
    bool exportDataToDisk(const std::string& folder);
    // Floor point seen by every sensor pixel, in sensor coordinates, and the
    // top-view coverage count; platform plane at the given height (mm).
    void computePlatformDepthInSensorCS(KL_Config& config, float height);
    // Prepares the calibrator for a new calibration run.
    bool initializeCalibration();

    // The configuration's HwModel word, written back as it was read, and the
    // family it names, set with it.
    std::string hwModel;
    KL_CameraFamily family = KL_CameraFamily::unknown;
    std::unique_ptr<KL_CamView> referenceView;
    std::vector<std::unique_ptr<KL_CamView>> views;
    std::vector<int32_t> sensorIds;
    std::vector<std::unique_ptr<KL_CamView>> rgbViews;
    bool calibrateFromColor = false;
    bool autoDiscovery = true;
    int32_t sensorCount = 0;
    std::map<int, int> idToIndex;
    std::unique_ptr<KL_Calibrator> calibrator;  // a KL_CheckerCalibrator
    boost::property_tree::ptree calibrationParameters;
    boost::property_tree::ptree sensorSharedProperties;
    std::vector<boost::property_tree::ptree> deviceConfigs;
    int32_t trackerId = 1;
    bool obstructionDetection = false;
    int32_t pixelFlagMask = 0x88000;
    int32_t depthMin = 700;
    int32_t obstructionBits = 0;
    std::vector<int32_t> sensorStatus;
    std::map<int, boost::thread> resetThreads;
    std::vector<std::array<float, 9>> rgbRotations;     // depth -> colour camera, row-major
    std::vector<std::array<float, 3>> rgbTranslations;  // mm
    boost::property_tree::ptree calibrationInfo;
    // Per sensor four planes of width x height: floor X, Y, Z in sensor
    // coordinates and the distance inside the zone of interest; empty until
    // computed.
    std::vector<std::vector<int32_t>> platformTables;
    // Reference-view width x height: sensor pixels seeing each top-view pixel.
    std::vector<int32_t> platformCoverage;

private:
    // Appends one sensor's Id, device configuration and views (rgb may be null).
    void appendSensor(int id, const boost::property_tree::ptree& device, std::unique_ptr<KL_CamView> view,
                      std::unique_ptr<KL_CamView> rgb);
    bool platformTablesFit() const;  // tables exist and match the views
    void reachWorkArea(const boost::property_tree::ptree& doc);
};
