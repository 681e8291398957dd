// The calibrating daemon: keeps the cameras connected, shows what each one
// sees and carries out the calibration commands that clients post.
#include "retriever/kl_pallet_retriever.h"

#include "config/kl_config.h"
#include "control/kl_thread_error.h"
#include "sensors/kl_calibrator.h"
#include "sensors/kl_cam_view.h"
#include "sensors/kl_floor_fit.h"
#include "sensors/kl_sensor_cluster.h"
#include "utilities/kl_geometry.h"
#include "utilities/kl_paths.h"
#include "utilities/kl_time.h"

#include <boost/log/trivial.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace pt = boost::property_tree;

namespace {

const char* const kLiveFolder = "/dev/shm/karlon/";
const std::string kCalibrationFailed = "Calibration failed: ";

// A SICK camera's ranges are off by a few millimetres at most; a range
// correction far beyond that stands for a pose that is wrong, not for the
// camera.
const double kSickMaxDepthBias = 15.0;  // mm
// The floor through a right pose: at z = 0 within what the cameras measure,
// and level within a fraction of a degree.
const double kMaxFloorHeight = 15.0;  // mm
const double kMaxFloorTilt = 0.5;     // degrees

std::string intensityName(int id)
{
    return "Intensity_" + std::to_string(id);
}

// What a refused calibration puts back: every camera view's calibration and
// the cluster's Info tree.
class ClusterCalibrationBackup {
public:
    explicit ClusterCalibrationBackup(KL_SensorCluster& cluster) : m_cluster(cluster), m_info(cluster.calibrationInfo)
    {
        for (auto* list : {&cluster.views, &cluster.rgbViews})
            for (const auto& view : *list) {
                pt::ptree tree = view->getPropertyTree();
                tree.put("DataType", "VIRTUAL");  // no frame ring
                auto copy = std::make_unique<KL_CamView>(tree, 0);
                copy->copyFrom(view.get());
                m_views.emplace_back(view.get(), std::move(copy));
            }
    }
    void restore()
    {
        for (auto& entry : m_views)
            entry.first->copyFrom(entry.second.get());
        m_cluster.calibrationInfo = m_info;
    }

private:
    KL_SensorCluster& m_cluster;
    pt::ptree m_info;
    std::vector<std::pair<KL_CamView*, std::unique_ptr<KL_CamView>>> m_views;
};

}  // namespace

bool KL_PalletRetriever::calibratingDaemon()
{
    daemonStarted(1);
    KL_SensorCluster* cluster = m_sensorCluster.get();
    if (!cluster)
        return false;
    for (const auto& view : cluster->views)
        view->depthBias = 0.f;

    if (!connectToSensors()) {
        KL_ThreadError::dispatchError(1, "Failed to connect to the sensors after a recovery attempt");
        updateStateMachine(KL_DaemonState::stopped);
        return false;
    }
    bool calibrated = cluster->sensorCount > 0;
    for (const auto& view : cluster->views)
        calibrated = calibrated && view->isCalibrated;
    if (!calibrated)
        KL_ThreadError::dispatchError(1, "The system needs to be calibrated");
    if (!cluster->initializeCalibration()) {
        BOOST_LOG_TRIVIAL(error) << "Failed to initialize the calibration process\n";
        KL_ThreadError::dispatchError(1, "Failed to initialize the calibration process");
        updateStateMachine(KL_DaemonState::stopped);
        return false;
    }
    publishIntensityLinks();
    updateStateMachine(KL_DaemonState::configuring);

    while (!m_stop && calibrationPass()) {
    }
    cluster->disconnect();
    return true;
}

void KL_PalletRetriever::publishIntensityLinks()
{
    const KL_SensorCluster& cluster = *m_sensorCluster;
    const int trackingId = trackingCameraId();
    std::unique_lock<boost::shared_mutex> lock(m_smMutex);
    m_lowResImages.clear();
    m_liveData.clear();
    for (int32_t id : cluster.sensorIds) {
        const std::string name = intensityName(id);
        const std::string url = "/Results/" + name + ".jpg";
        pt::ptree link;
        link.put("<xmlattr>.Url", url);
        link.put("<xmlattr>.Name", name);
        m_lowResImages.add_child("LowResImage", link);
        if (id == trackingId) {
            m_liveData.put("LiveImage", url);
            m_trackerImage.clear();
            m_trackerImage.put("<xmlattr>.Url", url);
        }
    }
    m_capturedData = getCapturedDataTree(true);
}

void KL_PalletRetriever::writeIntensityImages()
{
    const KL_SensorCluster& cluster = *m_sensorCluster;
    // The operator places the board by these: the work area and the zone of
    // interest as the cameras see them, and the flagged pixels.
    std::lock_guard<std::mutex> config(m_configMutex);
    for (size_t i = 0; i < cluster.views.size() && i < cluster.sensorIds.size(); ++i)
        cluster.views[i]->saveToImgFile(KL_Path(kLiveFolder + intensityName(cluster.sensorIds[i]) + ".jpg"),
                                        cluster.referenceView.get(), m_config.get(), {}, nullptr, 0, 1, true,
                                        &m_passImageLog);
}

