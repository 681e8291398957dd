/*
 * Runs KL_YanzeoSR681 over a pseudo-terminal against a simulated reader that records the requests
 * and whose replies the tests can bend. A scratch root holds by-path links to the terminals, from
 * which the reader picks its candidate ports; connect() then pings, sets the power and reads it
 * back. Inventory replies have to come out as tag reports, and a write as a selection, the write
 * itself and a clearing frame. The last test joins all this with the tag thread of the base class.
 */
#include "config/kl_config.h"
#include "rfid/kl_yanzeo_sr681.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_serial_ports.h"
#include "tests/common/kl_test_root.h"
#include "tests/rfid/kl_yanzeo_sim.h"
#include "utilities/kl_serial.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using Sim = KL_YanzeoSim;

namespace {

KL_ByteString bytes(std::initializer_list<int> values)
{
    KL_ByteString b;
    for (int v : values)
        b += static_cast<unsigned char>(v);
    return b;
}

// These frames are written out in full rather than built by Sim::request(). The last byte brings
// the sum of all bytes to a multiple of 256: here 0x7C + 0xFF + 0xFF + 0x82 + 0x32 + 0x00 is
// 0x32E, and 0xD2 makes it 0x400.
const std::string kPing = Sim::bytes({0x7C, 0xFF, 0xFF, 0x82, 0x32, 0x00, 0xD2});
const std::string kPowerQuery = Sim::bytes({0x7C, 0xFF, 0xFF, 0x50, 0x00, 0x00, 0x36});
const std::string kInventory = Sim::bytes({0x7C, 0xFF, 0xFF, 0x20, 0x00, 0x00, 0x66});
// The sixth byte is the length of the data, here 1. The data byte 0x1A is 26 dBm, the value for
// 100 %; the checksum after it happens to be the same.
const std::string kSetPower100 = Sim::bytes({0x7C, 0xFF, 0xFF, 0x51, 0x00, 0x01, 0x1A, 0x1A});
const std::string kClearSelection = Sim::bytes({0x7C, 0xFF, 0xFF, 0x2D, 0x00, 0x02, 0x00, 0x00, 0x57});

// An appliance root whose by-path folder links to the simulated readers'
// pseudo-terminals, in order.
class Yanzeo : public ::testing::Test {
protected:
    void SetUp() override { config.m_config.put("Configuration.UnprotectedParameters.RfidParameters.TxPower", "100"); }

    // The numbers in the link names follow the order of sims. The links lead to the terminals' own
    // paths, and candidatePorts() is expected to return those paths, not the links.
    void link(const std::vector<const Sim*>& sims)
    {
        const std::string folder = root.path("/dev/serial/by-path");
        fs::create_directories(folder);
        int i = 0;
        for (const Sim* sim : sims)
            fs::create_symlink(sim->slavePath(),
                               folder + "/pci-0000:00:14.0-usb-0:" + std::to_string(++i) + ":1.0-port0");
    }

    void rfid(const std::string& key, const std::string& value)
    {
        config.m_config.put("Configuration.UnprotectedParameters.RfidParameters." + key, value);
    }

    // A reader connected to the one simulated device, its connect frames forgotten.
    std::unique_ptr<KL_YanzeoSR681> connected()
    {
        link({&sim});
        auto reader = std::make_unique<KL_YanzeoSR681>(&config);
        // EXPECT, because ASSERT contains a plain return and does not compile in a function that
        // returns a value.
        EXPECT_TRUE(reader->connect());
        sim.clearRequests();
        return reader;
    }

    // One poll of the tag wait: the reports and errors it gave.
    void pollOnce(KL_YanzeoSR681& reader, std::vector<KL_TagReport>& tags, std::vector<std::string>& errors)
    {
        // With no stop callback awaitTags() returns after one poll.
        reader.awaitTags(
            nullptr, [&](KL_TagReport r) { tags.push_back(std::move(r)); },
            [&](const std::string& e) { errors.push_back(e); });
    }

    KL_TestRoot root;
    KL_Config config{"", true};
    Sim sim;
};

}  // namespace

