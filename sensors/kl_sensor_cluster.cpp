/*
 * Holds the sensors of a rig in parallel arrays and moves them between the configuration and
 * memory. Loading reads the settings, builds the reference view, appends one entry per sensor,
 * then widens the reference image and works out the depth-to-colour transforms. An index means the
 * same sensor in the Ids, device settings and depth views, while idToIndex leads from an Id to
 * that index. Anything that adds a sensor must keep these arrays and sensorCount in step, and
 * clear() empties them together.
 */
#include "sensors/kl_sensor_cluster.h"

#include "config/kl_config.h"
#include "sensors/kl_calib_reference.h"
#include "sensors/kl_cam_view.h"
#include "sensors/kl_checker_calibrator.h"
#include "utilities/kl_log.h"
#include "utilities/kl_number_text.h"
#include "utilities/kl_text.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

using boost::property_tree::ptree;

// The status list is filled last because its length is the sensorCount that loading finds; after a
// failed load it is empty.
KL_SensorCluster::KL_SensorCluster(KL_Config& config)
{
    loadFromConfig(config);
    calibrator = std::make_unique<KL_CheckerCalibrator>();
    sensorStatus.assign(sensorCount, KL_SENSOR_NOT_CONNECTED);
}

// clear() comes first since it joins the reset threads, so none of them still runs when the
// reference view and the calibrator go.
KL_SensorCluster::~KL_SensorCluster()
{
    clear();
    referenceView.reset();
    calibrator.reset();
}

// From here to grabDataFrame the device calls touch no hardware: they report success, 0 or an
// empty result.
std::vector<ptree> KL_SensorCluster::discoverSensors()
{
    return {};
}

bool KL_SensorCluster::verifySensor(const ptree&)
{
    return true;
}

bool KL_SensorCluster::connect()
{
    return true;
}

bool KL_SensorCluster::disconnect()
{
    return true;
}

int KL_SensorCluster::goToSleep()
{
    return 0;
}

int KL_SensorCluster::wakeUp()
{
    return 0;
}

ptree KL_SensorCluster::getSensorTemperaturesTree(bool grabFirst)
{
    (void)grabFirst;
    return ptree();
}

int KL_SensorCluster::getHardwareDiagnostic()
{
    return 0;
}

bool KL_SensorCluster::grabDataFrame(int mode, int sensorId)
{
    (void)mode;
    (void)sensorId;
    return true;
}

