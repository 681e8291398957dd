// The dimensioning daemon on four simulated SICK cameras over a loading
// dock: READY with live data on the empty floor, a loaded pallet set down and
// measured on request, REMOVE with the slot's files, and READY again once the
// pallet has gone; the refusals and the time-out of an empty floor.
#include "config/kl_config.h"
#include "control/kl_thread_error.h"
#include "platform/visionary/kl_visionary_sim.h"
#include "retriever/kl_pallet_retriever.h"
#include "sim/kl_sim_scene_file.h"
#include "tests/common/kl_fake_sudo.h"
#include "tests/common/kl_private_net.h"
#include "tests/common/kl_test_root.h"
#include "tests/common/kl_xml_text.h"
#include "tests/retriever/kl_rig_config.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace pt = boost::property_tree;
using namespace std::chrono_literals;

namespace {

// Four cameras 3.3 m up at the corners of the zone; a pallet of 1200 x 800 x
// 144 mm with a load of 1150 x 760 x 1050 mm stands in the zone from scene
// time 1000 s to 2000 s.
const char* const kDock = R"({
  "seed": 2,
  "cameras": [
    {"name": "cam1", "family": "sick", "address": "127.0.0.11", "serial": "23010011", "mac": "00:06:77:10:00:11",
     "position": [-900, -700, 3300], "lookingDown": {"yaw": 0, "tilt": 10}},
    {"name": "cam2", "family": "sick", "address": "127.0.0.12", "serial": "23010012", "mac": "00:06:77:10:00:12",
     "position": [900, -700, 3300], "lookingDown": {"yaw": 0, "tilt": 10}, "clock": {"phaseMs": 11}},
    {"name": "cam3", "family": "sick", "address": "127.0.0.13", "serial": "23010013", "mac": "00:06:77:10:00:13",
     "position": [-900, 700, 3300], "lookingDown": {"yaw": 180, "tilt": 10}, "clock": {"phaseMs": 4}},
    {"name": "cam4", "family": "sick", "address": "127.0.0.14", "serial": "23010014", "mac": "00:06:77:10:00:14",
     "position": [900, 700, 3300], "lookingDown": {"yaw": 180, "tilt": 10}, "clock": {"phaseMs": 20}}
  ],
  "objects": [
    {"type": "floor", "reflectivity": 0.3},
    {"type": "pallet", "name": "pallet", "position": [150, -80], "yaw": 8, "appear": 1000, "leave": 2000,
     "load": {"size": [1150, 760, 1050], "offset": [0, 0], "reflectivity": 0.55}}
  ]
})";
constexpr double kPalletAppears = 1000.0, kPalletLeaves = 2000.0;
constexpr double kTrueLength = 1200.0, kTrueWidth = 800.0, kTrueHeight = 144.0 + 1050.0;  // mm
constexpr double kInch = 25.4, kDivision = 0.5;                                           // in

// Real time, or slower, which the test moves on: to the moments of the scene it wants
// the cameras to show, or past the daemon's time-outs.
class SkippingClock : public KL_Clock {
public:
    // rate: how fast it runs against real time.
    explicit SkippingClock(double rate = 1.0) : m_rate(rate) {}
    std::chrono::steady_clock::time_point now() const override
    {
        const auto real = std::chrono::steady_clock::now() - m_origin;
        return m_origin + std::chrono::duration_cast<std::chrono::nanoseconds>(real * m_rate) +
               std::chrono::nanoseconds(m_skipped.load());
    }
    void sleepFor(std::chrono::nanoseconds d) const override { std::this_thread::sleep_for(d); }
    void skip(std::chrono::nanoseconds d) { m_skipped += d.count(); }
    void skipTo(double sceneSeconds)
    {
        const auto wanted = m_origin + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::duration<double>(sceneSeconds));
        skip(std::max(std::chrono::nanoseconds(0), wanted - now()));
    }

private:
    const double m_rate;
    std::atomic<long long> m_skipped{0};
    const std::chrono::steady_clock::time_point m_origin = std::chrono::steady_clock::now();
};

class DimensioningDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        KL_REQUIRE_PRIVATE_NETWORK();
        std::string error;
        ASSERT_TRUE(KL_ParseSimScene(kDock, *rig, error)) << error;
        ASSERT_EQ(4, KL_VisionarySimHost::instance().addRigCameras(rig, sceneClock));
        KL_StoreRigConfiguration(*rig, true);
        retriever.reset(new KL_PalletRetriever(KL_Config::configPath(), 0, daemonClock));
    }
    void TearDown() override
    {
        if (retriever) {
            retriever->stopDaemon(0, "");
            retriever.reset();
        }
        KL_VisionarySimHost::instance().clear();
    }

    // Waits (for real, bounded) until the condition holds.
    static bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 120s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (condition())
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    pt::ptree status() { return retriever->getStatusTree().get_child("KLStatus"); }
    std::string extendedStatus() { return status().get<std::string>("<xmlattr>.ExtendedStatus", ""); }
    bool startsReady()
    {
        return retriever->startDaemon(0) && eventually([&] { return retriever->currentState() == "READY"; });
    }

    // A Capture request as the command server hands it over: true when
    // accepted; the code and message of the outcome, and the captured data.
    struct Outcome {
        bool accepted;
        int code;
        std::string message;
        pt::ptree data;
    };
    Outcome capture(const std::string& xml)
    {
        return std::async(std::launch::async,
                          [&] {
                              pt::ptree request = KL_ParseXmlText(xml).get_child("Capture");
                              Outcome o;
                              KL_ThreadError::clearError();
                              o.accepted = retriever->captureRequest("127.0.0.1", request, o.data);
                              o.code = KL_ThreadError::errorCode();
                              o.message = KL_ThreadError::errorMessage();
                              return o;
                          })
            .get();
    }

    KL_TestRoot root;
    KL_FakeSudo sudo;
    SkippingClock sceneClock;
    // The daemon's 5 s for a request last 20 s, however slowly a loaded
    // machine renders the cameras' frames.
    SkippingClock daemonClock{0.25};
    std::shared_ptr<KL_SimRig> rig = std::make_shared<KL_SimRig>();
    std::unique_ptr<KL_PalletRetriever> retriever;
};

}  // namespace

TEST_F(DimensioningDaemon, MeasuresAPalletSetDownOnRequestAndReturnsToReadyWhenItHasGone)
{
    ASSERT_TRUE(startsReady()) << retriever->currentState();
    // The empty floor: live data and the live picture, nothing detected.
    ASSERT_TRUE(eventually([&] { return status().get_optional<std::string>("LiveData.LiveImage").has_value(); }));
    EXPECT_TRUE(root.exists("/dev/shm/karlon/KLLiveImage.jpg"));
    pt::ptree live = status();
    EXPECT_EQ("", live.get<std::string>("<xmlattr>.ExtendedStatus"));
    EXPECT_TRUE(live.get_optional<std::string>("LiveData.FrameRate"));
    EXPECT_TRUE(live.get_optional<std::string>("LiveData.Motion"));
    EXPECT_EQ("/Results/KLLiveImage.jpg", live.get<std::string>("LiveData.LiveImage", ""));
    EXPECT_FALSE(live.get_optional<std::string>("LiveData.DisplayWeight"));  // no scale

    sceneClock.skipTo(kPalletAppears);
    ASSERT_TRUE(eventually([&] { return extendedStatus() == "ItemDetected"; }, 60s))
        << extendedStatus() << " motion " << status().get<std::string>("LiveData.Motion", "");

    const Outcome o = capture("<Capture><Wait/></Capture>");
    ASSERT_TRUE(o.accepted) << o.message;
    EXPECT_EQ(0, o.code) << o.message;
    EXPECT_EQ("REMOVE", retriever->currentState());
    const pt::ptree dims = o.data.get_child("Dimensions", pt::ptree());
    ASSERT_EQ("in", dims.get<std::string>("<xmlattr>.DimUnit", ""));
    EXPECT_EQ("false", dims.get<std::string>("<xmlattr>.UnknownDimensions", ""));
    EXPECT_NEAR(kTrueLength / kInch, dims.get<double>("Length", 0), kDivision);
    EXPECT_NEAR(kTrueWidth / kInch, dims.get<double>("Width", 0), kDivision);
    EXPECT_NEAR(kTrueHeight / kInch, dims.get<double>("Height", 0), kDivision);

    // The capture's slot and the cameras' frames of the measurement.
    const int id = o.data.get<int>("<xmlattr>.CaptureId", -1);
    ASSERT_GT(id, 0);
    EXPECT_EQ(std::to_string(id), root.read("/data/karlon/klcaptureid"));
    const std::string slot = "/dev/shm/karlon/" + std::to_string(id % 5) + "/";
    for (const char* file : {"KarlonStatus.xml", "config.xml", "ProjectionBlob.jpg"})
        EXPECT_TRUE(root.exists(slot + file)) << file;
    for (int camera = 1; camera <= 4; ++camera)
        EXPECT_TRUE(root.exists("/dev/shm/karlon/CamView_" + std::to_string(camera) + ".dat")) << camera;
    // REMOVE shows no live picture until the zone is clear.
    EXPECT_TRUE(eventually([&] { return !status().get_optional<std::string>("LiveData.LiveImage"); }));

    sceneClock.skipTo(kPalletLeaves);
    ASSERT_TRUE(eventually([&] { return retriever->currentState() == "READY"; })) << retriever->currentState();
    const pt::ptree ready = status();
    EXPECT_FALSE(ready.get_child_optional("CapturedData"));
    EXPECT_EQ("0", ready.get<std::string>("Error.<xmlattr>.Code"));
}

