/*
 * Tests KL_CorvaleIndicator in two ways: replies go straight into parseScaleResponse() with no
 * line open, and whole commands run against a KL_FakeIndicator listed as the only serial port. On
 * that line, answers are keyed by the exact request text and have to be registered before the call
 * that sends it; connect() itself already polls. Where a KL_FakeClock is passed in, it counts the
 * scale's pauses, so a test can assert how long the scale meant to wait. Results are read back
 * through reading(), the Outcome, the captured log or the bytes the device received.
 */
#include "config/kl_config.h"
#include "scales/kl_corvale_indicator.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_pty.h"
#include "tests/common/kl_fake_clock.h"
#include "tests/common/kl_fake_indicator.h"
#include "tests/common/kl_serial_ports.h"
#include "tests/common/kl_wait.h"
#include "utilities/kl_text.h"

#include <gtest/gtest.h>

#include <memory>

using namespace std::chrono_literals;
using Command = KL_Scale::Command;

namespace {

// The weight request: connect() probes with it and the daemon repeats it.
const std::string kPoll = "SF#1\r\n";

}  // namespace

// An overload still counts as a parsed reply: parseScaleResponse() returns true and the trouble
// shows in the error fields, so true alone does not mean a usable weight. With an unknown unit it
// returns false, yet 12.5 stays in the reading as 1250, unconverted and without a unit.
TEST(CorvaleReply, Table)
{
    // Weights are converted to ounces or grams and held as an integer times ten to the power of
    // scaleFactor: 12.5 lb is 12.5 * 16 = 200 oz, stored as 20000 with -2, and 1.5 ST is 1.5 *
    // 2000 * 16 = 48000 oz, stored as 4800000. A zero weight takes the factor -5 instead.
    // zeroState follows the number, 1 for zero and -1 for another weight, while atZero needs the
    // letter Z, so the two can differ. Rows that end in an error leave zeroState at 0.
    const struct {
        const char* name;
        std::string reply;
        bool ok;
        bool stable;
        bool atZero;
        int weight;
        int scaleFactor;
        const char* weightUnit;
        const char* display;
        int zeroState;
        const char* error;
    } cases[] = {
        {"stable pounds", "\x02 12.5LG \r", true, true, false, 20000, -2, "oz", "12.5 lb", -1, ""},
        {"stable at zero", "\x02 0.0LGZ\r", true, true, true, 0, -5, "oz", "0.0 lb", 1, ""},
        {"zero weight without Z", "\x02 0.0LG \r", true, true, false, 0, -5, "oz", "0.0 lb", 1, ""},
        {"in motion", "\x02 12.5LGM\r", true, false, false, 20000, -2, "oz", "12.5 lb", -1, ""},
        {"negative kilograms", "\x02- 3.25KG \r", true, true, false, -325000, -2, "g", "-3.25 kg", -1, ""},
        {"ounces", "\x02 7.5OG \r", true, true, false, 750, -2, "oz", "7.5 oz", -1, ""},
        {"grams", "\x02 250GN \r", true, true, false, 25000, -2, "g", "250 g", -1, ""},
        {"short tons", "\x02 1.5TG \r", true, true, false, 4800000, -2, "oz", "1.5 ST", -1, ""},
        {"gross overload", "\x02 99.9LGO\r", true, false, false, 0, 0, "", "", 0,
         "Scale overloaded/underloaded (out of range)"},
        {"net overload", "\x02 99.9KNO\r", true, false, false, 0, 0, "", "", 0,
         "Scale overloaded/underloaded (out of range)"},
        {"NO outside a frame", "NO COMMAND\r", false, false, false, 0, 0, "", "", 0,
         "Failed to parse the scale's response"},
        {"no STX", " 12.5LG \r", false, false, false, 0, 0, "", "", 0, "Failed to parse the scale's response"},
        {"unknown unit letter", "\x02 12.5XG \r", false, true, false, 1250, -2, "", "", 0, "Unknown weight units"},
        {"points only", "\x02 ..LG \r", false, true, false, 0, 0, "", "", 0, "Not a weight value"},
        {"two minus signs", "\x02--3.0LG \r", false, true, false, 0, 0, "", "", 0, "Not a weight value"},
    };
    for (const auto& c : cases) {
        // A new scale for each row, so that no field left from the row before can pass for a
        // result of this one.
        KL_CorvaleIndicator scale(nullptr);
        EXPECT_EQ(scale.parseScaleResponse(c.reply), c.ok) << c.name;
        const KL_Scale::Reading r = scale.reading();
        EXPECT_EQ(r.rawData, KL_stringToHex(c.reply)) << c.name;
        EXPECT_EQ(r.stable, c.stable) << c.name;
        EXPECT_EQ(r.atZero, c.atZero) << c.name;
        EXPECT_EQ(r.weight, c.weight) << c.name;
        EXPECT_EQ(r.scaleFactor, c.scaleFactor) << c.name;
        EXPECT_EQ(r.weightUnit, c.weightUnit) << c.name;
        EXPECT_EQ(r.displayWeight, c.display) << c.name;
        EXPECT_EQ(r.zeroState, c.zeroState) << c.name;
        EXPECT_EQ(r.errorCode, *c.error ? 1 : 0) << c.name;
        EXPECT_EQ(r.errorMessage, c.error) << c.name;
    }
}

