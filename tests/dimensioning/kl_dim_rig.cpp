#include "tests/dimensioning/kl_dim_rig.h"

#include "sensors/kl_cam_view.h"

#include <boost/property_tree/xml_parser.hpp>

#include <cmath>
#include <cstdlib>
#include <sstream>

using boost::property_tree::ptree;

KL_SimCamera KL_CameraLookingAt(KL_SimFamily family, double x, double y, double z, double tx, double ty)
{
    KL_SimCamera cam = KL_SimCamera::lookingDown(family, x, y, z);
    const KL_SimVec zc = KL_SimVec(tx - x, ty - y, -z).unit();
    const KL_SimVec xc = (KL_SimVec(1, 0, 0) - zc * zc.x).unit();
    const KL_SimVec yc = zc.cross(xc);
    for (int r = 0; r < 3; ++r) {
        cam.R[r * 3] = xc[r];
        cam.R[r * 3 + 1] = yc[r];
        cam.R[r * 3 + 2] = zc[r];
    }
    return cam;
}

void KL_AddCameras(KL_SimRig& rig, int count, KL_SimFamily family)
{
    const double z = 3300.0;
    if (count == 1) {
        // Over a corner, like one of four: it sees the top and two sides. Straight
        // above the middle it would see no side at all, and the shadow it leaves
        // all round the item, which no other camera clears, makes the outline
        // sparse enough for the lenient measure that lets edge pixels count.
        rig.cameras.push_back(KL_CameraLookingAt(family, -1100, -900, z, -220, -180));
    } else if (count == 2) {
        // Across a diagonal, farther out than four: each sees two sides steeply
        // enough (under about 75 degrees from their normal) for their points to
        // be kept, and between them every side of an item set down square.
        rig.cameras.push_back(KL_CameraLookingAt(family, -1400, -1400, z, -280, -280));
        rig.cameras.push_back(KL_CameraLookingAt(family, 1400, 1400, z, 280, 280));
    } else {
        const double xs[4] = {-1100, 1100, 1100, -1100}, ys[4] = {-900, -900, 900, 900};
        for (int i = 0; i < count && i < 4; ++i)
            rig.cameras.push_back(KL_CameraLookingAt(family, xs[i], ys[i], z, xs[i] * 0.2, ys[i] * 0.2));
    }
}

void KL_SetRangeNoise(KL_SimRig& rig, double sigma)
{
    for (KL_SimCamera& cam : rig.cameras) {
        if (sigma < 0) {
            cam.noise = KL_SimCamera::ofFamily(cam.family).noise;
            continue;
        }
        cam.noise = KL_SimNoiseModel();
        cam.noise.floorMm = sigma;
    }
}

void KL_SetCameraClocks(KL_SimRig& rig)
{
    // The cluster synchronises the cameras' frames to their clocks: the
    // scenes' phases no longer count, the clocks' offsets and jitter do.
    const double offsets[4] = {0, 2, -3, 1};
    for (size_t i = 0; i < rig.cameras.size(); ++i) {
        rig.cameras[i].clockOffsetMs = offsets[i % 4];
        rig.cameras[i].phaseMs = 0.0;
        rig.cameras[i].jitterMs = 0.5;
    }
}

KL_SimObject KL_ForkliftAlongX(const KL_SimForkliftSpec& spec, double x, double speed)
{
    KL_SimObject fork = KL_SimMakeForklift(spec);
    fork.yaw = -M_PI / 2;  // its y (along the blades) along the world's x
    if (speed <= 0) {
        fork.position = KL_SimVec(x, 0, 0);
        return fork;
    }
    const double mmPerS = speed * 1000.0;
    fork.timeline.start = 0.0;
    fork.timeline.speed = mmPerS;
    fork.timeline.path = {KL_SimVec(x - mmPerS * KL_ForkliftTime, 0, 0), KL_SimVec(x + mmPerS * KL_ForkliftTime, 0, 0)};
    return fork;
}

