/*
 * Checks the USB HID scale on a fake HID layer, from parsing single reports through choosing a
 * device to polling and zeroing. Tests attach fake devices by vendor and product id, connect a
 * scale and compare its reading, log lines or written reports. The parsing table hands reports
 * straight to the parser, while the polling tests queue them on the device for the daemon to
 * fetch. Since the daemon runs alongside the test, those tests change the device through the fake
 * and wait for the result.
 */
#include "config/kl_config.h"
#include "scales/kl_usb_hid_scale.h"
#include "tests/common/kl_fake_clock.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_wait.h"
#include "tests/scales/kl_fake_hid.h"
#include "utilities/kl_text.h"

#include <gtest/gtest.h>

using Command = KL_Scale::Command;

namespace {

// Builds the string byte by byte because reports contain zeros, at which a string made from a
// plain literal would end.
std::string bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s += static_cast<char>(v);
    return s;
}

// The caller must keep the returned config alive as long as the scale, which gets just the raw
// pointer. The tests declare it before the scale, so it is destroyed after it.
std::unique_ptr<KL_Config> withCommsParams(const std::string& params)
{
    auto config = std::make_unique<KL_Config>();
    config->m_config.put("Configuration.UnprotectedParameters.ScaleParameters.ScaleCommsParams", params);
    return config;
}

}  // namespace

TEST(UsbHidReport, Table)
{
    // A report is six bytes: id 3, status, unit, signed exponent, then the weight with its low
    // byte first. In the first case 0x7B is 123 and 0xFF is -1, giving 12.3 lb; that is 196.8 oz,
    // held as 19680 with scale factor -2. For 35.5 ounces the bytes 0x63, 1 make 0x0163 = 355.
    // Whether FFFF means -1 or 65535 depends on the device, and status 5 makes the weight
    // negative. Refused statuses and units still leave stable true and set an error, whereas a
    // report of wrong length or id changes nothing.
    const struct {
        const char* name;
        std::uint16_t vendor;
        std::uint16_t product;
        std::string report;
        bool ok;
        bool stable;
        bool atZero;
        int weight;
        int scaleFactor;
        const char* unit;
        const char* display;
        int zeroState;
        const char* error;
    } cases[] = {
        {"12.3 pounds", 0x0922, 0x8003, bytes({3, 4, 0x0C, 0xFF, 0x7B, 0}), true, true, false, 19680, -2, "oz",
         "12.3 lb", -1, ""},
        {"35.5 ounces", 0x0922, 0x8003, bytes({3, 4, 0x0B, 0xFF, 0x63, 1}), true, true, false, 3550, -2, "oz",
         "2 lb 3.5 oz", -1, ""},
        {"16 ounces stay ounces", 0x0922, 0x8003, bytes({3, 4, 0x0B, 0xFF, 0xA0, 0}), true, true, false, 1600, -2, "oz",
         "16.0 oz", -1, ""},
        {"below zero", 0x0922, 0x8003, bytes({3, 5, 2, 0, 0x10, 0}), true, true, false, -1600, -2, "g", "-16 g", -1,
         ""},
        {"FFFF signed", 0x0B67, 0x555E, bytes({3, 4, 2, 0, 0xFF, 0xFF}), true, true, false, -100, -2, "g", "-1 g", -1,
         ""},
        {"FFFF unsigned", 0x0922, 0x8003, bytes({3, 4, 2, 0, 0xFF, 0xFF}), true, true, false, 6553500, -2, "g",
         "65535 g", -1, ""},
        {"positive exponent", 0x0922, 0x8003, bytes({3, 4, 3, 1, 5, 0}), true, true, false, 5000000, -2, "g", "50 kg",
         -1, ""},
        {"at zero", 0x0922, 0x8003, bytes({3, 2, 0x0C, 0xFF, 0, 0}), true, true, true, 0, -5, "oz", "0.0 lb", 1, ""},
        {"in motion", 0x0922, 0x8003, bytes({3, 3, 0x0C, 0xFF, 0x7B, 0}), true, false, false, 19680, -2, "oz",
         "12.3 lb", -1, ""},
        {"exponent beyond any weight", 0x0922, 0x8003, bytes({3, 4, 0x0B, 0x40, 8, 0}), false, true, false, 0, 0, "oz",
         "", 0, "Weight out of range"},
        {"unit 4", 0x0922, 0x8003, bytes({3, 4, 4, 0xFF, 0x7B, 0}), false, true, false, 0, 0, "", "", 0,
         "Invalid weight unit"},
        {"fault", 0x0922, 0x8003, bytes({3, 1, 2, 0, 1, 0}), false, true, false, 0, 0, "", "", 0, "Scale fault"},
        {"over limit", 0x0922, 0x8003, bytes({3, 6, 2, 0, 1, 0}), false, true, false, 0, 0, "", "", 0,
         "Weight over limit"},
        {"calibration", 0x0922, 0x8003, bytes({3, 7, 2, 0, 1, 0}), false, true, false, 0, 0, "", "", 0,
         "Scale needs calibration"},
        {"rezeroing", 0x0922, 0x8003, bytes({3, 8, 2, 0, 1, 0}), false, true, false, 0, 0, "", "", 0,
         "Scale needs rezeroing"},
        {"status 0", 0x0922, 0x8003, bytes({3, 0, 2, 0, 1, 0}), false, true, false, 0, 0, "", "", 0, "Scale error"},
        {"status 9", 0x0922, 0x8003, bytes({3, 9, 2, 0, 1, 0}), false, true, false, 0, 0, "", "", 0, "Scale error"},
        {"short report", 0x0922, 0x8003, bytes({3, 4, 0x0C, 0xFF}), false, false, false, 0, 0, "", "", 0, ""},
        {"report 4", 0x0922, 0x8003, bytes({4, 4, 0x0C, 0xFF, 0x7B, 0}), false, false, false, 0, 0, "", "", 0, ""},
    };
    for (const auto& c : cases) {
        KL_FakeHid hid;
        hid.attach(c.vendor, c.product);
        KL_UsbHidScale scale(nullptr);
        // Connecting comes first because the device's ids decide how the weight bytes are read. A
        // fresh fake for each case leaves just one device to find.
        ASSERT_TRUE(scale.connect()) << c.name;
        EXPECT_EQ(scale.parseScaleResponse(c.report), c.ok) << c.name;
        const KL_Scale::Reading r = scale.reading();
        // The length is tested first, so an empty report would not be indexed. Ignored reports
        // must not even reach rawData.
        const bool ignored = c.report.size() != 6 || c.report[0] != 3;
        EXPECT_EQ(r.rawData, ignored ? "" : KL_stringToHex(c.report)) << c.name;
        EXPECT_EQ(r.stable, c.stable) << c.name;
        EXPECT_EQ(r.atZero, c.atZero) << c.name;
        EXPECT_EQ(r.weight, c.weight) << c.name;
        EXPECT_EQ(r.scaleFactor, c.scaleFactor) << c.name;
        EXPECT_EQ(r.weightUnit, c.unit) << c.name;
        EXPECT_EQ(r.displayWeight, c.display) << c.name;
        EXPECT_EQ(r.zeroState, c.zeroState) << c.name;
        EXPECT_EQ(r.errorMessage, c.error) << c.name;
    }
}

