// The daemon's side of a capture: its own trigger for a truck in view, the
// time-out of the pending request, applying the request's configuration,
// and the capture itself through DIMENSIONING, IMAGING and REMOVE.
#include "config/kl_capture_definitions.h"
#include "config/kl_config.h"
#include "config/kl_model_settings.h"
#include "model/kl_dim_result.h"
#include "control/kl_thread_error.h"
#include "dimensioning/kl_drop_and_clear_dim.h"
#include "dimensioning/kl_forklift_dim.h"
#include "retriever/kl_daemon_run.h"
#include "retriever/kl_scene_watch.h"
#include "rfid/kl_rfid_reader.h"
#include "scales/kl_scale.h"
#include "sensors/kl_cam_view.h"
#include "sensors/kl_ext_cam.h"
#include "sensors/kl_media.h"
#include "sensors/kl_sensor_cluster.h"
#include "utilities/kl_paths.h"
#include "utilities/kl_text.h"

#include <boost/log/trivial.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

namespace pt = boost::property_tree;

namespace {

// However long a fork keeps driving in sight, its capture ends this long after it was asked for.
constexpr std::chrono::seconds kForkPassLimit{30};

std::string tareMode(const KL_Config& config)
{
    return config.m_config.get<std::string>("Configuration.ProtectedParameters.TareParameters.TareMode", "None");
}

bool contains(const std::string& text, const char* word)
{
    return text.find(word) != std::string::npos;
}

// The dimensioner's top view as a grey picture (every cell's intensity in
// all three channels). False when the file could not be written.
bool saveProjection(const int32_t* image, int rows, int cols, const std::string& path)
{
    if (!image || rows <= 0 || cols <= 0)
        return true;
    try {
        cv::Mat picture(rows, cols, CV_8UC3);
        for (int r = 0; r < rows; ++r) {
            uint8_t* out = picture.ptr<uint8_t>(r);
            const int32_t* in = image + static_cast<size_t>(r) * cols;
            for (int c = 0; c < cols; ++c)
                out[3 * c] = out[3 * c + 1] = out[3 * c + 2] = static_cast<uint8_t>(in[c]);
        }
        if (!KL_imwrite(path, picture)) {
            BOOST_LOG_TRIVIAL(error) << "Failed to save the projection blob to disk.";
            return false;
        }
    } catch (const std::bad_alloc&) {
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "Failed to save the projection blob to disk.";
        BOOST_LOG_TRIVIAL(debug) << e.what();
        return false;
    }
    return true;
}

}  // namespace

void KL_PalletRetriever::autoTrigger(DaemonRun& run)
{
    if (!run.autoTrigger || !m_rfidReader || currentState() != KL_DaemonState::ready ||
        m_rfidReader->tagList().getNbTags(KL_TAG_TRUCK) < 1)
        return;
    const std::string truck = m_rfidReader->getTruckName();
    {
        std::unique_lock<boost::shared_mutex> lock(m_smMutex);
        if (m_captureRequest) {
            // The same truck still in view keeps its capture alive.
            if (m_captureRequest->priority == 0 && m_captureRequest->triggerSource == truck)
                m_captureRequest->deadline = m_clock.now() + std::chrono::seconds(5);
            return;
        }
    }
    const auto tag = m_rfidReader->tagList().getKltrkTag(KL_TAG_TRUCK, "");
    if (!tag || tag->used)
        return;
    pt::ptree request = run.autoTriggerRequest;
    if (triggerCapture(truck, request))
        BOOST_LOG_TRIVIAL(info) << "Autotrigger fired";
    else
        BOOST_LOG_TRIVIAL(error) << "Failed to trigger a capture :-(";
}

std::string KL_PalletRetriever::waitReason(const DaemonRun& run) const
{
    if (run.framesMissing)
        return " (a sensor is not responding)";
    if (run.motion && (!contains(tareMode(*m_config), "Forktruck") || !run.movingItemMode))
        return " motion detected";
    // Forks tracked, yet every frame set so far was put off: that is why,
    // even where the last pass did not find the markers (the truck driving
    // on with its load out of reach of the cameras' view).
    if (!run.laterReason.empty())
        return " (" + run.laterReason + ")";
    if (!run.fork)
        return " reflectors not found";
    return std::string();
}

