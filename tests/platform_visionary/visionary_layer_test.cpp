// The Visionary layer: CoLa telegram bytes, the point-cloud formula, and the
// simulated camera behind a real control connection and depth stream on
// loopback, each test in a network namespace of its own.
#include "platform/visionary/kl_visionary.h"
#include "platform/visionary/kl_visionary_sim.h"
#include "tests/common/kl_child.h"
#include "tests/common/kl_private_net.h"
#include "tests/common/kl_test_root.h"
#include "tests/common/kl_visionary_test_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace visionary;

namespace {

std::vector<uint8_t> bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

struct WriterRow {
    const char* what;
    std::function<CoLaCommand()> build;
    std::vector<uint8_t> expected;
};

CoLaParameterWriter write(const char* name)
{
    return CoLaParameterWriter(CoLaCommandType::WRITE_VARIABLE, name);
}

}  // namespace

TEST(CoLaTelegram, WritersBuildTheBytesOfEachType)
{
    // Joins the readable head and the binary value. They are kept apart because a zero byte would
    // end a text literal early when it becomes a string.
    auto with = [](const std::string& head, std::vector<uint8_t> tail) {
        std::vector<uint8_t> b = bytes(head);
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    const WriterRow rows[] = {
        {"Bool true is one byte 1", [] { return write("enEdgeCorr").parameterBool(true).build(); },
         with("sWN enEdgeCorr ", {0x01})},
        {"USInt is one byte", [] { return write("timeSyncMode").parameterUSInt(30).build(); },
         with("sWN timeSyncMode ", {0x1E})},
        {"UInt is two bytes big-endian", [] { return write("BlobTcpPortAPI").parameterUInt(2114).build(); },
         with("sWN BlobTcpPortAPI ", {0x08, 0x42})},
        {"UDInt is four bytes big-endian", [] { return write("ntpClientTimeout").parameterUDInt(10000).build(); },
         with("sWN ntpClientTimeout ", {0x00, 0x00, 0x27, 0x10})},
        {"LReal is an IEEE double big-endian", [] { return write("lowerEdgeCorrThresh").parameterLReal(0.25).build(); },
         with("sWN lowerEdgeCorrThresh ", {0x3F, 0xD0, 0, 0, 0, 0, 0, 0})},
        {"FlexString is a length and the bytes",
         [] { return write("ntpClientServerAddress").parameterFlexString("10.1.2.3").build(); },
         with("sWN ntpClientServerAddress ", {0x00, 0x08, '1', '0', '.', '1', '.', '2', '.', '3'})},
        {"a method call without parameters has no separator",
         [] { return CoLaParameterWriter(CoLaCommandType::METHOD_INVOCATION, "mSCreboot").build(); },
         bytes("sMN mSCreboot")},
    };
    for (const auto& row : rows) {
        const CoLaCommand c = row.build();
        EXPECT_EQ(c.getBuffer(), row.expected) << row.what;
        EXPECT_EQ(c.getError(), CoLaError::OK) << row.what;
    }
}

TEST(CoLaTelegram, RepliesGiveTheirTypeNameAndError)
{
    const CoLaCommand written(bytes("sWA enEdgeCorr"));
    EXPECT_EQ(written.getType(), CoLaCommandType::WRITE_VARIABLE_RESPONSE);
    EXPECT_EQ(written.getName(), "enEdgeCorr");
    EXPECT_EQ(written.getError(), CoLaError::OK);

    // The error code follows sFA directly as two big-endian bytes, without a space: 00 0A is 10.
    const CoLaCommand refused({'s', 'F', 'A', 0x00, 0x0A});
    EXPECT_EQ(refused.getType(), CoLaCommandType::COLA_ERROR);
    EXPECT_EQ(refused.getError(), CoLaError::VARIABLE_WRITE_ACCESS_DENIED);

    EXPECT_EQ(CoLaCommand(bytes("xyz")).getError(), CoLaError::UNKNOWN_ERROR);
    EXPECT_EQ(CoLaCommand::networkErrorCommand().getError(), CoLaError::NETWORK_ERROR);

    std::vector<uint8_t> body = bytes("sAN GetChallenge ");
    body.push_back(0);
    body.push_back(7);
    const CoLaCommand reply(body);
    CoLaParameterReader r(reply);
    // Both start at values the reply does not hold, so a read that reports success but stores
    // nothing is noticed.
    uint8_t status = 9, value = 0;
    uint16_t more = 0;
    EXPECT_TRUE(r.readUSInt(status));
    EXPECT_TRUE(r.readUSInt(value));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(value, 7);
    EXPECT_FALSE(r.readUInt(more)) << "a read past the end fails";
}

namespace {

// The lens centre lies on a whole pixel, column 7 and row 5, so the ray through that pixel has x
// and y of exactly zero. In a 15 by 11 image this is the middle.
CameraParameters lens(int w, int h)
{
    CameraParameters p;
    p.width = w;
    p.height = h;
    p.fx = 146.5;
    p.fy = 146.0;
    p.cx = 7.0;
    p.cy = 5.0;
    p.k1 = -0.09;
    p.k2 = 0.02;
    p.f2rc = 1.5;
    return p;
}

}  // namespace

// Computes each point a second time in double precision and compares. The centre pixel has index 5
// * 15 + 7 = 82 and distance 4000 + 37 * 82 = 7034 quarter millimetres, or 1758.5 mm. Its ray has
// length 1, so z is 1.7585 - 0.0015 = 1.757 m.
TEST(PointCloud, EveryPixelFollowsTheLensAndRangeFormula)
{
    const int w = 15, h = 11;
    const CameraParameters p = lens(w, h);
    std::vector<uint16_t> distance(w * h), zeros(w * h, 0);
    for (int i = 0; i < w * h; ++i)
        distance[i] = static_cast<uint16_t>(4000 + 37 * i);
    // 0 and 0xFFFF stand for no distance and have to give a point of NaNs, not one at the origin
    // or far away. The ramp, 4000 to 10068, does not reach either value by itself.
    distance[3] = 0;
    distance[4] = 0xFFFF;
    VisionaryTMiniData frame;
    ASSERT_TRUE(frame.setFrame(1234, p, distance, zeros, zeros));
    std::vector<PointXYZ> cloud;
    frame.generatePointCloud(cloud);
    ASSERT_EQ(cloud.size(), size_t(w * h));
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            const int i = r * w + c;
            if (i == 3 || i == 4) {
                EXPECT_TRUE(std::isnan(cloud[i].x) && std::isnan(cloud[i].y) && std::isnan(cloud[i].z)) << i;
                continue;
            }
            // Takes the pixel to the plane at distance 1. Centre minus index makes columns to the
            // left and rows above positive.
            const double xp = (p.cx - c) / p.fx, yp = (p.cy - r) / p.fy;
            const double q = xp * xp + yp * yp, m = 1 + p.k1 * q + p.k2 * q * q;
            // The measured distance runs along the ray and not along z, so the ray (xd, yd, 1) is
            // divided by its length before the distance is applied.
            const double xd = xp * m, yd = yp * m, nrm = std::sqrt(xd * xd + yd * yd + 1);
            const double mm = 0.25 * distance[i];
            EXPECT_NEAR(cloud[i].x, xd / nrm * mm / 1000, 1e-6) << i;
            EXPECT_NEAR(cloud[i].y, yd / nrm * mm / 1000, 1e-6) << i;
            EXPECT_NEAR(cloud[i].z, mm / nrm / 1000 - p.f2rc / 1000, 1e-6) << i;
        }
    }
    // The optical centre looks straight ahead: x and y grow to the left and upwards.
    EXPECT_FLOAT_EQ(cloud[5 * w + 7].x, 0.f);
    EXPECT_GT(cloud[5 * w + 0].x, 0.f);
    EXPECT_GT(cloud[0 * w + 7].y, 0.f);
}

