/*
 * Pins down how two Mettler Toledo drivers turn reply text into readings, first by handing strings
 * straight to the parsers, then by talking over a simulated serial line. One driver takes its unit
 * from a separate status record, while MT-SICS replies name the unit after the number. The table
 * tests build a new scale for each row, because a failed parse can leave values of the previous
 * reply in the reading. In the line tests the fake indicator answers by request text, and the port
 * has to be listed before the scale connects.
 */
#include "config/kl_config.h"
#include "scales/kl_mettler_toledo.h"
#include "scales/kl_mt_sics.h"
#include "tests/common/kl_fake_clock.h"
#include "tests/common/kl_fake_indicator.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_serial_ports.h"
#include "tests/common/kl_test_root.h"
#include "tests/common/kl_wait.h"
#include "utilities/kl_text.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// A status record of 21 bytes with the two bytes that matter.
std::string statusRecord(char byte9, char byte16)
{
    std::string record(21, '0');
    record[9] = byte9;
    record[16] = byte16;
    return record;
}

// Byte 16 tells the unit, 2 for pounds and 1 for kilograms; byte 9 is 2 in both, and the table
// below expects a record with 1 there to be refused.
const std::string kPounds = statusRecord('\x02', '\x02');
const std::string kKilograms = statusRecord('\x02', '\x01');

}  // namespace

TEST(MettlerStatus, TheRecordNamesTheUnit)
{
    const struct {
        const char* name;
        std::string record;
        bool ok;
        const char* display;
    } cases[] = {
        {"pounds", kPounds, true, "1.5 lb"},
        {"kilograms", kKilograms, true, "1.5 kg"},
        {"other protocol", statusRecord('\x01', '\x02'), false, ""},
        {"20 bytes", kPounds.substr(0, 20), false, ""},
        {"22 bytes", kPounds + "0", false, ""},
    };
    for (const auto& c : cases) {
        KL_MettlerToledo scale(nullptr);
        EXPECT_EQ(scale.parseStatus(c.record), c.ok) << c.name;
        if (!c.ok)
            continue;
        // The same bare number is parsed under both units, so the suffix in the display can only
        // come from the status record.
        EXPECT_TRUE(scale.parseScaleResponse("1.5")) << c.name;
        EXPECT_EQ(scale.reading().displayWeight, c.display) << c.name;
    }
}

TEST(MettlerReply, Table)
{
    const struct {
        const char* name;
        // STX is a literal of its own where a digit follows, because a hex escape takes in all hex
        // digits after it: \x0212.50 would be read as the single character \x0212 and then .50.
        std::string reply;
        bool ok;
        bool stable;
        // Hundredths of an ounce: 12.50 lb is 200 oz, hence 20000, and 0.25 lb is 4 oz, hence 400.
        int weight;
        const char* display;
        const char* error;
    } cases[] = {
        {"STX then the weight",
         "\x02"
         "12.50",
         true, true, 20000, "12.50 lb", ""},
        {"blanks after STX", "\x02   12.50", true, true, 20000, "12.50 lb", ""},
        {"blanks before STX",
         "  \x02"
         "3",
         true, true, 4800, "3 lb", ""},
        {"no STX", "0.25", true, true, 400, "0.25 lb", ""},
        {"in motion", "\x02?M", false, false, 0, "", "Scale unstable - no weight value: M"},
        {"minus sign", "\x02-12.50", false, false, 0, "",
         "Failed to parse the weight string from scale - unexpected length"},
        {"letters", "ES", false, false, 0, "", "Failed to parse the weight string from scale - unexpected length"},
    };
    for (const auto& c : cases) {
        KL_MettlerToledo scale(nullptr);
        // The replies carry no unit, so the scale must be told pounds first; the lb suffix and the
        // factor 16 in the expected weights rest on it.
        ASSERT_TRUE(scale.parseStatus(kPounds));
        EXPECT_EQ(scale.parseScaleResponse(c.reply), c.ok) << c.name;
        const KL_Scale::Reading r = scale.reading();
        // The raw reply is kept as hex for refused replies too.
        EXPECT_EQ(r.rawData, KL_stringToHex(c.reply)) << c.name;
        EXPECT_EQ(r.stable, c.stable) << c.name;
        EXPECT_EQ(r.weight, c.weight) << c.name;
        EXPECT_EQ(r.displayWeight, c.display) << c.name;
        EXPECT_EQ(r.errorMessage, c.error) << c.name;
    }
}