void KL_PalletRetriever::noteWaitReason(DaemonRun& run)
{
    if (!run.item || !captureIsReady())
        return;
    std::lock_guard<std::mutex> config(m_configMutex);
    run.inSightReason = waitReason(run);
}

void KL_PalletRetriever::timeOutCaptureRequest(const DaemonRun& run)
{
    std::string reason = "Capture timed out";
    int priority;
    {
        std::lock_guard<std::mutex> config(m_configMutex);
        std::unique_lock<boost::shared_mutex> lock(m_smMutex);
        if (!m_captureRequest)
            return;
        // A fork driving through with its markers in sight keeps the capture
        // alive: a slow truck, or one backing in with its load behind it,
        // brings the load into the zone seconds after it was first seen.
        const auto now = m_clock.now();
        if (run.forkMoving && now < m_captureRequest->accepted + kForkPassLimit)
            m_captureRequest->deadline = std::max(m_captureRequest->deadline, now + std::chrono::seconds(1));
        if (now <= m_captureRequest->deadline)
            return;
        priority = m_captureRequest->priority;
        if (m_captureRequest->priority != 0) {
            // An item that was there while the request waited, and has gone
            // (a forklift driving through), left for the reason it was not
            // measured while in sight.
            if (run.item)
                reason += waitReason(run);
            else if (!run.inSightReason.empty())
                reason += run.inSightReason;
            else
                reason += " (nothing in sight)";
        }
    }
    if (priority == 0)
        endCaptureRequest(-1, reason, false);  // the daemon's own trigger ends without a trace
    else
        cancelCaptureRequest(reason);
}

void KL_PalletRetriever::applyPendingRequest(DaemonRun& run)
{
    if (!applyCaptureRequest())
        return;
    run.framesMissing = false;
    run.inSightReason.clear();
    run.laterReason.clear();
    if (m_rfidReader) {
        std::lock_guard<std::mutex> config(m_configMutex);
        std::unique_lock<boost::shared_mutex> lock(m_smMutex);
        const std::string truck = m_rfidReader->getTruckName();
        if (!truck.empty())
            m_tags.add_child("Tag", newTagNode("ForktruckId", truck, "rfid"));
        // The truck's tag knows where its markers sit.
        if (contains(tareMode(*m_config), "Forktruck")) {
            const auto tag = m_rfidReader->tagList().getKltrkTag(KL_TAG_TRUCK, "");
            if (tag && !tag->overrideTree.empty())
                m_config->overrideConfig(tag->overrideTree, "Configuration");
        }
    }
    // The external cameras' frames of this capture carry the 3-D frames' time.
    if (m_extCam && m_extCam->enabled()) {
        for (const auto& buffer : m_extCam->buffers()) {
            buffer->alignClock(static_cast<uint64_t>(run.frameTime / 1000));
            if (!buffer->running())
                buffer->startDaemon();
        }
    }
}

bool KL_PalletRetriever::captureIsReady()
{
    std::unique_lock<boost::shared_mutex> lock(m_smMutex);
    return m_captureRequest && !m_captureRequest->isNew;
}