TEST(CorvaleReply, AnUnparsableReplyIsLoggedInPrintableForm)
{
    KL_LogCapture log;
    KL_CorvaleIndicator scale(nullptr);
    // Control bytes are logged as escapes: ESC becomes the four characters \x1b and cannot act on
    // a terminal showing the log. The doubled backslashes in the expected text are single ones in
    // the log.
    EXPECT_FALSE(scale.parseScaleResponse("\x1b[2J\x02oops\r"));
    EXPECT_EQ(log.count("Failed to parse the scale's response: \\x1b[2J\\x02oops\\r"), 1);
}

TEST(CorvaleReply, SetUpModeAnswerOnAConnectedScaleIsNoReply)
{
    KL_TestRoot root;
    KL_FakeIndicator device;
    device.answer(kPoll, {"\x02 1.0LG \r\n"});
    KL_listSerialPorts(root, {device.path()});
    KL_CorvaleIndicator scale(nullptr);
    ASSERT_TRUE(scale.connect());
    // Drops the poll that connect() sent, so the empty received() below proves that parsing wrote
    // nothing. The KEXIT command is sent while probing, not by the parser.
    device.clearReceived();
    EXPECT_FALSE(scale.parseScaleResponse("??\r"));
    EXPECT_EQ(scale.reading().errorMessage, "Failed to parse the scale's response");
    EXPECT_EQ(device.received(), "");
}

TEST(CorvaleReply, SetUpModeWhileProbingIsLeftWithKEXIT)
{
    KL_TestRoot root;
    KL_FakeIndicator device;
    device.answer(kPoll, {"??\r", "\x02 1.0LG \r"});
    KL_listSerialPorts(root, {device.path()});
    KL_FakeClock clock;
    KL_LogCapture log;
    KL_CorvaleIndicator scale(nullptr, clock);

    ASSERT_TRUE(scale.connect());
    EXPECT_EQ(device.received(), kPoll + "KEXIT\r\n" + kPoll);
    // The pause goes through the clock handed to the scale; one entry of 2 s means it was taken
    // once, not for each poll.
    EXPECT_EQ(clock.count(2s), 1);
    EXPECT_EQ(log.count("Scale might be in configuration mode -> sending KEXIT command..."), 1);
    EXPECT_EQ(scale.reading().displayWeight, "1.0 lb");
}

