#pragma once
// The daemon object: owns the configuration, the devices and the command
// server, runs the one daemon thread and serves the requests of the command
// channel. The camera, scale and RFID work of the pallet dimensioner plugs in
// through the virtual operations.
#include "control/kl_command_owner.h"
#include "control/kl_state_machine.h"
#include "model/kl_capture_outcome.h"
#include "utilities/kl_clock.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class KL_Config;
class KL_SensorCluster;
class KL_Scale;
class KL_CaptureDefinitions;
class KL_DimResult;
class KL_ExtCam;

// Sign of life of the daemon thread, read by the watchdog. Shared ownership:
// the daemon drops it at its end while the watchdog may still hold it.
struct KL_Heartbeat {
    explicit KL_Heartbeat(const KL_Clock& clock);
    void beat();
    std::chrono::nanoseconds age();

    boost::shared_mutex lock;  // always taken exclusively
    std::chrono::steady_clock::time_point lastBeat;
    static constexpr std::chrono::seconds kLimit{30};
    std::chrono::nanoseconds limit = kLimit;
    const KL_Clock& clock;
};

// The one pending capture request.
struct KL_CaptureRequest {
    std::string triggerSource;
    std::string captureDefinitionName;
    std::string target;
    boost::property_tree::ptree request;
    int priority = 1;
    std::chrono::steady_clock::time_point accepted;
    std::chrono::steady_clock::time_point deadline;
    bool isNew = true;  // its configuration override is not applied yet
    // Set when the daemon takes it up (applies or cancels it): from then on
    // it is the capture being served and is never replaced.
    bool taken = false;
    // Its capture trees, written into the state machine when it is taken up.
    boost::property_tree::ptree tags;
    boost::property_tree::ptree externalData;
    // Shared with a client that waits for it.
    std::shared_ptr<KL_CaptureOutcome> outcome = std::make_shared<KL_CaptureOutcome>();
};

class KL_Retriever : public KL_StateMachine, public KL_CommandOwner {
public:
    // Builds the configuration, the audit-trail record, the capture
    // definitions, the scale and the command server (on commandPort; 0 binds
    // an ephemeral port). Never throws: failures are in the error slots.
    explicit KL_Retriever(const std::string& configPath, int commandPort = 54321,
                          const KL_Clock& clock = KL_Clock::real());
    ~KL_Retriever() override;

    bool checkTarget(std::string target) override;
    bool triggerZeroHeight(boost::property_tree::ptree& request) override;
    boost::property_tree::ptree triggerEnrollment(boost::property_tree::ptree& request) override;
    bool getActiveTags(boost::property_tree::ptree& tags) override;
    virtual bool dimensioningDaemon();
    virtual bool calibratingDaemon();

    // 1 starts the calibrating daemon, anything else the dimensioning one;
    // true when it runs a second after its start.
    bool startDaemon(int opMode);
    // True when the daemon no longer runs (waits at most 15 s for it).
    bool stopDaemon(int code, const std::string& message) override;
    // True once a stop was asked of the running daemon: the one clean end of
    // a daemon (it ends by itself only on a fault).
    bool stopAsked() const { return m_stopAsked; }
    // Stops taking commands and waits for the command server's client
    // threads; false when one of them, or the daemon thread, still runs: the
    // object must then not be deleted. The destructor runs it first.
    bool shutdown();

    bool triggerCapture(const std::string& triggerSource, boost::property_tree::ptree& request);
    // On the daemon thread: finishes the pending capture as cancelled, with
    // the reason as its error and UnknownDimensionsReason.
    void cancelCaptureRequest(const std::string& reason);
    void triggerCalibration(int command) override;

    // On the daemon thread: true when every camera is connected and healthy
    // (connects, and waits through resets); and the check of every pass,
    // false when the daemon must stop (RECOVERING while a camera is reset).
    bool connectToSensors();
    bool sensorsAreConnected();

    boost::property_tree::ptree getWazoi(bool reload) override;
    bool setWazoi(boost::property_tree::ptree& detail) override;
    bool shiftWazoi(const boost::property_tree::ptree& detail) override;
    bool saveWazoi() override;

    // The rest of what the command server asks.
    boost::property_tree::ptree statusDocument() override;
    bool captureRequest(const std::string& triggerSource, boost::property_tree::ptree& request,
                        boost::property_tree::ptree& capturedData) override;
    bool scaleCommand(const boost::property_tree::ptree& commands) override;
    boost::property_tree::ptree listCaptureDefinitions() override;
    bool getCaptureDefinition(const std::string& name, boost::property_tree::ptree& definition) override;
    bool removeCaptureDefinition(const std::string& name) override;
    bool setCaptureDefinition(const boost::property_tree::ptree& definition) override;

