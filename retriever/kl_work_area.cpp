// The work area and the zone of interest: read, set, moved and saved on the
// command server's client threads, under the configuration lock.
#include "retriever/kl_retriever.h"

#include "config/kl_config.h"
#include "control/kl_thread_error.h"
#include "sensors/kl_cam_view.h"
#include "sensors/kl_sensor_cluster.h"
#include "utilities/kl_geometry.h"
#include "utilities/kl_number_text.h"
#include "utilities/kl_text.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <sstream>

namespace pt = boost::property_tree;

namespace {

// Both subtrees travel as a pair. setWazoi builds the same two paths from their common prefix and
// the last name, so a path changed here has to change there as well.
const char* const kZonePath = "Configuration.UnprotectedParameters.ZoneOfInterestMM";
const char* const kAreaPath = "Configuration.UnprotectedParameters.WorkAreaMM";

// The heading of the zone: the reference view's rotation about the vertical.
float headingRadians(const float* R)
{
    // Inverse of setWazoi, which stores cos in R[0] and sin in R[1]. The result lies between -pi
    // and pi, so a heading set as 270 degrees is read back as -90.
    return std::atan2(R[1], R[0]);
}

// Reads nine numbers, row by row. They go into a local array first, so a text that ends early or
// holds a non-number leaves R as it was.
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

// With reload, the two areas and the reference orientation are first taken from the stored
// configuration into the live one. The answer is then built from the live state in either case. An
// empty tree means failure, with the error already dispatched.
pt::ptree KL_Retriever::getWazoi(bool reload)
{
    std::lock_guard<std::mutex> config(m_configMutex);
    KL_CamView* reference = m_sensorCluster ? m_sensorCluster->referenceView.get() : nullptr;
    auto failed = [] {
        KL_ThreadError::dispatchError(1, "Failed to get the work area and the zone of interest");
        return pt::ptree();
    };
    if (reload) {
        KL_Config stored(KL_Config::configPath(), true);
        for (const char* key : {kZonePath, kAreaPath}) {
            auto subtree = stored.m_config.get_child_optional(key);
            if (!subtree)
                return failed();
            m_config->putSettled(key, *subtree);
        }
        // A stored configuration without a reference view is accepted and the live orientation
        // stays. A view without an Orientation text gets the default, whose heading is 0.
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
    auto zone = m_config->m_config.get_child_optional(kZonePath);
    auto area = m_config->m_config.get_child_optional(kAreaPath);
    if (!zone || !area)
        return failed();
    pt::ptree tree;
    tree.put_child("ZoneOfInterestMM", *zone);
    tree.put_child("WorkAreaMM", *area);
    // 57.29578 is 180/pi. Floor after adding 0.5 rounds negative headings to the nearest degree
    // too: -89.98 becomes floor(-89.48) = -90, where a plain cast would give -89.
    tree.put("ThetaDEG", static_cast<long>(std::floor(headingRadians(reference->orientation) * 57.29578f + 0.5f)));
    return tree;
}

// Takes the tree in the shape getWazoi returns: both areas are required, and a missing ThetaDEG
// counts as 0. The change is made in memory; saveWazoi is what writes it to disk.
bool KL_Retriever::setWazoi(pt::ptree& detail)
{
    std::lock_guard<std::mutex> config(m_configMutex);
    KL_CamView* reference = m_sensorCluster ? m_sensorCluster->referenceView.get() : nullptr;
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
        m_config->putSettled(std::string("Configuration.UnprotectedParameters.") + name, *subtree);
    }
    int degrees = 0;
    if (!KL_parseLeadingInt(detail.get<std::string>("ThetaDEG", "0"), degrees))
        return failed();
    // The factor is pi/180 cut to four digits. The loss disappears in getWazoi's rounding: 90
    // gives 1.5705 rad, which reads back as 89.98 and rounds to 90.
    const float theta = static_cast<float>(degrees) * 0.01745f;
    // Only the upper left 2x2 block is written. At 0 degrees it is 1 0 / 0 -1, the same as in
    // getWazoi's default orientation. The remaining elements and the location keep their
    // calibrated values.
    reference->orientation[0] = std::cos(theta);
    reference->orientation[1] = std::sin(theta);
    reference->orientation[3] = std::sin(theta);
    reference->orientation[4] = -std::cos(theta);
    return true;
}

// Moves the centres of both areas to the floor point seen at an image position, given as fractions
// of the image's width and height. Sizes and heading stay as they are.
bool KL_Retriever::shiftWazoi(const pt::ptree& detail)
{
    std::lock_guard<std::mutex> config(m_configMutex);
    auto failed = [] {
        KL_ThreadError::dispatchError(1, "Failed to shift the work area and the zone of interest");
        return false;
    };
    KL_SensorCluster* cluster = m_sensorCluster.get();
    if (!cluster || !cluster->referenceView || !cluster->referenceView->isCalibrated)
        return failed();
    int sensorId = 1;
    float cxw = 0.f, cyh = 0.f;
    if (!KL_parseLeadingInt(detail.get<std::string>("SensorId", "1"), sensorId) ||
        !KL_parseLeadingFloat(detail.get<std::string>("CxW", "0"), cxw) ||
        !KL_parseLeadingFloat(detail.get<std::string>("CyH", "0"), cyh))
        return failed();
    // An id that is not in the map falls back to the first view instead of failing.
    auto found = cluster->idToIndex.find(sensorId);
    const size_t index = found == cluster->idToIndex.end() ? 0 : static_cast<size_t>(found->second);
    const auto& views = cluster->calibrateFromColor ? cluster->rgbViews : cluster->views;
    if (index >= views.size() || !views[index])
        return failed();  // no such view: nothing to shift from
    const KL_CamView& view = *views[index];
    const KL_CamView& ref = *cluster->referenceView;

    // The floor point on the ray through the image point, in the zone's frame.
    const float u = static_cast<float>(view.width) * cxw - view.cx;
    const float v = static_cast<float>(view.height) * cyh - view.cy;
    const float* R = view.orientation;
    const float f = view.focLength;
    // Solves for the depth s at which the ray reaches world height 0. For a camera 2000 mm up
    // looking straight down (R[8] = -1), with f = 500 and u = v = 0, s = -(2000 * 500) / -500 =
    // 2000.
    const float s = -(view.location[2] * f) / (R[6] * u + R[7] * v + R[8] * f);
    // A ray parallel to the floor or meeting it behind the camera has no point.
    if (!std::isfinite(s) || s <= 0.f)
        return failed();
    const float p[3] = {u * s / f, v * s / f, s};
    float w[3], q[3];
    matVect_plusVect(view.orientation, p, view.location, w);
    // The areas are stored relative to the reference view, so the world point is turned into its
    // frame before x and y are used.
    matT_VectMinusVect(ref.orientation, w, ref.location, q);
    if (!std::isfinite(q[0]) || !std::isfinite(q[1]))
        return failed();
    const std::string x = KL_floatToFixedStr(q[0], 1.0f);
    const std::string y = KL_floatToFixedStr(q[1], 1.0f);
    for (const char* key : {kZonePath, kAreaPath}) {
        m_config->putSettled(std::string(key) + ".Cx", pt::ptree(x));
        m_config->putSettled(std::string(key) + ".Cy", pt::ptree(y));
    }
    return true;
}

bool KL_Retriever::saveWazoi()
{
    std::lock_guard<std::mutex> config(m_configMutex);
    // The live reference view goes into the configuration before saving, under the key getWazoi
    // reads on reload. Without this step a heading changed by setWazoi would not be saved with its
    // areas.
    if (m_sensorCluster && m_sensorCluster->referenceView)
        m_config->putSettled("Configuration.CalibrationData.ReferenceCamView",
                             m_sensorCluster->referenceView->getPropertyTree());
    const bool saved = m_config->saveSettled(KL_Config::configPath(), true);
    if (!saved)
        KL_ThreadError::dispatchError(1, "Failed to save the work area and the zone of interest to disk");
    return saved;
}