namespace {

// A connected Corvale indicator on a simulated line that acknowledges every
// set-up command "OK". The line's time-out is short: the commands always
// watch ten acknowledgement cycles, and most of them stay quiet.
class CorvaleSetUp : public ::testing::Test {
protected:
    // The poll answer must be in place before connect(), whose probe needs a weight to succeed.
    // clearReceived() then removes the probe, so the tests can compare received() with their own
    // commands alone.
    void SetUp() override
    {
        device.answer(kPoll, {"\x02 2.0LG \r"});
        // The filter commands cover the three levels the scale chooses from: 8 for slow, 2 for
        // fast and 4 for any other name. KTARE and KZERO are not in the list and get no answer.
        for (const char* command :
             {"SC.PRI.UNITS#1=kg\r\n", "SC.DIGFLTR1#1=8\r\n", "SC.DIGFLTR2#1=8\r\n", "SC.DIGFLTR3#1=8\r\n",
              "SC.DIGFLTR1#1=2\r\n", "SC.DIGFLTR2#1=2\r\n", "SC.DIGFLTR3#1=2\r\n", "SC.DIGFLTR1#1=4\r\n",
              "SC.DIGFLTR2#1=4\r\n", "SC.DIGFLTR3#1=4\r\n", "SC.WZERO#1\r\n", "SC.WVAL#1=10.5\r\n", "SC.WSPAN#1\r\n"})
            device.answer(command, {"OK\r\n"});
        KL_listSerialPorts(root, {device.path()});
        ASSERT_TRUE(scale.connect());
        scale.serial().setTimeoutMs(50);
        device.clearReceived();
    }
    // Ends the polling while the device and the clock still exist, also after a test that stopped
    // at a failed ASSERT.
    void TearDown() override { scale.stopDaemon(); }

    // The scale is declared last so that it is destroyed first: it uses the clock and the line of
    // the members above it.
    KL_TestRoot root;
    KL_FakeIndicator device;
    KL_FakeClock clock;
    KL_CorvaleIndicator scale{nullptr, clock};
};

}  // namespace

// Without a running daemon no readings can confirm a zero, so that command returns code 0 with a
// message asking the user to check. Filter and span take several lines in a fixed order, with the
// span weight sent before SC.WSPAN.
TEST_F(CorvaleSetUp, CommandsByteForByte)
{
    const struct {
        const char* name;
        Command command;
        const char* value;
        std::string sent;
        const char* message;
    } cases[] = {
        {"tare", Command::SetTare, "", "KTARE\r\n", ""},
        {"zero while not polling", Command::SetZero, "", "KZERO\r\n",
         "ZERO command sent, check if the scale is zeroed"},
        {"unit", Command::SetUnit, "kg", "SC.PRI.UNITS#1=kg\r\n", ""},
        {"slow filter", Command::SetFilterSpeed, "slow", "SC.DIGFLTR1#1=8\r\nSC.DIGFLTR2#1=8\r\nSC.DIGFLTR3#1=8\r\n",
         ""},
        {"fast filter", Command::SetFilterSpeed, "fast", "SC.DIGFLTR1#1=2\r\nSC.DIGFLTR2#1=2\r\nSC.DIGFLTR3#1=2\r\n",
         ""},
        {"any other filter", Command::SetFilterSpeed, "medium",
         "SC.DIGFLTR1#1=4\r\nSC.DIGFLTR2#1=4\r\nSC.DIGFLTR3#1=4\r\n", ""},
        {"zero calibration", Command::CalibrateZero, "", "SC.WZERO#1\r\n", ""},
        {"span calibration", Command::CalibrateSpan, "10.5", "SC.WVAL#1=10.5\r\nSC.WSPAN#1\r\n", ""},
    };
    for (const auto& c : cases) {
        device.clearReceived();
        const KL_Scale::Outcome outcome = scale.runCommand(c.command, c.value);
        EXPECT_EQ(outcome.code, 0) << c.name;
        EXPECT_EQ(outcome.message, c.message) << c.name;
        // KTARE and KZERO are not acknowledged, so runCommand() can return before the device has
        // read the bytes. The result of the wait is ignored because the comparison below fails
        // anyway and shows what did arrive.
        KL_waitFor([&] { return device.received().size() >= c.sent.size(); });
        EXPECT_EQ(device.received(), c.sent) << c.name;
    }
}