TEST(PointCloud, FramesWithMapsOfTheWrongSizeAreRefused)
{
    VisionaryTMiniData frame;
    const std::vector<uint16_t> ok(6, 1), shortMap(5, 1);
    CameraParameters p = lens(3, 2);
    EXPECT_FALSE(frame.setFrame(1, p, shortMap, ok, ok));
    EXPECT_FALSE(frame.setFrame(1, p, ok, ok, shortMap));
    p.width = 0;
    // Empty maps do fit a width of 0, as 0 * 2 is 0, so the refusal has to come from the size
    // itself.
    EXPECT_FALSE(frame.setFrame(1, p, {}, {}, {}));
    // Refusals leave the object usable: the same frame takes a proper set afterwards.
    EXPECT_TRUE(frame.setFrame(1, lens(3, 2), ok, ok, ok));
}

// Frames of one lens are to share a ray table. The cases with NaN matter because NaN is unequal to
// itself: a lookup that compared lens terms with == would miss on each frame and build the table
// again.
TEST(PointCloud, EachLensGetsItsRayTableOnceHoweverManyFramesCarryIt)
{
    struct Case {
        const char* name;
        void (*change)(CameraParameters&);
    };
    const Case cases[] = {
        {"a camera's lens", [](CameraParameters&) {}},
        {"fx not a number", [](CameraParameters& p) { p.fx = std::nan(""); }},
        {"every lens term not a number",
         [](CameraParameters& p) { p.fx = p.fy = p.cx = p.cy = p.k1 = p.k2 = std::nan(""); }},
    };
    int width = 5;
    for (const auto& c : cases) {
        // A size of its own, so no table of another case or test fits.
        CameraParameters p = lens(++width, 4);
        c.change(p);
        const size_t n = static_cast<size_t>(p.width) * p.height;
        const std::vector<uint16_t> distance(n, 4000), zeros(n, 0);
        // Frames held at once, as a camera's ring of data handlers holds them.
        std::vector<std::shared_ptr<VisionaryTMiniData>> frames;
        std::vector<PointXYZ> cloud;
        // The counter is not reset between cases, so only its growth within the case counts. Six
        // frames with two clouds each need the table twelve times, yet it may be built only once.
        const uint64_t before = VisionaryTMiniData::rayTablesBuilt();
        for (int f = 0; f < 6; ++f) {
            frames.push_back(std::make_shared<VisionaryTMiniData>());
            ASSERT_TRUE(frames.back()->setFrame(f, p, distance, zeros, zeros)) << c.name;
            frames.back()->generatePointCloud(cloud);
            frames.back()->generatePointCloud(cloud);
        }
        EXPECT_EQ(VisionaryTMiniData::rayTablesBuilt() - before, 1u) << c.name;
    }
}

