/*
 * Checks version parsing, then drives the ifm3d layer against simulated cameras, from importing
 * settings as JSON to the path from a software trigger to the delivered frame. A test registers a
 * camera under a loopback address, and the device and grabber objects find it by that address.
 * Frames and notifications arrive through callbacks, so a test calls Settle before it reads what
 * they collected. The registered cameras and the scene clock outlive a single test unless they are
 * reset.
 */
#include "platform/ifm3d/ifm3d_device.h"
#include "platform/ifm3d/ifm3d_framegrabber.h"
#include "platform/ifm3d/ifm3d_sim.h"
#include "sim/kl_sim_scene_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace std::chrono_literals;

TEST(Ifm3dSemVer, ParseAndPrint)
{
    // Rows that are not valid leave the printed text unused. They cover a missing or non-numeric
    // part, an empty suffix or suffix field, trailing text and a number too large for 64 bits.
    const struct {
        const char* text;
        bool valid;
        const char* printed;
    } cases[] = {
        {"1.23.1522", true, "1.23.1522"},
        {"1.23.1522-beta.2", true, "1.23.1522-beta.2"},
        {"1.23.1522+7", true, "1.23.1522+7"},
        {"0.0.0-rc1+build.5", true, "0.0.0-rc1+build.5"},
        {"latest", false, ""},
        {"1.23", false, ""},
        {"1.23.", false, ""},
        {"1.23.x", false, ""},
        {"-1.2.3", false, ""},
        {"1.2.3-", false, ""},
        {"1.2.3+", false, ""},
        {"1.2.3 ", false, ""},
        {"1.2.3-a..b", false, ""},
        {"99999999999999999999999.1.1", false, ""},
    };
    for (const auto& c : cases) {
        const auto v = ifm3d::SemVer::Parse(c.text);
        ASSERT_EQ(v.has_value(), c.valid) << c.text;
        if (v) {
            EXPECT_EQ(ifm3d::to_string(*v), c.printed);
        }
    }
    // Pre-release and build text both take part in equality, so 1.2.3 differs from 1.2.3+a
    // although semantic versioning gives the two equal precedence.
    EXPECT_NE(*ifm3d::SemVer::Parse("1.2.3"), *ifm3d::SemVer::Parse("1.2.3-a"));
    EXPECT_NE(*ifm3d::SemVer::Parse("1.2.3"), *ifm3d::SemVer::Parse("1.2.3+a"));
    EXPECT_EQ(*ifm3d::SemVer::Parse("1.2.3+a"), *ifm3d::SemVer::Parse("1.2.3+a"));
}

class Ifm3dLayer : public ::testing::Test {
protected:
    // Cameras stay registered until cleared, so one left behind could answer in the next test.
    void TearDown() override { ifm3d::sim::ClearCameras(); }
};

TEST_F(Ifm3dLayer, NoCameraAnswersAnUnknownAddress)
{
    ifm3d::O3D o3d("127.0.0.9");
    EXPECT_THROW(o3d.FirmwareVersion(), ifm3d::Error);
    EXPECT_THROW(o3d.ToJSON(), ifm3d::Error);
    ifm3d::FrameGrabber fg(std::make_shared<ifm3d::O3D>("127.0.0.9"));
    // Start does not throw here; it hands back a future that is not ready. Waiting for 0s only
    // polls it.
    EXPECT_EQ(fg.Start({ifm3d::buffer_id::XYZ}).wait_for(0s), std::future_status::timeout);
}

TEST_F(Ifm3dLayer, ParameterImportMergesAndNeedsThePassword)
{
    ifm3d::sim::CameraSpec spec;
    spec.ip = "127.0.0.5";
    spec.password = "pw";
    auto cam = ifm3d::sim::AddCamera(spec);

    ifm3d::O3D wrong("127.0.0.5");
    try {
        // The braces nest as an object holding Apps, which is a list of one application object
        // with a single key.
        wrong.FromJSON({{"ifm3d", {{"Apps", {{{"TriggerMode", "2"}}}}}}});
        FAIL() << "accepted without the password";
    } catch (const ifm3d::Error& e) {
        EXPECT_EQ(e.code(), ifm3d::IFM3D_INVALID_PASSWORD);
    }

    ifm3d::O3D right("127.0.0.5", ifm3d::DEFAULT_XMLRPC_PORT, "pw");
    right.FromJSON({{"ifm3d", {{"Apps", {{{"TriggerMode", "2"}}}}}}});
    const auto app = right.ToJSON()["ifm3d"]["Apps"][0];
    EXPECT_EQ(app["TriggerMode"], "2");
    EXPECT_EQ(app["Imager"]["EnableRectificationAmplitudeImage"], "true");  // merged, not replaced
    EXPECT_EQ(right.FirmwareVersion(), *ifm3d::SemVer::Parse("1.23.1522"));
}