TEST(UsbHidConnect, IdsFromTheCommsParameters)
{
    // Ids are hexadecimal, with or without 0x and leading spaces. A wrong number of fields is
    // logged, but a field that does not parse gives 0, 0 silently. 10000 is 65536, one more than
    // 16 bits hold.
    const struct {
        const char* params;
        std::uint16_t vendor;
        std::uint16_t product;
        bool logged;
    } cases[] = {
        {"0B67,555E", 0x0B67, 0x555E, false},
        {" 0x922, 8007", 0x0922, 0x8007, false},
        {"0B67", 0, 0, true},
        {"0B67,555E,1", 0, 0, true},
        {"0B67,zz", 0, 0, false},
        {"10000,1", 0, 0, false},
        {"", 0, 0, false},
    };
    for (const auto& c : cases) {
        // Capturing starts before the scale is built, so the message is caught whether the
        // constructor or configuredIds() logs it.
        KL_LogCapture log;
        auto config = withCommsParams(c.params);
        KL_UsbHidScale scale(config.get());
        EXPECT_EQ(scale.configuredIds(), KL_UsbHidScale::VendorProductId(c.vendor, c.product)) << c.params;
        EXPECT_EQ(log.count("Not a valid USB scale VendorId, ProductId specification: "), c.logged ? 1 : 0) << c.params;
    }
}