// Gives each test one simulated camera on a fixed loopback address and a flat 16 by 12 source that
// feeds it. Tests talk to the camera through a VisionaryControl of their own and check its inner
// state through the camera pointer.
class SimCamera : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to come before the host adds the camera, which takes its address in the current
        // network namespace.
        KL_REQUIRE_PRIVATE_NETWORK();
        source = std::make_shared<KL_FlatVisionarySource>(16, 12);
        camera = KL_VisionarySimHost::instance().add(KL_TestCameraSettings("127.0.0.11", "11111111"), source);
        ASSERT_TRUE(camera);
    }
    // The host is one object for the whole process; without this the next test would find the
    // address taken.
    void TearDown() override { KL_VisionarySimHost::instance().clear(); }

    // Opening comes first, as the login travels over that connection; when it fails no login is
    // tried. Either failure only returns false and does not end the test, so callers wrap the call
    // in an ASSERT.
    bool connectAndLogIn(VisionaryControl& control, const std::string& password = "DOCK_WARD")
    {
        return control.open("127.0.0.11") && control.login(IAuthentication::UserLevel::SERVICE, password);
    }

    std::shared_ptr<KL_FlatVisionarySource> source;
    std::shared_ptr<KL_VisionarySimCamera> camera;
};

TEST_F(SimCamera, LoggedInWritesAreRecordedWithTheirValues)
{
    VisionaryControl control(VisionaryType::eVisionaryTMini);
    ASSERT_TRUE(connectAndLogIn(control));
    EXPECT_EQ(control.sendCommand(write("BlobTcpPortAPI").parameterUInt(2114).build()).getError(), CoLaError::OK);
    EXPECT_EQ(control.sendCommand(write("ntpClientServerAddress").parameterFlexString("127.0.0.1").build()).getError(),
              CoLaError::OK);
    EXPECT_EQ(control.sendCommand(write("scaleAmbFilter").parameterLReal(0.55).build()).getError(), CoLaError::OK);
    const auto writes = camera->writes();
    ASSERT_EQ(writes.size(), 3u);
    // The camera keeps each value as text, so the two bytes 08 42 come back as the decimal 2114.
    EXPECT_EQ(writes[0].name + "=" + writes[0].value, "BlobTcpPortAPI=2114");
    EXPECT_EQ(writes[1].name + "=" + writes[1].value, "ntpClientServerAddress=127.0.0.1");
    EXPECT_EQ(writes[2].name + "=" + writes[2].value, "scaleAmbFilter=0.55");

    EXPECT_EQ(control.sendCommand(write("noSuchVariable").parameterBool(true).build()).getError(),
              CoLaError::VARIABLE_UNKNOWN_INDEX);
    // USInt is one byte where the variable takes the two of a UInt. Neither this write nor the one
    // to the unknown name is recorded.
    EXPECT_EQ(control.sendCommand(write("BlobTcpPortAPI").parameterUSInt(1).build()).getError(),
              CoLaError::INVALID_DATA)
        << "a value of the wrong size";
    EXPECT_EQ(camera->writes().size(), 3u);
}

