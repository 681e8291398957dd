#include "retriever/kl_retriever.h"

#include "config/kl_capture_definitions.h"
#include "config/kl_config.h"
#include "control/kl_audit_trail.h"
#include "utilities/kl_number_text.h"
#include "control/kl_tcp_server.h"
#include "control/kl_thread_error.h"
#include "scales/kl_scale.h"
#include "sensors/kl_cam_view.h"
#include "sensors/kl_sensor_cluster.h"

#include <boost/log/trivial.hpp>

#include <cmath>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

namespace pt = boost::property_tree;

KL_Heartbeat::KL_Heartbeat(const KL_Clock& clock_) : clock(clock_)
{
    beat();
}

void KL_Heartbeat::beat()
{
    std::unique_lock<boost::shared_mutex> guard(lock);
    lastBeat = clock.now();
}

std::chrono::nanoseconds KL_Heartbeat::age()
{
    std::chrono::steady_clock::time_point last;
    {
        std::unique_lock<boost::shared_mutex> guard(lock);
        last = lastBeat;
    }
    return clock.now() - last;
}

KL_Retriever::KL_Retriever(const std::string& configPath, int commandPort, const KL_Clock& clock)
    : KL_StateMachine(clock)
{
    {
        // Read and, with every parameter the preset added, written back by
        // one holder of the certification log.
        KL_CertLogLock hold;
        m_config = new KL_Config(configPath, false);
        if (m_config->m_changed)
            m_config->saveToFile(configPath, true);
    }

    // Read as the trimaudit command reads them ("30 days" is 30).
    int retentionDays = 0;
    int capacity = 2000000;
    KL_parseInt(m_config->m_config.get<std::string>("Configuration.ProtectedParameters.AuditTrail.RetentionDays", "0"),
                retentionDays);
    KL_parseInt(m_config->m_config.get<std::string>("Configuration.ProtectedParameters.AuditTrail.Capacity", "2000000"),
                capacity);
    if (retentionDays > 0)
        m_auditTrail = new KL_AuditTrail(capacity, KL_AuditTrail::checkCapacity(capacity));

    m_captureDefinitions = new KL_CaptureDefinitions(*m_config);
    m_scale = KL_Scale::fetchScale(m_config);

    m_tcpServer = new KL_TcpServer(this, m_config, commandPort);
    m_tcpServer->start();
    m_errorCode = KL_ThreadError::errorCode();
    m_errorMessage = KL_ThreadError::errorMessage();
}

KL_Retriever::~KL_Retriever()
{
    // First the server: it waits for its client threads, which call into
    // this object (a Terminate may still be finishing its stop).
    delete m_tcpServer;
    m_tcpServer = nullptr;
    delete m_auditTrail;
    m_auditTrail = nullptr;
    {
        std::unique_lock<boost::shared_mutex> lock(m_smMutex);
        delete m_captureRequest;
        m_captureRequest = nullptr;
    }
    delete m_scale;
    delete m_sensorCluster;
    delete m_captureDefinitions;
    delete m_config;
    if (m_daemonThread.joinable())
        m_daemonThread.detach();
}

