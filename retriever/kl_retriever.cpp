/*
 * Runs a retriever's daemon thread and carries client commands to it. Client threads leave a
 * capture request or a calibration command under m_smMutex, the daemon serves it on its own
 * thread, and a client that waits polls for the answer. Code that needs both main locks takes
 * m_configMutex before m_smMutex; the reverse order could deadlock. startDaemon launches
 * runDaemon, stopDaemon raises m_stop, and m_daemonEnded tells when the thread can be joined
 * without a long wait. Errors travel to the caller through KL_ThreadError rather than as
 * exceptions.
 */
#include "retriever/kl_retriever.h"

#include "config/kl_capture_definitions.h"
#include "config/kl_config.h"
#include "config/kl_model_settings.h"
#include "config/kl_parameter_rules.h"
#include "control/kl_audit_trail.h"
#include "model/kl_dim_result.h"
#include "control/kl_tcp_server.h"
#include "control/kl_thread_error.h"
#include "scales/kl_scale.h"
#include "sensors/kl_cam_view.h"
#include "sensors/kl_ext_cam.h"
#include "sensors/kl_sensor_cluster.h"
#include "utilities/kl_number_text.h"
#include "utilities/kl_paths.h"

#include <boost/filesystem.hpp>
#include <boost/log/trivial.hpp>

#include <exception>
#include <thread>
#include <utility>

namespace pt = boost::property_tree;

namespace {

// The end of a capture request the daemon did not finish.
const char* const kDaemonStoppedReason = "Capture abandoned because the retriever's daemon stopped";

// Temporary files ("-tmp-" in their names) that writers killed in the middle
// of a capture left in the live folder and its result slots. Only the one
// daemon writes there, and it has not begun.
void removeResultLeftovers()
{
    namespace fs = boost::filesystem;
    const std::string live = KL_Path("/dev/shm/karlon/");
    std::vector<std::string> folders = {live};
    // The result slots are the folders 0 to 4 below the live folder, which is itself searched too.
    for (int slot = 0; slot < 5; ++slot)
        folders.push_back(live + std::to_string(slot));
    for (const std::string& folder : folders) {
        boost::system::error_code ec;
        // The error_code forms do not throw for a folder that is missing or cannot be read: ec is
        // set, the walk of that folder ends and the next one is tried.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            // Kept apart from ec, so that one file that cannot be removed does not end the walk
            // over the rest.
            boost::system::error_code removed;
            if (it->path().filename().string().find("-tmp-") != std::string::npos &&
                fs::is_regular_file(it->status()) && fs::remove(it->path(), removed))
                BOOST_LOG_TRIVIAL(debug) << "Removed the leftover " << it->path().string();
        }
    }
}

}  // namespace

// Beats once on construction, so the age counts from now and a daemon that has not had its first
// turn does not look long overdue.
KL_Heartbeat::KL_Heartbeat(const KL_Clock& clock_) : clock(clock_)
{
    beat();
}

void KL_Heartbeat::beat()
{
    std::unique_lock<boost::shared_mutex> guard(lock);
    lastBeat = clock.now();
}

// Only the copy of lastBeat needs the lock, since beat() may write it from another thread; the
// subtraction works on the local copy.
std::chrono::nanoseconds KL_Heartbeat::age()
{
    std::chrono::steady_clock::time_point last;
    {
        std::unique_lock<boost::shared_mutex> guard(lock);
        last = lastBeat;
    }
    return clock.now() - last;
}