// One connection passes through four states: no login, a failed one, a good one and logged out.
// Only the third may write, and the single recorded write shows that refused values leave no
// record.
TEST_F(SimCamera, WritesNeedALoginWithTheCamerasPassword)
{
    VisionaryControl control(VisionaryType::eVisionaryTMini);
    ASSERT_TRUE(control.open("127.0.0.11"));
    EXPECT_EQ(control.sendCommand(write("enEdgeCorr").parameterBool(true).build()).getError(),
              CoLaError::VARIABLE_WRITE_ACCESS_DENIED);
    EXPECT_FALSE(control.login(IAuthentication::UserLevel::SERVICE, "WRONG"));
    EXPECT_EQ(control.sendCommand(write("enEdgeCorr").parameterBool(true).build()).getError(),
              CoLaError::VARIABLE_WRITE_ACCESS_DENIED);
    ASSERT_TRUE(control.login(IAuthentication::UserLevel::SERVICE, "DOCK_WARD"));
    EXPECT_EQ(control.sendCommand(write("enEdgeCorr").parameterBool(true).build()).getError(), CoLaError::OK);
    ASSERT_TRUE(control.logout());
    EXPECT_EQ(control.sendCommand(write("enEdgeCorr").parameterBool(false).build()).getError(),
              CoLaError::VARIABLE_WRITE_ACCESS_DENIED);
    EXPECT_EQ(camera->writes().size(), 1u);
}

TEST_F(SimCamera, InjectedRefusalsAnswerWithTheirErrorUntilLifted)
{
    VisionaryControl control(VisionaryType::eVisionaryTMini);
    ASSERT_TRUE(connectAndLogIn(control));
    camera->refuse("timeSyncMode", CoLaError::LOCAL_CONDITION_FAILED);
    EXPECT_EQ(control.sendCommand(write("timeSyncMode").parameterUSInt(1).build()).getError(),
              CoLaError::LOCAL_CONDITION_FAILED);
    // Error 0 lifts the refusal. The login is untouched, so the same write passes at once, and it
    // is the only one recorded.
    camera->refuse("timeSyncMode", 0);
    EXPECT_EQ(control.sendCommand(write("timeSyncMode").parameterUSInt(1).build()).getError(), CoLaError::OK);
    ASSERT_EQ(camera->writes().size(), 1u);
}

