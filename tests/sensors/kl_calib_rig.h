#pragma once
// The checkerboard calibration of a simulated rig's cameras as a sensor
// cluster runs it: the cameras' views as their family's cluster holds them
// before a calibration, the frames of each board place collected through
// KL_Calibrator::addFrame, and the solved poses against where the cameras
// truly hang, in the measuring frame the calibration makes.
#include "config/kl_config.h"
#include "sensors/kl_cam_view.h"
#include "sensors/kl_calibrator.h"
#include "sensors/kl_floor_fit.h"
#include "sensors/kl_lens_fit.h"
#include "sensors/kl_sensor_cluster.h"
#include "sim/kl_sim_rig.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

struct KL_RigPose {
    double R[9];
    double t[3];
};

// Where the calibration puts the cameras: origin on the floor below their
// centroid, x along the tracking camera's x axis laid flat, z up.
inline std::vector<KL_RigPose> KL_CalibrationFrameTruth(const std::vector<KL_SimCamera>& cams, int tracker)
{
    KL_SimVec centroid;
    for (const auto& c : cams)
        centroid = centroid + KL_SimVec(c.t) * (1.0 / static_cast<double>(cams.size()));
    const KL_SimVec x = KL_SimVec(cams[tracker].R[0], cams[tracker].R[3], 0).unit();
    const KL_SimVec z(0, 0, 1), y = z.cross(x);
    const double At[9] = {x.x, x.y, x.z, y.x, y.y, y.z, z.x, z.y, z.z};  // rows x, y, z
    std::vector<KL_RigPose> out;
    for (const auto& c : cams) {
        KL_RigPose pose;
        KL_SimMatMul(At, c.R, pose.R);
        const KL_SimVec p = KL_SimRotate(At, KL_SimVec(c.t) - KL_SimVec(centroid.x, centroid.y, 0));
        pose.t[0] = p.x;
        pose.t[1] = p.y;
        pose.t[2] = p.z;
        out.push_back(pose);
    }
    return out;
}

// Angle of the rotation from B to A, degrees (well conditioned for small angles).
inline double KL_RotationAngleDeg(const float* A, const double* B)
{
    double D[9];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            D[r * 3 + c] = A[r * 3] * B[c * 3] + A[r * 3 + 1] * B[c * 3 + 1] + A[r * 3 + 2] * B[c * 3 + 2];
    const double s =
        0.5 * std::sqrt((D[7] - D[5]) * (D[7] - D[5]) + (D[2] - D[6]) * (D[2] - D[6]) + (D[3] - D[1]) * (D[3] - D[1]));
    return std::atan2(s, (D[0] + D[4] + D[8] - 1) / 2) * 180 / M_PI;
}

// The camera model a family's cluster holds before the first calibration:
// a SICK camera's as the cluster sets it from the parameters the camera
// sends (intrinsics and lens), an ifm camera's as discovery makes it (the
// family's nominal image model, no lens).
inline boost::property_tree::ptree KL_UncalibratedView(const KL_SimCamera& c, const std::string& type = "XYZIF")
{
    boost::property_tree::ptree t;
    t.put("DataType", type);
    t.put("ImageSize", std::to_string(c.width) + " " + std::to_string(c.height));
    if (c.family == KL_SimFamily::Ifm) {
        t.put("ImageCenter", "176 132");
        t.put("FocLength", "353.5");
        return t;
    }
    t.put("ImageCenter", "256 212");
    t.put("FocLength", "367");
    KL_CamView view(t, 1);
    KL_SetLensFromRayModel(view, c.fx, c.fy, c.cx, c.cy, c.k1, c.k2);
    boost::property_tree::ptree out = view.getPropertyTree();
    out.put("DataType", type);
    return out;
}

// Pose error of one calibrated camera.
struct KL_RigPoseError {
    double dx, dy, dz;  // mm
    double mm;          // length of (dx, dy, dz)
    double degrees;
};