// The configuration is loaded outside the try block, so an exception from it leaves the
// constructor. A failure in the later parts is only logged: the object then exists with some
// members null, which is why other methods test m_scale, m_extCam and m_tcpServer before use.
KL_Retriever::KL_Retriever(const std::string& configPath, int commandPort, const KL_Clock& clock)
    : KL_StateMachine(clock)
{
    removeResultLeftovers();
    {
        // Read and, with every parameter the preset added, written back by
        // one holder of the certification log; a document from anywhere else
        // is only read.
        KL_CertLogLock hold;
        m_config = std::make_unique<KL_Config>(configPath, false);
        if (configPath == KL_Config::configPath() && m_config->m_changed)
            m_config->saveToFile(configPath, true);
    }

    try {
        // Read as the trimaudit command reads it (its leading number): an
        // audit trail is never switched off by a value stored before
        // settings were checked whole, such as "30 days".
        int retentionDays = 0;
        int capacity = 2000000;
        KL_parseLeadingInt(
            m_config->m_config.get<std::string>("Configuration.ProtectedParameters.AuditTrail.RetentionDays", "0"),
            retentionDays);
        KL_parseInt(
            m_config->m_config.get<std::string>("Configuration.ProtectedParameters.AuditTrail.Capacity", "2000000"),
            capacity);
        // Zero or fewer days means no audit trail at all, and m_auditTrail stays null.
        if (retentionDays > 0)
            m_auditTrail = std::make_unique<KL_AuditTrail>(capacity, KL_AuditTrail::checkCapacity(capacity));

        m_captureDefinitions = std::make_unique<KL_CaptureDefinitions>(*m_config);
        m_scale = KL_Scale::fetchScale(m_config.get(), m_clock);

        // Without this section m_extCam stays null, and the imaging code skips the external
        // cameras.
        if (auto cameras = m_config->m_config.get_child_optional("Configuration.UnprotectedParameters.ExternalCameras"))
            m_extCam = std::make_unique<KL_ExtCam>(*cameras);

        // Comes last because the server is handed this object and can call into it as soon as it
        // starts; the configuration, the definitions and the scale have to be in place by then.
        m_tcpServer = std::make_unique<KL_TcpServer>(
            this, m_config->m_config.get<std::string>("Configuration.<xmlattr>.SerialNo", "Unknown"), commandPort);
        m_tcpServer->start();
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "Failed to initialize the base retriever!";
        BOOST_LOG_TRIVIAL(debug) << e.what();
    }
    // The errors gathered in this thread's slots during construction become the object's own,
    // where other threads can read them under the lock.
    std::unique_lock<boost::shared_mutex> lock(m_smMutex);
    m_errorCode = KL_ThreadError::errorCode();
    m_errorMessage = KL_ThreadError::errorMessage();
}

// A derived class with devices or daemon bodies of its own has to call shutdown() in its own
// destructor. By the time this one runs, the derived members are gone and virtual calls no longer
// reach the overrides.
KL_Retriever::~KL_Retriever()
{
    shutdown();
    m_auditTrail.reset();
    m_tcpServer.reset();
    m_extCam.reset();
    {
        std::unique_lock<boost::shared_mutex> lock(m_smMutex);
        m_captureRequest.reset();
    }
    // What a derived teardown has not taken down already.
    m_scale.reset();
    m_sensorCluster.reset();
    m_config.reset();
    m_captureDefinitions.reset();
}

// Stops the server and joins a daemon thread that has already ended. It does not ask a running
// daemon to stop; that is the work of stopDaemon. False means that the server did not stop or that
// the daemon thread still runs, so some thread may still use this object.
bool KL_Retriever::shutdown()
{
    // Client threads call into this object and use its devices: none may be
    // left serving a request when the devices go.
    bool quiet = !m_tcpServer || m_tcpServer->stop();
    std::lock_guard<std::mutex> lock(m_daemonThreadMutex);
    if (m_daemonThread.joinable()) {
        // Joining only after m_daemonEnded keeps this from blocking for as long as a daemon hangs.
        if (m_daemonEnded)
            m_daemonThread.join();
        else
            quiet = false;
    }
    return quiet;
}

namespace {
// Shared by the calls that only some applications implement; the caller gets error 1 along with a
// false or empty result.
void notSupported()
{
    KL_ThreadError::dispatchError(1, "This function is not supported for this application.");
}
}  // namespace

bool KL_Retriever::checkTarget(std::string target)
{
    return KL_Config::checkTarget(target);
}

bool KL_Retriever::triggerZeroHeight(pt::ptree&)
{
    notSupported();
    return false;
}

pt::ptree KL_Retriever::triggerEnrollment(pt::ptree&)
{
    notSupported();
    return pt::ptree();
}

bool KL_Retriever::getActiveTags(pt::ptree&)
{
    notSupported();
    return false;
}

// The base has no daemon work. Unless a derived class overrides this, runDaemon goes straight on
// to its clean-up.
bool KL_Retriever::dimensioningDaemon()
{
    return false;
}
bool KL_Retriever::calibratingDaemon()
{
    return false;
}

// Returns a shared copy, so a thread that is reading the record can finish with it even if
// setHeartbeat replaces or clears it meanwhile.
std::shared_ptr<KL_Heartbeat> KL_Retriever::heartbeat()
{
    std::unique_lock<boost::shared_mutex> lock(m_heartbeatMutex);
    return m_heartbeat;
}

void KL_Retriever::setHeartbeat(std::shared_ptr<KL_Heartbeat> record)
{
    std::unique_lock<boost::shared_mutex> lock(m_heartbeatMutex);
    m_heartbeat = std::move(record);
}

KL_DaemonState KL_Retriever::currentState()
{
    std::unique_lock<boost::shared_mutex> lock(m_smMutex);
    return m_state;
}

int KL_Retriever::calibrationCommand()
{
    std::unique_lock<boost::shared_mutex> lock(m_smMutex);
    return m_calibrationCommand;
}

