/*
 * Tests how KL_Scale::fetchScale() turns the configured ScaleType into a connected scale or null.
 * Each test writes its settings with put() before calling fetch(), then checks which drivers were
 * tried through the captured log and through the requests that reached the device. The one fake
 * device answers only SI, so the other serial drivers go through all their attempts and fail.
 */
#include "config/kl_config.h"
#include "scales/kl_scale.h"
#include "tests/common/kl_fake_clock.h"
#include "tests/common/kl_fake_indicator.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_serial_ports.h"
#include "tests/common/kl_test_root.h"
#include "tests/scales/kl_fake_hid.h"
#include "utilities/kl_serial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

const std::string kSics = "SI\r\n";

// An MT-SICS indicator on the one listed port; pseudo-terminals take only
// 8-bit characters, so every serial candidate is told so.
class ScaleFactory : public ::testing::Test {
protected:
    void SetUp() override
    {
        KL_listSerialPorts(root, {device.path()});
        device.answer(kSics, {"S S      12.34 kg\r\n"});
        put("ScaleParameters.ScaleCommsParams", "9600,N,8,1");
    }
    void put(const std::string& key, const std::string& value)
    {
        config.m_config.put("Configuration.UnprotectedParameters." + key, value);
    }
    // The caller owns the returned scale. It uses the fixture's clock, so it has to be gone before
    // the fixture is.
    std::unique_ptr<KL_Scale> fetch() { return std::unique_ptr<KL_Scale>(KL_Scale::fetchScale(&config, clock)); }

    // Position of the first log line equal to the text; -1 when there is none.
    static int position(const KL_LogCapture& log, const std::string& text)
    {
        const auto lines = log.lines();
        // Compares whole lines because "Trying Mettler Toledo" is also the start of a later line.
        // log.count() differs: it finds a text inside a line too.
        const auto it = std::find(lines.begin(), lines.end(), text);
        return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
    }

    KL_TestRoot root;
    KL_Config config;
    // Not passed to fetchScale(), yet the USB scales attached to it are the ones that the search
    // finds.
    KL_FakeHid hid;
    KL_FakeIndicator device;
    KL_FakeClock clock;
};

}  // namespace

TEST_F(ScaleFactory, NoTypeNoScaleAndNoProbing)
{
    KL_LogCapture log;
    EXPECT_EQ(fetch(), nullptr);
    EXPECT_EQ(log.count("Fetching for a scaleType"), 0);
    EXPECT_EQ(device.received(), "");
}

TEST_F(ScaleFactory, AutoInAnyCaseTriesTheDriversInOrder)
{
    put("ScaleParameters.ScaleType", "auto");
    KL_LogCapture log;
    const auto scale = fetch();
    ASSERT_NE(scale, nullptr);
    EXPECT_EQ(scale->name(), "Mettler Toledo MT-SICS");
    EXPECT_TRUE(scale->isConnected());
    // The scale comes back connected but not polling; starting the daemon is left to the caller.
    EXPECT_FALSE(scale->isDaemonRunning());

    const std::vector<std::string> order = {"Fetching for a scaleType AUTO", "Trying USB Scale",
                                            "Trying Corvale Indicator",      "Trying Dini indicator",
                                            "Trying Mettler Toledo",         "Trying Mettler Toledo MT-SICS"};
    // A missing line has position -1, which is not greater than last, so it fails as a line out of
    // order does.
    int last = -1;
    for (const std::string& line : order) {
        const int at = position(log, line);
        EXPECT_GT(at, last) << line;
        last = at;
    }
    // A driver without an answer asks three times before the next one gets the port; SI is
    // answered at once and sent once.
    EXPECT_EQ(device.count("SF#1\r\n"), 3);
    EXPECT_EQ(device.count("READ\r\n"), 3);
    EXPECT_EQ(device.count("W"), 3);
    EXPECT_EQ(device.count(kSics), 1);
}

TEST_F(ScaleFactory, ANamedTypeProbesOnlyItsDriver)
{
    put("ScaleParameters.ScaleType", "DiniIndicator");
    KL_LogCapture log;
    EXPECT_EQ(fetch(), nullptr);
    EXPECT_EQ(log.count("Trying"), 1);
    EXPECT_EQ(log.count("Trying Dini indicator"), 1);
    // The device would have answered SI, but a named type does not fall back to other drivers. The
    // failed probe also has to close the port again.
    EXPECT_EQ(device.received(), "READ\r\nREAD\r\nREAD\r\n");
    EXPECT_EQ(KL_openCount(device.path()), 1);
}

TEST_F(ScaleFactory, OtherTypesProbeNothingButExcludeTheBridgePort)
{
    const struct {
        const char* type;
        const char* emulation;
        const char* port;
        std::vector<std::string> excluded;
    } cases[] = {
        {"EXTERNAL", "1", "AB12", {"AB12"}},
        {"external", "1", "", {}},
        {"Unheard-of", "", "AB12", {}},
    };
    for (const auto& c : cases) {
        put("ScaleParameters.ScaleType", c.type);
        put("ExternalInterfaces.SerialEmulation", c.emulation);
        put("ExternalInterfaces.SerialEmulationPort", c.port);
        // The list is static and outlives a fetch. The stale entry shows that each call replaces
        // it, and an empty port must give an empty list, not a list with an empty name.
        KL_Serial::ExcludeUsbSerial = {"stale"};
        KL_LogCapture log;
        EXPECT_EQ(fetch(), nullptr) << c.type;
        EXPECT_EQ(log.count("Trying"), 0) << c.type;
        EXPECT_EQ(KL_Serial::ExcludeUsbSerial, c.excluded) << c.type;
    }
    EXPECT_EQ(device.received(), "");
    // Other tests in the same process would otherwise inherit the exclusions.
    KL_Serial::ExcludeUsbSerial.clear();
}

TEST_F(ScaleFactory, AUsbScaleByItsVendorAndProduct)
{
    // The wrong product is attached first, so taking the first device found would fail. The
    // parameters are read as hexadecimal, and the name drops the leading zero: 0922 becomes 922.
    hid.attach(0x0922, 0x8003);
    hid.attach(0x0922, 0x8007);
    put("ScaleParameters.ScaleType", "UsbHid");
    put("ScaleParameters.ScaleCommsParams", "0922,8007");
    const auto scale = fetch();
    ASSERT_NE(scale, nullptr);
    EXPECT_EQ(scale->name(), "Vid:922 Pid:8007");
    EXPECT_EQ(device.received(), "");
}