namespace {

std::string treeXml(const std::string& name, const ptree& child)
{
    ptree t;
    t.add_child(name, child);
    std::ostringstream out;
    boost::property_tree::write_xml(out, t);
    const std::string s = out.str();
    return s.substr(s.find("?>") + 2);
}

std::string area(const char* name, const int* a)
{
    return std::string("<") + name + "><Cx>" + std::to_string(a[0]) + "</Cx><Cy>" + std::to_string(a[1]) + "</Cy><W>" +
           std::to_string(a[2]) + "</W><H>" + std::to_string(a[3]) + "</H></" + name + ">";
}

}  // namespace

bool KL_DimRig::build()
{
    std::string sensors;
    for (size_t i = 0; i < rig.cameras.size(); ++i)
        sensors += "<Sensor><Id>" + std::to_string(i + 1) + "</Id><DeviceConfig><IpHostname>10.0.0." +
                   std::to_string(i + 1) + "</IpHostname></DeviceConfig>" +
                   treeXml("CamView", rig.cameras[i].camViewTree()) + "</Sensor>";
    std::ostringstream ref;
    ref << "<ReferenceCamView><DataType>VIRTUAL</DataType><ImageSize>" << refWidth << " " << refHeight
        << "</ImageSize><ImageCenter>" << refWidth / 2 << " " << refHeight / 2 << "</ImageCenter><FocLength>"
        << refFocal << "</FocLength><Location>" << refLocation[0] << " " << refLocation[1] << " " << refLocation[2]
        << "</Location><Orientation>1 0 0 0 -1 0 0 0 -1</Orientation></ReferenceCamView>";
    const std::string xml = "<Configuration><ProtectedParameters>" + protectedXml + "<SensorCluster HwModel=\"" +
                            hwModel + "\"><CalibrationParameters/>" + clusterXml + sensors + "</SensorCluster>" +
                            ref.str() + "</ProtectedParameters><UnprotectedParameters>" + area("WorkAreaMM", workArea) +
                            area("ZoneOfInterestMM", zoneOfInterest) + unprotectedXml +
                            "</UnprotectedParameters></Configuration>";
    config.reset(new KL_Config(""));
    std::istringstream in(xml);
    boost::property_tree::read_xml(in, config->m_config, boost::property_tree::xml_parser::trim_whitespace);
    cluster.reset(new KL_SensorCluster(*config));
    if (cluster->sensorCount != static_cast<int>(rig.cameras.size()))
        return false;
    for (const auto& view : cluster->views)
        if (!view->frameBuffer || !KL_ResizeFrameBuffer(view->frameBuffer, frames))
            return false;
    cluster->computePlatformDepthInSensorCS(*config, 0.f);
    return true;
}

bool KL_DimRig::render(double sceneTime)
{
    // Frame sets as the cluster matches them: each camera's frame whose stamp
    // lies nearest the first camera's newest.
    const uint64_t stamp = cluster->sensorCount > 0 ? rig.frameTime(0, rig.frameAt(0, sceneTime)).stampMs : 0;
    for (int c = 0; c < cluster->sensorCount; ++c) {
        KL_FrameBuffer* ring = cluster->views[c]->frameBuffer;
        int64_t newest = rig.frameAt(c, sceneTime);
        const auto gap = [&](int64_t n) {
            return std::llabs(static_cast<long long>(rig.frameTime(c, n).stampMs - stamp));
        };
        while (gap(newest + 1) < gap(newest))
            ++newest;
        while (gap(newest - 1) < gap(newest))
            --newest;
        for (int i = 0; i < ring->nFrames; ++i) {
            if (!rig.renderXyzif(c, newest - i, ring->frames[i]))
                return false;
            ring->timeStamps[i] = rig.frameTime(c, newest - i).stampMs * 1000;
        }
    }
    return true;
}