bool KL_PalletRetriever::dimensionCapture(DaemonRun& run)
{
    if (!run.still && !run.movingItemMode)
        return true;
    KL_SensorCluster& cluster = *m_sensorCluster;
    const bool ifm = cluster.family == KL_CameraFamily::ifm;
    std::string mode;
    {
        std::lock_guard<std::mutex> config(m_configMutex);
        mode = tareMode(*m_config);
    }
    const bool forktruck = contains(mode, "Forktruck");
    const bool autodetect = contains(mode, "AutodetectForktruck");
    // Only the forklift dimensioner measures a moving item, on forks it sees.
    const bool forks = forktruck && (ifm || run.fork);
    if (!forks && !(run.still && (!forktruck || autodetect)))
        return true;
    if (ifm && !cluster.grabDataFrame(0, 0)) {
        KL_ThreadError::dispatchError(1, "A sensor is not responding");
        return false;
    }
    // A camera whose frame did not come leaves its sides of the item unseen,
    // and a measurement without them comes out wrong: the set is not
    // measured, the request waits for the next one.
    run.framesMissing = !std::all_of(cluster.views.begin(), cluster.views.end(),
                                     [](const auto& view) { return view && KL_SceneWatch::showsDepth(*view); });
    if (run.framesMissing) {
        BOOST_LOG_TRIVIAL(warning) << "A sensor's frame is missing from the frame set: the capture waits for the next";
        return true;
    }

    updateStateMachine(KL_DaemonState::dimensioning);
    KL_DimResult result;
    {
        std::unique_lock<boost::shared_mutex> lock(m_smMutex);
        result.copy(m_dimResult.get());
    }
    KL_PointCloudDim* used = nullptr;
    const int32_t* projection = nullptr;
    int code = 0;
    {
        std::lock_guard<std::mutex> config(m_configMutex);
        refreshDimSettings();
        if (forks) {
            used = m_forkliftDim.get();
            projection = m_forkliftDim->projectionImage.data();
            code = m_forkliftDim->dimension(&result);
        }
        if (!forks || (code == -9 && run.still && autodetect)) {
            used = m_dropAndClearDim.get();
            projection = m_dropAndClearDim->projectionImage.data();
            code = m_dropAndClearDim->dimension(&result);
        }
    }
    // A load driven in that has not reached the zone yet, or a standing
    // fork's pallet not seen yet, is measured on a later frame set; the
    // request waits (its deadline still runs).
    if (used == m_forkliftDim.get() && code != 0 && m_forkliftDim->measureLater) {
        BOOST_LOG_TRIVIAL(info) << "A later frame set may measure the load (" << result.m_message
                                << "): the capture waits for it";
        run.laterReason = result.m_message;
        return true;
    }
    KL_ThreadError::dispatchError(code, result.m_message, pt::ptree());

    std::string triggerSource;
    {
        std::lock_guard<std::mutex> config(m_configMutex);
        std::unique_lock<boost::shared_mutex> lock(m_smMutex);
        m_dimResult->copy(&result);
        m_dimensions = m_dimResult->getPropertyTree(KL_CertificationOf(m_config.get()));
        // The capture's documents give the speed of the frames measured, not the live track's.
        if (used == m_forkliftDim.get() && m_liveData.get_child_optional("ForkSpeed"))
            m_liveData.put("ForkSpeed", KL_floatToFixedStr(m_forkliftDim->measuredSpeed, 0.1f));
        if (m_scale)
            m_scaleData = m_scale->getPropertyTree(0);
        if (m_rfidReader)
            m_rfidTags = m_rfidReader->tagList().getTagListTree();
        if (m_captureRequest)
            triggerSource = m_captureRequest->triggerSource;
    }
    updateStateMachine(KL_DaemonState::imaging);
    imagingStage(code, used);
    updateStateMachine(KL_DaemonState::remove);

    std::string slot;
    {
        std::unique_lock<boost::shared_mutex> lock(m_smMutex);
        slot = KL_Path("/dev/shm/karlon/" + m_slotFolder);
    }
    {
        std::lock_guard<std::mutex> config(m_configMutex);
        if (!m_config->saveToFile(slot + "config.xml", false)) {
            BOOST_LOG_TRIVIAL(error) << "Failed to save the configuration of the capture";
            noteUnstored(slot + "config.xml");
        }
    }
    cluster.exportDataToDisk(KL_Path("/dev/shm/karlon/"));
    if (!saveProjection(projection, used->gridRows, used->gridCols, slot + "ProjectionBlob.jpg"))
        noteUnstored(slot + "ProjectionBlob.jpg");
    if (m_rfidReader && !triggerSource.empty())
        m_rfidReader->tagList().markUsed(KL_TAG_TRUCK, triggerSource);
    endCaptureRequest(code, result.m_message, true);
    return true;
}