TEST_F(Yanzeo, ConnectPingsAndSetsThePower)
{
    KL_LogCapture log;
    link({&sim});
    KL_YanzeoSR681 reader(&config);
    ASSERT_TRUE(reader.connect());
    EXPECT_TRUE(reader.isConnected());
    EXPECT_EQ(sim.requests(), (std::vector<std::string>{kPing, kSetPower100, kPowerQuery}));
    EXPECT_EQ(log.count("Setting TX power to 100% (i.e. 26dBm)"), 1);
    EXPECT_EQ(log.count("Current TX power: 100%"), 1);
    EXPECT_EQ(log.count("Connected successfully to the RFID reader on port " + sim.slavePath()), 1);
    sim.clearRequests();
    EXPECT_TRUE(reader.connect());
    EXPECT_TRUE(sim.requests().empty()) << "a connected reader connects again without a word";
}

TEST_F(Yanzeo, PowerPercentBecomesDbm)
{
    rfid("TxPower", "50");
    link({&sim});
    KL_YanzeoSR681 reader(&config);
    ASSERT_TRUE(reader.connect());
    ASSERT_GE(sim.requests().size(), 2u);
    // The percentage is spread over 15 to 26 dBm: 15 + 50 % of 11 is 20.5, which is sent as the
    // whole number 20.
    EXPECT_EQ(sim.requests()[1], Sim::request(0x51, 0x00, bytes({20})));
}

TEST_F(Yanzeo, PowerReadBackOutsideTheRangeFailsButStaysConnected)
{
    struct Row {
        const char* name;
        int readback;
        int setStatus;
        const char* txPower;
        const char* expected;
        std::size_t frames;
    };
    // The number of frames shows how far connect() got: ping, set and query make 3, a refused set
    // stops at 2, and an unusable setting leaves the ping alone. With 11 dB between the ends, a
    // reading of 14 would come to about -9 % and 27 to about 109 %, so both are refused.
    const Row rows[] = {
        {"26 dBm is 100 %", 26, 0, "100", "Current TX power: 100%", 3},
        {"15 dBm is 0 %", 15, 0, "100", "Current TX power: 0%", 3},
        {"14 dBm is below the range", 14, 0, "100", "Failed to set the transmitter power", 3},
        {"27 dBm is above the range", 27, 0, "100", "Failed to set the transmitter power", 3},
        {"set power refused: no query", -1, 1, "100", "Failed to set the transmitter power", 2},
        {"power above 100 % is not sent", -1, 0, "150", "Failed to set the transmitter power", 1},
        {"power below 0 % is not sent", -1, 0, "-5", "Failed to set the transmitter power", 1},
        {"power that is no number is not sent", -1, 0, "max", "Failed to set the transmitter power", 1},
    };
    link({&sim});
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        KL_LogCapture log;
        sim.clearRequests();
        sim.setPowerReadback(r.readback);
        sim.setSetPowerStatus(r.setStatus);
        rfid("TxPower", r.txPower);
        // A new reader for each row takes up the changed setting. It is destroyed at the end of
        // the row, which frees the port for the next.
        KL_YanzeoSR681 reader(&config);
        EXPECT_TRUE(reader.connect());
        EXPECT_EQ(log.count(r.expected), 1);
        EXPECT_EQ(sim.requests().size(), r.frames);
    }
}

TEST_F(Yanzeo, PortWithoutAnswerIsClosedAndLeftFree)
{
    KL_LogCapture log;
    sim.setAnswerPing(false);
    link({&sim});
    KL_YanzeoSR681 reader(&config);
    EXPECT_FALSE(reader.connect());
    EXPECT_EQ(log.count("No valid response" + sim.slavePath()), 1);
    // Without an answer to the ping no power command follows.
    EXPECT_EQ(sim.requests(), (std::vector<std::string>{kPing}));
    sim.setAnswerPing(true);
    EXPECT_TRUE(reader.connect()) << "the port was closed and can be opened again";
}

TEST_F(Yanzeo, NoPortsNoReader)
{
    KL_YanzeoSR681 reader(&config);
    EXPECT_TRUE(reader.candidatePorts().empty());
    EXPECT_FALSE(reader.connect());
}