// Prefers the cluster's trackerId, then camera 1, then gives -1. With cameras 1, 2 and 3 and a
// trackerId of 5 the answer is 1; with only cameras 2 and 3 it is -1. Callers must be ready for
// -1.
int KL_Retriever::trackingCameraId() const
{
    if (!m_sensorCluster)
        return -1;
    const auto& ids = m_sensorCluster->idToIndex;
    if (ids.count(m_sensorCluster->trackerId))
        return m_sensorCluster->trackerId;
    return ids.count(1) ? 1 : -1;
}

// Ends the request as not served, so a waiting client gets -1 and the reason but no captured data.
// Does nothing when no request is pending.
void KL_Retriever::discardCaptureRequest()
{
    endCaptureRequest(-1, kDaemonStoppedReason, false);
}

// The mode is stored before m_running, because a client that sees m_running true goes on to test
// the mode. Opening m_daemonReported last releases startDaemon from its wait.
void KL_Retriever::daemonStarted(int mode)
{
    m_daemonMode = mode;
    m_running = true;
    m_daemonReported.open();
}

// The record is missing once a daemon has ended or has been given up by stopDaemon, and the beat
// is then dropped.
void KL_Retriever::beat()
{
    if (auto record = heartbeat())
        record->beat();
}

// The body of the daemon thread. Whatever made the loop end, the clean-up below releases clients
// that still wait, and its order matters to startDaemon and stopDaemon.
void KL_Retriever::runDaemon(int opMode)
{
    if (opMode == 1)
        calibratingDaemon();
    else
        dimensioningDaemon();
    // Done while m_running is still true, so a client that sees m_running fall can find its
    // outcome already ended.
    discardCaptureRequest();
    {
        std::unique_lock<boost::shared_mutex> lock(m_smMutex);
        m_calibrationCommand = -1;
    }
    m_running = false;
    // Opened again for a daemon that returned without ever reporting; otherwise startDaemon would
    // wait out the whole limit.
    m_daemonReported.open();
    setHeartbeat(nullptr);
    // Has to be the last step. Once it is true another thread may join this one and start a new
    // daemon, whose heartbeat a later setHeartbeat(nullptr) here would wipe out.
    m_daemonEnded = true;
}

// An opMode of 1 calibrates and any other value measures. The result says whether the daemon was
// still running at the end of the start-up wait, not merely whether its thread was created.
bool KL_Retriever::startDaemon(int opMode)
{
    updateStateMachine(KL_DaemonState::starting);
    BOOST_LOG_TRIVIAL(info) << "Starting the retriever daemon in " << (opMode == 1 ? "Calibration" : "Dimensioning")
                            << " mode (opMode = " << opMode << ")";
    if (m_running) {
        KL_ThreadError::dispatchError(1, "I can't start the retriever daemon because it's already running");
        updateStateMachine(KL_DaemonState::stopped);
        return false;
    }
    if (!m_sensorCluster || m_sensorCluster->sensorCount < 1) {
        KL_ThreadError::dispatchError(
            1, "Failed to start the retriever daemon because there are no known sensors to connect to");
        updateStateMachine(KL_DaemonState::stopped);
        return false;
    }
    if (opMode != 1) {
        for (const auto& view : m_sensorCluster->views) {
            // One uncalibrated view is enough to switch the whole start to calibration mode. The
            // daemon still starts, and clients learn of the change from the error slots.
            if (view && !view->isCalibrated) {
                KL_ThreadError::dispatchError(1, "The system needs to be calibrated -> Starting in configuration mode");
                updateStateMachine(KL_DaemonState::starting);
                std::lock_guard<std::mutex> config(m_configMutex);
                m_sensorCluster->saveToConfig(*m_config);
                m_config->saveToFile(KL_Config::configPath(), true);
                opMode = 1;
                break;
            }
        }
    }
    // The flag stays raised after a stop, so without this the new daemon would be told to end at
    // once.
    m_stop = false;
    try {
        std::lock_guard<std::mutex> lock(m_daemonThreadMutex);
        // A finished daemon leaves its thread object joinable, and it must be joined before a new
        // thread is assigned to it.
        if (m_daemonThread.joinable()) {
            if (!m_daemonEnded)
                throw std::runtime_error("an earlier daemon thread still runs");
            m_daemonThread.join();
        }
        // The record, the closed gate and the lowered m_daemonEnded must all be in place before
        // the thread exists. Set afterwards, they could overwrite what a quick daemon has already
        // reported.
        setHeartbeat(std::make_shared<KL_Heartbeat>(m_clock));
        m_daemonReported.close();
        m_daemonEnded = false;
        m_daemonThread = boost::thread(&KL_Retriever::runDaemon, this, opMode);
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(debug) << e.what();
        m_daemonEnded = true;
        KL_ThreadError::dispatchError(1, "Failed to start the retriever daemon");
        setHeartbeat(nullptr);
        updateStateMachine(KL_DaemonState::stopped);
        return false;
    }
    // Reporting is the daemon's first step, but on a busy machine its thread
    // may get its first turn well over a second later; a daemon that runs is
    // not failed for that. One not come up within the watchdog's limit is hung.
    // Whether it still runs a second later (on the daemon's clock) is the answer.
    if (m_daemonReported.waitFor(KL_Heartbeat::kLimit))
        m_clock.sleepFor(std::chrono::seconds(1));
    // False if the daemon never reported, or if it reported and then ended during the extra
    // second.
    return m_running;
}

