/*
 * Exercises the base class that the scales share, through a subclass whose connection and readings
 * live in memory. Part of it checks how weights become an integer mantissa with a decimal scale
 * factor, in ounces or grams; the rest checks the polling daemon, its records and the outcome of
 * commands. The test thread sets what the next reading gives while the daemon's thread takes
 * readings, so the tests wait for a counter or a condition instead of a fixed time. A fake clock
 * counts the 100 ms pauses the base asks for.
 */
#include "config/kl_config.h"
#include "scales/kl_scale.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_fake_clock.h"
#include "tests/common/kl_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

using namespace std::chrono_literals;
namespace pt = boost::property_tree;

namespace {

// A scale in memory: each reading gives the weight in pounds that the test
// set, or fails while the scale is "silent".
class FakeScale final : public KL_Scale {
public:
    explicit FakeScale(const KL_Clock& clock = KL_Clock::real(), KL_Config* config = nullptr) : KL_Scale(config, clock)
    {
        m_name = "Fake";
    }
    // The polling thread calls getScaleData(), which uses members of this class. It has to end
    // here, because by the time the base destructor runs those members are gone and the virtual
    // call no longer reaches this class.
    ~FakeScale() override { endPolling(); }

    bool connect() override
    {
        m_connected = connectable.load();
        return m_connected;
    }
    bool disconnect() override
    {
        m_connected = false;
        return true;
    }

    using KL_Scale::normalizeWeight;

    void show(double pounds, bool stable)
    {
        // Showing a weight also ends a silence begun by goSilent().
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_pounds = pounds;
        m_stableNext = stable;
        m_silent = false;
    }
    void goSilent()
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_silent = true;
    }
    void giveAlibi(const std::string& alibi)
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_alibi = alibi;
    }
    // Holds the next reading until release().
    void hold()
    {
        // The gate has its own mutex so that release() does not depend on m_mutex, which may be
        // held around a blocked reading.
        std::lock_guard<std::mutex> lock(m_gateMutex);
        m_held = true;
    }
    void release()
    {
        {
            // Changed under the mutex, so the waiting reading cannot miss it between testing the
            // flag and going to sleep.
            std::lock_guard<std::mutex> lock(m_gateMutex);
            m_held = false;
        }
        m_gate.notify_all();
    }

    std::atomic<bool> connectable{true};
    std::atomic<bool> atGate{false};
    // Counts readings that have passed the gate, not finished ones: it goes up before the values
    // are set. A test that needs a finished reading therefore waits for one more.
    std::atomic<int> readings{0};
    // What setTare does: fail, then leave time for readings to follow.
    std::atomic<bool> slowFailingTare{false};

protected:
    bool getScaleData() override
    {
        {
            std::unique_lock<std::mutex> lock(m_gateMutex);
            // Tells the test that a reading has reached the closed gate, so that it can tell a
            // stuck daemon from one that has yet to get there.
            atGate = m_held;
            m_gate.wait(lock, [this] { return !m_held; });
            atGate = false;
        }
        ++readings;
        // normalizeWeight() returns false while an earlier error is set, so without this reset one
        // failed reading would fail all that follow.
        m_errorCode = 0;
        m_errorMessage.clear();
        // Returns before weight, display and stable flag are touched, so a flag that is false
        // after a silent reading was cleared by the base class.
        if (m_silent) {
            m_errorCode = 1;
            m_errorMessage = "No response from the scale";
            return false;
        }
        m_rawData = "0x01";
        m_displayWeight = std::to_string(m_pounds) + " lb";
        m_isStable = m_stableNext;
        return normalizeWeight(POUND, m_pounds, NO_UNIT, 0);
    }
    std::string RecordAlibi() override { return m_alibi; }
    bool setTare() override
    {
        if (!slowFailingTare)
            return KL_Scale::setTare();
        // The error is set first and then left exposed to further readings, each of which clears
        // it; runCommand() must report it all the same.
        fail("Tare refused");
        // Both loops need a polling daemon and would spin forever without one. If the first ends
        // at 3 readings, the second runs until 6, so at least readings 4 and 5 have run in full
        // since the failure.
        while (readings < 3)
            std::this_thread::sleep_for(1ms);
        const int seen = readings;
        while (readings < seen + 3)
            std::this_thread::sleep_for(1ms);
        return false;
    }

