/*
 * Tests KL_DiniIndicator first on bare replies, then on a simulated line where the daemon polls
 * with READ. Taking a record there sends one extra PID request, and the answer to it decides which
 * weight the record shows. A good PID answer replaces the polled weight, while a silent or garbled
 * one leaves it in place and adds an error. The fixture therefore answers READ with 10.0 kg and
 * the PID tests use 12.50 kg, so the source of a weight can be told from its value.
 */
#include "config/kl_config.h"
#include "scales/kl_dini_indicator.h"
#include "tests/common/kl_fake_clock.h"
#include "tests/common/kl_fake_indicator.h"
#include "tests/common/kl_serial_ports.h"
#include "tests/common/kl_test_root.h"
#include "tests/common/kl_wait.h"
#include "utilities/kl_text.h"

#include <gtest/gtest.h>

namespace {

const std::string kRead = "READ\r\n";
const std::string kPid = "PID\r\n";

}  // namespace

// The two letters at the start decide the outcome before the number does: OL, UL and TL return
// false and leave weight at 0, yet the display text is still filled in, so "99999 kg" can be shown
// beside the error. ZR counts as stable as well as at zero.
TEST(DiniReply, Table)
{
    // Metric weights become grams and pounds become ounces, in hundredths: 1.5 t is 1500000 g,
    // stored as 150000000 with -2, and -1.25 lb is -20 oz, stored as -2000. Zero takes the factor
    // -5. An unknown unit leaves the number unconverted, so 12.5 stays 1250.
    const struct {
        const char* name;
        std::string reply;
        bool ok;
        bool stable;
        bool atZero;
        int weight;
        int scaleFactor;
        const char* display;
        const char* error;
    } cases[] = {
        {"stable kilograms", "ST,GS,   12.5,kg\r", true, true, false, 1250000, -2, "12.5 kg", ""},
        {"at zero", "ZR,GS,    0.0,kg\r", true, true, true, 0, -5, "0.0 kg", ""},
        {"pounds", "ST,NT,  -1.25,lb\r", true, true, false, -2000, -2, "-1.25 lb", ""},
        {"grams", "ST,GS,  250,g\r", true, true, false, 25000, -2, "250 g", ""},
        {"tonnes", "ST,GS,  1.5,t\r", true, true, false, 150000000, -2, "1.5 t", ""},
        {"in motion", "US,GS,   12.5,kg\r", true, false, false, 1250000, -2, "12.5 kg", ""},
        {"leading blanks", "  ST,GS, 2,kg\r", true, true, false, 200000, -2, "2 kg", ""},
        {"overload", "OL,GS,  99999,kg\r", false, false, false, 0, 0, "99999 kg", "Scale overloaded (out of range)"},
        {"underload", "UL,GS,  -9999,kg\r", false, false, false, 0, 0, "-9999 kg", "Scale underloaded (out of range)"},
        {"not level", "TL,GS,   12.5,kg\r", false, false, false, 0, 0, "12.5 kg", "Scale not level"},
        {"ounces are no Dini unit", "ST,GS,   12.5,oz\r", false, true, false, 1250, -2, "12.5 oz",
         "Unknown weight units"},
        {"no commas", "ST GS 12.5 kg\r", false, false, false, 0, 0, "", "Failed to parse the data from scale."},
        {"empty", "", false, false, false, 0, 0, "", "Failed to parse the data from scale."},
    };
    for (const auto& c : cases) {
        KL_DiniIndicator scale(nullptr);
        EXPECT_EQ(scale.parseScaleResponse(c.reply), c.ok) << c.name;
        const KL_Scale::Reading r = scale.reading();
        EXPECT_EQ(r.rawData, KL_stringToHex(c.reply)) << c.name;
        EXPECT_EQ(r.stable, c.stable) << c.name;
        EXPECT_EQ(r.atZero, c.atZero) << c.name;
        EXPECT_EQ(r.weight, c.weight) << c.name;
        EXPECT_EQ(r.scaleFactor, c.scaleFactor) << c.name;
        EXPECT_EQ(r.displayWeight, c.display) << c.name;
        EXPECT_EQ(r.errorMessage, c.error) << c.name;
    }
}