// True at once when no daemon runs. Otherwise it asks the daemon to end, waits for it and joins
// its thread. The message goes out with the STOPPING state under code 0.
bool KL_Retriever::stopDaemon(int, const std::string& message)
{
    if (!m_running)
        return true;
    // Asked before the daemon can see the stop flag and end.
    m_stopAsked = true;
    // The exchange lets only the first caller through to the waiting and joining below. A second
    // caller gets true immediately, before the daemon has necessarily ended.
    if (m_stop.exchange(true))
        return true;  // another stop is in progress
    BOOST_LOG_TRIVIAL(info) << "Stopping the retriever daemon";
    KL_ThreadError::dispatchError(0, message);
    updateStateMachine(KL_DaemonState::stopping);
    // Up to 15 seconds on the object's clock, looked at every 10 milliseconds. It waits for
    // m_daemonEnded rather than for m_running to fall, as the latter happens while runDaemon still
    // has clean-up to do.
    const auto deadline = m_clock.now() + std::chrono::seconds(15);
    while (!m_daemonEnded && m_clock.now() < deadline)
        m_clock.sleepFor(std::chrono::milliseconds(10));
    if (m_daemonEnded) {
        {
            std::lock_guard<std::mutex> lock(m_daemonThreadMutex);
            if (m_daemonThread.joinable())
                m_daemonThread.join();
        }
        KL_ThreadError::dispatchError(0, "Successfully stopped the retriever daemon");
        updateStateMachine(KL_DaemonState::stopped);
    } else {
        // Given up: it keeps running, so this object must outlive it (or
        // the process end without deleting it).
        KL_ThreadError::dispatchError(1, "Failed to stop the retriever daemon");
        setHeartbeat(nullptr);
    }
    return !m_running;
}

// Passes no place for captured data. It still blocks until the capture has ended if the request
// contains a Wait element.
bool KL_Retriever::triggerCapture(const std::string& triggerSource, pt::ptree& request)
{
    return requestCapture(triggerSource, request, nullptr);
}

bool KL_Retriever::captureRequest(const std::string& triggerSource, pt::ptree& request, pt::ptree& capturedData)
{
    return requestCapture(triggerSource, request, &capturedData);
}

