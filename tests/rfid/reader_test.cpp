/*
 * Drives the tag thread and writeKltrkTag() of KL_RfidReader with a fake device, whose flags the
 * test flips while the thread runs. startDaemon() connects and has a thread call awaitTags(),
 * which hands over the tags in view at every pass until the base's callback ends the loop. A write
 * has to stop that thread, call writeTag() and start the thread again, so the fake records each
 * write and checks that no thread is running at that moment.
 */
#include "rfid/kl_rfid_reader.h"
#include "tests/common/kl_log_capture.h"
#include "tests/rfid/kl_step_clock.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace std::chrono_literals;

namespace {

// A reader whose device is a list of tags reported at every poll.
class FakeReader : public KL_RfidReader {
public:
    explicit FakeReader(const KL_Clock& clock) : KL_RfidReader(nullptr, clock) {}
    ~FakeReader() override
    {
        // The thread runs this class's awaitTags() and uses its members, so it has to end here,
        // before they are destroyed; the base destructor would be too late. deviceGone is set
        // afterwards, so a pass made after this point fails the test.
        shutdownDaemon();
        deviceGone = true;
    }

    bool connect() override
    {
        ++connects;
        m_connected = connectWorks.load();
        return m_connected;
    }
    bool disconnect() override
    {
        m_connected = false;
        return true;
    }
    bool awaitTags(StopFn stop, TagFn onTag, ErrorFn onError) override
    {
        ++waits;
        if (!m_connected)
            return false;
        // stop() returns true to go on and false to end, so one pass is made before the callback
        // is asked for the first time.
        do {
            EXPECT_FALSE(deviceGone) << "the tag thread outlived the device";
            std::vector<KL_TagReport> now;
            {
                std::lock_guard<std::mutex> g(lock);
                now = inView;
            }
            for (auto& r : now)
                onTag(r);
            if (failPolls)
                onError("device unplugged");
            ++polls;
            // Imitates a poll that hangs: stop() is not asked until the test clears ignoreStop.
            // stuck tells the test that the thread has arrived here, which setting ignoreStop
            // alone does not.
            while (ignoreStop) {
                stuck = true;
                std::this_thread::sleep_for(1ms);
            }
            stuck = false;
        } while (stop());
        return true;
    }
    bool writeTag(const KL_ByteString& target, const KL_ByteString& pc, const KL_ByteString& newEpc, int mode) override
    {
        EXPECT_FALSE(isDaemonRunning()) << "writes only while the tag thread is stopped";
        writes.push_back({target, pc, newEpc, mode});
        // Also makes the next connect() fail, so the daemon cannot come back after the write,
        // whatever result writeWorks gives.
        if (dropConnectionOnWrite) {
            m_connected = false;
            connectWorks = false;
        }
        return writeWorks;
    }

    void see(const std::vector<KL_TagReport>& reports)
    {
        std::lock_guard<std::mutex> g(lock);
        inView = reports;
    }

    struct Write {
        KL_ByteString target, pc, newEpc;
        int mode;
    };
    std::mutex lock;
    std::vector<KL_TagReport> inView;
    std::vector<Write> writes;
    std::atomic<int> connects{0}, waits{0}, polls{0};
    std::atomic<bool> connectWorks{true}, writeWorks{true}, failPolls{false}, ignoreStop{false},
        dropConnectionOnWrite{false}, deviceGone{false}, stuck{false};
};

KL_ByteString bytes(std::initializer_list<int> values)
{
    KL_ByteString b;
    for (int v : values)
        b += static_cast<unsigned char>(v);
    return b;
}

const KL_ByteString kTid12 = bytes({0xE2, 0x80, 0x11, 0x60, 0x20, 0x00, 0x72, 0x1B, 0x0C, 0x4D, 0x08, 0xB3});

class Reader : public ::testing::Test {
protected:
    // Tries f up to 5000 times with 1 ms in between, so a condition that stays false costs at
    // least 5 seconds. f runs once more for the result and must bear repeated calls.
    template <typename F>
    bool eventually(F f)
    {
        for (int i = 0; i < 5000 && !f(); ++i)
            std::this_thread::sleep_for(1ms);
        return f();
    }

