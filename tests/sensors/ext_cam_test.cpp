// External video cameras against an MJPEG-over-HTTP camera served by the
// test on the loopback address.
#include "sensors/kl_ext_cam.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_mjpeg_camera.h"
#include "tests/common/kl_test_root.h"

#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using boost::property_tree::ptree;

namespace {

// Set before any stream is opened.
const bool kNoGphoto = KL_NoGphotoStreams();

ptree camerasXml(const std::string& body)
{
    ptree t;
    std::istringstream in("<ExternalCameras>" + body + "</ExternalCameras>");
    boost::property_tree::read_xml(in, t);
    return t.get_child("ExternalCameras");
}

std::string cameraXml(const std::string& path, const std::string& nameAttr)
{
    return "<ExternalCamera" + nameAttr + "><Path>" + path + "</Path></ExternalCamera>";
}

// Waits (bounded) until the condition holds.
template <typename F>
bool eventually(F condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A port on the loopback address where nothing listens.
int closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Mean colour (b, g, r) of a written picture.
cv::Scalar pictureColour(const std::string& file)
{
    const cv::Mat img = KL_imread(file);
    return img.empty() ? cv::Scalar(-1, -1, -1) : cv::mean(img);
}

class ExternalCameras : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kNoGphoto);
        for (const char* slot : {"/dev/shm/karlon/1/x", "/dev/shm/karlon/3/x"})
            root.write(slot, "");
    }

    KL_TestRoot root;
    KL_MjpegCamera camera;
};

}  // namespace