// Checks the request on the client's thread, stores it for the daemon and, if asked, waits for its
// end. True means the request was accepted; how the capture itself went is in the error slots.
// False means it was refused and nothing was stored.
bool KL_Retriever::requestCapture(const std::string& triggerSource, pt::ptree& request, pt::ptree* capturedData)
{
    // Mode 0 is dimensioning; a calibrating daemon takes no captures.
    if (!m_running || m_daemonMode != 0) {
        KL_ThreadError::dispatchError(1, "Ignoring the incoming capture request because the retriever's daemon is "
                                         "not running in dimensioning mode");
        return false;
    }
    if (!checkTarget(request.get<std::string>("Target", ""))) {
        KL_ThreadError::dispatchError(404, "Ignoring the incoming capture request because its target was not found");
        return false;
    }
    // The override applied is the request tree's (below): it may change no
    // sealed parameter, and no setting to a value it cannot take.
    const auto parms = request.get_child_optional("CapturedParms");
    // Looks in the same tree that is stored as the request further down: the content of
    // CapturedParms if there is one, else the request itself. Only the first fault found is
    // reported.
    if (auto override = (parms ? *parms : request).get_child_optional("ConfigurationOverride")) {
        const auto faults = KL_overrideFaults(*override);
        if (!faults.empty()) {
            KL_ThreadError::dispatchError(
                1, "Ignoring the incoming capture request because its configuration override sets " +
                       faults.front().describe());
            return false;
        }
    }
    // Shared with the stored request, so this client can still read how its capture ended after
    // m_captureRequest has been reset or replaced.
    std::shared_ptr<KL_CaptureOutcome> outcome;
    {
        std::unique_lock<boost::shared_mutex> lock(m_smMutex);
        if (m_state == KL_DaemonState::recovering) {
            KL_ThreadError::dispatchError(
                1, "Ignoring the incoming capture request because the system is in the RECOVERING state");
            return false;
        }
        int priority = 1;
        if (!KL_parseLeadingInt(request.get<std::string>("Priority", "1"), priority)) {
            KL_ThreadError::dispatchError(1, "Ignoring the incoming capture request because its priority is not a "
                                             "number");
            return false;
        }
        // Captures are taken from READY on (a pending one is replaced there
        // too); STARTED takes only requests above the usual priority.
        const bool capturing = m_state == KL_DaemonState::ready || m_state == KL_DaemonState::dimensioning ||
                               m_state == KL_DaemonState::imaging || m_state == KL_DaemonState::remove;
        // In STARTED a request of priority 2 is accepted while one of priority 1 is refused.
        if (!capturing && !(m_state == KL_DaemonState::started && priority > 1)) {
            KL_ThreadError::dispatchError(
                1, "Ignoring the incoming capture request because the system is not in the READY state");
            return false;
        }
        // The capture being served is never replaced: its configuration is
        // in force and its trees are in the status document.
        if (m_captureRequest && (m_captureRequest->taken || m_captureRequest->priority >= priority)) {
            KL_ThreadError::dispatchError(
                1, "Ignoring the incoming capture request because another one is already pending");
            return false;
        }
        // Reached only when the new priority is strictly higher: a pending 1 gives way to a 2, but
        // not to another 1. The replaced request was not taken yet, so no configuration was pushed
        // for it and none has to be popped. Its outcome is ended here so that its client stops
        // waiting.
        if (m_captureRequest) {
            KL_CaptureOutcome& replaced = *m_captureRequest->outcome;
            replaced.ended = true;
            replaced.code = -1;
            replaced.message = "Capture request replaced by one of a higher priority";
            m_captureRequest.reset();
        }

        auto pending = std::make_unique<KL_CaptureRequest>();
        pending->triggerSource = triggerSource;
        // The content of CapturedParms becomes the request. Priority and Name are then set from
        // the outer tree, replacing any inside it.
        if (auto parms = request.get_child_optional("CapturedParms")) {
            pending->request = *parms;
            pending->request.put("Priority", request.get<std::string>("Priority", "1"));
            pending->request.put("Name", request.get<std::string>("Name", "default"));
        } else {
            pending->request = request;
        }
        pending->priority = priority;
        pending->captureDefinitionName = pending->request.get<std::string>("Name", "default");
        // The default given to get() covers only a missing name; a Name element that is there but
        // empty is caught here.
        if (pending->captureDefinitionName.empty())
            pending->captureDefinitionName = "default";
        pending->target = pending->request.get<std::string>("Target", "");
        pending->accepted = m_clock.now();
        // Counted from the moment of acceptance, not from when the daemon first looks at the
        // request.
        pending->deadline = pending->accepted + std::chrono::seconds(5);
        pending->isNew = true;
        pending->tags.add_child("Tag", newTagNode("SerialNo", m_serialNo, "system"));
        pending->tags.add_child("Tag",
                                newTagNode("TriggerSource", triggerSource, pending->priority == 0 ? "auto" : ""));
        pending->externalData = pending->request.get_child("ExternalData", pt::ptree());
        // Taken before pending is moved into the member, after which the local pointer is empty.
        outcome = pending->outcome;
        m_captureRequest = std::move(pending);
    }
    // Without a Wait element the client gets its answer now, before anything has been measured.
    if (!request.get_child_optional("Wait"))
        return true;

    // The request's own end, whatever else is captured meanwhile.
    for (;;) {
        {
            std::unique_lock<boost::shared_mutex> lock(m_smMutex);
            if (outcome->ended)
                break;
        }
        // Guards against waiting on a daemon that has gone. The outcome is read once more after
        // the loop, since runDaemon ends the request before it lowers m_running and the end may
        // fall between the two tests here.
        if (!m_running)
            break;
        m_clock.sleepFor(std::chrono::milliseconds(300));
    }
    std::unique_lock<boost::shared_mutex> lock(m_smMutex);
    if (!outcome->ended) {
        KL_ThreadError::dispatchError(-1, kDaemonStoppedReason);
        return true;
    }
    // The outcome was filled in by another thread, so its code and message are copied into this
    // client's own error slots.
    KL_ThreadError::dispatchError(outcome->code, outcome->message);
    if (capturedData)
        *capturedData = outcome->capturedData;
    return true;
}