TEST_F(Yanzeo, PortHeldByAnotherDeviceIsNeverOpened)
{
    KL_LogCapture log;
    link({&sim});
    // Plays another program using the port: the exclusive claim has to make the reader's open fail
    // before it writes a byte.
    const int held = KL_openSerialExclusive(sim.slavePath());
    ASSERT_GE(held, 0);
    KL_YanzeoSR681 reader(&config);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(reader.connect());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Error opening serial port."), std::string::npos);
    EXPECT_EQ(log.count("Failed to open port " + sim.slavePath()), 1);
    EXPECT_TRUE(sim.requests().empty());

    KL_closeSerialPort(held);
    ASSERT_TRUE(reader.connect());
    // The reader's port is claimed against others in turn.
    EXPECT_LT(KL_openSerialExclusive(sim.slavePath()), 0);
}

TEST_F(Yanzeo, SerialEmulationPortIsExcluded)
{
    Sim bridge;
    link({&bridge, &sim});
    const std::string bin = root.path("/fakebin");
    fs::create_directories(bin);
    {
        std::ofstream script(bin + "/udevadm");
        // A substitute udevadm gives the bridge a serial number of its own and other devices a
        // different one. The case pattern begins with a star, so an option prefix in the second
        // argument does not matter.
        script << "#!/bin/sh\ncase \"$2\" in\n  *" << bridge.slavePath() << ") echo ID_SERIAL_SHORT=BR1DGE ;;\n"
               << "  *) echo ID_SERIAL_SHORT=OTHER ;;\nesac\n";
    }
    fs::permissions(bin + "/udevadm", fs::owner_all);
    // Copied into a string, because setenv() may invalidate the pointer that getenv() returned.
    const std::string oldPath = std::getenv("PATH");
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    config.m_config.put("Configuration.UnprotectedParameters.ExternalInterfaces.SerialEmulation", "Karlon");
    config.m_config.put("Configuration.UnprotectedParameters.ExternalInterfaces.SerialEmulationPort", "br1dge");
    KL_YanzeoSR681 reader(&config);
    // PATH is put back as soon as the reader exists, so the excluded port has to be looked up in
    // the constructor. The serial number is set in lower case and must still match BR1DGE.
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(reader.candidatePorts(), (std::vector<std::string>{sim.slavePath()}));
    ASSERT_TRUE(reader.connect());
    EXPECT_TRUE(bridge.requests().empty());
}

TEST_F(Yanzeo, InventoryRepliesBecomeTagReports)
{
    auto reader = connected();
    const KL_ByteString epcA = KL_RfidTag::epcEncode(1, "AB1", 1000, 250, 800, 1);
    const KL_ByteString epcB = bytes({0xE2, 0x00, 0x11, 0x22});
    // Three data bytes come before the EPC and one after it. Status 2 marks a frame with more to
    // follow, status 0 the closing one.
    auto tagFrame = [](const KL_ByteString& epc, int status) {
        return Sim::frame(0x20, static_cast<unsigned char>(status), bytes({1, 0x30, 0}) + epc + bytes({0xC8}));
    };
    struct Row {
        const char* name;
        std::string reply;
        std::vector<KL_ByteString> epcs;
        bool error;
        const char* stderrText;
    };
    // Tags count only if the closing frame arrives: a reply without it gives neither tags nor an
    // error. A frame with 4 data bytes has 3 + 1 around an EPC of length 0, so it is skipped. For
    // the incomplete frame, 6 header bytes, 5 data bytes and a checksum make 12, of which 9 are
    // sent. A bad frame also discards the tags read before it in the same poll.
    const Row rows[] = {
        {"two tags and the closing frame",
         tagFrame(epcA, 2) + tagFrame(epcB, 2) + Sim::frame(0x20, 0, bytes({2})),
         {epcA, epcB},
         false,
         ""},
        {"closing frame alone", Sim::frame(0x20, 0, bytes({0})), {}, false, ""},
        {"reply cut before its last frame", tagFrame(epcA, 2) + tagFrame(epcB, 2), {}, false, ""},
        {"frame too short for an EPC is skipped",
         Sim::frame(0x20, 2, bytes({1, 2, 3, 4})) + tagFrame(epcB, 2) + Sim::frame(0x20, 0, {}),
         {epcB},
         false,
         ""},
        {"bad checksum fails the whole poll",
         tagFrame(epcA, 2) + Sim::frame(0x20, 0, bytes({2})).substr(0, 7) + Sim::bytes({0x00}),
         {},
         true,
         "Invalid response[2]: checksum=0x"},
        {"shorter than its length byte",
         Sim::frame(0x20, 0, bytes({1, 2, 3, 4, 5})).substr(0, 9),
         {},
         true,
         "Incomplete response[1]: 9 vs 12 bytes"},
        {"shorter than a header",
         Sim::bytes({0xCC, 0xFF, 0xFF, 0x20, 0x00}),
         {},
         true,
         "Incomplete response[1]: 5 bytes"},
        {"wrong start byte",
         Sim::bytes({0xAA, 0xFF, 0xFF, 0x20, 0x00, 0x00, 0x00}),
         {},
         true,
         "Invalid response[1]: SOI=0xaa"},
    };
    // All rows share one reader, so a broken reply must not spoil the next poll.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        sim.clearRequests();
        sim.setNextReply(0x20, r.reply);
        std::vector<KL_TagReport> tags;
        std::vector<std::string> errors;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        pollOnce(*reader, tags, errors);
        // Both captures end before the checks, so gtest's own failure messages are not swallowed.
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string dump = testing::internal::GetCapturedStdout();
        EXPECT_EQ(sim.requests(), (std::vector<std::string>{kInventory}));
        std::vector<KL_ByteString> epcs;
        for (const auto& t : tags) {
            EXPECT_EQ(t.size(), 1u) << "only the EPC is reported";
            epcs.push_back(t.at("epc"));
        }
        EXPECT_EQ(epcs, r.epcs);
        EXPECT_EQ(errors, r.error ? std::vector<std::string>{"Failed to list tags"} : std::vector<std::string>{});
        EXPECT_NE(err.find(r.stderrText), std::string::npos) << err;
        if (r.error) {
            EXPECT_NE(err.find("Failed to read response for command 0x20"), std::string::npos) << err;
            EXPECT_FALSE(dump.empty()) << "the offending bytes are dumped";
        }
    }
}

