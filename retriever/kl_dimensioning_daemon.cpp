// The dimensioning daemon: set-up, the pass loop with its motion, item and
// fork tests, the live data, the housekeeping while READY and the way out.
// The steps that serve a capture request are in kl_capture_handling.cpp.
#include "config/kl_config.h"
#include "config/kl_model_settings.h"
#include "model/kl_dim_result.h"
#include "control/kl_thread_error.h"
#include "dimensioning/kl_drop_and_clear_dim.h"
#include "dimensioning/kl_fork_marker_buffer.h"
#include "dimensioning/kl_forklift_dim.h"
#include "retriever/kl_daemon_run.h"
#include "retriever/kl_scene_watch.h"
#include "rfid/kl_rfid_reader.h"
#include "scales/kl_scale.h"
#include "sensors/kl_cam_view.h"
#include "sensors/kl_ext_cam.h"
#include "sensors/kl_sensor_cluster.h"
#include "utilities/kl_geometry.h"
#include "utilities/kl_paths.h"
#include "utilities/kl_text.h"

#include <boost/log/trivial.hpp>

#include <mutex>

namespace pt = boost::property_tree;

namespace {

const char* const kLiveImage = "KLLiveImage";

// The view whose frames stand for the zone (the camera of trackingCameraId;
// the first one when no camera has that Id).
KL_CamView* trackingView(const KL_SensorCluster& cluster, int cameraId)
{
    const auto found = cluster.idToIndex.find(cameraId);
    const size_t index = found == cluster.idToIndex.end() ? 0 : static_cast<size_t>(found->second);
    return index < cluster.views.size() ? cluster.views[index].get() : nullptr;
}

std::string setting(const KL_Config& config, const char* key, const char* defaultText)
{
    return config.m_config.get<std::string>(key, defaultText);
}

}  // namespace

bool KL_PalletRetriever::dimensioningDaemon()
{
    daemonStarted(0);
    KL_SensorCluster* cluster = m_sensorCluster.get();
    if (!cluster || !m_dropAndClearDim || !m_forkliftDim)
        return false;

    DaemonRun run;
    {
        std::lock_guard<std::mutex> config(m_configMutex);
        if (cluster->family == KL_CameraFamily::sick) {
            run.movingItemMode = true;
            run.autoTrigger =
                KL_strToBool(setting(*m_config, "Configuration.UnprotectedParameters.AutoTrigger.Enabled", "false"));
            if (run.autoTrigger) {
                run.autoTriggerRequest.put(
                    "Name", setting(*m_config, "Configuration.UnprotectedParameters.AutoTrigger.CaptureDefinitionName",
                                    "default"));
                run.autoTriggerRequest.put("Priority", "0");
                run.autoTriggerRequest.put("ConfigurationOverride.ProtectedParameters.TareParameters.TareMode",
                                           "Forktruck");
            }
        }
        run.calibrationMonitor = KL_strToBool(
            setting(*m_config,
                    "Configuration.ProtectedParameters.SensorCluster.CalibrationParameters.CalibrationMonitor.Enabled",
                    "true"));
    }
    if (const KL_CamView* tracker = trackingView(*cluster, trackingCameraId()))
        if (tracker->ringLength() > 0)
            run.ringLength = tracker->ringLength();
    run.externalCameraCountdown = run.ringLength;
    run.calibrationCountdown = run.ringLength;

    if (!connectToSensors()) {
        KL_ThreadError::dispatchError(1, "Failed to connect to the sensors after a recovery attempt");
        updateStateMachine(KL_DaemonState::stopped);
        return false;
    }
    {
        std::lock_guard<std::mutex> config(m_configMutex);
        cluster->computePlatformDepthInSensorCS(*m_config, 0.f);
    }
    if (m_scale) {
        m_scale->startDaemon();
    } else {
        std::unique_lock<boost::shared_mutex> lock(m_smMutex);
        m_scaleData.clear();
    }
    if (m_rfidReader)
        m_rfidReader->startDaemon();
    updateStateMachine(KL_DaemonState::started);

    while (!m_stop && dimensioningPass(run)) {
    }

    if (m_rfidReader)
        m_rfidReader->stopDaemon();
    if (m_scale)
        m_scale->stopDaemon();
    cluster->disconnect();
    return true;
}