// Puts a new request into force: its definition, its configuration overrides, its tags and its
// external data. It returns true once per request, because isNew is cleared here; later calls for
// the same request return false. It takes both locks itself, so neither may be held by the caller.
bool KL_Retriever::applyCaptureRequest()
{
    std::lock_guard<std::mutex> config(m_configMutex);
    std::unique_lock<boost::shared_mutex> lock(m_smMutex);
    KL_CaptureRequest* pending = m_captureRequest.get();
    if (!pending || !pending->isNew)
        return false;
    pending->isNew = false;
    pending->taken = true;
    // Saves the configuration before any override is applied. endCaptureRequestLocked pops it
    // again, and uses the cleared isNew to know that it must.
    m_config->push();

    pt::ptree definition;
    if (!m_captureDefinitions->getCaptureDefinition(pending->captureDefinitionName, definition)) {
        BOOST_LOG_TRIVIAL(warning) << "Cannot find a capture definition named " << pending->captureDefinitionName
                                   << " -> using default";
        // If there is no default definition either, the capture goes on with an empty one. It then
        // has no LowResImages section, so no camera pictures are taken.
        if (!m_captureDefinitions->getCaptureDefinition("default", definition))
            definition.clear();
    }
    m_captureDefinition = definition;
    // The request's own override wins over its definition's.
    if (auto override = definition.get_child_optional("ConfigurationOverride"))
        m_config->overrideConfig(*override, "Configuration");
    if (auto override = pending->request.get_child_optional("ConfigurationOverride"))
        m_config->overrideConfig(*override, "Configuration");
    m_tags = pending->tags;
    m_externalData = pending->externalData;
    return true;
}

void KL_Retriever::endCaptureRequest(int code, const std::string& message, bool served)
{
    std::lock_guard<std::mutex> config(m_configMutex);
    std::unique_lock<boost::shared_mutex> lock(m_smMutex);
    endCaptureRequestLocked(code, message, served);
}

// Both m_configMutex and m_smMutex must be held, because it restores the configuration and frees
// the request in one step. It does nothing without a request, so ending twice is harmless.
void KL_Retriever::endCaptureRequestLocked(int code, const std::string& message, bool served)
{
    if (!m_captureRequest)
        return;
    KL_CaptureOutcome& outcome = *m_captureRequest->outcome;
    outcome.ended = true;
    outcome.code = code;
    outcome.message = message;
    // Only a served request hands over data. A discarded one leaves capturedData as it was and
    // reports just its code and message.
    if (served) {
        outcome.capturedData = m_capturedData;
        // Measured, but not kept: the client hears it before the measurement's own word.
        const std::string unstored = takeUnstoredLocked();
        // The storage failure replaces the code and goes in front of the message: a storage text A
        // and a measurement message B become "A; B", with code KL_ERROR_NOT_STORED.
        if (!unstored.empty()) {
            BOOST_LOG_TRIVIAL(error) << unstored;
            outcome.code = KL_ERROR_NOT_STORED;
            outcome.message = message.empty() ? unstored : unstored + "; " + message;
        }
    }
    // isNew still true means applyCaptureRequest never ran for this request and pushed nothing. A
    // pop would then have no matching push.
    if (!m_captureRequest->isNew)
        m_config->pop();
    // A waiting client keeps its own reference to the outcome, so it can read the result after the
    // request is gone.
    m_captureRequest.reset();
}

