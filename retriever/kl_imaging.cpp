// The imaging stage of a capture: the pictures, frames and point cloud of the
// result slot and their links in the status document.
#include "retriever/kl_pallet_retriever.h"

#include "config/kl_config.h"
#include "model/kl_dim_result.h"
#include "dimensioning/kl_forklift_dim.h"
#include "dimensioning/kl_point_cloud_dim.h"
#include "sensors/kl_cam_view.h"
#include "sensors/kl_ext_cam.h"
#include "sensors/kl_sensor_cluster.h"
#include "utilities/kl_paths.h"
#include "utilities/kl_files.h"
#include "utilities/kl_text.h"

#include <boost/filesystem.hpp>
#include <boost/log/trivial.hpp>

#include <mutex>

namespace pt = boost::property_tree;

namespace {

// Files go below this folder and their links below kResultsUrl, both followed by the same slot
// folder and file name. A change to one side of that pairing must be made on the other, or the
// links stop matching the files.
const char* const kLiveFolder = "/dev/shm/karlon/";
const char* const kResultsUrl = "/Results/";

pt::ptree linkNode(const std::string& url, const std::string& name)
{
    pt::ptree node;
    node.put("<xmlattr>.Url", url);
    node.put("<xmlattr>.Name", name);
    return node;
}

}  // namespace

// Fills the three trees the caller passes in and leaves the members alone, so the caller can swap
// them in later under m_smMutex. It locks m_configMutex itself, and that mutex is not recursive: a
// caller that already holds it would deadlock.
void KL_Retriever::writeCameraImages(const std::string& slotFolder, const std::vector<std::string>& captions,
                                     const KL_DimResult* result, int frame, bool colour, bool zoneOfInterest,
                                     pt::ptree& lowRes, pt::ptree& images, pt::ptree& tracker)
{
    KL_SensorCluster* cluster = m_sensorCluster.get();
    if (!cluster)
        return;
    // The state machine empties a slot but only makes it when it existed.
    boost::system::error_code ec;
    boost::filesystem::create_directories(KL_Path(kLiveFolder) + slotFolder, ec);

    const int trackerId = trackingCameraId();
    std::lock_guard<std::mutex> config(m_configMutex);
    // Bounded by the shorter of the two lists, because i indexes both views and sensorIds.
    for (size_t i = 0; i < cluster->views.size() && i < cluster->sensorIds.size(); ++i) {
        const std::string name = "KLRemoteImage" + std::to_string(cluster->sensorIds[i]);
        const std::string url = kResultsUrl + slotFolder + name + ".jpg";
        // Colour is decided camera by camera. With colour set, three views and one entry in
        // rgbViews, camera 0 uses its colour view while cameras 1 and 2 fall back to their
        // ordinary ones.
        const KL_CamView* rgb = colour && i < cluster->rgbViews.size() ? cluster->rgbViews[i].get() : nullptr;
        const KL_CamView* view = rgb ? rgb : cluster->views[i].get();
        // A picture that cannot be written is logged by the view; its links stay.
        const std::string file = KL_Path(kLiveFolder) + slotFolder + name + ".jpg";
        if (view && !view->saveToImgFile(file, cluster->referenceView.get(), m_config.get(), captions, result, frame,
                                         rgb ? 2 : 1, zoneOfInterest))
            noteUnstored(file);
        lowRes.add_child("LowResImage", linkNode(url, name));
        images.add_child("Image", linkNode(url, name));
        if (cluster->sensorIds[i] == trackerId)
            tracker.put("<xmlattr>.Url", url);
    }
}