// The first set-up command stops the daemon, and it stays stopped through further ones until
// FinalizeConfiguration. A caller that leaves out the final step gets no new polled readings. Tare
// is no set-up command in this sense and leaves the polling alone.
TEST_F(CorvaleSetUp, SetUpStopsThePollingAndFinalizeStartsItAgain)
{
    ASSERT_TRUE(scale.startDaemon());
    EXPECT_EQ(scale.runCommand(Command::SetTare).code, 0);
    EXPECT_TRUE(scale.isDaemonRunning());
    EXPECT_EQ(scale.runCommand(Command::SetUnit, "kg").code, 0);
    EXPECT_FALSE(scale.isDaemonRunning());
    EXPECT_EQ(scale.runCommand(Command::CalibrateZero).code, 0);
    EXPECT_FALSE(scale.isDaemonRunning());

    // The daemon is stopped at this point, so no poll can slip in ahead of KSAVEEXIT.
    device.clearReceived();
    const KL_Scale::Outcome outcome = scale.runCommand(Command::FinalizeConfiguration);
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.message, "");
    // Compares only the start, because the restarted polling may already have added requests after
    // KSAVEEXIT.
    EXPECT_TRUE(KL_waitFor([&] { return device.received().rfind("KSAVEEXIT\r\n", 0) == 0; }));
    EXPECT_TRUE(scale.isDaemonRunning());
}

TEST_F(CorvaleSetUp, ARejectedStageEndsTheCommand)
{
    device.answer("SC.DIGFLTR1#1=4\r\n", {"??\r\n"});
    device.answer("SC.WVAL#1=10.5\r\n", {"??\r\n"});
    KL_Scale::Outcome outcome = scale.runCommand(Command::SetFilterSpeed, "normal");
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.message, "");
    EXPECT_EQ(device.received(), "SC.DIGFLTR1#1=4\r\n");

    device.clearReceived();
    outcome = scale.runCommand(Command::CalibrateSpan, "10.5");
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(device.received(), "SC.WVAL#1=10.5\r\n");
}

TEST_F(CorvaleSetUp, TheLastAcknowledgementOfTheTenCyclesDecides)
{
    const struct {
        const char* name;
        std::map<int, std::string> cycles;  // acknowledgement written during the nth cycle's pause
        int code;
        const char* message;
    } cases[] = {
        {"OK then ??", {{2, "OK\r\n"}, {5, "??\r\n"}}, 1, ""},
        {"?? then OK", {{1, "??\r\n"}, {10, "OK\r\n"}}, 0, ""},
        {"OK with text", {{3, "noise\r\nOK saved\r\n"}}, 0, " saved"},
        {"?? with text", {{3, "SC.WZERO#1 ?? range\r\n"}}, 1, " range"},
        {"nothing", {}, 1, "Failed to receive any acknowledgement"},
    };
    // Removes the automatic OK of the fixture, which would otherwise add an acknowledgement to
    // every row.
    device.forget("SC.WZERO#1\r\n");
    for (const auto& c : cases) {
        int cycle = 0;
        clock.onSleep([&](KL_FakeClock::Sleep d) {
            // Pauses of another length are not counted, so the numbers in the table match
            // acknowledgement cycles only.
            if (d != 100ms)
                return;
            // Counts before the lookup, so the first pause is cycle 1. A text written in cycle 10
            // still decides, which means the scale reads after each pause, not before it.
            const auto it = c.cycles.find(++cycle);
            if (it != c.cycles.end())
                device.write(it->second);
        });
        const KL_Scale::Outcome outcome = scale.runCommand(Command::CalibrateZero);
        EXPECT_EQ(cycle, 10) << c.name;
        EXPECT_EQ(outcome.code, c.code) << c.name;
        EXPECT_EQ(outcome.message, c.message) << c.name;
    }
    // The callback refers to cycle and c, which ended with the loop, so it has to go before the
    // scale is used again.
    clock.onSleep(nullptr);
}