TEST(DiniReply, DefaultsOfTheIndicator)
{
    KL_DiniIndicator scale(nullptr);
    EXPECT_EQ(scale.name(), "Dini Indicator");
    EXPECT_EQ(scale.pollRequest(), "READ\r\n");
    EXPECT_EQ(scale.commsParams(), "9600,N,8,1");
    // No line is open here, so the text comes from refusing the command, not from a failed send.
    EXPECT_EQ(scale.runCommand(KL_Scale::Command::SetTare).message, "This function is not supported for this scale.");
}

namespace {

// A polling Dini indicator; the record a capture takes asks for the alibi.
class DiniAlibi : public ::testing::Test {
protected:
    void SetUp() override
    {
        KL_listSerialPorts(root, {device.path()});
        device.answer(kRead, {"ST,GS,   10.0,kg\r\n"});
        ASSERT_TRUE(scale.connect());
        // Bounds the wait for a PID answer, which one of the tests leaves out on purpose.
        scale.serial().setTimeoutMs(100);
        ASSERT_TRUE(scale.startDaemon());
        // connect() has already sent READ, so only a count above this base shows that the daemon
        // is polling.
        const int polls = device.count(kRead);
        ASSERT_TRUE(KL_waitFor([&] { return device.count(kRead) > polls; }));
    }

    KL_TestRoot root;
    KL_FakeIndicator device;
    KL_FakeClock clock;
    KL_DiniIndicator scale{nullptr, clock};
};

}  // namespace

TEST_F(DiniAlibi, TheAlibiRecordGivesTheNumberAndTheWeight)
{
    // The record's weight is the 12.50 kg given here, not the polled 10.0 kg, and its RawData is
    // put together in the form of a READ reply. The alibi number stays text, which keeps its
    // leading zeros.
    device.answer(kPid, {"PIDST,1,  12.50kg,GS  12.50kg,001234\r\n"});
    const auto record = scale.getPropertyTree(0);
    EXPECT_EQ(record.begin()->first, "AlibiId");
    EXPECT_EQ(record.get<std::string>("AlibiId"), "001234");
    EXPECT_EQ(record.get<std::string>("DisplayWeight"), "12.50 kg");
    EXPECT_EQ(record.get<std::string>("RawData"), KL_stringToHex("ST,GS,12.50,kg"));
    EXPECT_FALSE(record.get_child_optional("Error"));
    EXPECT_EQ(device.count(kPid), 1);
}

TEST_F(DiniAlibi, NoAlibiNumber)
{
    // NO in place of the number is a valid answer, not an error: the weight is still taken from it
    // and only AlibiId is left out.
    device.answer(kPid, {"PIDST,1,  12.50kg,GS  12.50kg,NO\r\n"});
    const auto record = scale.getPropertyTree(0);
    EXPECT_FALSE(record.get_child_optional("AlibiId"));
    EXPECT_EQ(record.get<std::string>("DisplayWeight"), "12.50 kg");
    EXPECT_FALSE(record.get_child_optional("Error"));
}

TEST_F(DiniAlibi, AnAlibiRecordInOverload)
{
    // The answer carries a number, but the overload outranks it: the record gets the error and no
    // AlibiId, so 001235 is not tied to an unusable weight.
    device.answer(kPid, {"PIDOL,1,  99999kg,GS  99999kg,001235\r\n"});
    const auto record = scale.getPropertyTree(0);
    EXPECT_FALSE(record.get_child_optional("AlibiId"));
    EXPECT_EQ(record.get<std::string>("IsStable"), "false");
    EXPECT_EQ(record.get<std::string>("Error.<xmlattr>.Message"), "Scale overloaded (out of range)");
}

TEST_F(DiniAlibi, ASilentOrGarbledAlibiRecord)
{
    const struct {
        const char* name;
        std::string reply;
        const char* error;
    } cases[] = {
        {"silent", "", "Failed to get an alibi ID"},
        {"garbled", "PID?\r\n", "Failed to parse PID response"},
    };
    // Each answer() call replaces the one before. In both rows the polled 10.0 kg survives, so the
    // error is the only sign that the record has no alibi behind it.
    for (const auto& c : cases) {
        device.answer(kPid, {c.reply});
        const auto record = scale.getPropertyTree(0);
        EXPECT_FALSE(record.get_child_optional("AlibiId")) << c.name;
        EXPECT_EQ(record.get<std::string>("DisplayWeight"), "10.0 kg") << c.name;
        EXPECT_EQ(record.get<std::string>("Error.<xmlattr>.Code"), "1") << c.name;
        EXPECT_EQ(record.get<std::string>("Error.<xmlattr>.Message"), c.error) << c.name;
    }
}
