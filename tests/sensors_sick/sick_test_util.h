#pragma once
// Configurations and frames for the SICK cluster tests.
#include "config/kl_config.h"
#include "platform/visionary/kl_visionary.h"
#include "sensors/sick/kl_sick_cluster.h"
#include "tests/common/kl_fake_clock.h"

#include <boost/property_tree/xml_parser.hpp>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct KL_SickTestSensor {
    KL_SickTestSensor(std::string ip_, std::string serial_, int width_ = 16, int height_ = 12,
                      std::string camExtra_ = "")
        : ip(std::move(ip_)), serial(std::move(serial_)), width(width_), height(height_), camExtra(std::move(camExtra_))
    {
    }
    std::string ip;
    std::string serial;
    int width;
    int height;
    std::string camExtra;  // further CamView children, e.g. "<DepthBias>100</DepthBias>"
};

// A SICKVIZ configuration with the given cameras (Ids 1, 2, ...) and shared
// properties (children of SensorSharedProperties).
inline std::unique_ptr<KL_Config> KL_SickConfig(const std::vector<KL_SickTestSensor>& sensors,
                                                const std::string& shared = "", int depthMin = 700)
{
    std::string list;
    int id = 1;
    for (const auto& s : sensors) {
        list += "<Sensor><Id>" + std::to_string(id++) + "</Id><DeviceConfig><IpHostname>" + s.ip +
                "</IpHostname><SerialNo>" + s.serial + "</SerialNo></DeviceConfig><CamView><DataType>XYZIF</DataType>" +
                "<ImageSize>" + std::to_string(s.width) + " " + std::to_string(s.height) + "</ImageSize>" +
                "<ImageCenter>" + std::to_string(s.width / 2) + " " + std::to_string(s.height / 2) +
                "</ImageCenter><FocLength>" + std::to_string(s.width) + "</FocLength>" + s.camExtra +
                "</CamView></Sensor>";
    }
    const std::string xml = "<Configuration><ProtectedParameters><DepthMin>" + std::to_string(depthMin) +
                            "</DepthMin><SensorCluster HwModel=\"SICKVIZ\"><CalibrationParameters/>"
                            "<SensorSharedProperties>" +
                            shared +
                            "</SensorSharedProperties></SensorCluster></ProtectedParameters>"
                            "<CalibrationData><Sensors HwModel=\"SICKVIZ\" TrackerId=\"1\">" +
                            list +
                            "</Sensors></CalibrationData>"
                            "</Configuration>";
    std::unique_ptr<KL_Config> config(new KL_Config(""));
    std::istringstream in(xml);
    boost::property_tree::read_xml(in, config->m_config, boost::property_tree::xml_parser::trim_whitespace);
    return config;
}

// A frame whose pixels all look straight along the optical axis of a
// w x h camera with focal length w (so the point cloud is easy to predict).
inline visionary::CameraParameters KL_SickTestLens(int w, int h)
{
    visionary::CameraParameters p;
    p.width = w;
    p.height = h;
    p.fx = p.fy = w;
    p.cx = w / 2;
    p.cy = h / 2;
    return p;
}

inline std::shared_ptr<visionary::VisionaryTMiniData> KL_SickFrame(int w, int h, uint64_t stampMs,
                                                                   std::vector<uint16_t> distance,
                                                                   std::vector<uint16_t> intensity,
                                                                   std::vector<uint16_t> state)
{
    auto f = std::make_shared<visionary::VisionaryTMiniData>();
    f->setFrame(stampMs, KL_SickTestLens(w, h), std::move(distance), std::move(intensity), std::move(state));
    return f;
}

inline std::shared_ptr<visionary::VisionaryTMiniData>
KL_SickFlatFrame(int w, int h, uint64_t stampMs, uint16_t distance = 8000, uint16_t intensity = 300)
{
    const size_t n = static_cast<size_t>(w) * h;
    return KL_SickFrame(w, h, stampMs, std::vector<uint16_t>(n, distance), std::vector<uint16_t>(n, intensity),
                        std::vector<uint16_t>(n, 0));
}

// A fake clock for a cluster of simulated cameras, which take their frames in
// real time. Once every camera of the watched cluster is connected, a sleep of
// the thread that made the clock (the test's own, where the cluster connects
// and grabs) lasts until every camera has put a new frame into the ring: the
// waits for a synchronised frame set then always span frames, however slowly
// a loaded machine renders and sends them.
class KL_FrameGatedClock : public KL_FakeClock {
public:
    KL_FrameGatedClock() : KL_FakeClock(std::chrono::milliseconds(2)) {}
    void watch(KL_SickCluster& cluster) { m_cluster = &cluster; }
    void sleepFor(std::chrono::nanoseconds d) const override
    {
        if (!m_cluster || std::this_thread::get_id() != m_caller || m_cluster->state() != 0) {
            KL_FakeClock::sleepFor(d);
            return;
        }
        const std::vector<int> before = newestFrames();
        KL_FakeClock::sleepFor(d);
        // Bounded: with a camera that stops sending, the cluster's own budget runs out.
        for (int i = 0; i < 5000; ++i) {
            const std::vector<int> now = newestFrames();
            bool moved = now.size() == before.size();
            for (size_t s = 0; moved && s < now.size(); ++s)
                moved = now[s] != before[s];
            if (moved)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

private:
    std::vector<int> newestFrames() const
    {
        boost::unique_lock<boost::shared_mutex> lock(m_cluster->frameMutex);
        return m_cluster->lastFrameIdx;
    }

    const std::thread::id m_caller = std::this_thread::get_id();
    KL_SickCluster* m_cluster = nullptr;
};
