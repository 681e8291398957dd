// Sensor commands: list, add and remove the configured 3-D cameras, choose the
// tracking camera, and grab one picture from an external video camera.
#include "app/kl_commands.h"

#include "app/omvar_app.h"
#include "config/kl_config.h"
#include "utilities/kl_number_text.h"
#include "sensors/kl_cam_view.h"
#include "sensors/kl_media.h"
#include "sensors/kl_sensor_cluster.h"
#include "utilities/kl_log.h"
#include "utilities/kl_paths.h"
#include "utilities/kl_text.h"
#include "utilities/kl_xml.h"

#include <boost/property_tree/xml_parser.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <exception>
#include <iostream>
#include <memory>

namespace pt = boost::property_tree;

namespace {

using ClusterPtr = std::unique_ptr<KL_SensorCluster>;

// A failure is logged here, so callers only have to test for null and return 1.
ClusterPtr buildCluster(OmvarApp& app, KL_Config& config)
{
    ClusterPtr cluster = app.newSensorCluster(config);
    if (!cluster)
        BOOST_LOG_TRIVIAL(error) << "Unable to build the sensor cluster";
    return cluster;
}

// The sensors a request lists, and the cluster they are added to or removed from.
ClusterPtr clusterForRequest(OmvarApp& app, KL_Config& config, const std::string& xml, pt::ptree& request)
{
    // Null stands for unreadable XML as well as for a cluster that could not be built. Both are
    // logged before returning, so the caller adds no message.
    if (!KL_readXml(xml, request)) {
        BOOST_LOG_TRIVIAL(error) << "XML parsing error";
        return nullptr;
    }
    return buildCluster(app, config);
}

// Writes the cluster into the document, frees it, then the certified save.
int saveCluster(ClusterPtr cluster, KL_Config& config)
{
    // The cluster is taken by value, so this function owns it and can free it between the two
    // steps. The result is kept in written because the cluster is gone by the time it is tested.
    const bool written = cluster->saveToConfig(config);
    cluster.reset();
    if (!written)
        return 1;
    return config.saveToFile(KL_Config::configPath(), true) ? 0 : 1;
}

// Drops sensor i and renumbers the rest so the Ids stay 1..count.
void removeSensor(KL_SensorCluster& c, size_t i)
{
    // Read before the erasing below, since the Id adjustments further down still need it.
    const int removedId = c.sensorIds[i];
    // These three lists are erased without a bounds test, so i must be a valid position in each of
    // them. The optional lists after them may be shorter and are tested one by one.
    c.views.erase(c.views.begin() + static_cast<long>(i));
    c.deviceConfigs.erase(c.deviceConfigs.begin() + static_cast<long>(i));
    c.sensorIds.erase(c.sensorIds.begin() + static_cast<long>(i));
    // The other per-sensor lists follow, so a colour view is never saved
    // with the camera behind the removed one.
    if (i < c.rgbViews.size())
        c.rgbViews.erase(c.rgbViews.begin() + static_cast<long>(i));
    if (i < c.rgbRotations.size())
        c.rgbRotations.erase(c.rgbRotations.begin() + static_cast<long>(i));
    if (i < c.rgbTranslations.size())
        c.rgbTranslations.erase(c.rgbTranslations.begin() + static_cast<long>(i));
    if (i < c.sensorStatus.size())
        c.sensorStatus.erase(c.sensorStatus.begin() + static_cast<long>(i));
    --c.sensorCount;

    // Keeps the tracker on the same camera when one before it goes: with Ids 1, 2, 3 and tracker
    // 3, removing 2 makes the tracker 2. If the tracker itself is removed, the role passes to the
    // camera before it. Tracker 1 stays 1, so removing that camera hands the role to the next one,
    // which becomes Id 1.
    if (c.trackerId > 1 && removedId <= c.trackerId)
        --c.trackerId;
    // Closes the gap: removing 2 from 1, 2, 3 leaves 1, 3, which becomes 1, 2.
    for (auto& id : c.sensorIds) {
        if (id > removedId)
            --id;
    }
    // Rebuilt from scratch because positions and Ids have both moved. Key 0 also leads to the
    // first position, so Ids 1 and 2 give 0 to 0, 1 to 0 and 2 to 1.
    c.idToIndex.clear();
    c.idToIndex[0] = 0;
    for (size_t k = 0; k < c.sensorIds.size(); ++k)
        c.idToIndex[c.sensorIds[k]] = static_cast<int>(k);
}

// The picture lands in "/dev/shm/karlon/" under this name: nothing that
// could lead out of the folder or into an odd file name.
bool safeFileName(const std::string& name)
{
    // Two dots in a row are refused anywhere, even in "a..b", while a single dot as in "cam.1"
    // passes.
    if (name.empty() || name.find("..") != std::string::npos)
        return false;
    // The unsigned type matters: with a signed char, the bytes of a UTF-8 letter would be negative
    // and fall under the control character test.
    for (unsigned char ch : name) {
        if (ch == '/' || ch == '\\' || ch < 0x20 || ch == 0x7F)
            return false;
    }
    return true;
}

}  // namespace