private:
    double m_pounds = 0;
    bool m_stableNext = true;
    bool m_silent = false;
    std::string m_alibi;
    std::mutex m_gateMutex;
    std::condition_variable m_gate;
    bool m_held = false;
};

// Keeps the stored order, because the tests check the position of elements and not just their
// presence.
std::vector<std::string> keys(const pt::ptree& tree)
{
    std::vector<std::string> k;
    for (const auto& child : tree)
        k.push_back(child.first);
    return k;
}

}  // namespace

TEST(ScaleWeight, NormalisationTable)
{
    using U = KL_Scale::weight_units;
    const struct {
        const char* name;
        U unit;
        double value;
        U subUnit;
        // Added to the size of the value, so it follows its sign: -2.5 lb and 3 oz is -(40 + 3) =
        // -43 oz, hence -4300. Grams under pounds do not count: 1 lb stays 16 oz, hence 1600.
        double subValue;
        bool ok;
        // The mantissa has to fit 32 bits: 21474836.47 g gives 2147483647, the largest int, and
        // one hundredth more is refused. -2000000 lb is -32000000 oz, whose -3200000000 hundredths
        // are too small.
        int weight;
        // Small values get more decimals: 24 oz is 2400 with -2, 0.125 oz is 125 with -3 and
        // 0.00001 g is 1 with -5, the finest step here and also the one zero gets. A half at that
        // step rounds upwards, so 0.000005 g becomes 1 and -0.000005 g becomes 0.
        int scaleFactor;
        const char* weightUnit;
        // The two failures leave different traces: an unknown unit still stores the number, 2.5 as
        // 250 with -2, while a weight out of range stores 0 with factor 0 but keeps the unit.
        const char* error;
    } cases[] = {
        {"1.5 pounds", KL_Scale::POUND, 1.5, KL_Scale::NO_UNIT, 0, true, 2400, -2, "oz", ""},
        {"24 ounces", KL_Scale::OUNCE, 24, KL_Scale::NO_UNIT, 0, true, 2400, -2, "oz", ""},
        {"0.125 ounces", KL_Scale::OUNCE, 0.125, KL_Scale::NO_UNIT, 0, true, 125, -3, "oz", ""},
        {"0.0001 grams", KL_Scale::GRAM, 0.0001, KL_Scale::NO_UNIT, 0, true, 1, -4, "g", ""},
        {"0.00001 grams", KL_Scale::GRAM, 0.00001, KL_Scale::NO_UNIT, 0, true, 1, -5, "g", ""},
        {"0.000005 grams rounds up", KL_Scale::GRAM, 0.000005, KL_Scale::NO_UNIT, 0, true, 1, -5, "g", ""},
        {"-0.000005 grams rounds to zero", KL_Scale::GRAM, -0.000005, KL_Scale::NO_UNIT, 0, true, 0, -5, "g", ""},
        {"zero", KL_Scale::KILOGRAM, 0, KL_Scale::NO_UNIT, 0, true, 0, -5, "g", ""},
        {"-2.5 pounds and 3 ounces", KL_Scale::POUND, -2.5, KL_Scale::OUNCE, 3, true, -4300, -2, "oz", ""},
        {"1 kilogram and 250 grams", KL_Scale::KILOGRAM, 1, KL_Scale::GRAM, 250, true, 125000, -2, "g", ""},
        {"pounds ignore a gram sub-value", KL_Scale::POUND, 1, KL_Scale::GRAM, 5, true, 1600, -2, "oz", ""},
        {"metric tonne", KL_Scale::METRIC_TONNE, 1.5, KL_Scale::NO_UNIT, 0, true, 150000000, -2, "g", ""},
        {"short ton", KL_Scale::SHORT_TON, 1.5, KL_Scale::NO_UNIT, 0, true, 4800000, -2, "oz", ""},
        {"largest mantissa", KL_Scale::GRAM, 21474836.47, KL_Scale::NO_UNIT, 0, true, 2147483647, -2, "g", ""},
        {"unknown unit: stored unscaled", KL_Scale::NO_UNIT, 2.5, KL_Scale::NO_UNIT, 0, false, 250, -2, "",
         "Unknown weight units"},
        {"unit 7 is no unit", static_cast<U>(7), 1, KL_Scale::NO_UNIT, 0, false, 100, -2, "", "Unknown weight units"},
        {"mantissa too large is refused", KL_Scale::GRAM, 21474836.48, KL_Scale::NO_UNIT, 0, false, 0, 0, "g",
         "Weight out of range"},
        {"mantissa too small is refused", KL_Scale::POUND, -2000000, KL_Scale::NO_UNIT, 0, false, 0, 0, "oz",
         "Weight out of range"},
        {"beyond 64 bits is refused", KL_Scale::GRAM, 1e300, KL_Scale::NO_UNIT, 0, false, 0, 0, "g",
         "Weight out of range"},
    };
    for (const auto& c : cases) {
        // A new scale for each row, since an error left by one row would make the next return
        // false.
        FakeScale scale;
        EXPECT_EQ(scale.normalizeWeight(c.unit, c.value, c.subUnit, c.subValue), c.ok) << c.name;
        const KL_Scale::Reading r = scale.reading();
        EXPECT_EQ(r.weight, c.weight) << c.name;
        EXPECT_EQ(r.scaleFactor, c.scaleFactor) << c.name;
        EXPECT_EQ(r.weightUnit, c.weightUnit) << c.name;
        EXPECT_EQ(r.errorCode, c.ok ? 0 : 1) << c.name;
        EXPECT_EQ(r.errorMessage, c.error) << c.name;
    }
}