TEST_F(Yanzeo, WriteSelectsWritesAndClearsTheSelection)
{
    auto reader = connected();
    const KL_ByteString oldEpc = KL_RfidTag::epcEncode(0, "", 0, 0, 0, 0);
    const KL_ByteString newEpc = KL_RfidTag::epcEncode(1, "AB1", 1000, 250, 800, 1);
    sim.setTags({oldEpc});
    ASSERT_TRUE(reader->writeTag(oldEpc, bytes({0x30, 0x00}), newEpc, 0));
    const auto frames = sim.requests();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], Sim::request(0x2D, 0x00, bytes({0x02, 12}) + oldEpc));
    // The first four data bytes carry the access password. The 6 counts words of two bytes, so it
    // stands for the 12 bytes of the new EPC.
    EXPECT_EQ(frames[1], Sim::request(0x22, 0x00, bytes({0, 0, 0, 0, 0x01, 0x02, 6}) + newEpc));
    EXPECT_EQ(frames[2], kClearSelection);
    EXPECT_EQ(sim.tags(), std::vector<KL_ByteString>{newEpc});
}

TEST_F(Yanzeo, WriteOfAnOddEpcPadsItToWholeWords)
{
    auto reader = connected();
    const KL_ByteString odd = bytes({1, 2, 3});
    ASSERT_TRUE(reader->writeTag(bytes({9, 9}), {}, odd, 0));
    // Three bytes need two words, so a zero byte is added and the count is 2.
    EXPECT_EQ(sim.requests().at(1), Sim::request(0x22, 0x00, bytes({0, 0, 0, 0, 0x01, 0x02, 2, 1, 2, 3, 0})));
}

TEST_F(Yanzeo, WriteUsesTheAccessPasswordSetting)
{
    rfid("AccessPassword", "0A0B0C0D");
    auto reader = connected();
    ASSERT_TRUE(reader->writeTag(bytes({9, 9}), {}, bytes({1, 2}), 0));
    // The password goes out in the order it is written, high byte first, and 2 bytes of EPC make 1
    // word.
    EXPECT_EQ(sim.requests().at(1), Sim::request(0x22, 0x00, bytes({0x0A, 0x0B, 0x0C, 0x0D, 0x01, 0x02, 1, 1, 2})));

    KL_LogCapture log;
    // Eight characters, but not hexadecimal. The log is captured from before the reader is built,
    // so the constructor must keep the text to itself too.
    rfid("AccessPassword", "secret!!");
    auto refusing = std::make_unique<KL_YanzeoSR681>(&config);
    sim.clearRequests();
    EXPECT_FALSE(refusing->writeTag(bytes({9, 9}), {}, bytes({1, 2}), 0));
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_EQ(log.count("secret"), 0);
}