    KL_StepClock clock;
    FakeReader reader{clock};
};

}  // namespace

// The second start succeeds without a new connection or thread: connects stays 1, and more than
// two polls still belong to a single awaitTags() call.
TEST_F(Reader, StartConnectsOnceAndRunsOneThread)
{
    EXPECT_TRUE(reader.startDaemon());
    EXPECT_TRUE(reader.startDaemon());
    EXPECT_EQ(reader.connects, 1);
    ASSERT_TRUE(eventually([&] { return reader.polls > 2; }));
    EXPECT_EQ(reader.waits, 1);
    EXPECT_TRUE(reader.stopDaemon());
    EXPECT_FALSE(reader.isDaemonRunning());
}

TEST_F(Reader, StartFailsWhenTheReaderDoesNotConnect)
{
    KL_LogCapture log;
    reader.connectWorks = false;
    EXPECT_FALSE(reader.startDaemon());
    EXPECT_EQ(log.count("Failed to connect to the RFID reader"), 1);
    EXPECT_EQ(reader.waits, 0);
}

TEST_F(Reader, StopWithoutDaemonLogsNothing)
{
    KL_LogCapture log;
    EXPECT_TRUE(reader.stopDaemon());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Reader, TagThreadFeedsTheListAndSweepsIt)
{
    KL_LogCapture log;
    reader.see({{{"epc", KL_RfidTag::epcEncode(1, "AB1", 1000, 250, 800, 1)}}});
    EXPECT_EQ(reader.getTruckName(), "");
    ASSERT_TRUE(reader.startDaemon());
    ASSERT_TRUE(eventually([&] { return reader.getTruckName() == "AB1"; }));
    reader.see({});
    ASSERT_TRUE(eventually([&] { return reader.tagList().size() == 0; }));
    EXPECT_EQ(log.count("RFID tag [AB1] has expired"), 1);
    EXPECT_EQ(reader.getTruckName(), "");
    reader.stopDaemon();
}

// Each pass reports its error before it raises polls, so polls above 3 means at least four reports
// by the time of the stop.
TEST_F(Reader, PollErrorsAreLoggedAndPollingGoesOn)
{
    KL_LogCapture log;
    reader.failPolls = true;
    ASSERT_TRUE(reader.startDaemon());
    ASSERT_TRUE(eventually([&] { return reader.polls > 3; }));
    reader.stopDaemon();
    EXPECT_GE(log.count("Error in awaitTags(): device unplugged"), 3);
}

// The fake's disconnect() just clears m_connected and asks nobody to stop, so the thread ends only
// if the callback passed as stop takes the lost connection into account.
TEST_F(Reader, DisconnectEndsTheTagThread)
{
    ASSERT_TRUE(reader.startDaemon());
    reader.disconnect();
    EXPECT_TRUE(eventually([&] { return !reader.isDaemonRunning(); }));
}

// The wait for stuck makes sure the thread is inside the hanging poll before the stop is
// requested. The failed stop remains in force: once ignoreStop is cleared, the thread ends without
// a second request, and the last stopDaemon() succeeds.
TEST_F(Reader, StopThatTakesTooLongIsReported)
{
    KL_LogCapture log;
    ASSERT_TRUE(reader.startDaemon());
    reader.ignoreStop = true;
    ASSERT_TRUE(eventually([&] { return reader.stuck.load(); }));
    EXPECT_FALSE(reader.stopDaemon());
    EXPECT_EQ(log.count("Failed to stop the RFID reader daemon"), 1);
    EXPECT_TRUE(reader.isDaemonRunning());
    reader.ignoreStop = false;
    EXPECT_TRUE(eventually([&] { return !reader.isDaemonRunning(); }));
    EXPECT_TRUE(reader.stopDaemon());
}