    std::shared_ptr<KL_Heartbeat> heartbeat();
    const KL_Clock& clock() const { return m_clock; }
    KL_TcpServer* commandServer() const { return m_tcpServer.get(); }
    // The state, read under the state-machine mutex.
    KL_DaemonState currentState();

    // The configuration lock: held by every thread across each read or change
    // of m_config, m_captureDefinitions or the cameras' calibration that
    // another thread may be making, and across their save. Lock order: take
    // it before m_smMutex, never while holding m_smMutex.
    std::mutex m_configMutex;
    std::unique_ptr<KL_Config> m_config;
    std::unique_ptr<KL_SensorCluster> m_sensorCluster;
    std::unique_ptr<KL_Scale> m_scale;
    std::unique_ptr<KL_CaptureDefinitions> m_captureDefinitions;
    // The external video cameras; null when the configuration names none.
    std::unique_ptr<KL_ExtCam> m_extCam;
    std::atomic<bool> m_running{false};
    std::atomic<int> m_daemonMode{0};
    std::unique_ptr<KL_CaptureRequest> m_captureRequest;  // guarded by m_smMutex
    int m_calibrationCommand = -1;                        // guarded by m_smMutex
    std::atomic<bool> m_calibrationResult{false};
    // Why the last calibrate command failed ("Calibration failed: " and the
    // reason), for the client that posted it; guarded by m_smMutex.
    std::string m_calibrationFailure;

protected:
    // A daemon body calls daemonStarted first and beat() in every pass. When
    // it returns, whatever the way out, the running flag clears and the
    // heartbeat goes.
    void daemonStarted(int mode);
    void beat();
    // The posted calibration command, -1 when none.
    int calibrationCommand();
    // Id of the camera whose picture stands for the zone: the tracker Id when
    // a camera has it, else 1; -1 when no camera has that Id either.
    int trackingCameraId() const;
    // One picture per camera into the result slot (m_slotFolder), in sensor
    // order, and their links: a LowResImage child of lowRes and an Image child
    // of images each, and the tracking camera's as tracker's Url. The colour
    // views are used (every second pixel) where the cluster has them. Takes
    // m_configMutex: called without it and without m_smMutex.
    void writeCameraImages(const std::string& slotFolder, const std::vector<std::string>& captions,
                           const KL_DimResult* result, int frame, bool colour, bool zoneOfInterest,
                           boost::property_tree::ptree& lowRes, boost::property_tree::ptree& images,
                           boost::property_tree::ptree& tracker);
    // On the daemon thread, when the pending request is new: takes it up,
    // pushes the configuration, puts its capture definition (or "default")
    // in force with the definition's and then the request's configuration
    // override, and writes its capture trees. True when it applied one.
    bool applyCaptureRequest();
    // Ends the pending request: a client waiting for it is told the code and
    // message, with the capture's data when served (call it after REMOVE);
    // an applied request has its configuration override undone. Takes
    // m_configMutex and m_smMutex.
    void endCaptureRequest(int code, const std::string& message, bool served);
    // Drops the pending capture request as the daemon stops.
    void discardCaptureRequest();

private:
    // triggerCapture; with Wait, the captured data of the request's own
    // capture go to capturedData (when not null).
    bool requestCapture(const std::string& triggerSource, boost::property_tree::ptree& request,
                        boost::property_tree::ptree* capturedData);
    // endCaptureRequest with m_configMutex and m_smMutex held.
    void endCaptureRequestLocked(int code, const std::string& message, bool served);
    void runDaemon(int opMode);
    void setHeartbeat(std::shared_ptr<KL_Heartbeat> record);
    // The cluster's connect, on a thread of its own while the daemon thread
    // beats: cameras that never answer take their strikes without the
    // watchdog taking the daemon for hung. A stop interrupts it.
    bool connectCluster();

    std::mutex m_daemonThreadMutex;  // the handle: started, joined, released
    boost::thread m_daemonThread;
    std::atomic<bool> m_daemonEnded{true};
    std::atomic<bool> m_stopAsked{false};
    KL_Latch m_daemonReported;             // opened when the daemon has started or ended
    boost::shared_mutex m_heartbeatMutex;  // guards the pointer, not the record
    std::shared_ptr<KL_Heartbeat> m_heartbeat;
};