TEST(ScaleWeight, TextValuesArePlainNumbers)
{
    const struct {
        const char* name;
        const char* value;
        const char* subValue;
        // Blanks around a number pass, but exponents and hexadecimal, which the C library's number
        // parsing would accept, do not. One bad value refuses the pair: 12 with sub-value x stores
        // 0, not 12 lb.
        bool ok;
        int weight;
    } cases[] = {
        {"plain", "12.5", "0", true, 20000},
        {"blanks around", "  12.5 ", "0", true, 20000},
        {"text after the number", "12.5lb", "0", false, 0},
        {"text after the sub-value", "12.5", "0 oz", false, 0},
        {"exponent", "1e1", "0", false, 0},
        {"hexadecimal", "0x10", "0", false, 0},
        {"second point", "1.2.3", "0", false, 0},
        {"negative", "-3.25", "0", true, -5200},
        {"sub-value added", "12", "5", true, 19700},
        {"no number", "lb", "0", false, 0},
        {"points only", "..", "0", false, 0},
        {"two signs", "--3", "0", false, 0},
        {"bad sub-value", "12", "x", false, 0},
        {"infinite", "1e999", "0", false, 0},
    };
    for (const auto& c : cases) {
        FakeScale scale;
        // Pounds with ounces as sub-unit: 12 and 5 give 197 oz, hence 19700, and -3.25 gives -52
        // oz, hence -5200.
        EXPECT_EQ(scale.normalizeWeight(KL_Scale::POUND, c.value, KL_Scale::OUNCE, c.subValue), c.ok) << c.name;
        const KL_Scale::Reading r = scale.reading();
        EXPECT_EQ(r.weight, c.weight) << c.name;
        EXPECT_EQ(r.errorMessage, c.ok ? "" : "Not a weight value") << c.name;
    }
}

