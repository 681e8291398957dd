#pragma once
// The sensor cluster of ifm O3D3xx time-of-flight cameras: discovery by UDP
// broadcast, connection through the ifm3d layer with a firmware check, the
// camera settings the system relies on (software trigger, no amplitude
// rectification), recovery by reconnection or reboot, software-triggered
// frame grabs, temperatures and diagnostic dumps.
#include "platform/ifm3d/ifm3d_device.h"
#include "platform/ifm3d/ifm3d_framegrabber.h"
#include "sensors/ifm/kl_ifm_discovery.h"
#include "sensors/kl_sensor_cluster.h"
#include "utilities/kl_clock.h"

#include <boost/thread/shared_mutex.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class KL_IfmO3D3Cluster : public KL_SensorCluster {
public:
    // Long waits (strikes, trigger pauses, frame waits, pings) run on clock.
    explicit KL_IfmO3D3Cluster(KL_Config& config, const KL_Clock& clock = KL_Clock::real());
    ~KL_IfmO3D3Cluster() override;

    std::vector<boost::property_tree::ptree> discoverSensors() override;
    // Reads the firmware version and the parameters of the camera the
    // descriptor names: the firmware must be the required one, and the MAC
    // address the one the announced serial number stands for.
    bool verifySensor(const boost::property_tree::ptree& descriptor) override;
    bool connect() override;
    bool disconnect() override;
    boost::property_tree::ptree getSensorTemperaturesTree(bool grabFirst) override;
    bool grabDataFrame(int mode, int sensorId) override;

    // Descriptors of the cameras in discovery records (link-local ones skipped).
    static std::vector<boost::property_tree::ptree>
    describeSensors(const std::vector<kltrk::ifm3d::IFMNetworkDevice>& found);
    bool connectSensor(int index, bool reboot);
    // False when a step failed (the camera refused the password, stopped
    // answering, or its MAC address cannot be read): the camera is then
    // disconnected (status 1) and its view marked not calibrated.
    bool configureSensor(int index);
    void disconnectSensor(int index);
    void recoverSensor(int index);
    void dumpSensorInfo(int index, const std::string& context, int code, const std::string& message);
    // The frame callback of camera index (the camera library's thread).
    void frameReceived(int index, ifm3d::Frame::Ptr frame);

    std::string requiredFwVersion;
    std::map<int, std::shared_ptr<ifm3d::O3D>> o3dDevices;
    std::map<int, std::shared_ptr<ifm3d::FrameGrabber>> frameGrabbers;
    boost::shared_mutex frameMutex;
    std::atomic<uint32_t> pendingFrames{0};
    int64_t lastFullGrabTime = 0;               // steady clock, ns; 0: none yet
    int64_t fullGrabInterval = 120000000000LL;  // ns
    std::vector<std::array<int32_t, 6>> cameraDiagnostics;
    int32_t triggerPauseMs = 90;

    // Dumps of one camera at most this often; the newest few are kept.
    static constexpr std::chrono::seconds kDumpInterval{60};
    static constexpr int kDumpsKept = 5;

private:
    enum class Attempt { Connected, WrongFirmware, NotStarted };
    bool firmwareAccepted(const ifm3d::SemVer& version) const;
    bool connectOnce(int index, bool reboot);
    bool rebootSensor(const std::string& address);
    Attempt attemptConnection(int index, const std::string& address);
    int32_t status(int index);
    void setStatus(int index, int32_t code);
    std::shared_ptr<ifm3d::O3D> device(int index);
    std::shared_ptr<ifm3d::FrameGrabber> grabber(int index);
    std::string deviceValue(int index, const std::string& key, const std::string& fallback);
    int32_t sensorId(int index) const;
    void zeroNewestFrame(int index);
    bool bufferMatches(int index, const ifm3d::Frame::Ptr& frame, ifm3d::buffer_id id, ifm3d::pixel_format format,
                       std::size_t channels);
    bool dumpDue(int index);
    void pruneDumps(int32_t id);
    // Sleeps on the clock; false when the thread was interrupted meanwhile.
    bool pause(std::chrono::nanoseconds d);
    template <class Future>
    bool ready(const Future& future, std::chrono::nanoseconds timeout);

    const KL_Clock& m_clock;
    std::string m_password;    // the cameras' password; never logged
    std::mutex m_deviceMutex;  // sensorStatus, o3dDevices, frameGrabbers
    std::mutex m_dumpMutex;
    std::map<int, std::chrono::steady_clock::time_point> m_lastDump;
};