namespace {

// A Mettler Toledo scale on a simulated line. Pseudo-terminals take no 7-bit
// characters, so the line runs with 8.
class MettlerLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        config.m_config.put("Configuration.UnprotectedParameters.ScaleParameters.ScaleCommsParams", "9600,E,8,1");
        // Done before a test body builds its scale, so that the port and its settings are in place
        // when connect() runs.
        KL_listSerialPorts(root, {device.path()});
    }

    KL_TestRoot root;
    KL_Config config;
    KL_FakeIndicator device;
    KL_FakeClock clock;
};

}  // namespace

TEST_F(MettlerLine, TheFirstReadingLearnsTheUnitFromTheStatusRecord)
{
    device.answer("W", {"\x02  12.50\r"});
    device.answer("S\r", {kPounds + "\r"});
    KL_MettlerToledo scale(&config, clock);
    ASSERT_TRUE(scale.connect());
    // The whole exchange is W for the weight, S for the status record and a closing A. It is
    // waited for because the last bytes may reach the indicator after connect() has returned.
    EXPECT_TRUE(KL_waitFor([&] { return device.received() == "WS\rA\r"; })) << device.received();
    EXPECT_EQ(scale.reading().displayWeight, "12.50 lb");
    // The display keeps the scale's pounds while the stored unit is the normalised one, ounces.
    EXPECT_EQ(scale.reading().weightUnit, "oz");
}

TEST_F(MettlerLine, AStatusRecordOfAnotherLengthIsAskedForAgain)
{
    device.answer("W", {"\x02  12.50\r"});
    device.answer("S\r", {kPounds.substr(0, 20) + "\r"});
    KL_MettlerToledo scale(&config, clock);
    EXPECT_FALSE(scale.connect());
    // The record is one byte short each time, so connect() gives up after the third request. The
    // count of A below shows that a refused record is followed by an A as well.
    EXPECT_EQ(device.count("S\r"), 3);
    EXPECT_TRUE(KL_waitFor([&] { return device.count("A\r") == 3; }));
    EXPECT_EQ(scale.reading().errorMessage, "Failed to parse the scale status");
}

TEST_F(MettlerLine, DefaultsOfTheScale)
{
    KL_MettlerToledo scale(nullptr);
    EXPECT_EQ(scale.name(), "Mettler Toledo");
    EXPECT_EQ(scale.pollRequest(), "W");
    EXPECT_EQ(scale.commsParams(), "9600,E,7,1");
}