TEST(ScaleWeight, AFailureSetBeforeMakesTheResultFalse)
{
    FakeScale scale;
    ASSERT_FALSE(scale.normalizeWeight(KL_Scale::NO_UNIT, 1.0, KL_Scale::NO_UNIT, 0));
    // One gram is valid in itself; the result is false because the call does not clear the error
    // left by the unknown unit above.
    EXPECT_FALSE(scale.normalizeWeight(KL_Scale::GRAM, 1.0, KL_Scale::NO_UNIT, 0));
}

TEST(ScaleBase, EveryCommandIsUnsupported)
{
    FakeScale scale;
    for (auto command : {KL_Scale::Command::SetTare, KL_Scale::Command::SetZero, KL_Scale::Command::SetUnit,
                         KL_Scale::Command::SetFilterSpeed, KL_Scale::Command::CalibrateZero,
                         KL_Scale::Command::CalibrateSpan, KL_Scale::Command::FinalizeConfiguration}) {
        // SetTare belongs here too, as the fake passes it on to the base while slowFailingTare is
        // false.
        const KL_Scale::Outcome outcome = scale.runCommand(command, "kg");
        EXPECT_EQ(outcome.code, 1);
        EXPECT_EQ(outcome.message, "This function is not supported for this scale.");
    }
}

TEST(ScaleBase, ConfigurationIsReadOnce)
{
    KL_Config config;
    EXPECT_EQ(KL_Scale::configuredType(&config), "NONE");
    EXPECT_EQ(KL_Scale::configuredType(nullptr), "NONE");
    config.m_config.put("Configuration.UnprotectedParameters.ScaleParameters.ScaleType", "auto");
    config.m_config.put("Configuration.UnprotectedParameters.ScaleParameters.ScaleCommsParams", "0B67,555E");
    // Stored as auto but returned in upper case, so callers can compare against one spelling.
    EXPECT_EQ(KL_Scale::configuredType(&config), "AUTO");
    FakeScale scale(KL_Clock::real(), &config);
    config.m_config.put("Configuration.UnprotectedParameters.ScaleParameters.ScaleType", "USBHID");
    EXPECT_EQ(scale.name(), "Fake");
    EXPECT_TRUE(scale.getPropertyTree(0).empty());
}

namespace {

class ScaleDaemon : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The gate opens before the stop, because a reading still held there would make
        // stopDaemon() fail. This also covers a test that ended early at a failed assertion.
        scale.release();
        scale.stopDaemon();
    }

    // Declared before the scale, so it outlives the polling thread that the scale's destructor
    // ends.
    KL_FakeClock clock;
    FakeScale scale{clock};
};

}  // namespace

TEST_F(ScaleDaemon, NoRecordWhileNotPolling)
{
    EXPECT_TRUE(scale.getPropertyTree(0).empty());
    EXPECT_TRUE(scale.getPropertyTree(5000).empty());
    // Even with 5000 ms allowed there is no pause: without polling no stable reading can arrive.
    EXPECT_EQ(clock.count(100ms), 0);
}

TEST_F(ScaleDaemon, AStartThatCannotConnectFails)
{
    KL_LogCapture log;
    scale.connectable = false;
    EXPECT_FALSE(scale.startDaemon());
    EXPECT_FALSE(scale.isDaemonRunning());
    EXPECT_EQ(log.count("Failed to connect to the scale"), 1);
    // Connecting comes before the start is logged, so a failed connection leaves no start message.
    EXPECT_EQ(log.count("Starting the scale daemon"), 0);
}