TEST_F(DimensioningDaemon, RefusesWhatItCannotServeAndTimesOutOnAnEmptyFloor)
{
    ASSERT_TRUE(startsReady()) << retriever->currentState();
    const Outcome elsewhere = capture("<Capture><Target>not-this-one</Target></Capture>");
    EXPECT_FALSE(elsewhere.accepted);
    EXPECT_EQ(404, elsewhere.code);

    const Outcome urgent = capture("<Capture><Priority>5</Priority></Capture>");
    ASSERT_TRUE(urgent.accepted) << urgent.message;
    const Outcome usual = capture("<Capture/>");
    EXPECT_FALSE(usual.accepted);
    EXPECT_EQ(1, usual.code);
    EXPECT_EQ("Ignoring the incoming capture request because another one is already pending", usual.message);

    // Nothing comes into sight within the 5 s the request has.
    const std::string idBefore = root.read("/data/karlon/klcaptureid");
    daemonClock.skip(5100ms);
    ASSERT_TRUE(eventually([&] { return root.read("/data/karlon/klcaptureid") != idBefore; }));
    const int id = std::stoi(root.read("/data/karlon/klcaptureid"));
    const std::string slotStatus = "/dev/shm/karlon/" + std::to_string(id % 5) + "/KarlonStatus.xml";
    ASSERT_TRUE(eventually([&] { return root.exists(slotStatus); }));
    const pt::ptree doc = KL_ParseXmlText(root.read(slotStatus)).get_child("KLStatus");
    EXPECT_EQ("REMOVE", doc.get<std::string>("<xmlattr>.Status"));
    EXPECT_EQ("-1", doc.get<std::string>("Error.<xmlattr>.Code"));
    EXPECT_EQ("Capture timed out (nothing in sight)", doc.get<std::string>("Error.<xmlattr>.Message"));
    EXPECT_EQ("true", doc.get<std::string>("CapturedData.Dimensions.<xmlattr>.UnknownDimensions"));
    EXPECT_EQ("Capture timed out (nothing in sight)",
              doc.get<std::string>("CapturedData.Dimensions.<xmlattr>.UnknownDimensionsReason"));
    EXPECT_TRUE(root.exists("/dev/shm/karlon/" + std::to_string(id % 5) + "/config.xml"));
    // The floor is still empty: READY again, without the error.
    EXPECT_TRUE(eventually([&] { return retriever->currentState() == "READY"; }));
}