// Ends a request without measuring, yet takes it through DIMENSIONING, IMAGING and REMOVE like any
// capture, so the client gets pictures and a result marked unknown with the reason. Call it with
// neither lock held, since it takes both several times, and only when m_dimResult exists.
void KL_Retriever::cancelCaptureRequest(const std::string& reason)
{
    {
        std::unique_lock<boost::shared_mutex> lock(m_smMutex);
        // From here on the request is the capture being served.
        if (m_captureRequest && !m_captureRequest->taken) {
            // Marking the request taken keeps requestCapture from replacing it halfway through.
            // isNew is left alone, so a request that was never applied causes no pop at its end.
            m_captureRequest->taken = true;
            m_tags = m_captureRequest->tags;
            m_externalData = m_captureRequest->externalData;
        }
        // Carried across clear(), so the result still says that the item was out of bounds.
        const int outOfBounds = m_dimResult->m_outOfBounds;
        m_dimResult->clear(m_dimResult->m_modeOfOperation);
        m_dimResult->m_unknownDimensions = true;
        m_dimResult->m_unknownDimensionsReason = reason;
        m_dimResult->m_outOfBounds = outOfBounds;
    }
    updateStateMachine(KL_DaemonState::dimensioning);
    {
        // The certification is read from the configuration and m_dimensions belongs to the state,
        // so both locks are needed, in the usual order.
        std::lock_guard<std::mutex> config(m_configMutex);
        std::unique_lock<boost::shared_mutex> lock(m_smMutex);
        m_dimensions = m_dimResult->getPropertyTree(KL_CertificationOf(m_config.get()));
    }
    updateStateMachine(KL_DaemonState::imaging);

    std::string slotFolder;
    bool cameraImages = false;
    std::vector<std::string> captions;
    {
        // Copied out under the lock so that the pictures can be written without it.
        std::unique_lock<boost::shared_mutex> lock(m_smMutex);
        slotFolder = m_slotFolder;
        if (m_captureDefinition.get_child_optional("LowResImages")) {
            cameraImages = true;
            captions = compileImageCaptions();
        }
    }
    pt::ptree lowRes, images, tracker;
    // No result is passed, so there is nothing measured to draw; frame 0 is used, and colour views
    // are preferred where a camera has one.
    if (cameraImages)
        writeCameraImages(slotFolder, captions, nullptr, 0, true, true, lowRes, images, tracker);
    if (m_extCam)
        m_extCam->collectFrames(lowRes, slotFolder, "LowResImage", 0);
    {
        // Locked only now because writeCameraImages above takes the same mutex itself.
        std::lock_guard<std::mutex> config(m_configMutex);
        const std::string file = KL_Path("/dev/shm/karlon/") + slotFolder + "config.xml";
        if (!m_config->saveToFile(file, false))
            noteUnstored(file);
    }
    if (m_sensorCluster)
        m_sensorCluster->exportDataToDisk(KL_Path("/dev/shm/karlon/"));
    {
        // Published together and before REMOVE is entered, so the links are in place when that
        // state is announced.
        std::unique_lock<boost::shared_mutex> lock(m_smMutex);
        m_images.swap(images);
        m_lowResImages.swap(lowRes);
        m_trackerImage.swap(tracker);
    }
    // Set before the state change, so the reason is already in this thread's error slots when
    // REMOVE goes out.
    KL_ThreadError::dispatchError(-1, reason);
    updateStateMachine(KL_DaemonState::remove);
    // Ended after REMOVE, so a waiting client gets the capture as stored.
    endCaptureRequest(-1, reason, true);
    // Cleared only after the request has ended, so that the next item does not start with this
    // one's reason and flags.
    std::unique_lock<boost::shared_mutex> lock(m_smMutex);
    m_dimResult->clear(m_dimResult->m_modeOfOperation);
}

// Commands 0, 1 and 2 reset the calibration, add a frame and calibrate; the daemon carries them
// out while this thread waits. Command 3 saves the configuration on the calling thread. Nothing is
// returned: a failure shows only in the error slots.
void KL_Retriever::triggerCalibration(int command)
{
    if (!m_running || m_daemonMode != 1) {
        KL_ThreadError::dispatchError(1, "Ignoring the incoming calibration request because the retriever's daemon "
                                         "is not running in calibrating mode");
        return;
    }
    {
        std::unique_lock<boost::shared_mutex> lock(m_smMutex);
        // A negative value means that no command is pending. Test and claim happen under one lock,
        // so two clients cannot both claim the place.
        if (m_calibrationCommand >= 0) {
            lock.unlock();
            KL_ThreadError::dispatchError(
                1, "Ignoring the incoming calibration request because another one is already pending");
            return;
        }
        // A save does not occupy the place, as the daemon takes no part in it. It is still refused
        // above while another command is pending.
        if (command != 3)
            m_calibrationCommand = command;
    }
    if (command == 3) {
        std::lock_guard<std::mutex> config(m_configMutex);
        if (!m_config->saveToFile(KL_Config::configPath(), true))
            KL_ThreadError::dispatchError(1, "Failed to save the calibration");
        return;
    }
    // The daemon takes the command on its next pass. A daemon that stops, or
    // does not answer within a minute, ends the wait as a failure.
    const auto deadline = m_clock.now() + std::chrono::seconds(60);
    bool done = false;
    std::string failure;  // of a calibrate command, with its reason
    for (;;) {
        // Sleeps first because the daemon needs a pass to answer. At 300 milliseconds a turn, the
        // minute allows about 200 looks.
        m_clock.sleepFor(std::chrono::milliseconds(300));
        std::unique_lock<boost::shared_mutex> lock(m_smMutex);
        // The daemon publishes its result before it frees the command, so a changed value means
        // that the result can be read under this same lock.
        if (m_calibrationCommand != command) {
            done = m_calibrationResult;
            failure = m_calibrationFailure;
            break;
        }
        if (!m_running || m_stop || m_clock.now() >= deadline) {
            // Frees the place on giving up; otherwise every later calibration request would be
            // refused as already pending.
            m_calibrationCommand = -1;
            BOOST_LOG_TRIVIAL(warning) << "The calibration request got no answer from the daemon";
            failure = m_running && !m_stop ? "Calibration failed: the daemon did not answer within a minute"
                                           : "Calibration failed: the daemon stopped before it answered";
            break;
        }
    }
    if (!done) {
        static const char* const failures[] = {"Failed to reset the calibration process",
                                               "Failed to add calibration frame", "Calibration failed"};
        // A calibrate command passes on its specific reason if there is one. The range test in the
        // other branch keeps an unknown command from indexing past the three texts.
        if (command == 2 && !failure.empty())
            KL_ThreadError::dispatchError(1, failure);
        else if (command >= 0 && command <= 2)
            KL_ThreadError::dispatchError(1, failures[command]);
    }
}