// Works in three phases: copy what is needed under m_smMutex, write the files without it, then
// swap the finished links in under it again. File writing therefore does not block threads that
// want the state, and in between they find the image trees empty instead of holding the links of
// the capture before.
void KL_PalletRetriever::imagingStage(int code, KL_PointCloudDim* dim)
{
    std::string slotFolder;
    std::string mode;
    bool cameraImages = false;
    std::vector<std::string> captions;
    bool outline = true;
    bool zoneOfInterest = true;
    KL_DimResult measured;
    int frame = 0;
    {
        std::unique_lock<boost::shared_mutex> lock(m_smMutex);
        m_images.clear();
        m_itemPcd.clear();
        m_lowResImages.clear();
        m_trackerImage.clear();
        slotFolder = m_slotFolder;
        mode = m_dimensions.get<std::string>("ModeOfOperation", "");
        if (m_dimResult) {
            // A copy, so that drawing can go on after the lock is released whatever happens to
            // m_dimResult meanwhile. Without a result, measured stays as constructed and frame
            // stays 0.
            measured.copy(m_dimResult.get());
            frame = m_dimResult->m_sensorIndex;
        }
        // The presence of this section is what switches the camera pictures on. The two markings
        // differ when they are absent: the item outline is then hidden, the zone of interest
        // shown.
        if (auto lowRes = m_captureDefinition.get_child_optional("LowResImages")) {
            cameraImages = true;
            captions = compileImageCaptions();
            outline = lowRes->get<std::string>("Markings.ItemOutline.<xmlattr>.Visible", "false") != "false";
            zoneOfInterest =
                KL_strToBool(lowRes->get<std::string>("Markings.ZoneOfInterest.<xmlattr>.Visible", "true"));
        }
    }
    // Settled before the speed is appended to mode below, since the comparison would fail
    // afterwards and the external cameras still need the answer.
    const bool inMotion = mode == "In Motion";

    pt::ptree lowRes, images, tracker, itemPcd;
    if (cameraImages) {
        BOOST_LOG_TRIVIAL(debug) << "Collecting sensor views and captions";
        if (inMotion) {
            float speed = 0.f;
            // The cast gives null both for a null dim and for another kind of dimensioner; the
            // caption then shows a speed of zero.
            if (auto* forklift = dynamic_cast<KL_ForkliftDim*>(dim))
                speed = forklift->measuredSpeed;
            mode += " @ " + KL_floatToFixedStr(speed, 0.1f) + " m/s";
        }
        if (!mode.empty())
            captions.push_back(mode);
        // A negative code draws no outline, while zero and positive codes do. The point cloud
        // below is stricter and needs exactly 0, so a code of 2 gives an outlined picture but no
        // item.pcd.
        const KL_DimResult* drawn = code >= 0 && outline ? &measured : nullptr;
        writeCameraImages(slotFolder, captions, drawn, frame, false, zoneOfInterest, lowRes, images, tracker);
    }

    if (dim && code == 0) {
        bool exportPointCloud = false;
        {
            std::lock_guard<std::mutex> config(m_configMutex);
            exportPointCloud = KL_strToBool(
                m_config->m_config.get<std::string>("Configuration.UnprotectedParameters.ExportPointCloud", "false"));
        }
        if (exportPointCloud) {
            // The configuration's switch is read again for each capture, but the dimensioners were
            // given theirs when they were constructed. Both must be on for an export.
            if (dim->exportPointCloud) {
                const std::string file = KL_Path(kLiveFolder) + slotFolder + "item.pcd";
                if (KL_replaceFile(file, dim->pointCloudText.str())) {
                    // Linked only once the file is in place, unlike the camera pictures, whose
                    // links are added even when writing fails.
                    itemPcd.put("Url", kResultsUrl + slotFolder + "item.pcd");
                } else {
                    BOOST_LOG_TRIVIAL(error) << "Failed to export the point cloud to disk.";
                    noteUnstored(file);
                }
            } else {
                BOOST_LOG_TRIVIAL(error) << "The dimensioner is not configured to extract the object's point cloud.";
            }
        }
    }

    if (m_extCam) {
        // A moving item's pictures are those of the moment it was measured.
        uint64_t referenceMs = 0;
        KL_SensorCluster* cluster = m_sensorCluster.get();
        if (inMotion && cluster) {
            // trackingCameraId() may return -1, the index may lie beyond the views and the view
            // itself may be null. In each of these cases referenceMs stays 0, the value also
            // passed for an item that is not in motion.
            const auto it = cluster->idToIndex.find(trackingCameraId());
            const KL_CamView* view =
                it != cluster->idToIndex.end() && it->second < static_cast<int>(cluster->views.size())
                    ? cluster->views[it->second].get()
                    : nullptr;
            // Microseconds to whole milliseconds: a stamp of 1234567 becomes 1234.
            if (view)
                referenceMs = view->ringFrame(frame).stampUs() / 1000;
        }
        // Runs whether or not the definition asks for LowResImages, and adds to the same tree as
        // the camera pictures, so it has to come before the swap.
        m_extCam->collectFrames(lowRes, slotFolder, "LowResImage", referenceMs);
    }

    // All four trees change under one lock, so a thread holding m_smMutex never sees the links of
    // one kind without the others.
    std::unique_lock<boost::shared_mutex> lock(m_smMutex);
    m_lowResImages.swap(lowRes);
    m_images.swap(images);
    m_itemPcd.swap(itemPcd);
    m_trackerImage.swap(tracker);
}