TEST_F(Reader, DestructionJoinsTheTagThreadBeforeTheDeviceGoes)
{
    auto* other = new FakeReader(clock);
    other->see({{{"epc", KL_RfidTag::epcEncode(1, "AB1", 1000, 250, 800, 1)}}});
    ASSERT_TRUE(other->startDaemon());
    ASSERT_TRUE(eventually([&] { return other->polls > 2; }));
    delete other;  // the fake checks on every poll that its device is still there
}

// writeKltrkTag: which key is written, and what happens around the write.
TEST_F(Reader, WriteTargetsTheTidWhenLongEnoughElseTheEpc)
{
    const KL_ByteString oldEpc = KL_RfidTag::epcEncode(0, "", 0, 0, 0, 0);
    const KL_ByteString newEpc = KL_RfidTag::epcEncode(1, "T7", 900, 10, 20, 0);
    // The 12-byte TID is long enough to address the tag, which gives mode 1 with the TID as
    // target. With 4 bytes the write falls back to the old EPC and mode 0.
    const KL_RfidTag byTid(oldEpc, bytes({0x30, 0x00}), kTid12, {}, 0);
    const KL_RfidTag byEpc(oldEpc, bytes({0x30, 0x00}), bytes({1, 2, 3, 4}), {}, 0);

    EXPECT_EQ(reader.writeKltrkTag(byTid, newEpc), KL_RfidReader::WRITE_OK);
    EXPECT_EQ(reader.writeKltrkTag(byEpc, newEpc), KL_RfidReader::WRITE_OK);
    ASSERT_EQ(reader.writes.size(), 2u);
    EXPECT_EQ(reader.writes[0].target, kTid12);
    EXPECT_EQ(reader.writes[0].mode, 1);
    EXPECT_EQ(reader.writes[1].target, oldEpc);
    EXPECT_EQ(reader.writes[1].mode, 0);
    EXPECT_EQ(reader.writes[1].pc, bytes({0x30, 0x00}));
    EXPECT_EQ(reader.writes[1].newEpc, newEpc);
    EXPECT_EQ(reader.waits, 0) << "a stopped daemon is not started by a write";
    ASSERT_TRUE(reader.lastWrittenTag());
    EXPECT_EQ(reader.lastWrittenTag()->id(), "T7");
}

TEST_F(Reader, SuccessfulWriteEmptiesTheListAndResumesTheDaemon)
{
    const KL_ByteString blank = KL_RfidTag::epcEncode(0, "", 0, 0, 0, 0);
    reader.see({{{"epc", blank}, {"tid", kTid12}}});
    ASSERT_TRUE(reader.startDaemon());
    ASSERT_TRUE(eventually([&] { return reader.tagList().size() == 1; }));
    const auto tag = reader.tagList().getKltrkTag(KL_TAG_BLANK, "");
    ASSERT_TRUE(tag);
    const KL_ByteString truck = KL_RfidTag::epcEncode(1, "T7", 900, 10, 20, 0);
    // Takes the old EPC out of view before the write; otherwise the resumed thread would report it
    // again and the list would not stay empty.
    reader.see({});
    EXPECT_EQ(reader.writeKltrkTag(*tag, truck), KL_RfidReader::WRITE_OK);
    EXPECT_EQ(reader.tagList().size(), 0u);
    EXPECT_TRUE(reader.isDaemonRunning());
    EXPECT_TRUE(eventually([&] { return reader.waits == 2; }));
    // The written tag comes back under its new EPC.
    reader.see({{{"epc", truck}, {"tid", kTid12}}});
    EXPECT_TRUE(eventually([&] { return reader.getTruckName() == "T7"; }));
    reader.stopDaemon();
}