pt::ptree KL_Retriever::statusDocument()
{
    return getStatusTree();
}

namespace {

// Children of a Scale request and the commands they name, in the order they
// are looked for.
const std::pair<const char*, KL_Scale::Command> kScaleCommands[] = {
    {"SetTare", KL_Scale::Command::SetTare},
    {"SetZero", KL_Scale::Command::SetZero},
    {"SetUnit", KL_Scale::Command::SetUnit},
    {"SetFilterSpeed", KL_Scale::Command::SetFilterSpeed},
    {"CalibrateZero", KL_Scale::Command::CalibrateZero},
    {"CalibrateSpan", KL_Scale::Command::CalibrateSpan},
    {"FinalizeConfiguration", KL_Scale::Command::FinalizeConfiguration},
};

}  // namespace

// Runs at most one command per request. The table decides which, not the order in the request: if
// SetUnit stands before SetTare, only SetTare is run. The result tells whether the request was
// understood, so it is true even when no scale is connected or the scale reports an error; the
// error slots hold the outcome.
bool KL_Retriever::scaleCommand(const pt::ptree& commands)
{
    if (!m_scale || !m_scale->isConnected()) {
        KL_ThreadError::dispatchError(1, "No scale is connected");
        return true;
    }
    for (const auto& entry : kScaleCommands) {
        if (auto child = commands.get_child_optional(entry.first)) {
            // The text of the element is the command's argument, and is empty when the element has
            // none.
            const KL_Scale::Outcome outcome = m_scale->runCommand(entry.second, child->data());
            KL_ThreadError::dispatchError(outcome.code, outcome.message);
            return true;
        }
    }
    KL_ThreadError::dispatchError(1, "Unrecognized scale command");
    return false;
}

// Locked because other clients can add or remove definitions at the same time; the setters below
// hold the same mutex.
pt::ptree KL_Retriever::listCaptureDefinitions()
{
    std::lock_guard<std::mutex> config(m_configMutex);
    return m_captureDefinitions->listDefinitions();
}

bool KL_Retriever::getCaptureDefinition(const std::string& name, pt::ptree& definition)
{
    std::lock_guard<std::mutex> config(m_configMutex);
    if (m_captureDefinitions->getCaptureDefinition(name, definition))
        return true;
    KL_ThreadError::dispatchError(16, "Unknown capture definition name");
    return false;
}

namespace {

// Writes the definitions back and saves the document; a change the save
// could not store is a failure.
bool saveDefinitions(KL_CaptureDefinitions& definitions, KL_Config& config)
{
    if (definitions.saveToConfig(config) && config.saveSettled(KL_Config::configPath(), true))
        return true;
    KL_ThreadError::dispatchError(1, "Failed to save the capture definitions");
    return false;
}

}  // namespace

// An unknown name is refused with code 16 before anything is written, so the stored configuration
// is not touched.
bool KL_Retriever::removeCaptureDefinition(const std::string& name)
{
    std::lock_guard<std::mutex> config(m_configMutex);
    if (!m_captureDefinitions->removeDefinition(name)) {
        KL_ThreadError::dispatchError(16, "Unknown capture definition name");
        return false;
    }
    return saveDefinitions(*m_captureDefinitions, *m_config);
}

bool KL_Retriever::setCaptureDefinition(const pt::ptree& definition)
{
    std::lock_guard<std::mutex> config(m_configMutex);
    std::string refusal;
    if (!m_captureDefinitions->addDefinition(definition, &refusal)) {
        // Two kinds of refusal: without a reason the definition could not be used as XML and gets
        // code 16; with one, the reason goes to the client under code 1.
        if (refusal.empty())
            KL_ThreadError::dispatchError(16, "Bad capture definition XML");
        else
            KL_ThreadError::dispatchError(1, refusal);
        return false;
    }
    return saveDefinitions(*m_captureDefinitions, *m_config);
}