// A value is placed inside a command line, where a line end finishes the command: the first row
// would turn into a unit command followed by KSAVEEXIT. A weight is plain digits with at most one
// point, so 1e3 and -5 are refused although they are numbers.
TEST_F(CorvaleSetUp, ClientValuesThatAreNoUnitOrWeightAreRefused)
{
    const struct {
        const char* name;
        Command command;
        std::string value;
        const char* message;
    } cases[] = {
        {"unit with a line end", Command::SetUnit, "kg\r\nKSAVEEXIT", "Not a valid scale unit"},
        {"unit with digits", Command::SetUnit, "kg2", "Not a valid scale unit"},
        {"empty unit", Command::SetUnit, "", "Not a valid scale unit"},
        {"long unit", Command::SetUnit, "kilograms", "Not a valid scale unit"},
        {"weight with a command", Command::CalibrateSpan, "10\r\nKSAVEEXIT", "Not a valid calibration weight"},
        {"negative weight", Command::CalibrateSpan, "-5", "Not a valid calibration weight"},
        {"exponent", Command::CalibrateSpan, "1e3", "Not a valid calibration weight"},
        {"two points", Command::CalibrateSpan, "1.2.3", "Not a valid calibration weight"},
        {"empty weight", Command::CalibrateSpan, "", "Not a valid calibration weight"},
    };
    // With the polling on, the rows also show that the value is checked first: an accepted unit
    // stops the daemon, a refused one leaves it running.
    ASSERT_TRUE(scale.startDaemon());
    for (const auto& c : cases) {
        const KL_Scale::Outcome outcome = scale.runCommand(c.command, c.value);
        EXPECT_EQ(outcome.code, 1) << c.name;
        EXPECT_EQ(outcome.message, c.message) << c.name;
        EXPECT_TRUE(scale.isDaemonRunning()) << c.name;
    }
    // received() also holds polls here, so the test looks for command texts instead of comparing
    // the whole.
    EXPECT_EQ(device.received().find("SC."), std::string::npos);
    EXPECT_EQ(device.received().find("KSAVEEXIT"), std::string::npos);
}

TEST_F(CorvaleSetUp, ALineThatFailsReportsTheSend)
{
    // With the line gone, SetZero fails at the send and does not reach its advice to check the
    // scale. CalibrateZero reports the general text for serial commands.
    device.hangUp();
    EXPECT_EQ(scale.runCommand(Command::SetTare).message, "Failed to send TARE command");
    EXPECT_EQ(scale.runCommand(Command::SetZero).message, "Failed to send ZERO command");
    EXPECT_EQ(scale.runCommand(Command::CalibrateZero).message, "Failed to send serial command to the scale");
    EXPECT_EQ(scale.runCommand(Command::FinalizeConfiguration).message, "Failed to send SAVE and EXIT command");
}

namespace {

// Zero commands wait for the readings of the running polling in real time.
class CorvaleZero : public ::testing::Test {
protected:
    // Polls are answered with 2.0 lb, so a zero is confirmed only where a test changes the answer.
    void SetUp() override
    {
        KL_listSerialPorts(root, {device.path()});
        device.answer(kPoll, {"\x02 2.0LG \r\n"});
        ASSERT_TRUE(scale.connect());
        scale.serial().setTimeoutMs(50);
    }

    // No TearDown() is needed: the destructor of the scale ends the polling, and as the last
    // member it goes before the device.
    KL_TestRoot root;
    KL_FakeIndicator device;
    KL_CorvaleIndicator scale{nullptr};
};

}  // namespace

TEST_F(CorvaleZero, AZeroReadingAfterTheCommandConfirmsIt)
{
    ASSERT_TRUE(scale.startDaemon());
    // Set before the command, so that the readings polled after it show zero. The empty message
    // tells this confirmed zero from the one sent without polling, which also returns code 0.
    device.answer(kPoll, {"\x02 0.0LGZ\r\n"});
    const KL_Scale::Outcome outcome = scale.runCommand(Command::SetZero);
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.message, "");
}

TEST_F(CorvaleZero, AWeightAfterTheCommandFailsIt)
{
    ASSERT_TRUE(scale.startDaemon());
    // The device goes on answering 2.0 lb, so code 1 comes from the readings, not from a failed
    // send.
    const KL_Scale::Outcome outcome = scale.runCommand(Command::SetZero);
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.message, "Failed to set zero");
}