namespace {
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

bool KL_Retriever::dimensioningDaemon() { return false; }
bool KL_Retriever::calibratingDaemon() { return false; }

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

void KL_Retriever::daemonStarted(int mode)
{
    m_daemonMode = mode;
    m_running = true;
    m_daemonReported.open();
}

void KL_Retriever::beat()
{
    if (auto record = heartbeat())
        record->beat();
}

void KL_Retriever::runDaemon(int opMode)
{
    if (opMode == 1)
        calibratingDaemon();
    else
        dimensioningDaemon();
    m_running = false;
    m_daemonReported.open();
    setHeartbeat(nullptr);
}

bool KL_Retriever::startDaemon(int opMode)
{
    updateStateMachine("STARTING");
    BOOST_LOG_TRIVIAL(info) << "Starting the retriever daemon in " << (opMode == 1 ? "Calibration" : "Dimensioning")
                            << " mode (opMode = " << opMode << ")";
    if (m_running) {
        KL_ThreadError::dispatchError(0, "I can't start the retriever daemon because it's already running");
        updateStateMachine("STOPPED");
        return false;
    }
    if (!m_sensorCluster || m_sensorCluster->sensorCount < 1) {
        KL_ThreadError::dispatchError(
            1, "Failed to start the retriever daemon because there are no known sensors to connect to");
        updateStateMachine("STOPPED");
        return false;
    }
    if (opMode != 1) {
        for (KL_CamView* view : m_sensorCluster->views) {
            if (view && !view->isCalibrated) {
                KL_ThreadError::dispatchError(1, "The system needs to be calibrated -> Starting in configuration mode");
                updateStateMachine("STARTING");
                std::lock_guard<std::mutex> config(m_configMutex);
                m_sensorCluster->saveToConfig(*m_config);
                m_config->saveToFile(KL_Config::configPath(), true);
                opMode = 1;
                break;
            }
        }
    }
    m_stop = false;
    try {
        setHeartbeat(std::make_shared<KL_Heartbeat>(m_clock));
        if (m_daemonThread.joinable())
            m_daemonThread.join();  // an earlier daemon that has ended
        m_daemonReported.close();
        m_daemonThread = boost::thread(&KL_Retriever::runDaemon, this, opMode);
    } catch (const std::exception&) {
        KL_ThreadError::dispatchError(0, "Failed to start the retriever daemon");
        setHeartbeat(nullptr);
        updateStateMachine("STOPPED");
        return false;
    }
    // The daemon reports within a second of its start; whether it still runs a
    // second later is the answer (that second on the daemon's clock).
    if (m_daemonReported.waitFor(std::chrono::seconds(1)))
        m_clock.sleepFor(std::chrono::seconds(1));
    return m_running;
}

bool KL_Retriever::stopDaemon(int, const std::string& message)
{
    if (!m_running)
        return true;
    if (m_stop.exchange(true))
        return true;  // another stop is in progress
    BOOST_LOG_TRIVIAL(info) << "Stopping the retriever daemon";
    KL_ThreadError::dispatchError(0, message);
    updateStateMachine("STOPPING");
    if (m_daemonThread.try_join_for(boost::chrono::seconds(15))) {
        KL_ThreadError::dispatchError(0, "Successfully stopped the retriever daemon");
        updateStateMachine("STOPPED");
    } else {
        KL_ThreadError::dispatchError(0, "Failed to stop the retriever daemon");
        setHeartbeat(nullptr);
    }
    return !m_running;
}

bool KL_Retriever::triggerCapture(const std::string& triggerSource, pt::ptree& request)
{
    if (!m_running || m_daemonMode != 0) {
        KL_ThreadError::dispatchError(1, "Ignoring the incoming capture request because the retriever's daemon is "
                                         "not running in dimensioning mode");
        return false;
    }
    if (!checkTarget(request.get<std::string>("Target", ""))) {
        KL_ThreadError::dispatchError(404, "Ignoring the incoming capture request because its target was not found");
        return false;
    }
    {
        std::unique_lock<boost::shared_mutex> lock(m_smMutex);
        if (m_state == "RECOVERING") {
            KL_ThreadError::dispatchError(
                1, "Ignoring the incoming capture request because the system is in the RECOVERING state");
            return false;
        }
        int priority = 1;
        KL_parseInt(request.get<std::string>("Priority", "1"), priority);
        if (priority <= 1 && m_state == "STARTED") {
            KL_ThreadError::dispatchError(
                1, "Ignoring the incoming capture request because the system is not in the READY state");
            return false;
        }
        if (m_captureRequest && m_captureRequest->priority >= priority) {
            KL_ThreadError::dispatchError(
                1, "Ignoring the incoming capture request because another one is already pending");
            return false;
        }
        delete m_captureRequest;
        m_captureRequest = nullptr;

        auto* pending = new KL_CaptureRequest;
        pending->triggerSource = triggerSource;
        if (auto parms = request.get_child_optional("CapturedParms")) {
            pending->request = *parms;
            pending->request.put("Priority", request.get<std::string>("Priority", "1"));
            pending->request.put("Name", request.get<std::string>("Name", "default"));
        } else {
            pending->request = request;
        }
        KL_parseInt(pending->request.get<std::string>("Priority", "1"), pending->priority);
        pending->captureDefinitionName = pending->request.get<std::string>("Name", "default");
        if (pending->captureDefinitionName.empty())
            pending->captureDefinitionName = "default";
        pending->target = pending->request.get<std::string>("Target", "");
        pending->deadline = m_clock.now() + std::chrono::seconds(5);
        pending->isNew = true;
        m_captureRequest = pending;

        m_tags.clear();
        m_tags.add_child("Tag", newTagNode("SerialNo", m_serialNo, "system"));
        m_tags.add_child("Tag", newTagNode("TriggerSource", triggerSource, pending->priority == 0 ? "auto" : ""));
        m_externalData = pending->request.get_child("ExternalData", pt::ptree());
    }
    if (request.get_child_optional("Wait")) {
        while (m_running) {
            {
                std::unique_lock<boost::shared_mutex> lock(m_smMutex);
                if (!m_captureRequest)
                    break;
            }
            m_clock.sleepFor(std::chrono::milliseconds(300));
        }
    }
    return true;
}

void KL_Retriever::triggerCalibration(int command)
{
    if (!m_running || m_daemonMode != 1) {
        KL_ThreadError::dispatchError(1, "Ignoring the incoming calibration request because the retriever's daemon "
                                         "is not running in calibrating mode");
        return;
    }
    {
        std::unique_lock<boost::shared_mutex> lock(m_smMutex);
        if (m_calibrationCommand >= 0) {
            lock.unlock();
            KL_ThreadError::dispatchError(
                1, "Ignoring the incoming calibration request because another one is already pending");
            return;
        }
        if (command != 3)
            m_calibrationCommand = command;
    }
    if (command == 3) {
        std::lock_guard<std::mutex> config(m_configMutex);
        m_config->saveToFile(KL_Config::configPath(), true);
        return;
    }
    // The daemon takes the command on its next pass; a daemon that stops or
    // does not answer in time ends the wait.
    const auto deadline = m_clock.now() + std::chrono::seconds(60);
    bool answered = false;
    for (;;) {
        m_clock.sleepFor(std::chrono::milliseconds(300));
        std::unique_lock<boost::shared_mutex> lock(m_smMutex);
        if (m_calibrationCommand < 0) {
            answered = true;
            break;
        }
        if (!m_running || m_stop || m_clock.now() >= deadline) {
            m_calibrationCommand = -1;
            break;
        }
    }
    if (!answered)
        BOOST_LOG_TRIVIAL(warning) << "The calibration request got no answer from the daemon";
    if (!answered || !m_calibrationResult) {
        static const char* const failures[] = {"Failed to reset the calibration process",
                                               "Failed to add calibration frame", "Calibration failed"};
        if (command >= 0 && command <= 2)
            KL_ThreadError::dispatchError(1, failures[command]);
    }
}

namespace {

float headingRadians(const float* R)
{
    return std::atan2(R[1], R[0]);
}

bool readOrientation(const std::string& text, float* R)
{
    std::istringstream in(text);
    float values[9];
    for (float& v : values)
        if (!(in >> v))
            return false;
    std::copy(values, values + 9, R);
    return true;
}

}  // namespace

pt::ptree KL_Retriever::getWazoi(bool reload)
{
    std::lock_guard<std::mutex> config(m_configMutex);
    KL_CamView* reference = m_sensorCluster ? m_sensorCluster->referenceView : nullptr;
    auto failed = [] {
        KL_ThreadError::dispatchError(1, "Failed to get the work area and the zone of interest");
        return pt::ptree();
    };
    if (reload) {
        KL_Config stored(KL_Config::configPath(), true);
        for (const char* key : {"Configuration.UnprotectedParameters.ZoneOfInterestMM",
                                "Configuration.UnprotectedParameters.WorkAreaMM"}) {
            auto subtree = stored.m_config.get_child_optional(key);
            if (!subtree)
                return failed();
            m_config->m_config.put_child(key, *subtree);
        }
        if (auto view = stored.m_config.get_child_optional("Configuration.CalibrationData.ReferenceCamView")) {
            if (!reference ||
                !readOrientation(view->get<std::string>("Orientation", "1 0 0 0 -1 0 0 0 -1"), reference->orientation))
                return failed();
        }
    }
    if (!reference || !reference->isCalibrated) {
        KL_ThreadError::dispatchError(
            1, "Failed to get the work area and the zone of interest becasue the system is not calibrated");
        return pt::ptree();
    }
    auto zone = m_config->m_config.get_child_optional("Configuration.UnprotectedParameters.ZoneOfInterestMM");
    auto area = m_config->m_config.get_child_optional("Configuration.UnprotectedParameters.WorkAreaMM");
    if (!zone || !area)
        return failed();
    pt::ptree tree;
    tree.put_child("ZoneOfInterestMM", *zone);
    tree.put_child("WorkAreaMM", *area);
    tree.put("ThetaDEG", static_cast<long>(std::floor(headingRadians(reference->orientation) * 57.29578f + 0.5f)));
    return tree;
}

bool KL_Retriever::setWazoi(pt::ptree& detail)
{
    std::lock_guard<std::mutex> config(m_configMutex);
    KL_CamView* reference = m_sensorCluster ? m_sensorCluster->referenceView : nullptr;
    auto failed = [] {
        KL_ThreadError::dispatchError(1, "Failed to set the work area and the zone of interest");
        return false;
    };
    if (!reference || !reference->isCalibrated)
        return failed();
    for (const char* name : {"ZoneOfInterestMM", "WorkAreaMM"}) {
        auto subtree = detail.get_child_optional(name);
        if (!subtree)
            return failed();
        m_config->m_config.put_child(std::string("Configuration.UnprotectedParameters.") + name, *subtree);
    }
    int degrees = 0;
    if (!KL_parseInt(detail.get<std::string>("ThetaDEG", "0"), degrees))
        return failed();
    const float theta = static_cast<float>(degrees) * 0.01745f;
    reference->orientation[0] = std::cos(theta);
    reference->orientation[1] = std::sin(theta);
    reference->orientation[3] = std::sin(theta);
    reference->orientation[4] = -std::cos(theta);
    return true;
}

bool KL_Retriever::saveWazoi()
{
    std::lock_guard<std::mutex> config(m_configMutex);
    if (m_sensorCluster && m_sensorCluster->referenceView)
        m_config->m_config.put_child("Configuration.CalibrationData.ReferenceCamView",
                                     m_sensorCluster->referenceView->getPropertyTree());
    const bool saved = m_config->saveToFile(KL_Config::configPath(), true);
    if (!saved)
        KL_ThreadError::dispatchError(1, "Failed to save the work area and the zone of interest to disk");
    return saved;
}