TEST_F(SimCamera, RebootDropsEveryConnectionAndTheCameraComesBack)
{
    VisionaryControl control(VisionaryType::eVisionaryTMini);
    ASSERT_TRUE(connectAndLogIn(control));
    // The reply is sent before the connection goes, so the caller still gets OK for the reboot and
    // sees the network error on the next command.
    const CoLaCommand reply =
        control.sendCommand(CoLaParameterWriter(CoLaCommandType::METHOD_INVOCATION, "mSCreboot").build());
    EXPECT_EQ(reply.getError(), CoLaError::OK);
    EXPECT_EQ(camera->reboots(), 1);
    EXPECT_EQ(control.sendCommand(write("enEdgeCorr").parameterBool(true).build()).getError(), CoLaError::NETWORK_ERROR)
        << "the session ends with the reboot";
    bool back = false;
    // The camera may be away for a while, so open is retried on the same control object, with up
    // to 200 pauses of 10 ms, about two seconds.
    for (int i = 0; i < 200 && !back; ++i) {
        back = control.open("127.0.0.11");
        if (!back)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(back);
    EXPECT_FALSE(camera->acquiring());
}

TEST_F(SimCamera, RebootNeedsALogin)
{
    VisionaryControl control(VisionaryType::eVisionaryTMini);
    ASSERT_TRUE(control.open("127.0.0.11"));
    EXPECT_EQ(
        control.sendCommand(CoLaParameterWriter(CoLaCommandType::METHOD_INVOCATION, "mSCreboot").build()).getError(),
        CoLaError::METHOD_IN_ACCESS_DENIED);
    EXPECT_EQ(camera->reboots(), 0);
}

TEST_F(SimCamera, StreamSendsFramesOnWholePeriodsAndHandsEachOutOnce)
{
    VisionaryControl control(VisionaryType::eVisionaryTMini);
    ASSERT_TRUE(control.open("127.0.0.11"));
    std::unique_ptr<FrameGrabberBase> grabber = control.createFrameGrabber();
    // Neither the stream nor starting acquisition needs a login; this session has none.
    ASSERT_TRUE(control.startAcquisition());
    EXPECT_TRUE(camera->acquiring());

    std::shared_ptr<VisionaryData> a, b;
    ASSERT_TRUE(grabber->genGetNextFrame(a, false, std::chrono::milliseconds(2000)));
    ASSERT_TRUE(grabber->genGetNextFrame(b, false, std::chrono::milliseconds(2000)));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->getWidth(), 16);
    EXPECT_EQ(a->getHeight(), 12);
    EXPECT_EQ(a->getCameraParameters().fx, 16);
    auto tmini = std::dynamic_pointer_cast<VisionaryTMiniData>(a);
    ASSERT_TRUE(tmini);
    EXPECT_EQ(tmini->getDistanceMap()[0], 8000);
    EXPECT_EQ(tmini->getIntensityMap()[0], 300);
    // At 30 frames per second the frames fall on the 33 1/3 ms grid of the clock.
    const uint64_t ta = a->getTimestampMS(), tb = b->getTimestampMS();
    ASSERT_GT(tb, ta);
    for (uint64_t t : {ta - KL_FlatVisionarySource::kEpochMs, tb - KL_FlatVisionarySource::kEpochMs}) {
        // Rounds up to the frame number, then goes back to milliseconds, rounded down. A time of
        // 33 gives 1989 / 1000 = 1 and 1000 / 30 = 33, which fits; 50 would give 2 and then 66,
        // which does not.
        const uint64_t n = (t * 30 + 999) / 1000;
        EXPECT_EQ(n * 1000 / 30, t);
    }

    // The newest frame goes out once; the handler given in comes back into use.
    VisionaryData* given = b.get();
    // From here current is the test's one reference to the frame, once b is reset. given keeps
    // only the raw address, since another shared pointer would count as a reader and keep the
    // handler from being reused. It is compared later and not dereferenced.
    std::shared_ptr<VisionaryData> current = b;
    b.reset();
    bool fresh = false;
    for (int i = 0; i < 500 && !fresh; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Returns false when there is no newer frame, hence the polling, with pauses that add up
        // to five seconds at most.
        fresh = grabber->genGetCurrentFrame(current);
    }
    ASSERT_TRUE(fresh);
    EXPECT_NE(current.get(), given);
    EXPECT_GT(current->getTimestampMS(), tb);
    // Once nothing new comes, nothing is handed out twice.
    camera->stall();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::shared_ptr<VisionaryData> drained;
    // The result does not matter: this takes the last frame if one is left, so that the next call
    // must find nothing.
    grabber->genGetCurrentFrame(drained);
    EXPECT_FALSE(grabber->genGetCurrentFrame(drained));
    ASSERT_TRUE(control.startAcquisition());
    bool reused = false;
    // The old handler need not come with the first frame, as others may be filled before it. next
    // is dropped at the end of each round, which releases its handler again.
    for (int i = 0; i < 10 && !reused; ++i) {
        std::shared_ptr<VisionaryData> next;
        if (grabber->genGetNextFrame(next, false, std::chrono::milliseconds(2000)))
            reused = next.get() == given;
    }
    EXPECT_TRUE(reused);
}