TEST_F(Yanzeo, FailedWritesAndRefusedArguments)
{
    auto reader = connected();
    const KL_ByteString target = bytes({9, 9});
    const KL_ByteString epc = bytes({1, 2});

    // A refused write still clears the selection.
    sim.setWriteStatus(1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(reader->writeTag(target, {}, epc, 0));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("writeTagData failed"), std::string::npos);
    // The simulated reader files a request on its own thread.
    for (int i = 0; i < 500 && sim.requests().size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sim.requests().size(), 3u);
    EXPECT_EQ(sim.requests().back(), kClearSelection);
    sim.setWriteStatus(0);

    // A write reply with less than 13 data bytes is no confirmation.
    sim.clearRequests();
    // The status is 0 as for a success, so the length is the one thing wrong with this reply.
    sim.setNextReply(0x22, Sim::frame(0x22, 0, KL_ByteString(12, 0)));
    EXPECT_FALSE(reader->writeTag(target, {}, epc, 0));
    EXPECT_EQ(sim.requests().back(), kClearSelection);

    // A failed selection ends the write at once.
    sim.clearRequests();
    sim.setSelectStatus(1);
    EXPECT_FALSE(reader->writeTag(target, {}, epc, 0));
    // The one frame is the selection; as nothing was selected, no clearing frame follows.
    EXPECT_EQ(sim.requests().size(), 1u);
    sim.setSelectStatus(0);

    // These arguments are turned down before the port is used: mode 1, an empty target and an
    // empty new EPC.
    sim.clearRequests();
    EXPECT_FALSE(reader->writeTag(target, {}, epc, 1)) << "by TID is not served";
    EXPECT_FALSE(reader->writeTag({}, {}, epc, 0));
    EXPECT_FALSE(reader->writeTag(target, {}, {}, 0));
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(Yanzeo, DisconnectClosesThePortOnce)
{
    auto reader = connected();
    EXPECT_TRUE(reader->disconnect());
    EXPECT_TRUE(reader->disconnect());
    EXPECT_FALSE(reader->isConnected());
    // The port is free again, also for a process that is not root.
    EXPECT_EQ(KL_openErrorOfAnotherProcess(sim.slavePath()), 0);
    std::vector<KL_TagReport> tags;
    // The error callback is null here, so the refusal of a closed port has to come before anything
    // would call it.
    EXPECT_FALSE(reader->awaitTags(
        nullptr, [&](KL_TagReport r) { tags.push_back(r); }, nullptr));
}

TEST_F(Yanzeo, TagDaemonEnrolsATruckEndToEnd)
{
    const KL_ByteString blank = KL_RfidTag::epcEncode(0, "", 0, 0, 0, 0);
    sim.setTags({blank});
    auto reader = connected();
    ASSERT_TRUE(reader->startDaemon());
    // Looks in real time up to 500 times, 10 ms apart, about 5 seconds in all, since the tags
    // arrive on the reader's own thread.
    auto inView = [&](int type) {
        for (int i = 0; i < 500; ++i) {
            if (reader->tagList().getNbTags(type) > 0)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    ASSERT_TRUE(inView(KL_TAG_BLANK));
    const auto tag = reader->tagList().getKltrkTag(KL_TAG_BLANK, "");
    ASSERT_TRUE(tag);
    const KL_ByteString truck = KL_RfidTag::epcEncode(1, "FORK7", 1200, 300, 900, 0);
    // Stops the tag thread, rewrites the blank in the simulator and starts the thread again, so
    // later polls report the tag as a truck.
    EXPECT_EQ(reader->writeKltrkTag(*tag, truck), KL_RfidReader::WRITE_OK);
    ASSERT_TRUE(inView(KL_TAG_TRUCK));
    EXPECT_EQ(reader->getTruckName(), "FORK7");
    // The 300 given to epcEncode() comes back with its sign turned, the 900 unchanged.
    EXPECT_EQ(reader->lastWrittenTag()->tree.get<std::string>("Markers.MarkersLocations"), "0 -300 900");
    // Destroyed with the daemon running: the tag thread ends first.
    reader.reset();
}