void KL_SensorCluster::loadFromConfig(KL_Config& config)
{
    const ptree& doc = config.m_config;
    auto cluster = doc.get_child_optional("Configuration.ProtectedParameters.SensorCluster");
    // Without a cluster section the sensors already loaded stay as they are.
    if (!cluster)
        return;
    // appendSensor only adds, so a reload has to start from empty arrays.
    if (sensorCount > 0)
        clear();
    // The defaults cover missing keys only. A missing CalibrationParameters, DeviceConfig or
    // CamView throws, as does a bad number, and the catch below then drops the whole load.
    try {
        if (!KL_parseInt(doc.get<std::string>("Configuration.ProtectedParameters.DepthMin", "700"), depthMin))
            throw std::invalid_argument("DepthMin is not a whole number");
        hwModel = cluster->get<std::string>("<xmlattr>.HwModel", "Unknown");
        family = KL_cameraFamily(hwModel);
        autoDiscovery = KL_strToBool(cluster->get<std::string>("AutoDiscovery.Enabled", "true"));
        obstructionDetection = KL_strToBool(cluster->get<std::string>("ObstructionDetection.Enabled", "false"));
        calibrationParameters = cluster->get_child("CalibrationParameters");
        calibrateFromColor = KL_strToBool(calibrationParameters.get<std::string>("CalibrateFromColor", "false"));
        if (auto shared = cluster->get_child_optional("SensorSharedProperties"))
            sensorSharedProperties = *shared;

        const ptree* list = &*cluster;
        ptree refTree;
        auto current = doc.get_child_optional("Configuration.CalibrationData.Sensors");
        // Calibration data wins over the protected section only if it was saved for the same
        // camera model; a missing HwModel counts as a match. Once it is chosen, a missing
        // reference view there is not looked up in the protected section.
        if (current && current->get<std::string>("<xmlattr>.HwModel", hwModel) == hwModel) {
            list = &*current;
            if (auto ref = doc.get_child_optional("Configuration.CalibrationData.ReferenceCamView"))
                refTree = *ref;
            if (auto info = doc.get_child_optional("Configuration.CalibrationData.Info"))
                calibrationInfo = *info;
        } else if (auto ref = doc.get_child_optional("Configuration.ProtectedParameters.ReferenceCamView")) {
            refTree = *ref;
        }

        referenceView.reset();  // a tree that does not load leaves none
        referenceView = std::make_unique<KL_CamView>(refTree, 2);

        trackerId = std::stoi(list->get<std::string>("<xmlattr>.TrackerId", "1"));

        // The list may be the cluster section itself, whose settings and attributes stand beside
        // the sensors, hence the test of the name.
        for (const auto& child : *list) {
            if (child.first != "Sensor")
                continue;
            const ptree& sensor = child.second;
            const int id = std::stoi(sensor.get<std::string>("Id", "-1"));
            const ptree& device = sensor.get_child("DeviceConfig");
            auto view = std::make_unique<KL_CamView>(sensor.get_child("CamView"), 2);
            std::unique_ptr<KL_CamView> rgb;
            if (auto rgbTree = sensor.get_child_optional("RgbCamView"))
                rgb = std::make_unique<KL_CamView>(*rgbTree, 3);
            appendSensor(id, device, std::move(view), std::move(rgb));
        }
        sensorCount = static_cast<int32_t>(views.size());
        reachWorkArea(doc);

        // appendSensor stores a colour view only where there is one, so the two arrays pair up by
        // index only when their lengths are equal.
        if (static_cast<int32_t>(rgbViews.size()) == sensorCount) {
            rgbRotations.assign(sensorCount, {1, 0, 0, 0, 1, 0, 0, 0, 1});
            rgbTranslations.assign(sensorCount, {0, 0, 0});
            for (int i = 0; i < sensorCount; ++i) {
                const KL_CamView* d = views[i].get();
                const KL_CamView* c = rgbViews[i].get();
                // An uncalibrated colour view keeps the identity and zero shift assigned above.
                if (!c->isCalibrated)
                    continue;
                // Rc^T Rd and Rc^T (td - tc): depth-camera point into colour-camera coordinates.
                for (int r = 0; r < 3; ++r) {
                    for (int k = 0; k < 3; ++k) {
                        float s = 0.f;
                        for (int m = 0; m < 3; ++m)
                            s += c->orientation[m * 3 + r] * d->orientation[m * 3 + k];
                        rgbRotations[i][r * 3 + k] = s;
                    }
                    // With an unrotated colour camera at (50, 0, 2000) and the depth camera at (0,
                    // 0, 2000), the shift is (-50, 0, 0).
                    float s = 0.f;
                    for (int m = 0; m < 3; ++m)
                        s += c->orientation[m * 3 + r] * (d->location[m] - c->location[m]);
                    rgbTranslations[i][r] = s;
                }
            }
        }
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "Failed to parse the sensor cluster described in the configuration";
        BOOST_LOG_TRIVIAL(debug) << e.what();
        // Drops sensors that were already appended. Settings read before the failure stay, and so
        // does a reference view that was built.
        clear();
    }
}

// A rig whose cameras stand in one row, or all on one side, gives a reference
// image narrower than the work area, and whatever stands beyond its edge is
// cut off. The image is widened over the work area as far as the cameras see.
void KL_SensorCluster::reachWorkArea(const ptree& doc)
{
    const KL_CamView* ref = referenceView.get();
    auto areaTree = doc.get_child_optional("Configuration.UnprotectedParameters.WorkAreaMM");
    if (!ref || !ref->isCalibrated || !areaTree)
        return;
    float area[4], range = 0.f;
    const char* keys[4] = {"Cx", "Cy", "W", "H"};
    // A missing key counts as 0, while text that is no number leaves the image as it is.
    for (int i = 0; i < 4; ++i)
        if (!KL_parseFloat(areaTree->get<std::string>(keys[i], "0"), area[i]))
            return;
    if (!KL_parseFloat(doc.get<std::string>("Configuration.ProtectedParameters.DepthMax", "4500"), range))
        return;
    std::vector<KL_RefCamInput> cams;
    for (const auto& v : views)
        if (v->isCalibrated)
            cams.push_back(KL_RefCamInputOf(*v));
    KL_RefCamGeometry g;
    g.m_width = ref->width;
    g.m_height = ref->height;
    g.m_focal = ref->focLength;
    std::copy(ref->location, ref->location + 3, g.m_location);
    std::copy(ref->orientation, ref->orientation + 9, g.m_orientation);
    const KL_RefImageGrowth grow = KL_ReachWorkArea(cams, g, ref->cx, ref->cy, area, range);
    if (grow.m_cols == 0 && grow.m_rows == 0)
        return;
    ptree tree = ref->getPropertyTree();
    // The growth is added on both sides, so the centre moves by one side's share to keep the same
    // ray on the same scene point. Growing 640 columns by 40 gives 720 and moves a cx of 320 to
    // 360.
    const int width = ref->width + 2 * grow.m_cols, height = ref->height + 2 * grow.m_rows;
    tree.put("ImageSize", std::to_string(width) + " " + std::to_string(height));
    auto wider = std::make_unique<KL_CamView>(tree, 2);
    // Overrides the intrinsics the copied tree brought along, which belong to the narrower image.
    wider->setIntrinsics(ref->focLength, ref->cx + static_cast<float>(grow.m_cols),
                         ref->cy + static_cast<float>(grow.m_rows));
    BOOST_LOG_TRIVIAL(info) << "The reference image is widened from " << ref->width << "x" << ref->height << " to "
                            << width << "x" << height << " to reach over the work area";
    // Destroys the old view, so ref dangles from here on; the log line above has to come first.
    referenceView = std::move(wider);
}

