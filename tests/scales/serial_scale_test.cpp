/*
 * Runs a Corvale indicator against fake serial ports and checks how it probes, reads replies and
 * reacts when the device stops answering. The tests script what a fake replies to the poll text
 * before they call connect(), because connect() already polls. Two tests go on to the daemon,
 * which polls by itself, so they wait for a state instead of checking at once.
 */
#include "config/kl_config.h"
#include "scales/kl_corvale_indicator.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_fake_clock.h"
#include "tests/common/kl_fake_indicator.h"
#include "tests/common/kl_serial_ports.h"
#include "tests/common/kl_wait.h"

#include <gtest/gtest.h>

#include <memory>

using namespace std::chrono_literals;

namespace {

const std::string kPoll = "SF#1\r\n";
// The space also ends the hex escape; a digit directly after \x02 would be read as part of it.
const std::string kStable = "\x02 12.5LG \r";

// Corvale indicators on listed ports, driven by the common serial driver.
class SerialScale : public ::testing::Test {
protected:
    // Lists the given number of indicators' ports.
    void listIndicators(int count)
    {
        std::vector<std::string> paths;
        for (int i = 0; i < count; ++i) {
            devices.push_back(std::make_unique<KL_FakeIndicator>());
            paths.push_back(devices.back()->path());
        }
        KL_listSerialPorts(root, paths);
    }
    std::unique_ptr<KL_CorvaleIndicator> makeScale(const std::string& comms = "")
    {
        // An empty text leaves the tree as it is, so a text put by an earlier call in the same
        // test stays in force.
        if (!comms.empty())
            config.m_config.put("Configuration.UnprotectedParameters.ScaleParameters.ScaleCommsParams", comms);
        return std::make_unique<KL_CorvaleIndicator>(&config, clock);
    }

    KL_TestRoot root;
    // The scale holds a pointer to this; the tests keep the scale in a local, which is destroyed
    // before the fixture.
    KL_Config config;
    KL_FakeClock clock;
    std::vector<std::unique_ptr<KL_FakeIndicator>> devices;
};

}  // namespace

TEST_F(SerialScale, ProbingFindsTheOneIndicatorThatAnswers)
{
    listIndicators(3);
    KL_FakeIndicator& answering = *devices[2];
    // The first poll gets nothing and the second a weight, so one silent try must not rule the
    // port out.
    answering.answer(kPoll, {"", kStable});
    KL_LogCapture log;
    auto scale = makeScale();

    ASSERT_TRUE(scale->connect());
    EXPECT_TRUE(scale->isConnected());
    EXPECT_EQ(answering.count(kPoll), 2);
    EXPECT_EQ(KL_openCount(answering.path()), 2);
    int silentTried = 0;
    for (int i = 0; i < 2; ++i) {
        const int polls = devices[i]->count(kPoll);
        // A silent port may be probed before the answering one or not reached at all; once
        // reached, it gets three polls.
        EXPECT_TRUE(polls == 0 || polls == 3) << polls;
        silentTried += polls / 3;
        EXPECT_EQ(KL_openCount(devices[i]->path()), 1) << "port " << i << " left open";
    }
    // Each poll logs an attempt and each unanswered one a failure: with both silent ports tried, 2
    // + 6 = 8 attempts and 1 + 6 = 7 failures.
    EXPECT_EQ(log.count("Corvale Indicator: trying to connect on port/dev/pts/"), 2 + 3 * silentTried);
    EXPECT_EQ(log.count("Scale connection parsing failed."), 1 + 3 * silentTried);
    EXPECT_EQ(log.count("Corvale Indicator: connected successfully to scale."), 1);
    EXPECT_EQ(scale->reading().displayWeight, "12.5 lb");

    EXPECT_FALSE(scale->connect());
    EXPECT_EQ(KL_openCount(answering.path()), 2);
}

TEST_F(SerialScale, CommsTextsDecideWhetherAnyPortIsTried)
{
    // The empty text has to come first: the cases share config and makeScale() does not write an
    // empty text, so further down it would repeat the case before it.
    const struct {
        const char* comms;
        bool connects;
    } cases[] = {
        {"", true},
        {"9600 N 8 1", true},
        {"9600,,N,,8,1", true},
        {"9600,N,8", false},
        {"9600,X,8,1", false},
        {"300,N,8,1", false},
        {"9600,N,9,1", false},
        {"9600,N,8,1.5", false},
    };
    listIndicators(1);
    devices[0]->answer(kPoll, {kStable});
    for (const auto& c : cases) {
        devices[0]->clearReceived();
        auto scale = makeScale(c.comms);
        EXPECT_EQ(scale->connect(), c.connects) << c.comms;
        // Nothing received shows that a bad text stops connect() before a poll goes out.
        EXPECT_EQ(devices[0]->received().empty(), !c.connects) << c.comms;
    }
}

TEST_F(SerialScale, NoListedPortNoScale)
{
    auto scale = makeScale();
    EXPECT_FALSE(scale->connect());
    EXPECT_FALSE(scale->isConnected());
}

TEST_F(SerialScale, TheLastLineThatIsNoEchoIsTheReply)
{
    // In the last case the echo ends the reply, so the line before it counts.
    const struct {
        const char* name;
        std::string reply;
        const char* display;
    } cases[] = {
        {"echo first", "SF#1\r\n\x02 1.5LG \r", "1.5 lb"},
        {"two lines", "\x02 1.5LG \r\n\x02 2.5LG \r", "2.5 lb"},
        {"echo last", "\x02 3.5LG \r\nSF#1\r\n", "3.5 lb"},
    };
    listIndicators(1);
    for (const auto& c : cases) {
        devices[0]->answer(kPoll, {c.reply});
        auto scale = makeScale();
        ASSERT_TRUE(scale->connect()) << c.name;
        EXPECT_EQ(scale->reading().displayWeight, c.display) << c.name;
    }
}

TEST_F(SerialScale, ASilentIndicatorLeavesAnErrorAndNoCurrentWeight)
{
    listIndicators(1);
    devices[0]->answer(kPoll, {kStable});
    auto scale = makeScale();
    ASSERT_TRUE(scale->connect());
    ASSERT_TRUE(scale->startDaemon());
    ASSERT_TRUE(KL_waitFor([&] { return scale->getPropertyTree(0).get<std::string>("IsStable", "") == "true"; }));

    devices[0]->answer(kPoll, {""});
    ASSERT_TRUE(KL_waitFor([&] { return scale->reading().errorCode == 1; }));
    // The old weight stays for display, while IsStable turns false so that it does not pass as
    // current.
    const auto record = scale->getPropertyTree(0);
    EXPECT_EQ(record.get<std::string>("IsStable"), "false");
    EXPECT_EQ(record.get<std::string>("DisplayWeight"), "12.5 lb");
    EXPECT_EQ(record.get<std::string>("Error.<xmlattr>.Message"), "No response from the scale");
    EXPECT_TRUE(scale->isDaemonRunning());
}

TEST_F(SerialScale, AnIndicatorThatGoesAwayEndsThePolling)
{
    listIndicators(1);
    devices[0]->answer(kPoll, {kStable});
    auto scale = makeScale();
    ASSERT_TRUE(scale->connect());
    ASSERT_TRUE(scale->startDaemon());
    // Silence leaves the daemon polling; a hang-up ends it, drops the connection and empties the
    // record.
    devices[0]->hangUp();
    EXPECT_TRUE(KL_waitFor([&] { return !scale->isDaemonRunning(); }));
    EXPECT_FALSE(scale->isConnected());
    EXPECT_TRUE(scale->getPropertyTree(0).empty());
}