bool KL_PalletRetriever::calibrationPass()
{
    beat();
    m_clock.sleepFor(std::chrono::milliseconds(300));
    if (!sensorsAreConnected()) {
        abandonDaemon();
        return false;
    }
    const KL_DaemonState state = currentState();
    if (state == KL_DaemonState::recovering) {
        m_clock.sleepFor(std::chrono::seconds(1));
        return true;
    }
    if (state == KL_DaemonState::started)
        updateStateMachine(KL_DaemonState::configuring);  // the cameras are back from a reset

    if (calibrationCommand() < 0) {
        if (!m_sensorCluster->grabDataFrame(1, 0)) {
            KL_ThreadError::dispatchError(1, m_sensorCluster->family == KL_CameraFamily::sick
                                                 ? "Failed to collect a synchronized set of frames"
                                                 : "A sensor is not responding");
            abandonDaemon();
            return false;
        }
        writeIntensityImages();
    }
    // A command posted during this pass runs now; a save is the client's own.
    if (calibrationCommand() == 0)
        finishCalibrationCommand(resetCalibration());
    if (calibrationCommand() == 1)
        finishCalibrationCommand(addCalibrationFrame());
    if (calibrationCommand() == 2) {
        std::string failure;
        const bool calibrated = calibrateCluster(failure);
        finishCalibrationCommand(calibrated, failure);
    }
    return true;
}

void KL_PalletRetriever::finishCalibrationCommand(bool result, const std::string& failure)
{
    m_calibrationResult = result;
    std::unique_lock<boost::shared_mutex> lock(m_smMutex);
    m_calibrationFailure = failure;
    m_calibrationCommand = -1;
}

bool KL_PalletRetriever::resetCalibration()
{
    return m_sensorCluster->initializeCalibration();
}

bool KL_PalletRetriever::addCalibrationFrame()
{
    KL_SensorCluster& cluster = *m_sensorCluster;
    if (cluster.views.empty() || !cluster.calibrator || cluster.calibrator->calibViews.size() != cluster.views.size())
        if (!cluster.initializeCalibration() || !cluster.calibrator)
            return false;
    if (!cluster.grabDataFrame(1, 0)) {
        BOOST_LOG_TRIVIAL(error) << "Failed to grab a new frame for calibration";
        return false;
    }
    return cluster.calibrator->addFrame(KL_viewList(cluster.calibrateFromColor ? cluster.rgbViews : cluster.views));
}

bool KL_PalletRetriever::calibrateCluster(std::string& failure)
{
    updateStateMachine(KL_DaemonState::calibrating);
    KL_SensorCluster& cluster = *m_sensorCluster;
    KL_Calibrator* calibrator = cluster.calibrator.get();
    const bool haveFrames = calibrator && !calibrator->calibViews.empty() && calibrator->frameCount > 0;

    // The frames go to disk whatever becomes of the calibration.
    bool saved = haveFrames;
    if (haveFrames) {
        const int n = calibrator->calibViews[0]->ringLength();
        for (size_t i = 0; saved && i < calibrator->calibViews.size() && i < cluster.sensorIds.size(); ++i)
            saved = calibrator->calibViews[i]->exportDataToFile(
                KL_Path(kLiveFolder + ("CalibCamView_" + std::to_string(cluster.sensorIds[i]) + ".dat")), n, 0);
    }
    if (!saved)
        BOOST_LOG_TRIVIAL(error) << "Failed to save the calibration frames to " << kLiveFolder;

    // A failed calibration says why in the status document; a calibration
    // that succeeds puts back the error that stood before the failures.
    if (KL_ThreadError::errorMessage().rfind(kCalibrationFailed, 0) != 0)
        m_errorBeforeCalibration = {KL_ThreadError::errorCode(), KL_ThreadError::errorMessage()};
    std::string refusal;
    bool result = false;
    if (!haveFrames) {
        BOOST_LOG_TRIVIAL(info) << "There are no frames to calibrate from";
        BOOST_LOG_TRIVIAL(error) << "Failed to calibrate\n";
        refusal = "no frames were collected: grab frames with the board lying whole in the cameras' views first";
    } else if (!calibrator->calibrate()) {
        BOOST_LOG_TRIVIAL(error) << "Failed to calibrate\n";
        refusal = calibrator->refusal.empty() ? "the calibrator gave no reason" : calibrator->refusal;
    } else {
        result = acceptCalibration(refusal);
    }
    if (!cluster.initializeCalibration()) {
        BOOST_LOG_TRIVIAL(error) << "Failed to purge the calibration object";
        if (result)
            refusal = "the calibration run could not be cleared: start the calibration again";
        result = false;
    }
    failure = result ? std::string() : kCalibrationFailed + refusal;
    if (result)
        KL_ThreadError::dispatchError(m_errorBeforeCalibration.first, m_errorBeforeCalibration.second);
    else
        KL_ThreadError::dispatchError(1, failure);
    updateStateMachine(KL_DaemonState::configuring);
    return result;
}