TEST_F(Ifm3dLayer, TheGrabberDeliversTheRequestedBuffersOfEachTrigger)
{
    ifm3d::sim::CameraSpec spec;
    spec.ip = "127.0.0.6";
    spec.width = 4;
    spec.height = 2;
    auto cam = ifm3d::sim::AddCamera(spec);
    auto device = std::make_shared<ifm3d::O3D>("127.0.0.6");
    ifm3d::FrameGrabber fg(device);
    // Guards both lists while callbacks may run on another thread. The checks below read them
    // without it, which relies on Settle having returned true.
    std::mutex m;
    std::vector<ifm3d::Frame::Ptr> frames;
    std::vector<std::string> notes;
    fg.OnNewFrame([&](ifm3d::Frame::Ptr f) {
        std::lock_guard<std::mutex> lock(m);
        frames.push_back(f);
    });
    fg.OnAsyncNotification([&](const std::string& id, const std::string& text) {
        std::lock_guard<std::mutex> lock(m);
        notes.push_back(id + ":" + text);
    });
    ASSERT_EQ(fg.Start({ifm3d::buffer_id::XYZ, 300}).wait_for(0s), std::future_status::ready);
    EXPECT_EQ(fg.SWTrigger().wait_for(0s), std::future_status::ready);
    cam->notify("n", "hello");
    ASSERT_TRUE(ifm3d::sim::Settle());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(notes, std::vector<std::string>{"n:hello"});
    auto& xyz = frames[0]->GetBuffer(ifm3d::buffer_id::XYZ);
    EXPECT_EQ(xyz.width(), 4u);
    EXPECT_EQ(xyz.height(), 2u);
    EXPECT_EQ(xyz.nchannels(), 3u);
    EXPECT_EQ(xyz.dataFormat(), ifm3d::pixel_format::FORMAT_16S);
    EXPECT_EQ(frames[0]->GetBuffer(ifm3d::buffer_id::CONFIDENCE_IMAGE).ptr<uint8_t>(1)[3], 1);  // no return
    // This id was not passed to Start, so asking for its buffer throws instead of giving an empty
    // image.
    EXPECT_FALSE(frames[0]->HasBuffer(ifm3d::buffer_id::NORM_AMPLITUDE_IMAGE));
    EXPECT_THROW(frames[0]->GetBuffer(ifm3d::buffer_id::NORM_AMPLITUDE_IMAGE), ifm3d::Error);

    ifm3d::sim::Faults f;
    f.ignoresTriggers = true;
    cam->setFaults(f);
    // An ignored trigger shows as a future that is not ready, while the call itself does not
    // throw. After Stop the same call throws.
    EXPECT_EQ(fg.SWTrigger().wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(fg.Stop().wait_for(0s), std::future_status::ready);
    EXPECT_THROW(fg.SWTrigger(), ifm3d::Error);
}

// A simulated camera shows the scene at the moment it is triggered, and the
// scene stands at that moment until the frame is out, however long the
// machine takes to render it.
TEST_F(Ifm3dLayer, ATriggeredFrameHoldsTheSceneUntilItIsOut)
{
    const auto scene = std::make_shared<KL_SimSceneClock>();
    ifm3d::sim::SetSceneClock(scene);
    // Takes the clock away even when a failed ASSERT leaves the test early. Declared before the
    // grabber, it is destroyed after it.
    struct Reset {
        ~Reset() { ifm3d::sim::SetSceneClock(nullptr); }
    } reset;
    // Holds the render back until the test calls set_value, so the checks in between run while the
    // frame is still under way.
    std::promise<void> rendered;
    std::shared_future<void> mayRender = rendered.get_future().share();
    std::atomic<std::uint64_t> triggeredUs{0};
    ifm3d::sim::CameraSpec spec;
    spec.ip = "127.0.0.7";
    spec.width = 4;
    spec.height = 2;
    // Runs off the test's thread: SWTrigger returns, with its future ready, while this is still
    // blocked. It refers to locals of the test, so the camera must not be triggered once the body
    // has ended.
    spec.frames = [&](std::uint64_t triggerUs, ifm3d::sim::FrameData& frame) {
        triggeredUs = triggerUs;
        mayRender.wait();  // a machine that takes its time
        const std::size_t n = 8;
        frame.xyz.assign(3 * n, 1000);
        frame.amplitude.assign(n, 100);
        frame.confidence.assign(n, 0);
        return true;
    };
    ifm3d::sim::AddCamera(spec);
    ifm3d::FrameGrabber fg(std::make_shared<ifm3d::O3D>("127.0.0.7"));
    std::atomic<int> frames{0};
    std::atomic<std::uint64_t> stampUs{0};
    fg.OnNewFrame([&](ifm3d::Frame::Ptr f) {
        // Stored before the count rises, so whoever sees the new count also sees its stamp.
        stampUs = f->TimeStamp();
        ++frames;
    });
    ASSERT_EQ(fg.Start({ifm3d::buffer_id::XYZ}).wait_for(0s), std::future_status::ready);

    EXPECT_EQ(fg.SWTrigger().wait_for(0s), std::future_status::ready);
    const double held = scene->sceneTime();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(held, scene->sceneTime()) << "the scene stands while the frame is under way";
    EXPECT_EQ(0, frames.load());

    rendered.set_value();
    ASSERT_TRUE(ifm3d::sim::Settle());
    EXPECT_EQ(1, frames.load());
    // The frame is of the trigger's moment, on the scene's clock.
    EXPECT_EQ(triggeredUs.load(), stampUs.load());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(scene->timeOf(held).time_since_epoch()).count(),
              static_cast<long long>(triggeredUs.load()));
    for (int i = 0; i < 1000 && scene->sceneTime() == held; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_GT(scene->sceneTime(), held) << "and runs on once it is out";
    EXPECT_EQ(fg.Stop().wait_for(0s), std::future_status::ready);
}