int KL_cmd_slist(OmvarApp& app, const KL_Values&)
{
    KL_Config config(KL_Config::configPath());
    ClusterPtr cluster = buildCluster(app, config);
    if (!cluster)
        return 1;
    try {
        // A negative count becomes 0 here; cast directly to size_t it would turn into a huge
        // number.
        const size_t count = static_cast<size_t>(std::max(0, static_cast<int>(cluster->sensorCount)));
        std::vector<pt::ptree> entries;
        for (size_t i = 0; i < count && i < cluster->views.size(); ++i) {
            pt::ptree entry;
            // The at() calls throw when a list is shorter than views, and the catch below turns
            // that into exit code 1.
            entry.put("Id", std::to_string(cluster->sensorIds.at(i)));
            entry.put_child("DeviceConfig", cluster->deviceConfigs.at(i));
            entry.put_child("CamView", cluster->views[i]->getPropertyTree());
            entry.put("Found", "false");
            entries.push_back(entry);
        }
        // Fixed before the discovery loop, which appends to entries. Below this number, entries[i]
        // and deviceConfigs[i] describe the same sensor; the appended ones have no such partner.
        const size_t configured = entries.size();
        for (const pt::ptree& found : cluster->discoverSensors()) {
            // The default differs from the empty one used for configured sensors, so two devices
            // that both lack a serial number are not taken for the same one.
            const std::string serial = found.get<std::string>("DeviceConfig.SerialNo", "nobody");
            bool known = false;
            for (size_t i = 0; i < configured; ++i) {
                if (cluster->deviceConfigs[i].get<std::string>("SerialNo", "") == serial) {
                    entries[i].put("Found", "true");
                    known = true;
                    break;
                }
            }
            // A device that is not configured is listed as discovery delivered it, without an Id
            // or a Found value being set here.
            if (!known)
                entries.push_back(found);
        }

        pt::ptree list;
        // A tracker Id that the cluster does not know is shown as 1. Only the reply is affected;
        // the cluster keeps its value.
        const int tracker = cluster->idToIndex.count(cluster->trackerId) ? cluster->trackerId : 1;
        list.put("TrackerId", std::to_string(tracker));
        for (const auto& entry : entries)
            list.add_child("Sensor", entry);
        pt::ptree doc;
        doc.add_child("SensorList", list);
        // Everything the reply needs has been copied into doc, so the cluster can be freed before
        // printing.
        cluster.reset();
        pt::write_xml(std::cout, doc, KL_XmlSettings(' ', 0, "utf-8"));
        std::cout << '\n';
        std::cout.flush();
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "Failed to list the sensors: " << e.what();
        return 1;
    }
    return 0;
}

int KL_cmd_sadd(OmvarApp& app, const KL_Values& values)
{
    if (!KL_singleValue(values, "sadd"))
        return 1;
    KL_Config config(KL_Config::configPath());
    pt::ptree request;
    ClusterPtr cluster = clusterForRequest(app, config, values[0], request);
    if (!cluster)
        return 1;
    int added = 0;
    for (const auto& child : request) {
        // Other children are passed over. A request without a Sensor child adds nothing and still
        // goes on to the save.
        if (child.first != "Sensor")
            continue;
        if (!cluster->addSensor(child.second)) {
            // All or nothing: the earlier additions are dropped with the cluster.
            BOOST_LOG_TRIVIAL(warning) << "No sensor were added";
            return 1;
        }
        ++added;
    }
    BOOST_LOG_TRIVIAL(info) << added << " sensor(s) were added to the cluster";
    return saveCluster(std::move(cluster), config);
}

