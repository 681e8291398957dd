#pragma once
// Shared pieces of the ifm cluster tests: clocks, a configuration of ifm
// cameras and frames of the simulated cameras.
#include "config/kl_config.h"
#include "platform/ifm3d/ifm3d_sim.h"
#include "utilities/kl_clock.h"

#include <boost/property_tree/xml_parser.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// Sleeps move the clock at once, after the simulated cameras have delivered
// every frame and error they owe, so each wait sees what a real one would.
class KL_SettlingClock : public KL_Clock {
public:
    std::chrono::steady_clock::time_point now() const override
    {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(m_ns.load()));
    }
    void sleepFor(std::chrono::nanoseconds d) const override
    {
        ifm3d::sim::Settle();
        m_ns += d.count();
        ifm3d::sim::Settle();
    }
    void set(std::chrono::steady_clock::time_point t) { m_ns = t.time_since_epoch().count(); }

private:
    mutable std::atomic<long long> m_ns{3600LL * 1000000000LL};
};

// Every sleep waits, interruptibly, until the test opens the gate.
class KL_GateClock : public KL_Clock {
public:
    void sleepFor(std::chrono::nanoseconds) const override
    {
        boost::unique_lock<boost::mutex> lock(m_mutex);
        ++m_sleepers;
        m_changed.notify_all();
        struct Leave {
            int& n;
            ~Leave() { --n; }
        } leave{m_sleepers};
        m_changed.wait(lock, [&] { return m_open; });
    }
    bool waitForSleeper() const
    {
        boost::unique_lock<boost::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, boost::chrono::seconds(10), [&] { return m_sleepers > 0; });
    }
    void open()
    {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    mutable boost::mutex m_mutex;
    mutable boost::condition_variable m_changed;
    mutable int m_sleepers = 0;
    bool m_open = false;
};

struct IfmTestSensor {
    std::string ip;
    std::string serial = "O3D303-40-7C-D1";  // "-" leaves it out
    std::string size = "352 264";
};

// A configuration with one ifm sensor per entry (Ids 1, 2, ...).
inline std::unique_ptr<KL_Config> KL_IfmConfig(const std::vector<IfmTestSensor>& sensors,
                                               const std::string& shared = "")
{
    std::string xml = "<Configuration><ProtectedParameters><DepthMin>700</DepthMin>"
                      "<SensorCluster HwModel=\"IFM_O3D3\"><CalibrationParameters/><SensorSharedProperties>" +
                      shared +
                      "</SensorSharedProperties></SensorCluster></ProtectedParameters>"
                      "<CalibrationData><Sensors HwModel=\"IFM_O3D3\" TrackerId=\"1\">";
    int id = 0;
    for (const auto& s : sensors) {
        xml += "<Sensor><Id>" + std::to_string(++id) + "</Id><DeviceConfig><IpHostname>" + s.ip + "</IpHostname>" +
               (s.serial == "-" ? "" : "<SerialNo>" + s.serial + "</SerialNo>") +
               "</DeviceConfig><CamView><DataType>XYZIF</DataType><IsCalibrated>true</IsCalibrated>"
               "<CalibrationScore>0.9</CalibrationScore><ImageSize>" +
               s.size + "</ImageSize><FocLength>353.5</FocLength></CamView></Sensor>";
    }
    xml += "</Sensors></CalibrationData></Configuration>";
    std::unique_ptr<KL_Config> config(new KL_Config(""));
    std::istringstream in(xml);
    boost::property_tree::read_xml(in, config->m_config, boost::property_tree::xml_parser::trim_whitespace);
    return config;
}

// A flat scene: every pixel at depth z (mm) with the given amplitude, and
// the diagnostic values first, first + 1, ...
inline ifm3d::sim::FrameSource KL_FlatFrames(int16_t z, uint16_t amplitude = 100, int32_t first = 40)
{
    return [=](std::uint64_t, ifm3d::sim::FrameData& f) {
        const size_t n = static_cast<size_t>(f.width) * static_cast<size_t>(f.height);
        f.xyz.assign(3 * n, 0);
        for (size_t p = 0; p < n; ++p)
            f.xyz[3 * p + 2] = z;
        f.amplitude.assign(n, amplitude);
        f.confidence.assign(n, 0);
        for (int i = 0; i < 6; ++i)
            f.diagnostic[i] = first + i;
        return true;
    };
}