bool KL_PalletRetriever::dimensioningPass(DaemonRun& run)
{
    beat();
    KL_SensorCluster& cluster = *m_sensorCluster;
    const bool ifm = cluster.family == KL_CameraFamily::ifm;
    // An ifm cluster is triggered: the pause sets the pace. A SICK cluster's
    // grab waits for the cameras' next synchronised frames.
    if (ifm)
        m_clock.sleepFor(std::chrono::milliseconds(300));
    if (!sensorsAreConnected()) {
        abandonDaemon();
        return false;
    }
    if (currentState() == KL_DaemonState::recovering) {
        m_clock.sleepFor(std::chrono::seconds(1));
        return true;
    }
    const int cameraId = trackingCameraId();
    run.grabbed = cluster.grabDataFrame(0, cameraId < 0 ? 1 : cameraId);
    const KL_CamView* tracker = trackingView(cluster, cameraId);
    run.frameTime = tracker ? static_cast<int64_t>(tracker->frame(0).stampUs()) : 0;
    run.fresh = tracker && KL_SceneWatch::showsDepth(*tracker);
    const int64_t interval = run.frameTime - run.previousFrameTime;
    if (run.previousFrameTime != 0 && interval > 1000)
        run.frameRate += (1e6f / static_cast<float>(interval) - run.frameRate) * 0.1f;

    autoTrigger(run);
    timeOutCaptureRequest(run);
    applyPendingRequest(run);
    // A pass without a frame of the zone decides nothing on it: the zone is
    // as the last pass saw it (an item is not gone because its frame is).
    if (run.fresh) {
        watchScene(run);
        noteWaitReason(run);
    }
    // A bad calibration or a camera that stops answering ends the daemon; its
    // clients see why in the status document.
    if (run.fresh && currentState() == KL_DaemonState::ready && !readyHousekeeping(run)) {
        abandonDaemon();
        return false;
    }
    publishLiveData(run);

    if (!run.fresh) {
        // Nothing to return or to measure on.
    } else if (currentState() != KL_DaemonState::ready && !run.item) {
        returnToReady();
    } else if (captureIsReady() && run.item && run.grabbed) {
        // A pass whose grab failed has no frame set to measure: the request waits.
        if (!dimensionCapture(run)) {
            abandonDaemon();
            return false;
        }
    }
    enrollmentStep();
    run.previousFrameTime = run.frameTime;
    return true;
}

void KL_PalletRetriever::watchScene(DaemonRun& run)
{
    KL_SensorCluster& cluster = *m_sensorCluster;
    const KL_CamView* tracker = trackingView(cluster, trackingCameraId());
    std::lock_guard<std::mutex> config(m_configMutex);
    // A capture's override applied on this pass counts for its fork's markers.
    refreshDimSettings();
    const KL_SceneWatch watch(*m_config);
    float level;
    {
        std::unique_lock<boost::shared_mutex> lock(m_smMutex);
        m_dimResult->m_outOfBounds = 0;
        level = m_dimResult->m_motionLevel;
    }
    float ratio = 0.f;
    run.item = false;
    if (tracker && cluster.referenceView) {
        ratio = watch.motionRatio(*tracker, *cluster.referenceView, *m_dropAndClearDim);
        run.item = watch.itemInSight(*tracker, *cluster.referenceView, *m_dropAndClearDim);
    }
    // Against a frame that never came nothing can be seen to move: the
    // level stays as it was.
    if (!tracker || KL_SceneWatch::showsDepth(*tracker, KL_SceneWatch::motionReference(*tracker)))
        level = watch.nextMotionLevel(level, ratio);
    run.still = watch.isStill(level);
    run.motion = !run.still;
    {
        std::unique_lock<boost::shared_mutex> lock(m_smMutex);
        m_dimResult->m_motionLevel = level;
    }
    KL_ForkMarkerBuffer* markers = m_forkliftDim->markerBuffer.get();
    const bool sighted = run.movingItemMode && m_forkliftDim->trackFork(false) && markers;
    run.fork = sighted && markers->markersAreConsistent(cluster.referenceView.get(), true, false);
    // The check orients a track before it asks where the fork is.
    run.forkMoving = sighted && markers->m_oriented && lenVect(markers->m_velocity) > 0.1f;
}