bool KL_SensorCluster::saveToConfig(KL_Config& config)
{
    ptree& doc = config.m_config;
    try {
        ptree cluster;
        cluster.put("<xmlattr>.HwModel", hwModel);
        cluster.put("AutoDiscovery.Enabled", autoDiscovery ? "true" : "false");
        cluster.put("ObstructionDetection.Enabled", obstructionDetection ? "true" : "false");
        // Works on a copy, so saving does not alter the loaded parameters.
        ptree params = calibrationParameters;
        params.put("CalibrateFromColor", calibrateFromColor ? "true" : "false");
        cluster.put_child("CalibrationParameters", params);
        if (!sensorSharedProperties.empty())
            cluster.put_child("SensorSharedProperties", sensorSharedProperties);
        // Replaces the whole section, including any sensors listed in it; the sensors are written
        // under CalibrationData below.
        doc.put_child("Configuration.ProtectedParameters.SensorCluster", cluster);

        // The reference view counts as calibrated only if there is at least one sensor and every
        // depth view is calibrated. The flag is set on the live view too, not just in the saved
        // tree.
        bool allCalibrated = sensorCount > 0;
        for (const auto& view : views) {
            if (!view->isCalibrated) {
                allCalibrated = false;
                break;
            }
        }
        if (referenceView) {
            referenceView->isCalibrated = allCalibrated;
            doc.put_child("Configuration.CalibrationData.ReferenceCamView", referenceView->getPropertyTree());
        } else {
            // No reference view was loaded: store the empty top-down view a load would build.
            KL_CamView empty{ptree(), 2};
            doc.put_child("Configuration.CalibrationData.ReferenceCamView", empty.getPropertyTree());
        }

        if (!calibrationInfo.empty())
            doc.put_child("Configuration.CalibrationData.Info", calibrationInfo);

        ptree list;
        list.put("<xmlattr>.HwModel", hwModel);
        // A tracker Id that belongs to no sensor is saved as 1, the default a load would use.
        list.put("<xmlattr>.TrackerId", idToIndex.count(trackerId) ? std::to_string(trackerId) : "1");
        for (int i = 0; i < sensorCount; ++i) {
            ptree sensor;
            sensor.put("Id", std::to_string(sensorIds[i]));
            sensor.put_child("DeviceConfig", deviceConfigs[i]);
            sensor.put_child("CamView", views[i]->getPropertyTree());
            if (i < static_cast<int>(rgbViews.size()))
                sensor.put_child("RgbCamView", rgbViews[i]->getPropertyTree());
            // add_child appends; put_child would overwrite the sensor before it and leave just the
            // last one.
            list.add_child("Sensor", sensor);
        }
        doc.put_child("Configuration.CalibrationData.Sensors", list);
        return true;
    } catch (const std::exception&) {
        // Sections written before the exception stay in the document, so false can mean a partly
        // updated configuration.
        BOOST_LOG_TRIVIAL(error) << "Failed to save the sensor cluster to the configuration";
        return false;
    }
}