TEST(MtSicsReply, Table)
{
    const struct {
        const char* name;
        std::string reply;
        bool ok;
        bool stable;
        // Hundredths of a gram or an ounce where scaleFactor is -2: 12.34 kg is 12340 g, hence
        // 1234000; 12:5 lb:oz is 12 x 16 + 5 = 197 oz, hence 19700; 1:250 kg:g is 1250 g, hence
        // 125000.
        int weight;
        int scaleFactor;
        const char* unit;
        // A std::string because the denormal row builds its text at run time and a plain pointer
        // into that temporary would dangle. The column also shows how far a refused reply got:
        // 1e308 leaves no display and no stable flag, while --1.5 kg has already stored both when
        // the number is refused.
        std::string display;
        // The code does not mirror the return value: ES and an empty reply give false with code 0.
        int code;
        const char* error;
    } cases[] = {
        {"stable kilograms", "S S      12.34 kg\r", true, true, 1234000, -2, "g", "12.34 kg", 0, ""},
        {"dynamic", "S D      12.34 kg\r", true, false, 1234000, -2, "g", "12.34 kg", 0, ""},
        {"pounds and ounces", "S S 12:5 lb:oz\r", true, true, 19700, -2, "oz", "12 lb 5 oz", 0, ""},
        {"kilograms and grams", "S S 1:250 kg:g\r", true, true, 125000, -2, "g", "1 kg 250 g", 0, ""},
        {"upper-case units", "S S 1:8 LB:OZ\r", true, true, 2400, -2, "oz", "1 LB 8 OZ", 0, ""},
        {"grams alone", "S S     250.5 g\r", true, true, 25050, -2, "g", "250.5 g", 0, ""},
        {"GM alone", "S S 250 GM\r", true, true, 25000, -2, "g", "250 GM", 0, ""},
        {"gm after kg", "S S 1:250 kg:gm\r", true, true, 125000, -2, "g", "1 kg 250 gm", 0, ""},
        {"ounces alone", "S S 7.5 oz\r", true, true, 750, -2, "oz", "7.5 oz", 0, ""},
        {"KG", "S S -1.5 KG\r", true, true, -150000, -2, "g", "-1.5 KG", 0, ""},
        {"busy", "S I\r", false, false, 0, 0, "", " ", 1, "Scale is busy"},
        {"bad parameter", "S L\r", false, false, 0, 0, "", " ", 1, "Bad command parameter"},
        {"overload", "S +\r", false, false, 0, 0, "", " ", 1, "Overloaded"},
        {"underload", "S -\r", false, false, 0, 0, "", " ", 1, "Underloaded"},
        {"no unit", "S S 12.34\r", false, true, 1234, -2, "", "12.34 ", 1, "Unknown weight units"},
        {"exponent", "S S 1e308 kg\r", false, false, 0, 0, "", "", 1, "Not a weight value"},
        {"hexadecimal", "S S 0x10 kg\r", false, false, 0, 0, "", "", 1, "Not a weight value"},
        {"second point", "S S 1.2.5 kg\r", false, false, 0, 0, "", "", 1, "Not a weight value"},
        {"text after the unit", "S S 12.34 kgs\r", false, false, 0, 0, "", "", 1, "Not a weight value"},
        {"two points in a row", "S D 12..5 kg\r", false, false, 0, 0, "", "12..5 kg", 1, "Not a weight value"},
        {"two minus signs", "S S --1.5 kg\r", false, true, 0, 0, "", "--1.5 kg", 1, "Not a weight value"},
        {"denormal", "S S 0." + std::string(320, '0') + "1 kg\r", false, true, 0, 0, "",
         "0." + std::string(320, '0') + "1 kg", 1, "Not a weight value"},
        {"past the record", "S S 99999999999 g\r", false, true, 0, 0, "g", "99999999999 g", 1, "Weight out of range"},
        {"command error", "ES\r", false, false, 0, 0, "", "", 0, ""},
        {"empty", "", false, false, 0, 0, "", "", 0, ""},
    };
    for (const auto& c : cases) {
        KL_MT_SICS scale(nullptr);
        EXPECT_EQ(scale.parseScaleResponse(c.reply), c.ok) << c.name;
        const KL_Scale::Reading r = scale.reading();
        EXPECT_EQ(r.rawData, KL_stringToHex(c.reply)) << c.name;
        EXPECT_EQ(r.stable, c.stable) << c.name;
        EXPECT_EQ(r.weight, c.weight) << c.name;
        EXPECT_EQ(r.scaleFactor, c.scaleFactor) << c.name;
        EXPECT_EQ(r.weightUnit, c.unit) << c.name;
        EXPECT_EQ(r.displayWeight, c.display) << c.name;
        EXPECT_EQ(r.errorCode, c.code) << c.name;
        EXPECT_EQ(r.errorMessage, c.error) << c.name;
    }
}

TEST(MtSicsReply, AStatusErrorLeavesTheStableFlag)
{
    KL_MT_SICS scale(nullptr);
    ASSERT_TRUE(scale.parseScaleResponse("S S 1.0 kg\r"));
    // The weight parsed before makes flag and mantissa differ from their defaults, so the checks
    // below show that a busy reply changes neither: 1.0 kg is 1000 g and stays 100000.
    EXPECT_FALSE(scale.parseScaleResponse("S I\r"));
    EXPECT_TRUE(scale.reading().stable);
    EXPECT_EQ(scale.reading().weight, 100000);
}