TEST_F(ScaleDaemon, RecordOfAStableReading)
{
    KL_LogCapture log;
    scale.show(1.5, true);
    ASSERT_TRUE(scale.startDaemon());
    // A second start while polling succeeds without starting anything, which the single log
    // message below confirms.
    EXPECT_TRUE(scale.startDaemon());
    EXPECT_EQ(log.count("Starting the scale daemon"), 1);
    ASSERT_TRUE(KL_waitFor([&] { return scale.readings > 0; }));

    const pt::ptree record = scale.getPropertyTree(0);
    // The order is checked as well as the names; with no alibi and no error, neither element
    // appears.
    EXPECT_EQ(keys(record), (std::vector<std::string>{"<xmlattr>", "Weight", "ScaleFactor", "WeightUnit", "RawData",
                                                      "DisplayWeight", "IsStable"}));
    EXPECT_EQ(record.get<std::string>("<xmlattr>.Name"), "Fake");
    EXPECT_EQ(record.get<std::string>("Weight"), "2400");
    EXPECT_EQ(record.get<std::string>("ScaleFactor"), "-2");
    EXPECT_EQ(record.get<std::string>("WeightUnit"), "oz");
    EXPECT_EQ(record.get<std::string>("RawData"), "0x01");
    EXPECT_EQ(record.get<std::string>("IsStable"), "true");
    EXPECT_EQ(clock.count(100ms), 0);
}

TEST_F(ScaleDaemon, AlibiComesFirstAndAnErrorLast)
{
    scale.show(2, true);
    scale.giveAlibi("000123");
    ASSERT_TRUE(scale.startDaemon());
    ASSERT_TRUE(KL_waitFor([&] { return scale.readings > 0; }));
    EXPECT_EQ(keys(scale.getPropertyTree(0)).front(), "AlibiId");
    EXPECT_EQ(scale.getPropertyTree(0).get<std::string>("AlibiId"), "000123");

    scale.goSilent();
    const int seen = scale.readings;
    // If seen is 7, reading 8 passes the gate after the silence was set, and a count of 9 means
    // that reading 8 has ended. Waiting for 8 alone could catch it half done.
    ASSERT_TRUE(KL_waitFor([&] { return scale.readings > seen + 1; }));
    const pt::ptree record = scale.getPropertyTree(0);
    EXPECT_EQ(keys(record).back(), "Error");
    EXPECT_EQ(record.get<std::string>("Error.<xmlattr>.Code"), "1");
    EXPECT_EQ(record.get<std::string>("Error.<xmlattr>.Message"), "No response from the scale");
}

TEST_F(ScaleDaemon, AFailedReadingIsNeverCurrent)
{
    scale.show(2, true);
    ASSERT_TRUE(scale.startDaemon());
    ASSERT_TRUE(KL_waitFor([&] { return scale.reading().stable; }));
    scale.goSilent();
    const int seen = scale.readings;
    ASSERT_TRUE(KL_waitFor([&] { return scale.readings > seen + 1; }));
    const pt::ptree record = scale.getPropertyTree(0);
    EXPECT_EQ(record.get<std::string>("IsStable"), "false");
    // The last good weight stays in the record, 2 lb as 32 oz and hence 3200; the false IsStable
    // and the error mark it as not current.
    EXPECT_EQ(record.get<std::string>("Weight"), "3200");
    EXPECT_EQ(record.get<std::string>("Error.<xmlattr>.Code"), "1");
}

TEST_F(ScaleDaemon, WaitsForAStableReadingInStepsOf100ms)
{
    scale.show(3, false);
    ASSERT_TRUE(scale.startDaemon());
    ASSERT_TRUE(KL_waitFor([&] { return scale.readings > 0; }));

    // Forgets earlier pauses, so that each count below belongs to a single call.
    clock.forget();
    EXPECT_EQ(scale.getPropertyTree(0).get<std::string>("IsStable"), "false");
    EXPECT_EQ(clock.count(100ms), 0);
    EXPECT_EQ(scale.getPropertyTree(5000).get<std::string>("IsStable"), "false");
    // The weight stays unstable, so the full wait is used up: 5000 / 100 = 50 pauses.
    EXPECT_EQ(clock.count(100ms), 50);
    clock.forget();
    scale.getPropertyTree(250);
    // A part step counts as a whole one: 250 ms takes 3 pauses, not 2.
    EXPECT_EQ(clock.count(100ms), 3);

    scale.show(3, true);
    // show() only prepares the next reading, so the daemon must have taken it in before a call can
    // be expected to return without a pause.
    ASSERT_TRUE(KL_waitFor([&] { return scale.reading().stable; }));
    clock.forget();
    EXPECT_EQ(scale.getPropertyTree(5000).get<std::string>("IsStable"), "true");
    EXPECT_EQ(clock.count(100ms), 0);
}