// A sensor cluster of the rig's cameras (Ids 1, 2, ...) with the given
// calibration parameters, calibrated on frames the rig renders.
class KL_RigCalibration {
public:
    KL_RigCalibration(const KL_SimRig& rig, const boost::property_tree::ptree& calibrationParameters, int trackerId = 1)
        : m_rig(rig), m_config(new KL_Config(""))
    {
        boost::property_tree::ptree& doc = m_config->m_config;
        const bool sick = !rig.cameras.empty() && rig.cameras.front().family == KL_SimFamily::Sick;
        doc.put("Configuration.ProtectedParameters.SensorCluster.<xmlattr>.HwModel", sick ? "SICKVIZ" : "IFM_O3D3");
        doc.put("Configuration.ProtectedParameters.SensorCluster.<xmlattr>.TrackerId", trackerId);
        doc.put_child("Configuration.ProtectedParameters.SensorCluster.CalibrationParameters", calibrationParameters);
        m_cluster.reset(new KL_SensorCluster(*m_config));
        int id = 0;
        for (const KL_SimCamera& c : rig.cameras) {
            boost::property_tree::ptree sensor;
            sensor.put("Id", ++id);
            sensor.put("DeviceConfig.IpHostname", c.address);
            sensor.put_child("CamView", KL_UncalibratedView(c));
            m_cluster->addSensor(sensor);
        }
        m_cluster->initializeCalibration();
    }

    KL_SensorCluster& cluster() { return *m_cluster; }
    KL_Calibrator& calibrator() { return *m_cluster->calibrator; }

    // Every camera's frame of scene time t as the newest of its view; then
    // the frame set goes to the calibrator. True when the board was found.
    bool add(double sceneTime)
    {
        for (size_t i = 0; i < m_cluster->views.size(); ++i) {
            const int cam = static_cast<int>(i);
            KL_FrameBuffer* ring = m_cluster->views[i]->frameBuffer;
            const int64_t n = m_rig.frameAt(cam, sceneTime);
            const bool sick = m_rig.cameras[i].family == KL_SimFamily::Sick;
            const bool rendered = sick ? m_rig.renderXyzif(cam, n, ring->frames[0])
                                       : m_rig.renderXyzifAt(cam, sceneTime, static_cast<uint64_t>(n), ring->frames[0]);
            if (!rendered)
                return false;
            ring->timeStamps[0] = m_rig.frameTime(cam, n).stampMs * 1000;
        }
        return m_cluster->calibrator->addFrame(KL_viewList(m_cluster->views));
    }

    bool calibrate() { return m_cluster->calibrator->calibrate(); }

    // Every calibration view's pose against the truth.
    std::vector<KL_RigPoseError> errors() const
    {
        const std::vector<KL_RigPose> truth = KL_CalibrationFrameTruth(m_rig.cameras, m_cluster->trackerIndex());
        std::vector<KL_RigPoseError> out;
        for (size_t v = 0; v < truth.size() && v < m_cluster->calibrator->calibViews.size(); ++v) {
            const KL_CamView* view = m_cluster->calibrator->calibViews[v].get();
            KL_RigPoseError e;
            e.dx = view->location[0] - truth[v].t[0];
            e.dy = view->location[1] - truth[v].t[1];
            e.dz = view->location[2] - truth[v].t[2];
            e.mm = std::sqrt(e.dx * e.dx + e.dy * e.dy + e.dz * e.dz);
            e.degrees = KL_RotationAngleDeg(view->orientation, truth[v].R);
            out.push_back(e);
        }
        return out;
    }

    // The floor in each camera's last frame through the pose the calibration
    // found (the calibration views' models adopted by the cluster's views,
    // as the calibrating daemon adopts them), without a depth bias.
    std::vector<KL_FloorView> floors()
    {
        std::vector<KL_FloorView> out;
        for (size_t v = 0; v < m_cluster->views.size() && v < m_cluster->calibrator->calibViews.size(); ++v) {
            m_cluster->views[v]->copyFrom(m_cluster->calibrator->calibViews[v].get());
            KL_FloorView floor;
            floor.points = -1;
            KL_LookAtFloor(*m_cluster->views[v], 0, 0.f, floor);
            out.push_back(floor);
        }
        return out;
    }

private:
    const KL_SimRig& m_rig;
    std::unique_ptr<KL_Config> m_config;
    std::unique_ptr<KL_SensorCluster> m_cluster;
};

// The middle of every place of the scene's checkerboards, in scene time.
inline std::vector<double> KL_BoardPlaceTimes(const KL_SimRig& rig)
{
    std::vector<double> out;
    for (const KL_SimObject& o : rig.scene.objects) {
        const bool board = std::any_of(o.parts.begin(), o.parts.end(),
                                       [](const KL_SimPart& p) { return p.kind == KL_SimPart::Board; });
        if (board && std::isfinite(o.timeline.appear) && std::isfinite(o.timeline.leave))
            out.push_back(0.5 * (o.timeline.appear + o.timeline.leave));
    }
    std::sort(out.begin(), out.end());
    return out;
}