namespace {

// A polling indicator whose weight is in motion.
class CorvalePolling : public ::testing::Test {
protected:
    void SetUp() override
    {
        KL_listSerialPorts(root, {device.path()});
        device.answer(kPoll, {"\x02 12.5LGM\r"});
        ASSERT_TRUE(scale.connect());
        ASSERT_TRUE(scale.startDaemon());
        // connect() has polled already, so its requests are counted as the base. With one so far,
        // the wait ends at three, when the daemon has been round at least once.
        const int polls = device.count(kPoll);
        ASSERT_TRUE(KL_waitFor([&] { return device.count(kPoll) > polls + 1; }));
    }

    KL_TestRoot root;
    KL_FakeIndicator device;
    KL_FakeClock clock;
    KL_CorvaleIndicator scale{nullptr, clock};
};

}  // namespace

TEST_F(CorvalePolling, RecordsOfAWeightInMotion)
{
    // Forgets the pauses made during set-up. The argument of getPropertyTree() is the longest wait
    // for a stable weight in milliseconds; 0 takes the current reading at once.
    clock.forget();
    auto record = scale.getPropertyTree(0);
    EXPECT_EQ(clock.count(100ms), 0);
    EXPECT_EQ(record.get<std::string>("<xmlattr>.Name"), "Corvale Indicator");
    EXPECT_EQ(record.get<std::string>("Weight"), "20000");
    EXPECT_EQ(record.get<std::string>("ScaleFactor"), "-2");
    EXPECT_EQ(record.get<std::string>("WeightUnit"), "oz");
    EXPECT_EQ(record.get<std::string>("DisplayWeight"), "12.5 lb");
    // Holds the nine bytes from STX to M, without the carriage return that ended the reply.
    EXPECT_EQ(record.get<std::string>("RawData"), "0x022031322e354c474d");
    EXPECT_EQ(record.get<std::string>("IsStable"), "false");
    EXPECT_FALSE(record.get_child_optional("Error"));

    record = scale.getPropertyTree(5000);
    // 5000 ms in steps of 100 ms makes 50 pauses. When the time is up the moving weight is still
    // returned, marked as not stable.
    EXPECT_EQ(clock.count(100ms), 50);
    EXPECT_EQ(record.get<std::string>("IsStable"), "false");

    device.answer(kPoll, {"\x02 12.0LG \r"});
    // Until the daemon has taken in the new answer, the next call could still see the moving
    // weight and pause.
    ASSERT_TRUE(KL_waitFor([&] { return scale.reading().stable; }));
    clock.forget();
    record = scale.getPropertyTree(5000);
    EXPECT_EQ(clock.count(100ms), 0);
    EXPECT_EQ(record.get<std::string>("DisplayWeight"), "12.0 lb");
    EXPECT_EQ(record.get<std::string>("IsStable"), "true");
}

TEST(CorvaleTeardown, DeletingAPollingIndicatorEndsThePollingAndClosesTheLine)
{
    KL_TestRoot root;
    KL_FakeIndicator device;
    device.answer(kPoll, {"\x02 1.0LG \r\n"});
    KL_listSerialPorts(root, {device.path()});
    KL_FakeClock clock;
    for (int i = 0; i < 3; ++i) {
        auto* scale = new KL_CorvaleIndicator(nullptr, clock);
        scale->serial().setTimeoutMs(20);
        ASSERT_TRUE(scale->connect());
        ASSERT_TRUE(scale->startDaemon());
        const int polls = device.count(kPoll);
        // Round i waits for more than i further polls, that is at least one, two and then three,
        // so the delete meets the polling at different points.
        ASSERT_TRUE(KL_waitFor([&] { return device.count(kPoll) > polls + i; }));
        delete scale;
        // The scale is gone, so the one handle still open is not its own; a second would mean that
        // its line was left open.
        EXPECT_EQ(KL_openCount(device.path()), 1);
    }
}