TEST_F(ScaleDaemon, StopClearsTheReadingAndAStartMarksItUnknown)
{
    KL_LogCapture log;
    scale.show(3, true);
    ASSERT_TRUE(scale.startDaemon());
    ASSERT_TRUE(KL_waitFor([&] { return scale.reading().stable; }));
    EXPECT_TRUE(scale.stopDaemon());
    EXPECT_EQ(log.count("The scale daemon is stopped"), 1);
    EXPECT_FALSE(scale.isDaemonRunning());
    KL_Scale::Reading r = scale.reading();
    EXPECT_EQ(r.weightUnit, "");
    EXPECT_EQ(r.weight, 0);
    EXPECT_FALSE(r.stable);
    EXPECT_TRUE(scale.getPropertyTree(0).empty());
    // Stopping a daemon that is already stopped counts as success.
    EXPECT_TRUE(scale.stopDaemon());

    // Silent before the start, so that no reading sets a unit and the unknown checked below can
    // only come from the base class.
    scale.goSilent();
    ASSERT_TRUE(scale.startDaemon());
    const int seen = scale.readings;
    ASSERT_TRUE(KL_waitFor([&] { return scale.readings > seen; }));
    EXPECT_EQ(scale.reading().weightUnit, "unknown");
}

TEST_F(ScaleDaemon, DisconnectingEndsThePolling)
{
    ASSERT_TRUE(scale.startDaemon());
    // This merely clears m_connected; the polling thread notices it and ends by itself, hence the
    // wait.
    scale.disconnect();
    EXPECT_TRUE(KL_waitFor([&] { return !scale.isDaemonRunning(); }));
    EXPECT_TRUE(scale.getPropertyTree(0).empty());
}

TEST_F(ScaleDaemon, AStuckReadingFailsTheStopAndEndsLater)
{
    KL_LogCapture log;
    ASSERT_TRUE(scale.startDaemon());
    ASSERT_TRUE(KL_waitFor([&] { return scale.readings > 0; }));
    scale.hold();
    // Without this wait the stop could come before the daemon is stuck and succeed.
    ASSERT_TRUE(KL_waitFor([&] { return scale.atGate.load(); }));
    EXPECT_FALSE(scale.stopDaemon());
    EXPECT_EQ(log.count("Failed to stop the scale daemon"), 1);
    EXPECT_TRUE(scale.isDaemonRunning());
    // The failed stop remains in force: once the gate opens the thread ends without a second
    // stopDaemon(), and only then is a new start tried.
    scale.release();
    EXPECT_TRUE(KL_waitFor([&] { return !scale.isDaemonRunning(); }));
    EXPECT_TRUE(scale.startDaemon());
}

TEST_F(ScaleDaemon, ACommandOutcomeOutlivesTheReadingsThatFollow)
{
    scale.show(1, true);
    ASSERT_TRUE(scale.startDaemon());
    // Set only once the daemon is polling, since this setTare() waits for readings to go by.
    scale.slowFailingTare = true;
    const KL_Scale::Outcome outcome = scale.runCommand(KL_Scale::Command::SetTare);
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.message, "Tare refused");
    // Later readings have cleared the error in the shared state, so the outcome above must have
    // been kept apart from it.
    EXPECT_EQ(scale.reading().errorCode, 0);
}

TEST(ScaleTeardown, DeletingAPollingScaleEndsItsThreadFirst)
{
    KL_FakeClock clock;
    for (int i = 0; i < 20; ++i) {
        auto* scale = new FakeScale(clock);
        scale->show(i, true);
        ASSERT_TRUE(scale->startDaemon());
        // Deleted with no wait after the start, so the thread may be at a different stage each
        // time; the twenty rounds vary the timing.
        delete scale;
    }
}
