#pragma once
// The daemon object: owns the configuration, the devices and the command
// server, runs the one daemon thread and takes the requests of the command
// channel. The camera, scale and RFID work of the pallet dimensioner plugs in
// through the virtual operations.
#include "control/kl_state_machine.h"
#include "utilities/kl_clock.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

class KL_Config;
class KL_SensorCluster;
class KL_Scale;
class KL_CaptureDefinitions;

// Sign of life of the daemon thread, read by the watchdog. Shared ownership:
// the daemon drops it at its end while the watchdog may still hold it.
struct KL_Heartbeat {
    explicit KL_Heartbeat(const KL_Clock& clock);
    void beat();
    std::chrono::nanoseconds age();

    boost::shared_mutex lock;  // always taken exclusively
    std::chrono::steady_clock::time_point lastBeat;
    std::chrono::nanoseconds limit = std::chrono::seconds(30);
    const KL_Clock& clock;
};

// The one pending capture request.
struct KL_CaptureRequest {
    std::string triggerSource;
    std::string captureDefinitionName;
    std::string target;
    boost::property_tree::ptree request;
    int priority = 1;
    std::chrono::steady_clock::time_point deadline;
    bool isNew = true;
};

class KL_Retriever : public KL_StateMachine {
public:
    // Builds the configuration, the audit-trail record, the capture
    // definitions, the scale and the command server (on commandPort; 0 binds
    // an ephemeral port). Never throws: failures are in the error slots.
    explicit KL_Retriever(const std::string& configPath, int commandPort = 54321,
                          const KL_Clock& clock = KL_Clock::real());
    ~KL_Retriever() override;

    virtual bool checkTarget(std::string target);
    virtual bool triggerZeroHeight(boost::property_tree::ptree& request);
    virtual boost::property_tree::ptree triggerEnrollment(boost::property_tree::ptree& request);
    virtual bool getActiveTags(boost::property_tree::ptree& tags);
    virtual bool dimensioningDaemon();
    virtual bool calibratingDaemon();

    bool startDaemon(int opMode);
    bool stopDaemon(int code, const std::string& message);
    bool triggerCapture(const std::string& triggerSource, boost::property_tree::ptree& request);
    void triggerCalibration(int command);
    boost::property_tree::ptree getWazoi(bool reload);
    bool setWazoi(boost::property_tree::ptree& detail);
    bool saveWazoi();

    std::shared_ptr<KL_Heartbeat> heartbeat();
    const KL_Clock& clock() const { return m_clock; }
    KL_TcpServer* commandServer() const { return m_tcpServer; }

    // The configuration lock: held by every thread across each read or change
    // of m_config, m_captureDefinitions or the reference view's pose that
    // another thread may be making, and across their save (work area and
    // capture-definition requests, calibration save, the daemon's push,
    // override and pop around a capture). Lock order: take it before
    // m_smMutex, never while holding m_smMutex.
    std::mutex m_configMutex;
    KL_Config* m_config = nullptr;
    KL_SensorCluster* m_sensorCluster = nullptr;
    KL_Scale* m_scale = nullptr;
    KL_CaptureDefinitions* m_captureDefinitions = nullptr;
    boost::thread m_daemonThread;
    std::atomic<bool> m_running{false};
    std::atomic<int> m_daemonMode{0};
    KL_CaptureRequest* m_captureRequest = nullptr;  // guarded by m_smMutex
    int m_calibrationCommand = -1;                  // guarded by m_smMutex
    std::atomic<bool> m_calibrationResult{false};

protected:
    // A daemon body calls daemonStarted first and beat() in every pass.
    void daemonStarted(int mode);
    void beat();

private:
    void runDaemon(int opMode);
    void setHeartbeat(std::shared_ptr<KL_Heartbeat> record);

    KL_Latch m_daemonReported;  // opened when the daemon has started or ended
    boost::shared_mutex m_heartbeatMutex;  // guards the pointer, not the record
    std::shared_ptr<KL_Heartbeat> m_heartbeat;
};