TEST(UsbHidConnect, TheConfiguredScaleFirstThenTheListInItsOrder)
{
    KL_FakeHid hid;
    // Attached in the reverse of the list's order, so that finding 8003 below proves the list
    // decides and not the order of attaching.
    hid.attach(0x0922, 0x8007);
    hid.attach(0x0922, 0x8003);
    hid.attach(0x0B67, 0x555E);
    {
        KL_LogCapture log;
        // 0B67,555E is second in the list, and 8003, the first, is attached too; being picked
        // shows that the configured ids go ahead of the list.
        auto config = withCommsParams("0B67,555E");
        KL_UsbHidScale scale(config.get());
        ASSERT_TRUE(scale.connect());
        // The ids are printed in hex without leading zeros, so 0x0B67 reads b67.
        EXPECT_EQ(scale.name(), "Vid:b67 Pid:555e");
        EXPECT_EQ(log.count("Trying USB HID Scale with :b67,555e"), 1);
        EXPECT_EQ(log.count("Connected to USB-HID device Vid:b67; Pid:555e"), 1);
        EXPECT_FALSE(scale.connect());
        EXPECT_EQ(log.count("UsbHidScale::already open!"), 1);
    }
    {
        KL_LogCapture log;
        // No such device is attached, so connect() logs that and falls back to the list. The first
        // scale has gone out of scope by now and no longer holds its device.
        auto config = withCommsParams("1234,5678");
        KL_UsbHidScale scale(config.get());
        ASSERT_TRUE(scale.connect());
        EXPECT_EQ(scale.name(), "Vid:922 Pid:8003");
        EXPECT_EQ(log.count("USB-HID:No such device(Vid:1234; Pid:5678) attached."), 1);
        EXPECT_EQ(log.count("Found supported USB-HID device Vid:922; Pid:8003"), 1);
        EXPECT_TRUE(scale.disconnect());
        EXPECT_FALSE(scale.isConnected());
        EXPECT_EQ(log.count("USB-HID Scale terminated"), 1);
        EXPECT_EQ(log.count("closed USB-HID interface."), 1);
        // Disconnecting resets the shared enumeration flag, so no stale state is carried into the
        // next connection.
        EXPECT_FALSE(USB_HID::m_enumerateFlag);
    }
}

TEST(UsbHidConnect, NothingThatOpens)
{
    {
        KL_FakeHid hid;
        KL_LogCapture log;
        KL_UsbHidScale scale(nullptr);
        EXPECT_FALSE(scale.connect());
        EXPECT_EQ(log.count("No device in the supported USB-HID list found."), 1);
    }
    KL_FakeHid hid;
    hid.attach(0x0922, 0x8003)->opens = false;
    KL_LogCapture log;
    KL_UsbHidScale scale(nullptr);
    EXPECT_FALSE(scale.connect());
    EXPECT_EQ(log.count("USB-HID:unable to open device Vid:922; Pid:8003"), 1);
    // Counted while the scale still exists, so it is the failed connect() that shuts the HID layer
    // down, not the destructor.
    EXPECT_EQ(hid.exits(), 1);
}

namespace {

// A polling USB HID scale on a replayed device.
class UsbHidPolling : public ::testing::Test {
protected:
    void SetUp() override { device = hid.attach(0x1C19, 0x0002); }
    void start()
    {
        ASSERT_TRUE(scale.connect());
        ASSERT_TRUE(scale.startDaemon());
    }
    // Goes through change() because the daemon may be reading the same device at that moment.
    void queue(const std::string& report)
    {
        hid.change(device, [&](KL_FakeHid::Device& d) { d.reports.push_back(report); });
    }

    KL_FakeHid hid;
    std::shared_ptr<KL_FakeHid::Device> device;
    KL_FakeClock clock;
    // Declared last so that it is destroyed first, while the fake layer and the clock it uses
    // still exist.
    KL_UsbHidScale scale{nullptr, clock};
};

}  // namespace

TEST_F(UsbHidPolling, AReadingTakesTheNewestQueuedReport)
{
    start();
    queue(bytes({3, 4, 2, 0, 1, 0}));
    queue(bytes({3, 4, 2, 0, 2, 0}));
    queue(bytes({3, 4, 2, 0, 3, 0}));
    // An empty queue does not yet mean that the last report has reached the reading, hence the
    // second wait for 3 g.
    ASSERT_TRUE(KL_waitFor([&] { return hid.drained(device); }));
    ASSERT_TRUE(KL_waitFor([&] { return scale.reading().displayWeight == "3 g"; }));
    EXPECT_EQ(scale.reading().rawData, "0x030402000300");
}