bool KL_PalletRetriever::acceptCalibration(std::string& refusal)
{
    KL_SensorCluster& cluster = *m_sensorCluster;
    KL_Calibrator& calibrator = *cluster.calibrator;
    const size_t n = cluster.views.size();
    const bool fromColor = cluster.calibrateFromColor;
    auto& targets = fromColor ? cluster.rgbViews : cluster.views;
    if (calibrator.calibViews.empty() || calibrator.calibViews.size() != n || targets.size() != n) {
        BOOST_LOG_TRIVIAL(error) << "Failed to accept the latest calibration";
        refusal = "the calibration holds " + std::to_string(calibrator.calibViews.size()) + " views for " +
                  std::to_string(n) + " cameras: start the calibration again";
        return false;
    }

    // Clients read the views and the configuration under this lock: they see
    // either the old calibration or the whole new one.
    std::lock_guard<std::mutex> configLock(m_configMutex);
    ClusterCalibrationBackup backup(cluster);
    KL_Config candidate(*m_config);
    const KL_CamView* const previousReference = cluster.referenceView.get();
    // The new reference view; once made it takes the cluster's place of the
    // previous one, which this then holds until the calibration is accepted.
    std::unique_ptr<KL_CamView> fresh;
    bool installed = false;

    // The log line of the step that failed; refusal says why to the operator.
    auto fail = [&refusal](std::string line, std::string why) {
        refusal = std::move(why);
        return line;
    };
    const std::string failure = [&]() -> std::string {
        for (size_t i = 0; i < n; ++i)
            targets[i]->copyFrom(calibrator.calibViews[i].get());
        if (fromColor && cluster.rgbRotations.size() == n && cluster.rgbTranslations.size() == n) {
            for (size_t i = 0; i < n; ++i) {
                KL_CamView& view = *cluster.views[i];
                const KL_CamView& colour = *cluster.rgbViews[i];
                matMat(colour.orientation, cluster.rgbRotations[i].data(), view.orientation);
                matVect_plusVect(colour.orientation, cluster.rgbTranslations[i].data(), colour.location, view.location);
                view.isCalibrated = colour.isCalibrated;
                view.calibrationScore = colour.calibrationScore;
            }
        }
        fresh = calibrator.createReferenceCamera();
        if (!fresh)
            return fail("Failed to accept the latest calibration", "no reference view could be made over the poses");
        // The work area's heading and place stay where the operator set them.
        if (previousReference && previousReference->isCalibrated) {
            std::copy(previousReference->orientation, previousReference->orientation + 9, fresh->orientation);
            fresh->location[0] = previousReference->location[0];
            fresh->location[1] = previousReference->location[1];
        }
        cluster.referenceView.swap(fresh);
        installed = true;
        cluster.calibrationInfo.put("DateTime", KL_DateTime());
        cluster.calibrationInfo.put("Firmware", KL_Config::myCat(KL_Path("/var/karlon/version")));
        if (!cluster.saveToConfig(candidate))
            return fail("Failed to accept the latest calibration",
                        "the poses could not be written into the configuration");
        if (cluster.family == KL_CameraFamily::sick) {
            // The ranges are corrected to the floor the poses put at z = 0,
            // not to the board's top: the board need not lie under any
            // camera by now, and where it does, its pixels are left out.
            const std::string bias = KL_FitDepthBiasesToFloor(cluster, kSickMaxDepthBias);
            if (!bias.empty())
                return fail("Calibration refused: " + bias, bias);
            cluster.computePlatformDepthInSensorCS(candidate, 0.f);
            if (!cluster.monitorCalibration(candidate, false, 0, nullptr, nullptr, false) ||
                !cluster.saveToConfig(candidate))
                return fail("Failed to estimate depth biases", "the cameras' depth biases could not be estimated");
        }
        const std::string floor = KL_CheckFloorThroughPoses(cluster, kMaxFloorHeight, kMaxFloorTilt);
        if (!floor.empty())
            return fail("Calibration refused: " + floor, floor);
        if (!candidate.saveToFile(KL_Path(std::string(kLiveFolder) + "tmpConfig.xml"), false))
            return fail("Failed to save the temporary calibration",
                        std::string("the calibration could not be saved to ") + kLiveFolder + "tmpConfig.xml");
        return std::string();
    }();

    if (!failure.empty()) {
        BOOST_LOG_TRIVIAL(error) << failure;
        backup.restore();
        if (installed)
            cluster.referenceView.swap(fresh);
        return false;  // the new reference view goes with this scope
    }
    m_config->m_config = candidate.m_config;
    m_config->m_changed = true;
    return true;  // the previous reference view goes with this scope
}