TEST_F(SimCamera, FramesHeldByACallerAreNeverRefilled)
{
    VisionaryControl control(VisionaryType::eVisionaryTMini);
    ASSERT_TRUE(control.open("127.0.0.11"));
    std::unique_ptr<FrameGrabberBase> grabber = control.createFrameGrabber();
    ASSERT_TRUE(control.startAcquisition());
    std::shared_ptr<VisionaryData> held;
    ASSERT_TRUE(grabber->genGetNextFrame(held, false, std::chrono::milliseconds(2000)));
    const uint64_t stamp = held->getTimestampMS();
    std::shared_ptr<VisionaryData> keep = held;  // a reader still holds it
    for (int i = 0; i < 5; ++i) {
        // slot is one more reference to the latest frame, and the call replaces it. In the first
        // round keep refers to that same frame, so its handler must not be filled again although
        // it was passed in.
        std::shared_ptr<VisionaryData> slot = held;
        ASSERT_TRUE(grabber->genGetNextFrame(slot, false, std::chrono::milliseconds(2000)));
        held = slot;
    }
    EXPECT_EQ(keep->getTimestampMS(), stamp);
}

TEST_F(SimCamera, AStalledCameraSendsNothingUntilAcquisitionStartsAgain)
{
    VisionaryControl control(VisionaryType::eVisionaryTMini);
    ASSERT_TRUE(control.open("127.0.0.11"));
    std::unique_ptr<FrameGrabberBase> grabber = control.createFrameGrabber();
    ASSERT_TRUE(control.startAcquisition());
    std::shared_ptr<VisionaryData> frame;
    ASSERT_TRUE(grabber->genGetNextFrame(frame, false, std::chrono::milliseconds(2000)));
    camera->stall();
    EXPECT_FALSE(grabber->genGetNextFrame(frame, false, std::chrono::milliseconds(300)));
    ASSERT_TRUE(control.stopAcquisition());
    ASSERT_TRUE(control.startAcquisition());
    EXPECT_TRUE(grabber->genGetNextFrame(frame, false, std::chrono::milliseconds(2000)));
}

TEST_F(SimCamera, FramesFollowTheWrittenRate)
{
    VisionaryControl control(VisionaryType::eVisionaryTMini);
    ASSERT_TRUE(connectAndLogIn(control));
    ASSERT_EQ(control.sendCommand(write("timeSynchronizationFPS").parameterUSInt(10).build()).getError(),
              CoLaError::OK);
    EXPECT_EQ(source->fps, 30) << "the rate counts once time synchronisation is on";
    ASSERT_EQ(control.sendCommand(write("timeSynchronizationEnabled").parameterBool(true).build()).getError(),
              CoLaError::OK);
    EXPECT_EQ(source->fps, 10);
    std::unique_ptr<FrameGrabberBase> grabber = control.createFrameGrabber();
    ASSERT_TRUE(control.startAcquisition());
    std::shared_ptr<VisionaryData> frame;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(grabber->genGetNextFrame(frame, false, std::chrono::milliseconds(2000)));
        // Works on the stamp with the epoch still in it, so kEpochMs has to be a multiple of 100
        // ms.
        EXPECT_EQ(frame->getTimestampMS() % 100, 0u) << "every 100 ms of the camera's clock";
    }
}

TEST_F(SimCamera, AMachineTooSlowToRenderInRealTimeSlowsTheSceneNotTheCamera)
{
    source->renderMs = 80;  // over two periods of 30 frames per second
    VisionaryControl control(VisionaryType::eVisionaryTMini);
    ASSERT_TRUE(control.open("127.0.0.11"));
    std::unique_ptr<FrameGrabberBase> grabber = control.createFrameGrabber();
    ASSERT_TRUE(control.startAcquisition());
    std::shared_ptr<VisionaryData> frame;
    ASSERT_TRUE(grabber->genGetNextFrame(frame, false, std::chrono::milliseconds(2000)));
    uint64_t last = frame->getTimestampMS();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(grabber->genGetNextFrame(frame, false, std::chrono::milliseconds(2000)));
        const uint64_t step = frame->getTimestampMS() - last;
        // Neighbouring frames on the 33 1/3 ms grid, at 0, 33, 66 and 100, lie 33 or 34 ms apart
        // in whole milliseconds. Stamps that followed the 80 ms render would lie further apart.
        EXPECT_TRUE(step == 33 || step == 34) << "frames " << step << " ms apart: the camera lost its rate";
        last = frame->getTimestampMS();
    }
}