TEST_F(UsbHidPolling, NoReportIsNoCurrentWeight)
{
    start();
    queue(bytes({3, 4, 2, 0, 1, 0}));
    ASSERT_TRUE(KL_waitFor([&] { return scale.reading().stable; }));
    // With the queue empty the next poll finds no report. That is an error but not a lost device:
    // the record keeps 1 g for display and marks it as not stable.
    ASSERT_TRUE(KL_waitFor([&] { return scale.reading().errorCode == 1; }));
    const auto record = scale.getPropertyTree(0);
    EXPECT_EQ(record.get<std::string>("IsStable"), "false");
    EXPECT_EQ(record.get<std::string>("DisplayWeight"), "1 g");
    EXPECT_EQ(record.get<std::string>("Error.<xmlattr>.Message"), "Unable to get weight report.");
}

TEST_F(UsbHidPolling, AFailedReadDisconnects)
{
    start();
    // The message is the same as for an empty queue, but a failing read also stops the daemon and
    // closes the connection.
    hid.change(device, [](KL_FakeHid::Device& d) { d.readFails = true; });
    ASSERT_TRUE(KL_waitFor([&] { return !scale.isDaemonRunning(); }));
    EXPECT_FALSE(scale.isConnected());
    EXPECT_EQ(scale.reading().errorMessage, "Unable to get weight report.");
}

TEST_F(UsbHidPolling, ZeroConfirmedByTheNextReport)
{
    // The write itself queues the zero report, so the confirmation cannot come from a report read
    // before the command. The hook is set before polling starts.
    hid.change(device, [&](KL_FakeHid::Device& d) {
        d.onWrite = [](KL_FakeHid::Device& self, const std::string&) {
            self.reports.push_back(bytes({3, 2, 2, 0, 0, 0}));
        };
    });
    start();
    const KL_Scale::Outcome outcome = scale.runCommand(Command::SetZero);
    EXPECT_EQ(outcome.code, 0);
    // An empty message means the zero was confirmed; without a confirming report the outcome asks
    // the user to check the scale.
    EXPECT_EQ(outcome.message, "");
    EXPECT_EQ(hid.written(device), std::vector<std::string>{bytes({2, 1})});
}

TEST(UsbHidZero, TheOutputReportPerVendor)
{
    // No daemon runs and no report is queued here, so a successful write gives code 0 with the
    // request to check. The second byte written differs by vendor, and an unsupported scale is
    // refused without any write.
    const struct {
        const char* name;
        std::uint16_t vendor;
        std::uint16_t product;
        bool writeFails;
        std::vector<std::string> written;
        int code;
        const char* message;
    } cases[] = {
        {"0x1C19 writes 1",
         0x1C19,
         0x0002,
         false,
         {bytes({2, 1})},
         0,
         "ZERO command sent, check if the scale is zeroed"},
        {"0x0922 writes 2",
         0x0922,
         0x8003,
         false,
         {bytes({2, 2})},
         0,
         "ZERO command sent, check if the scale is zeroed"},
        {"0x0B67 has no zero", 0x0B67, 0x555E, false, {}, 1, "This function is not supported for this scale."},
        {"failed write", 0x0922, 0x8003, true, {}, 1, "Failed to send ZERO command"},
    };
    for (const auto& c : cases) {
        KL_FakeHid hid;
        auto device = hid.attach(c.vendor, c.product);
        // Set directly, without change(), because nothing is polling the device yet.
        device->writeFails = c.writeFails;
        KL_LogCapture log;
        KL_UsbHidScale scale(nullptr);
        ASSERT_TRUE(scale.connect()) << c.name;
        const KL_Scale::Outcome outcome = scale.runCommand(Command::SetZero);
        EXPECT_EQ(outcome.code, c.code) << c.name;
        EXPECT_EQ(outcome.message, c.message) << c.name;
        EXPECT_EQ(hid.written(device), c.written) << c.name;
        // The logged 0x0202 is the two-byte report in hex, as the failing case uses vendor 0x0922.
        EXPECT_EQ(log.count("USB-HID Unable to write report.0x0202,device gone"), c.writeFails ? 1 : 0) << c.name;
        // Tare is refused for each device in the table, including those that can be zeroed.
        EXPECT_EQ(scale.runCommand(Command::SetTare).message, "This function is not supported for this scale.");
    }
}