TEST(ExternalCameraHelpers, StreamAddressesAreLoggedWithoutCredentials)
{
    struct Case {
        const char* address;
        const char* logged;
    } const cases[] = {
        {"http://127.0.0.1:8080/cam", "http://127.0.0.1:8080/cam"},
        {"http://admin:secret@127.0.0.1/cam?x=1", "http://***@127.0.0.1/cam?x=1"},
        {"rtsp://user@127.0.0.1:554/s", "rtsp://***@127.0.0.1:554/s"},
        {"rtsp://u:p@ss@127.0.0.1/s", "rtsp://***@127.0.0.1/s"},
        {"http://127.0.0.1/path/a@b.mjpg", "http://127.0.0.1/path/a@b.mjpg"},
        {"/dev/video0", "/dev/video0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KL_maskStreamAddress(c.address), c.logged) << c.address;
}

TEST(ExternalCameraHelpers, OnlySafeNamesNameFiles)
{
    for (const char* ok : {"Dock3", "gate-2_left", "cam.v2", "Unknown"})
        EXPECT_TRUE(KL_isSafeCameraName(ok)) << ok;
    for (const char* bad : {"", "../x", "a/b", ".hidden", "Dock 3", "a%2F", "c\xc3\xa9", "x\ty", "a?b"})
        EXPECT_FALSE(KL_isSafeCameraName(bad)) << bad;
    EXPECT_FALSE(KL_isSafeCameraName(std::string(65, 'a')));
}

TEST(ExternalCameraHelpers, NearestFrameSkipsEmptySlotsAndComparesWholeStamps)
{
    const cv::Mat f(2, 2, CV_8UC3, cv::Scalar(1, 2, 3));
    const cv::Mat none;
    const uint64_t big = 1700000000000ULL;  // stamps of today's clock, beyond 32 bits
    struct Case {
        const char* name;
        std::vector<cv::Mat> frames;
        std::vector<uint64_t> stamps;
        uint64_t t;
        int slot;
    } const cases[] = {
        {"between two stamps, the nearer", {f, f, f}, {100, 200, 300}, 240, 1},
        {"exact tie, the lower slot", {f, f, f}, {100, 200, 300}, 250, 1},
        {"ring order does not matter", {f, f, f}, {300, 100, 200}, 290, 0},
        {"empty slot with stamp 0 is not a candidate", {f, none, f}, {big, 0, big + 500}, 10, 0},
        {"nothing recorded yet", {none, none}, {0, 0}, 5, -1},
        {"differences beyond 32 bits", {f, f}, {big - 4294967296ULL, big + 5000}, big, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KL_nearestFrameSlot(c.frames, c.stamps, c.t), c.slot) << c.name;
}

TEST_F(ExternalCameras, CaptureWritesTheFrameIntoTheResultSlot)
{
    camera.setColour(cv::Scalar(0, 0, 255));  // red
    KL_ExtCam cams(
        camerasXml(cameraXml(camera.url(), " Name=\"Dock3\"") + cameraXml(camera.url(), " Name=\"../../etc/x\"")));
    ASSERT_TRUE(cams.enabled());
    ASSERT_EQ(cams.buffers().size(), 2u);
    EXPECT_EQ(cams.buffers()[0]->name(), "Dock3");
    EXPECT_EQ(cams.buffers()[1]->name(), "ExternalCamera2");
    for (const auto& b : cams.buffers()) {
        EXPECT_TRUE(b->opened());
        EXPECT_TRUE(b->running());
        b->alignClock(1704067200000ULL);
        b->setRecording(true);
    }

    // Links come for every recording camera, pictures once a frame is in.
    ptree images;
    ASSERT_TRUE(eventually([&] {
        images.clear();
        cams.collectFrames(images, "3/", "LowResImage", 0);
        return root.exists("/dev/shm/karlon/3/Dock3.jpg") && root.exists("/dev/shm/karlon/3/ExternalCamera2.jpg");
    }));
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images.front().first, "LowResImage");
    EXPECT_EQ(images.front().second.get<std::string>("<xmlattr>.Url"), "/Results/3/Dock3.jpg");
    EXPECT_EQ(images.front().second.get<std::string>("<xmlattr>.Name"), "Dock3");
    EXPECT_EQ(images.back().second.get<std::string>("<xmlattr>.Url"), "/Results/3/ExternalCamera2.jpg");
    const cv::Scalar red = pictureColour(root.path("/dev/shm/karlon/3/Dock3.jpg"));
    EXPECT_GT(red[2], 200);
    EXPECT_LT(red[1], 40);

    // The stamps run on from the aligned clock; a wanted stamp far ahead gives the newest frame.
    EXPECT_GE(cams.buffers()[0]->lastTimeStampMs(), 1704067200000ULL);
    camera.setColour(cv::Scalar(255, 0, 0));  // blue
    ASSERT_TRUE(eventually([&] {
        cams.buffers()[0]->saveFrame(cams.buffers()[0]->lastTimeStampMs() + 20000, root.path("/dev/shm/karlon/"),
                                     false);
        return pictureColour(root.path("/dev/shm/karlon/Dock3.jpg"))[0] > 200;
    }));

    // A recent stamp picks a recorded frame too; with debug every slot is written.
    KL_LogCapture log;
    cams.buffers()[0]->saveFrame(cams.buffers()[0]->lastTimeStampMs() - 1, root.path("/dev/shm/karlon/"), true);
    EXPECT_EQ(log.count("Searching for "), 1);
    EXPECT_EQ(log.count("-> picked #"), 1);
    EXPECT_TRUE(root.exists("/dev/shm/karlon/Dock3_0.jpg"));
}

TEST_F(ExternalCameras, TenFailedGrabsStopTheCollection)
{
    KL_ExtCam cams(camerasXml(cameraXml(camera.url("admin:secret@"), " Name=\"Gate\"")));
    ASSERT_EQ(cams.buffers().size(), 1u);
    KL_cvImgBuffer& gate = *cams.buffers()[0];
    gate.setRecording(true);
    ASSERT_TRUE(eventually([&] {
        cams.buffers()[0]->saveFrame(0, root.path("/dev/shm/karlon/"), false);
        return root.exists("/dev/shm/karlon/Gate.jpg");
    }));

    KL_LogCapture log;
    camera.cut(true);
    ASSERT_TRUE(eventually([&] { return !gate.running(); }));
    const std::string masked = "http://***@127.0.0.1:";
    EXPECT_EQ(log.count("Failed to grab a frame from " + masked), 1);
    EXPECT_EQ(log.count("/cam?resolution=800x600&fps=10 after 10 trials -> stopping collection daemon"), 1);
    EXPECT_FALSE(gate.recording());
    EXPECT_TRUE(gate.opened());

    // A stopped camera gets no link; photographed alone it needs a fresh connection.
    ptree images;
    cams.collectFrames(images, "1/", "LowResImage", 0);
    EXPECT_TRUE(images.empty());
    gate.saveFrame(0, root.path("/dev/shm/karlon/1/"), false);
    EXPECT_EQ(log.count("Error opening video stream: " + masked), 1);
    EXPECT_FALSE(gate.opened());
    EXPECT_FALSE(gate.startDaemon());
    EXPECT_FALSE(root.exists("/dev/shm/karlon/1/Gate.jpg"));
    EXPECT_EQ(log.count("secret"), 0);
}

TEST_F(ExternalCameras, StoppedCameraIsPhotographedThroughAFreshConnection)
{
    KL_cvImgBuffer buffer(camera.url() + "?resolution=800x600&fps=10", "Side", true);
    camera.setColour(cv::Scalar(0, 255, 0));
    EXPECT_FALSE(buffer.running());
    buffer.saveFrame(0, root.path("/dev/shm/karlon/"), false);
    EXPECT_GT(pictureColour(root.path("/dev/shm/karlon/Side.jpg"))[1], 200);
}

TEST_F(ExternalCameras, StopGivesUpOnAStuckStreamAndStartsAgain)
{
    KL_cvImgBuffer buffer(camera.url() + "?resolution=800x600&fps=10", "Stuck", true);
    ASSERT_TRUE(buffer.startDaemon());
    EXPECT_TRUE(buffer.startDaemon());  // already running
    buffer.setRecording(true);
    ASSERT_TRUE(eventually([&] {
        buffer.saveFrame(0, root.path("/dev/shm/karlon/"), false);
        return root.exists("/dev/shm/karlon/Stuck.jpg");
    }));

    KL_LogCapture log;
    camera.stall();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the grab now waits in the stream
    buffer.stopDaemon();
    EXPECT_EQ(log.count("Failed to stop collecting frames from http://127.0.0.1:"), 1);
    EXPECT_FALSE(buffer.running());
    EXPECT_FALSE(buffer.recording());

    // A new thread on a new connection; the stuck one ends when its stream is cut.
    camera.cut(false);
    camera.resume();
    ASSERT_TRUE(buffer.startDaemon());
    buffer.setRecording(true);
    std::remove(root.path("/dev/shm/karlon/Stuck.jpg").c_str());
    ASSERT_TRUE(eventually([&] {
        buffer.saveFrame(0, root.path("/dev/shm/karlon/"), false);
        return root.exists("/dev/shm/karlon/Stuck.jpg");
    }));
    buffer.stopDaemon();
    EXPECT_FALSE(buffer.running());
}

TEST(ExternalCameraSetup, CamerasThatDoNotOpenAreDropped)
{
    KL_TestRoot root;
    KL_LogCapture log;
    const std::string port = std::to_string(closedPort());
    const std::string dead = "http://admin:secret@127.0.0.1:" + port + "/cam";
    // Neither our log nor the video library's own lines show the password.
    testing::internal::CaptureStderr();
    KL_ExtCam cams(camerasXml(cameraXml(dead, " Name=\"A\"") + "<Other/>" + cameraXml("", "")));
    const std::string stderrText = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(cams.enabled());
    EXPECT_TRUE(cams.buffers().empty());
    EXPECT_EQ(log.count("Error opening video stream: http://***@127.0.0.1:" + port +
                        "/cam?resolution=800x600&fps=10 -> ignoring this camera"),
              1);
    EXPECT_EQ(log.count(" -> ignoring this camera"), 2);
    EXPECT_EQ(log.count("Failed to connect to any external camera"), 1);
    EXPECT_EQ(log.count("secret"), 0);
    EXPECT_EQ(stderrText.find("secret"), std::string::npos) << stderrText;
    ptree images;
    cams.collectFrames(images, "0/", "LowResImage", 0);
    EXPECT_TRUE(images.empty());
}