TEST_F(SimCamera, ASkipOfTheSceneHoldsWhileAFrameOfBeforeIsStillRendering)
{
    source->renderMs = 300;  // a render is under way at almost any moment
    VisionaryControl control(VisionaryType::eVisionaryTMini);
    ASSERT_TRUE(control.open("127.0.0.11"));
    std::unique_ptr<FrameGrabberBase> grabber = control.createFrameGrabber();
    ASSERT_TRUE(control.startAcquisition());
    std::shared_ptr<VisionaryData> frame;
    ASSERT_TRUE(grabber->genGetNextFrame(frame, false, std::chrono::milliseconds(2000)));
    // Puts the skip into the middle of a 300 ms render, so that the frame being made still belongs
    // to the old time.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // half way through the next render
    camera->skipSceneTo(100.0);
    for (int i = 0; i < 2; ++i)  // the frame of before, then one of after the skip
        ASSERT_TRUE(grabber->genGetNextFrame(frame, false, std::chrono::milliseconds(2000)));
    // The scene time is in seconds and the stamp in milliseconds, so 100.0 becomes 100000 after
    // the epoch.
    EXPECT_GE(frame->getTimestampMS(), KL_FlatVisionarySource::kEpochMs + 100000);
    // Finishing the old frame must not set the scene back to that frame's moment.
    EXPECT_GE(camera->sceneTime(), 100.0);
}

TEST(SimHost, TakesOnlyFreeLoopbackAddresses)
{
    KL_REQUIRE_PRIVATE_NETWORK();
    auto source = std::make_shared<KL_FlatVisionarySource>(4, 3);
    KL_VisionarySimHost& host = KL_VisionarySimHost::instance();
    // An address outside loopback and a host name are both refused.
    EXPECT_FALSE(host.add(KL_TestCameraSettings("192.168.0.5", "1"), source));
    EXPECT_FALSE(host.add(KL_TestCameraSettings("camera.local", "1"), source));
    ASSERT_TRUE(host.add(KL_TestCameraSettings("127.0.0.21", "1"), source));
    EXPECT_FALSE(host.add(KL_TestCameraSettings("127.0.0.21", "2"), source));
    EXPECT_TRUE(host.find("127.0.0.21"));
    host.remove("127.0.0.21");
    EXPECT_FALSE(host.find("127.0.0.21"));
    EXPECT_TRUE(host.add(KL_TestCameraSettings("127.0.0.21", "3"), source)) << "the address is free again";
    host.clear();
}

// The session thread of a login still open at exit ends before the crypto
// library's clean-up; one ending after it leaves the library's per-thread
// state behind, which LeakSanitizer reports as the program's exit.
TEST(SimHost, StopsItsCamerasAtExitBeforeTheCryptoLibraryIsCleanedUp)
{
    KL_REQUIRE_PRIVATE_NETWORK();
    // Runs as a program of its own because clean-up at exit can only be seen when a whole process
    // ends. The child returns 2 when the camera cannot be added and 3 when opening or login fails.
    KL_Child child(KL_BuildProgram("tests/platform_visionary/kl_sim_exit_child"), {});
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.exitStatus(), 0) << child.report();
}

TEST(VisionaryControlTest, OpenFailsWithoutACameraAndOffLoopback)
{
    KL_REQUIRE_PRIVATE_NETWORK();
    VisionaryControl control(VisionaryType::eVisionaryTMini);
    EXPECT_FALSE(control.open("127.0.0.99"));
    EXPECT_FALSE(control.open("10.0.0.1")) << "the layer reaches only simulated cameras";
    EXPECT_FALSE(control.open(""));
    // Without a connection a command still returns, carrying NETWORK_ERROR, and login returns
    // false.
    EXPECT_EQ(control.sendCommand(write("enEdgeCorr").parameterBool(true).build()).getError(),
              CoLaError::NETWORK_ERROR);
    EXPECT_FALSE(control.login(IAuthentication::UserLevel::SERVICE, "DOCK_WARD"));
}