int KL_cmd_sdel(OmvarApp& app, const KL_Values& values)
{
    if (!KL_singleValue(values, "sdel"))
        return 1;
    KL_Config config(KL_Config::configPath());
    pt::ptree request;
    ClusterPtr cluster = clusterForRequest(app, config, values[0], request);
    if (!cluster)
        return 1;
    int removed = 0;
    for (const auto& child : request) {
        if (child.first != "Sensor")
            continue;
        const auto device = child.second.get_child_optional("DeviceConfig");
        // One past the last position means not found. It stays that way when the request has no
        // DeviceConfig or no configured one equals it.
        size_t index = cluster->deviceConfigs.size();
        if (device) {
            for (size_t i = 0; i < cluster->deviceConfigs.size() && i < cluster->views.size(); ++i) {
                // The whole trees are compared, including the order of their children, so a
                // matching serial number alone is not enough to pick a sensor.
                if (cluster->deviceConfigs[i] == *device) {
                    index = i;
                    break;
                }
            }
        }
        // Returning here skips the save, so removals made earlier in this loop are dropped along
        // with the cluster. Past this test, device is known to be present.
        if (index >= cluster->deviceConfigs.size() || index >= cluster->views.size()) {
            BOOST_LOG_TRIVIAL(warning) << "No sensor were removed";
            return 1;
        }
        BOOST_LOG_TRIVIAL(info) << "Removing sensor#" << index << " (SN " << device->get<std::string>("SerialNo", "???")
                                << ")";
        // The lists shrink at once, so the next Sensor child is looked up among the remaining
        // ones. The number logged above is a position from 0, not the sensor's Id.
        removeSensor(*cluster, index);
        ++removed;
    }
    BOOST_LOG_TRIVIAL(info) << removed << " sensor(s) were removed from the cluster";
    return saveCluster(std::move(cluster), config);
}

int KL_cmd_strack(OmvarApp& app, const KL_Values& values)
{
    if (!KL_singleValue(values, "strack"))
        return 1;
    KL_Config config(KL_Config::configPath());
    ClusterPtr cluster = buildCluster(app, config);
    if (!cluster)
        return 1;
    int id = 0;
    if (!KL_parseLeadingInt(values[0], id)) {
        BOOST_LOG_TRIVIAL(error) << "Invalid tracker Id: " << values[0];
        return 1;
    }
    // The number read is what gets stored, while the message below repeats the argument as it was
    // typed.
    cluster->trackerId = id;
    BOOST_LOG_TRIVIAL(info) << "The cluster's tracker ID was set to " << values[0];
    return saveCluster(std::move(cluster), config);
}

// Works from the request alone: neither the stored configuration nor the sensor cluster is loaded,
// and the result is a picture file, not a printed reply.
int KL_cmd_snap(OmvarApp&, const KL_Values& values)
{
    if (!KL_singleValue(values, "snap"))
        return 1;
    pt::ptree request;
    if (!KL_readXml(values[0], request)) {
        // The rejected text may hold a camera URL with a login, so it is masked before it reaches
        // the log.
        BOOST_LOG_TRIVIAL(error) << "XML parsing error: " << KL_maskUrlCredentials(values[0]);
        return 1;
    }
    // Null puts OpenCV back on its default error handler.
    cv::redirectError(nullptr);

    const std::string camera = "Configuration.UnprotectedParameters.ExternalCameras.ExternalCamera";
    const std::string path = request.get<std::string>(camera + ".Path", "");
    if (path.empty()) {
        BOOST_LOG_TRIVIAL(error) << "No external camera path given";
        return 1;
    }
    // The default applies only when the attribute is missing and gives Unknown.jpg; an attribute
    // that is present but empty is refused by the check below.
    const std::string name = request.get<std::string>(camera + ".<xmlattr>.Name", "Unknown");
    if (!safeFileName(name)) {
        BOOST_LOG_TRIVIAL(error) << "Invalid external camera name: [" << name
                                 << "] (it must not be empty nor hold a path separator, \"..\" or control characters)";
        return 1;
    }

    try {
        KL_VideoCapture capture;
        if (!capture.open(path + "?resolution=800x600&fps=10")) {
            BOOST_LOG_TRIVIAL(error) << "Unable to open the external camera " << KL_maskUrlCredentials(path);
            return 1;
        }
        cv::Mat frame;
        // Both tests are needed, so that an empty frame does not go on to the image writer.
        if (!capture.read(frame) || frame.empty()) {
            BOOST_LOG_TRIVIAL(error) << "Unable to read a frame from the external camera "
                                     << KL_maskUrlCredentials(path);
            return 1;
        }
        const std::string file = KL_Path("/dev/shm/karlon/") + name + ".jpg";
        if (!KL_imwrite(file, frame)) {
            BOOST_LOG_TRIVIAL(error) << "Unable to write " << file;
            return 1;
        }
    } catch (const std::exception& e) {
        // The exception text can repeat the URL being opened, so it is masked like the path.
        BOOST_LOG_TRIVIAL(error) << "External camera snapshot failed: " << KL_maskUrlCredentials(e.what());
        return 1;
    }
    return 0;
}