TEST(MtSicsReply, DefaultsOfTheScale)
{
    KL_MT_SICS scale(nullptr);
    EXPECT_EQ(scale.name(), "Mettler Toledo MT-SICS");
    EXPECT_EQ(scale.pollRequest(), "SI\r\n");
    EXPECT_EQ(scale.commsParams(), "9600,E,7,1");
}

namespace {

const std::string kSi = "SI\r\n";

// An MT-SICS scale polling a simulated line (8 data bits: pseudo-terminals
// take no 7-bit characters), with a short read time-out.
class MtSicsLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        config.m_config.put("Configuration.UnprotectedParameters.ScaleParameters.ScaleCommsParams", "9600,E,8,1");
        KL_listSerialPorts(root, {device.path()});
        // Set before the start, so that the first poll already finds an answer.
        device.answer(kSi, {"S S 1.5 kg\r\n"});
        scale = std::make_unique<KL_MT_SICS>(&config, clock);
        scale->serial().setTimeoutMs(100);
        ASSERT_TRUE(scale->startDaemon());
    }
    // Polls with the reply until the reading shows the weight (mantissa) and
    // the error message.
    bool reads(const std::string& reply, int weight, const std::string& error)
    {
        device.answer(kSi, {reply});
        return KL_waitFor([&] {
            // Both values come from one returned Reading; with two calls a poll could fall between
            // them and mix the weight of one reply with the message of another.
            const KL_Scale::Reading r = scale->reading();
            return r.weight == weight && r.errorMessage == error;
        });
    }

    KL_TestRoot root;
    KL_Config config;
    KL_FakeIndicator device;
    KL_FakeClock clock;
    // Declared last so that it is destroyed first, while the configuration, the indicator and the
    // clock it was given still exist.
    std::unique_ptr<KL_MT_SICS> scale;
};

}  // namespace

TEST_F(MtSicsLine, PlainWeightsReadAndOthersFailTheReading)
{
    EXPECT_TRUE(reads("S S    2.50 kg\r\n", 250000, ""));
    // A refused reply leaves the last good mantissa, so the old 250000 is expected beside the new
    // error. The cleared stable flag is what keeps that old weight from passing as current.
    EXPECT_TRUE(reads("S S 1e308 kg\r\n", 250000, "Not a weight value"));
    EXPECT_FALSE(scale->reading().stable);
    EXPECT_TRUE(reads("S D 12:5 lb:oz\r\n", 19700, ""));
    EXPECT_TRUE(reads("S S 0x10 kg\r\n", 19700, "Not a weight value"));
    EXPECT_TRUE(reads("S S 250 gm\r\n", 25000, ""));
}

TEST_F(MtSicsLine, AnEndlessLineFailsTheReadingWithinItsBoundAndTheNextLineReads)
{
    ASSERT_TRUE(reads("S S 2 kg\r\n", 200000, ""));
    KL_LogCapture log;
    // No line end occurs in the stream, so the scale's line grows until it hits the limit and is
    // dropped.
    device.stream(std::string(256, 'x'));
    EXPECT_TRUE(reads("", 200000, "No response from the scale"));
    EXPECT_TRUE(KL_waitFor([&] { return device.count(kSi) >= 3; }));
    EXPECT_GE(log.count("A line from the serial port is longer than 1024 bytes: dropped up to its end"), 1);

    // The first good reply may be swallowed as the tail of the dropped line; the indicator gives
    // it again at the next poll, so a later one reads.
    device.stream("");
    EXPECT_TRUE(reads("S S 3 kg\r\n", 300000, ""));
    // The polling thread uses the serial object until it has stopped, so the buffer is inspected
    // only afterwards. Its capacity shows that the endless line did not make it grow past the
    // limit.
    ASSERT_TRUE(scale->stopDaemon());
    EXPECT_LE(scale->serial().bufferCapacity(), KL_Serial::kMaxLine);
}