// After a failed write the tag still counts under its old EPC, so its list entry is kept.
// lastWrittenTag() stays unset, and the daemon resumes as it does after a success.
TEST_F(Reader, FailedWriteKeepsTheListAndReportsSeventeen)
{
    const KL_ByteString blank = KL_RfidTag::epcEncode(0, "", 0, 0, 0, 0);
    reader.see({{{"epc", blank}}});
    ASSERT_TRUE(reader.startDaemon());
    ASSERT_TRUE(eventually([&] { return reader.tagList().size() == 1; }));
    reader.writeWorks = false;
    EXPECT_EQ(reader.writeKltrkTag(reader.tagList().getTags()[0], blank), KL_RfidReader::WRITE_FAILED);
    EXPECT_EQ(reader.tagList().size(), 1u);
    EXPECT_TRUE(reader.isDaemonRunning());
    EXPECT_FALSE(reader.lastWrittenTag());
    reader.stopDaemon();
}

TEST_F(Reader, DaemonThatDoesNotStopBlocksTheWrite)
{
    ASSERT_TRUE(reader.startDaemon());
    reader.ignoreStop = true;
    ASSERT_TRUE(eventually([&] { return reader.stuck.load(); }));
    const KL_RfidTag tag(KL_RfidTag::epcEncode(0, "", 0, 0, 0, 0), {}, {}, {}, 0);
    EXPECT_EQ(reader.writeKltrkTag(tag, tag.epc), KL_RfidReader::WRITE_DAEMON_NOT_STOPPED);
    EXPECT_TRUE(reader.writes.empty());
    // Without this the thread would spin for ever and shutdownDaemon() in the destructor could not
    // see it end.
    reader.ignoreStop = false;
}

TEST_F(Reader, DaemonThatDoesNotRestartReportsEighteen)
{
    const KL_RfidTag tag(KL_RfidTag::epcEncode(0, "", 0, 0, 0, 0), {}, {}, {}, 0);
    // The failed restart outranks the result of the write: both rounds give the same code, and
    // lastWrittenTag() stays unset even when the tag was written.
    for (bool writeWorks : {true, false}) {
        SCOPED_TRACE(writeWorks ? "after a successful write" : "after a failed write");
        // The write of the round before has switched connectWorks off.
        reader.connectWorks = true;
        reader.dropConnectionOnWrite = true;
        reader.writeWorks = writeWorks;
        ASSERT_TRUE(reader.startDaemon());
        EXPECT_EQ(reader.writeKltrkTag(tag, tag.epc), KL_RfidReader::WRITE_DAEMON_NOT_RESTARTED);
        EXPECT_FALSE(reader.isDaemonRunning());
        EXPECT_FALSE(reader.lastWrittenTag());
    }
}

TEST(ReaderSettings, AccessPasswordIsASettingNeverLogged)
{
    // Stubs the device calls and makes accessPassword() and m_parameters public, so the setting
    // can be tested without a port.
    struct Probe : KL_RfidReader {
        using KL_RfidReader::KL_RfidReader;
        bool awaitTags(StopFn, TagFn, ErrorFn) override { return false; }
        bool writeTag(const KL_ByteString&, const KL_ByteString&, const KL_ByteString&, int) override { return false; }
        using KL_RfidReader::accessPassword;
        using KL_RfidReader::m_parameters;
    };
    Probe probe(nullptr);
    std::uint32_t password = 1;
    ASSERT_TRUE(probe.accessPassword(password));
    EXPECT_EQ(password, 0u) << "default 00000000";
    probe.m_parameters.put("AccessPassword", " 1A2b3C4d ");
    ASSERT_TRUE(probe.accessPassword(password));
    EXPECT_EQ(password, 0x1A2B3C4Du);
    // Seven digits, nine digits, a letter that is not hexadecimal, and a sign. The last one has
    // eight characters and would pass a mere length check, and parsing in the manner of strtoul()
    // would accept the minus.
    for (const char* bad : {"1234567", "123456789", "1234567G", "-1234567"}) {
        KL_LogCapture log;
        probe.m_parameters.put("AccessPassword", bad);
        EXPECT_FALSE(probe.accessPassword(password)) << bad;
        EXPECT_EQ(log.count(bad), 0) << "the password never reaches the log";
    }
}
