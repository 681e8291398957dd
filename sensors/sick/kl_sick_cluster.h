#pragma once
// The sensor cluster of SICK Visionary-T mini cameras: each camera is
// connected and configured through the Visionary library, streams its depth
// frames into a ring of ten data handlers on a capture thread of its own, and
// a grab takes one frame per camera with matching time stamps and converts
// them into the camera views as XYZIF frames.
#include "platform/visionary/kl_visionary.h"
#include "sensors/kl_sensor_cluster.h"
#include "utilities/kl_clock.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class KL_Config;

class KL_SickCluster : public KL_SensorCluster {
public:
    // Waits (pauses between strikes, reboot waits, frame polling) go through
    // the clock, so tests can run them in a moment.
    explicit KL_SickCluster(KL_Config& config, const KL_Clock& clock = KL_Clock::real());
    ~KL_SickCluster() override;

    std::vector<boost::property_tree::ptree> discoverSensors() override;
    // Opens the control connection of the camera the descriptor names and
    // logs in at the service level with the configured password (the camera
    // answers the challenge only when it knows it), then lets it go.
    bool verifySensor(const boost::property_tree::ptree& descriptor) override;
    bool connect() override;
    bool disconnect() override;
    // Both arguments are ignored: a grab always takes every camera.
    bool grabDataFrame(int mode, int sensorId) override;

    // One ring slot per sensor of the newest set of frames whose stamps
    // match within a quarter period and that is newer than the last set;
    // empty when none appears within the budget.
    std::vector<int> getSyncFramesIdx(int budgetMs);
    // Converts one frame into the newest frame of sensor index's view. A
    // frame whose size or camera model does not fit gives an empty frame.
    void loadCamviewFromDataHandler(std::shared_ptr<visionary::VisionaryData> handler, int index);
    // Raw intensity -> amplitude 0 to 255 (526 entries; 525 and above saturate).
    static const std::vector<int>& intensityLut();

    // Where the cameras' service password is set, inside SensorSharedProperties.
    static constexpr const char* kServicePasswordKey = "ServicePassword";
    static constexpr const char* kDefaultServicePassword = "DOCK_WARD";

    std::map<int, std::shared_ptr<visionary::VisionaryControl>> controls;
    std::vector<std::map<int, std::shared_ptr<visionary::VisionaryData>>> dataHandlers;
    std::map<int, std::unique_ptr<visionary::FrameGrabberBase>> frameGrabbers;
    std::map<int, boost::thread> captureThreads;
    int nbDataHandlers = 10;
    int frameRate = 30;
    std::vector<int> lastFrameIdx;
    std::atomic<bool> stopCapture{false};
    boost::shared_mutex frameMutex;  // always taken exclusively
    uint64_t lastSyncTimestamp = 0;  // ms of camera time, only grows
    int syncFailures = 0;

private:
    enum class Configured { Yes, Refused, ProbeFailed };

    bool connectSensor(int index, bool reboot);
    bool attemptConnection(int index, const std::string& ip, int strike);
    bool rebootSensor(const std::string& ip);
    Configured configureSensor(int index);
    void disconnectSensor(int index);
    void disconnectionThread();
    void frameCaptureDaemon(int index);

    // A sleep through the clock that a thread interruption ends.
    void pause(std::chrono::milliseconds d) const;
    void setStatus(int index, int32_t code);
    int32_t status(int index) const;
    std::string ipOf(int index) const;
    std::string servicePassword() const;
    uint64_t stampOf(int sensor, int slot) const;  // under frameMutex
    // Converts the frame set on the sensors' conversion threads (started at
    // the first grab after a connection, ended by disconnect) and waits for all.
    void loadFrameSet(const std::vector<std::shared_ptr<visionary::VisionaryData>>& handlers);
    struct Converter;
    void frameConversionDaemon(Converter& converter, int index);
    void stopConverters();

    // One sensor's conversion thread and the frame handed to it.
    struct Converter {
        std::mutex mutex;
        std::condition_variable wake;  // a frame to convert, or the stop
        std::condition_variable done;
        std::shared_ptr<visionary::VisionaryData> frame;
        bool busy = false;
        bool stop = false;
        std::thread thread;
    };

    const KL_Clock& m_clock;
    // The disconnection thread; one that overran its time limit is joined
    // before anything it uses is touched again.
    boost::thread m_disconnection;
    std::vector<std::vector<visionary::PointXYZ>> m_points;  // per sensor, the loader's point cloud
    std::vector<char> m_sizeWarned;                          // per sensor: mismatch reported
    std::vector<char> m_lensWarned;                          // per sensor: an unusable camera model reported
    std::vector<std::unique_ptr<Converter>> m_converters;    // per sensor; owner's thread only
};

// Why frames with this camera model cannot be turned into points: a
// parameter that is not finite, a focal length, image centre or image size
// no camera has, or radial terms that fold the rays over inside the image.
// Empty when the model is usable.
std::string KL_SickLensFault(const visionary::CameraParameters& params);

// CoLa variable writes of one value; false (with a warning naming the
// variable, the value and the camera's error code) when the camera refuses.
bool sendBoolCoLaCommand(std::shared_ptr<visionary::VisionaryControl>& control, const char* name, bool value);
bool sendDIntCoLaCommand(std::shared_ptr<visionary::VisionaryControl>& control, const char* name, int value);
bool sendUSIntCoLaCommand(std::shared_ptr<visionary::VisionaryControl>& control, const char* name, int value);
bool sendUIntCoLaCommand(std::shared_ptr<visionary::VisionaryControl>& control, const char* name, int value);
bool sendLRealCoLaCommand(std::shared_ptr<visionary::VisionaryControl>& control, const char* name, double value);