bool KL_SensorCluster::addSensor(ptree descriptor)
{
    auto device = descriptor.get_child_optional("DeviceConfig");
    auto camView = descriptor.get_child_optional("CamView");
    if (!device || !camView)
        return false;
    for (const ptree& existing : deviceConfigs) {
        // Compares whole trees: the same device with one differing setting counts as a new sensor.
        if (existing == *device)
            return false;
    }
    std::unique_ptr<KL_CamView> view;
    std::unique_ptr<KL_CamView> rgb;
    // Both views are built before anything is stored, so a descriptor that does not load leaves
    // the cluster unchanged.
    try {
        view = std::make_unique<KL_CamView>(*camView, 2);
        if (auto rgbTree = descriptor.get_child_optional("RgbCamView"))
            rgb = std::make_unique<KL_CamView>(*rgbTree, 2);
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "Failed to add a sensor: " << e.what();
        return false;
    }
    // One more than the largest Id in use, so no existing sensor loses its Id.
    int id = 0;
    for (int existing : sensorIds)
        id = std::max(id, existing);
    // Ids 1 and 5 give 6. The count matters when Ids are missing: a single sensor with Id -1 gives
    // 2.
    id = std::max(id, static_cast<int>(sensorCount)) + 1;
    appendSensor(id, *device, std::move(view), std::move(rgb));
    ++sensorCount;
    // Keep one status code per sensor for the families that index it.
    if (static_cast<int32_t>(sensorStatus.size()) < sensorCount)
        sensorStatus.resize(sensorCount, KL_SENSOR_NOT_CONNECTED);
    return true;
}

// Takes over both views and leaves sensorCount to the caller, which must update it afterwards.
void KL_SensorCluster::appendSensor(int id, const ptree& device, std::unique_ptr<KL_CamView> view,
                                    std::unique_ptr<KL_CamView> rgb)
{
    sensorIds.push_back(id);
    // Must run before the view is pushed, while the size still equals the new index. A repeated Id
    // leads to the sensor added last.
    idToIndex[id] = static_cast<int>(views.size());
    deviceConfigs.push_back(device);
    views.push_back(std::move(view));
    if (rgb)
        rgbViews.push_back(std::move(rgb));
}

// An index beyond the known sensors still gets a name, counted from 1: index 2 becomes "camera 3".
// The address is added only when the device settings hold one.
std::string KL_SensorCluster::sensorName(size_t index) const
{
    std::string name =
        "camera " + std::to_string(index < sensorIds.size() ? sensorIds[index] : static_cast<int32_t>(index) + 1);
    const std::string address =
        index < deviceConfigs.size() ? deviceConfigs[index].get<std::string>("IpHostname", "") : std::string();
    return address.empty() ? name : name + " (" + KL_printable(address) + ")";
}

// Combines the codes with OR, so the result is 0 only when there are sensors and every code is 0.
int KL_SensorCluster::state() const
{
    int s = sensorCount == 0 ? KL_SENSOR_NOT_CONNECTED : 0;
    for (int32_t code : sensorStatus)
        s |= code;
    return s;
}

// Falls back to index 0 for an unknown Id, even with no sensors at all, so check sensorCount
// before using the result as an index.
int KL_SensorCluster::trackerIndex() const
{
    auto it = idToIndex.find(trackerId);
    return it == idToIndex.end() ? 0 : it->second;
}

void KL_SensorCluster::clear()
{
    platformTables.clear();
    platformCoverage.clear();
    // interrupt() only asks a thread to stop at its next interruption point, and join() waits
    // until it has. The views and device settings must be cleared after that, not before.
    for (auto& entry : resetThreads) {
        if (entry.second.joinable()) {
            entry.second.interrupt();
            entry.second.join();
        }
    }
    resetThreads.clear();
    sensorStatus.clear();
    views.clear();
    rgbViews.clear();
    sensorIds.clear();
    deviceConfigs.clear();
    idToIndex.clear();
    sensorCount = 0;
    // Back to the default of a load. The reference view, the camera model and the other settings
    // are left alone.
    trackerId = 1;
    calibrationInfo.clear();
    rgbRotations.clear();
    rgbTranslations.clear();
}

// The folder is joined to the name as it stands, so it must end with a separator: "out/" and Id 3
// give "out/CamView_3.dat". The first failure ends the export and leaves the files already
// written.
bool KL_SensorCluster::exportDataToDisk(const std::string& folder)
{
    for (int i = 0; i < sensorCount; ++i) {
        const std::string id = std::to_string(sensorIds[i]);
        if (!views[i]->exportDataToFile(folder + "CamView_" + id + ".dat", 0, -1))
            return false;
        if (i < static_cast<int>(rgbViews.size()) &&
            !rgbViews[i]->exportDataToFile(folder + "RgbCamView_" + id + ".dat", 0, -1))
            return false;
    }
    return true;
}