bool KL_PalletRetriever::readyHousekeeping(DaemonRun& run)
{
    KL_SensorCluster& cluster = *m_sensorCluster;
    if (const KL_CamView* tracker = trackingView(cluster, trackingCameraId())) {
        std::lock_guard<std::mutex> config(m_configMutex);
        tracker->saveToImgFile(KL_Path(std::string("/dev/shm/karlon/") + kLiveImage + ".jpg"),
                               cluster.referenceView.get(), m_config.get(), {}, nullptr, 0, 1, true, &m_passImageLog);
    }
    checkExternalCameras(run);
    return checkCalibration(run);
}

void KL_PalletRetriever::checkExternalCameras(DaemonRun& run)
{
    if (!m_extCam)
        return;
    if (run.externalCameraCountdown >= 0) {
        --run.externalCameraCountdown;
        return;
    }
    run.externalCameraCountdown = run.ringLength;
    const char* const notResponding = "WARNING: External camera is not responding";
    if (!m_extCam->enabled()) {
        KL_ThreadError::dispatchError(1, notResponding);
        return;
    }
    const uint64_t now = static_cast<uint64_t>(run.frameTime / 1000);
    bool ok = true;
    for (const auto& buffer : m_extCam->buffers()) {
        if (now < buffer->nextCheckTime())
            continue;
        buffer->setNextCheckTime(now + 2000);
        // Addresses may carry credentials: the log shows them masked.
        const std::string address = KL_maskStreamAddress(buffer->streamAddress());
        // A stream lost since is tried again: the camera may be back.
        if (!buffer->opened() && !buffer->probe()) {
            BOOST_LOG_TRIVIAL(warning) << "Error opening video stream: " << address;
            ok = false;
            continue;
        }
        if (!buffer->running()) {
            ok = buffer->startDaemon() && ok;
            continue;
        }
        // Later frames are stamped on the 3-D frames' clock from here.
        buffer->alignClock(now);
        if (!buffer->running() && !buffer->startDaemon()) {
            BOOST_LOG_TRIVIAL(warning) << "Failure to sync video stream: " << address;
            ok = false;
            continue;
        }
        buffer->setNextCheckTime(now + 30000);
    }
    if (!ok)
        KL_ThreadError::dispatchError(1, notResponding);
}

bool KL_PalletRetriever::checkCalibration(DaemonRun& run)
{
    if (!run.calibrationMonitor || run.frameTime <= run.nextCalibrationTime)
        return true;
    bool pending;
    {
        std::unique_lock<boost::shared_mutex> lock(m_smMutex);
        pending = m_captureRequest != nullptr;
    }
    // Only a still and empty floor tells how the cameras see it.
    if (pending || run.motion || run.item) {
        run.calibrationCountdown = run.ringLength;
        return true;
    }
    if (run.calibrationCountdown >= 0) {
        --run.calibrationCountdown;
        return true;
    }
    KL_SensorCluster& cluster = *m_sensorCluster;
    if (cluster.family == KL_CameraFamily::ifm && !cluster.grabDataFrame(0, 0)) {
        KL_ThreadError::dispatchError(1, "A sensor is not responding");
        return false;
    }
    float mean = 0.f, spread = 0.f;
    bool good;
    {
        std::lock_guard<std::mutex> config(m_configMutex);
        const bool autoHealing = KL_strToBool(setting(
            *m_config,
            "Configuration.ProtectedParameters.SensorCluster.CalibrationParameters.CalibrationMonitor.AutoHealing",
            "false"));
        good = cluster.monitorCalibration(*m_config, autoHealing, 0, &mean, &spread, false);
        if (!good && KL_strToBool(setting(
                         *m_config,
                         "Configuration.ProtectedParameters.SensorCluster.CalibrationParameters.CalibrationMonitor."
                         "StopOnBadCal",
                         "false"))) {
            KL_ThreadError::dispatchError(1, "The system needs to be re-calibrated");
            return false;
        }
    }
    run.calError = std::make_pair(mean, spread);
    if (!good)
        KL_ThreadError::dispatchError(1, "WARNING: this system may require re-calibration");
    run.nextCalibrationTime = run.frameTime + 30000000;
    run.calibrationCountdown = run.ringLength;
    return true;
}

void KL_PalletRetriever::publishLiveData(const DaemonRun& run)
{
    // What takes other locks or may talk to a device is read first.
    const pt::ptree temperatures = m_sensorCluster->getSensorTemperaturesTree(false);
    std::string displayWeight;
    if (m_scale)
        displayWeight = m_scale->reading().displayWeight;
    int trucks = 0, blanks = 0, tags = 0;
    std::string truckName;
    if (m_rfidReader) {
        KL_ActiveRfidTagList& list = m_rfidReader->tagList();
        trucks = list.getNbTags(KL_TAG_TRUCK);
        blanks = list.getNbTags(KL_TAG_BLANK);
        tags = static_cast<int>(list.size());
        if (trucks > 0)
            truckName = m_rfidReader->getTruckName();
    }
    float forkSpeed = 0.f;
    if (run.movingItemMode && m_forkliftDim->markerBuffer)
        forkSpeed = lenVect(m_forkliftDim->markerBuffer->m_velocity);

    std::unique_lock<boost::shared_mutex> lock(m_smMutex);
    const float level = m_dimResult->m_motionLevel;
    pt::ptree live;
    live.put("FrameRate", KL_floatToFixedStr(run.frameRate, 0.1f));
    live.put("Motion", KL_floatToFixedStr(level, 0.01f));
    if (run.calibrationMonitor && run.calError)
        live.put("CalError", KL_floatToFixedStr(run.calError->first, 0.1f) + " +/-" +
                                 KL_floatToFixedStr(run.calError->second, 0.1f) + " mm");
    if (run.movingItemMode)
        live.put("ForkSpeed", KL_floatToFixedStr(forkSpeed, 0.1f));
    if (m_rfidReader) {
        live.put("NbActiveTags", std::to_string(trucks) + " fork(s), " + std::to_string(blanks) + " blank(s) / " +
                                     std::to_string(tags) + " tags");
        if (!truckName.empty())
            live.put("TruckId", truckName);
    }
    if (m_scale)
        live.put("DisplayWeight", displayWeight);
    if (m_state == KL_DaemonState::ready)
        live.put("LiveImage", std::string("/Results/") + kLiveImage + ".jpg");
    if (!temperatures.empty())
        live.put_child("Temperatures", temperatures);
    m_liveData = live;
    m_extendedStatus = std::string(run.motion ? "MotionDetected " : "") + (run.item ? "ItemDetected " : "") +
                       (run.fork ? "ForkDetected " : "");
}

void KL_PalletRetriever::returnToReady()
{
    {
        std::lock_guard<std::mutex> config(m_configMutex);
        std::unique_lock<boost::shared_mutex> lock(m_smMutex);
        // No item: nothing measured, nothing out of range.
        KL_DimResult nothing;
        nothing.m_motionLevel = m_dimResult->m_motionLevel;
        m_dimensions = nothing.getPropertyTree(KL_CertificationOf(m_config.get()));
        m_dimensions.put("<xmlattr>.Undersize", 0);
        m_dimensions.put("<xmlattr>.Oversize", 0);
        if (m_scale)
            m_scaleData.clear();
    }
    KL_ThreadError::clearError();
    updateStateMachine(KL_DaemonState::ready);
}

void KL_PalletRetriever::abandonDaemon()
{
    // The reason is in this thread's error slots: both states carry it.
    updateStateMachine(KL_DaemonState::stopping);
    discardCaptureRequest();
    if (m_sensorCluster)
        m_sensorCluster->disconnect();
    updateStateMachine(KL_DaemonState::stopped);
}
