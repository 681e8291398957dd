// The LLRP reader against an independent LLRP peer: a reader stand-in built
// on llrpjs's LLRPServer (installed by scripts/setup.sh), on port 5084 of the
// loopback of a network namespace of the test's own.
#include "config/kl_config.h"
#include "rfid/kl_llrp_client.h"
#include "rfid/kl_llrp_reader.h"
#include "rfid/kl_yanzeo_sr681.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_private_avahi.h"
#include "tests/common/kl_private_net.h"
#include "tests/common/kl_child.h"
#include "tests/common/kl_test_root.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <memory>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Twelve bytes, or six 16-bit words, which is the word count the PC expectations below rely on.
const std::vector<int> kEpc = {0x52, 0x01, 0x1B, 0x0D, 0x00, 0x00, 0x00, 0x80, 0xAC, 0x2F, 0x7D, 0x3B};  // truck AB1
const std::vector<int> kTidWords = {0xE280, 0x1160, 0x2000, 0x721B, 0x0C4D, 0x08B3};

KL_ByteString bytes(const std::vector<int>& v)
{
    KL_ByteString b;
    for (int x : v)
        b += static_cast<unsigned char>(x);
    return b;
}

KL_ByteString tidBytes()
{
    KL_ByteString b;
    for (int w : kTidWords) {
        // High byte first, as the tag memory is reported: 0xE280 becomes E2 80.
        b += static_cast<unsigned char>(w >> 8);
        b += static_cast<unsigned char>(w & 0xFF);
    }
    return b;
}

std::string hex(const KL_ByteString& b)
{
    return KL_LlrpClient::basicStringAsHex(b, "");
}

// Bit and word vectors as llrpjs shows them.
std::string upperHex(const KL_ByteString& b)
{
    std::string h = hex(b);
    std::transform(h.begin(), h.end(), h.begin(), ::toupper);
    return h;
}

class LlrpReader : public ::testing::Test {
protected:
    void SetUp() override
    {
        KL_REQUIRE_PRIVATE_NETWORK();
        peerDir = KL_SourceDir() + "/tests/rfid/llrp_peer";
        ASSERT_TRUE(boost::filesystem::exists(peerDir + "/node_modules/llrpjs"))
            << "llrpjs is missing: run scripts/setup.sh";
        // With a host given the reader has no need to search the network; the discovery fixture
        // clears this again.
        rfid("IpHostname", "127.0.0.1");
        scenario = {{"tags", json::array({{{"epc", kEpc}, {"tid", kTidWords}, {"rssi", -50}}})}};
    }
    void TearDown() override
    {
        // There is no peer if the test was skipped or never started one. Some tests call TearDown
        // themselves and then reset the pointer, so that the framework's own call finds nothing
        // left to stop.
        if (peer) {
            peer->signal(SIGTERM);
            peer->wait();
        }
    }

    void rfid(const std::string& key, const std::string& value)
    {
        config.m_config.put("Configuration.UnprotectedParameters.RfidParameters." + key, value);
    }

    // Starts the stand-in with the scenario and waits until it listens.
    void startPeer()
    {
        const std::string scenarioFile = root.path("/scenario.json");
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the child is started to read it.
        std::ofstream(scenarioFile) << scenario.dump();
        logFile = root.path("/peer.log");
        peer = std::make_unique<KL_Child>(
            "/usr/bin/env", std::vector<std::string>{"node", peerDir + "/reader_standin.js", scenarioFile, logFile});
        ASSERT_TRUE(peer->awaitOut("listening")) << "the reader stand-in did not start";
    }

    // The messages the stand-in received, as llrpjs decoded them.
    std::vector<json> received() const
    {
        // The log has one JSON object per line and is read afresh on every call, so the result
        // shows what had been logged by then.
        std::vector<json> messages;
        std::ifstream in(logFile);
        std::string line;
        while (std::getline(in, line))
            messages.push_back(json::parse(line));
        return messages;
    }
    std::vector<json> received(const std::string& type) const
    {
        std::vector<json> of;
        // Entries about writes to tag memory have no type; the empty default keeps them out.
        for (auto& m : received())
            if (m.value("type", "") == type)
                of.push_back(m);
        return of;
    }

    // The tag memory after each write the stand-in carried out.
    std::vector<json> written() const
    {
        std::vector<json> of;
        for (auto& m : received())
            if (m.contains("written"))
                of.push_back(m["written"]);
        return of;
    }

    template <typename F>
    bool eventually(F f)
    {
        // Polls for about five seconds at most, then asks once more for the result. The condition
        // is therefore evaluated again after it first holds, and must not have side effects.
        for (int i = 0; i < 500 && !f(); ++i)
            std::this_thread::sleep_for(10ms);
        return f();
    }

    // Members are destroyed in reverse order, so the child object goes before the directory that
    // holds its scenario and log.
    KL_TestRoot root;
    KL_Config config{"", true};
    json scenario;
    std::string peerDir;
    std::string logFile;
    std::unique_ptr<KL_Child> peer;
};

}  // namespace

TEST_F(LlrpReader, ReadsCapabilitiesConvertsPowerAndReportsTags)
{
    startPeer();
    rfid("TxPower", "50");
    rfid("RxSensitivity", "100");
    KL_LogCapture log;
    KL_LlrpReader reader(&config);
    ASSERT_TRUE(reader.connect());
    ASSERT_TRUE(reader.startDaemon());
    // The tags arrive on the reader's own thread, so the test has to wait for the name decoded
    // from kEpc.
    ASSERT_TRUE(eventually([&] { return reader.getTruckName() == "AB1"; }));
    const auto tags = reader.tagList().getTags();
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].tid, tidBytes());
    EXPECT_EQ(tags[0].tree.get<std::string>("<xmlattr>.Rssi"), "-50");
    EXPECT_TRUE(reader.stopDaemon());

    // Power table 10.00 to 30.00 dBm in 0.25 dB steps: 50 % is 20 dBm.
    EXPECT_EQ(log.count("LLRP Rfid: Current TX power: 50% (20dBm)"), 1);
    EXPECT_EQ(log.count("LLRP Rfid: Current RX sensitivity: 100% (-80dBm)"), 1);
    EXPECT_EQ(log.count("LLRP Rfid: Manufacturer: Impinj"), 1);

    const auto spec = received("ADD_ROSPEC").at(0)["data"]["ROSpec"];
    EXPECT_EQ(spec["ROSpecID"], 1000);
    const auto& inventory = spec["AISpec"]["InventoryParameterSpec"];
    EXPECT_EQ(inventory["InventoryParameterSpecID"], 2000);
    const auto& antenna = inventory["AntennaConfiguration"];
    // The power table counts from 1, so 20 dBm is entry (20 - 10) / 0.25 + 1 = 41.
    EXPECT_EQ(antenna["RFTransmitter"]["TransmitPower"], 41);
    EXPECT_EQ(antenna["RFTransmitter"]["HopTableID"], 7) << "from the reader's configuration";
    EXPECT_EQ(antenna["RFTransmitter"]["ChannelIndex"], 3);
    EXPECT_EQ(antenna["RFReceiver"]["ReceiverSensitivity"], 1);
    const auto& command = antenna["C1G2InventoryCommand"];
    EXPECT_EQ(command["C1G2RFControl"]["ModeIndex"], 1002);
    EXPECT_EQ(command["C1G2SingulationControl"]["Session"], 1);
    EXPECT_EQ(command["C1G2SingulationControl"]["TagPopulation"], 32);

    const auto access = received("ADD_ACCESSSPEC").at(0)["data"]["AccessSpec"];
    EXPECT_EQ(access["AccessSpecID"], 4000);
    const auto& reads = access["AccessCommand"]["C1G2Read"];
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0]["OpSpecID"], 4100);
    // Six words cover the whole TID of the simulated tag, which is why its twelve bytes are
    // expected in the tag list above.
    EXPECT_EQ(reads[0]["WordCount"], 6);
    EXPECT_EQ(reads[1]["OpSpecID"], 4200);
    EXPECT_EQ(reads[1]["WordCount"], 8);

    const auto configs = received("SET_READER_CONFIG");
    ASSERT_GE(configs.size(), 3u);
    // The first configuration only resets; the second carries the report settings, whose exact
    // bytes the codec test pins down.
    EXPECT_EQ(configs[1]["data"]["ROReportSpec"]["N"], 1);
    const auto& peak = configs[1]["data"]["ROReportSpec"]["TagReportContentSelector"]["EnablePeakRSSI"];
    EXPECT_TRUE(peak == true || peak == 1) << peak;
    EXPECT_EQ(received("START_ROSPEC").size(), 1u);
    EXPECT_EQ(received("STOP_ROSPEC").size(), 1u);
    // Message IDs count up from 0.
    std::size_t next = 0;
    // Write entries in the log have neither a type nor an ID and are passed over. The check spans
    // connecting, reading and stopping, so all of them must draw on one counter, without gaps or
    // repeats.
    for (const auto& m : received())
        if (m.contains("type")) {
            EXPECT_EQ(m["id"], next++);
        }
}

TEST_F(LlrpReader, WritesByTidWithSevenWordsAndThenReadsTheNewTag)
{
    startPeer();
    KL_LogCapture log;
    auto reader = std::make_unique<KL_LlrpReader>(&config);
    ASSERT_TRUE(reader->connect());
    const KL_ByteString newEpc = KL_RfidTag::epcEncode(1, "T7", 900, 10, 20, 0);
    // The last argument selects what the target is compared with: 1 gives the TID bank (MB 2),
    // while the 0 used further below gives the EPC bank (MB 1).
    ASSERT_TRUE(reader->writeTag(tidBytes(), bytes({0x30, 0x00}), newEpc, 1));
    EXPECT_EQ(log.count("LLRP Rfid: 1 matching tag was updated to [" + hex(newEpc) + "]"), 1);
    const auto access = received("ADD_ACCESSSPEC").at(0)["data"]["AccessSpec"];
    EXPECT_EQ(access["AccessSpecID"], 3000);
    EXPECT_EQ(access["AccessSpecStopTrigger"]["OperationCountValue"], 1);
    const auto& target = access["AccessCommand"]["C1G2TagSpec"]["C1G2TargetTag"];
    EXPECT_EQ(target["MB"], 2);
    EXPECT_EQ(target["Pointer"], 0);
    EXPECT_EQ(target["TagData"], upperHex(tidBytes()));
    // The mask has one bit for each target bit, so twelve bytes give 24 hex digits and the whole
    // TID has to match.
    EXPECT_EQ(target["TagMask"], std::string(24, 'F'));
    const auto& write = access["AccessCommand"]["C1G2Write"];
    EXPECT_EQ(write["OpSpecID"], 3100);
    EXPECT_EQ(write["MB"], 1);
    // Word 0 of the EPC bank is the CRC, which is left alone. Writing starts at word 1, the PC
    // word, and goes on into the EPC: 1 + 6 = 7 words.
    EXPECT_EQ(write["WordPointer"], 1);
    // The PC word (six EPC words in its length field), then the EPC.
    EXPECT_EQ(write["WriteData"], "3101" + upperHex(newEpc));
    ASSERT_EQ(written().size(), 1u);
    EXPECT_EQ(written()[0]["epc"], upperHex(newEpc));

    // The reader now sees the tag under its new name; deleting it while the
    // tag thread reads stops the reading and resets the reader.
    ASSERT_TRUE(reader->startDaemon());
    EXPECT_TRUE(eventually([&] { return reader->getTruckName() == "T7"; })) << reader->getTruckName();
    reader.reset();
    // One stop belongs to the write and one to the reading that the destructor ended.
    EXPECT_EQ(received("STOP_ROSPEC").size(), 2u);
    const auto last = received().back();
    EXPECT_EQ(last["type"], "SET_READER_CONFIG");
    EXPECT_EQ(last["data"]["ResetToFactoryDefault"], 1);
}

// The PC word in front of a new EPC: a tag reads as many EPC words as its
// length field (bits 15 to 11) announces, odd counts included.
TEST(LlrpPcWord, LengthFieldHoldsTheWordCountOfTheNewEpc)
{
    struct Row {
        const char* name;
        std::size_t epcBytes;
        unsigned currentPc;
        unsigned expected;
    };
    // The expected word is the new word count shifted up by 11, plus bits 10 and 9 of the current
    // word, plus 0x0101. For ten bytes and 0xFFFF that is 0x2800 + 0x0600 + 0x0101 = 0x2F01.
    const Row rows[] = {
        {"one word", 2, 0x3000, 0x0901},
        {"four words", 8, 0x3000, 0x2101},
        {"five words", 10, 0x3000, 0x2901},
        {"six words (a truck tag)", 12, 0x3000, 0x3101},
        {"seven words", 14, 0x3000, 0x3901},
        {"eight words", 16, 0x3000, 0x4101},
        {"thirty-one words", 62, 0x3000, 0xF901},
        {"the current length never leaks in", 12, 0xF800, 0x3101},
        {"the current bits 10 and 9 stay", 12, 0x0600, 0x3701},
        {"the current low byte goes", 10, 0xFFFF, 0x2F01},
        {"no current word", 12, 0x0000, 0x3101},
    };
    for (const Row& r : rows)
        EXPECT_EQ(KL_LlrpClient::newPcWord(r.epcBytes, r.currentPc), r.expected) << r.name;
    // Five bits hold at most 31 words. Shifting by 11 leaves the length field alone, so no current
    // PC may alter it.
    for (std::size_t words = 1; words < 32; ++words)
        for (unsigned pc : {0x0000u, 0x3000u, 0xFFFFu})
            EXPECT_EQ(KL_LlrpClient::newPcWord(2 * words, pc) >> 11, words) << words << " words, PC " << pc;
}

TEST_F(LlrpReader, WriteByEpcCountsOnlyWholeWritesOfTheTarget)
{
    const KL_ByteString epc = bytes(kEpc);
    const KL_ByteString newEpc = KL_RfidTag::epcEncode(1, "T8", 900, 10, 20, 0);
    const KL_ByteString shortEpc = bytes({0x52, 0x01, 0x1B, 0x0D, 0x00, 0x00, 0x00, 0x80, 0x0A, 0x0B});
    KL_ByteString otherTag = epc;
    // Changes the last byte only, 0x3B to 0xC4, so a match on the leading bytes alone would
    // wrongly pick this tag.
    otherTag[11] ^= 0xFF;
    struct Row {
        const char* name;
        json tweak;
        KL_ByteString target, newEpc;
        const char* password;
        bool updated;
        std::string logText;
    };
    // In the prefix row the six target bytes select the tag over the air, so the tag does get
    // written. The call still returns false, because the full EPC reported back is not the target.
    // The password setting is a hex string, so "1a2b3c4d" is the number 0x1A2B3C4D that the tag is
    // locked with.
    const Row rows[] = {
        {"seven words written", {}, epc, newEpc, "00000000", true, "1 matching tag was updated to ["},
        {"six words written for a ten-byte EPC",
         {},
         epc,
         shortEpc,
         "00000000",
         true,
         "Updated tag: [" + hex(epc) + " -> " + hex(shortEpc) + "]"},
        {"the reader writes six of seven words",
         {{"wordsWritten", 6}},
         epc,
         newEpc,
         "00000000",
         false,
         "error=unexpected number of words written: 6(actual) vs 7(expected)"},
        {"a target that is only a prefix writes an untargeted tag",
         {},
         epc.substr(0, 6),
         newEpc,
         "00000000",
         false,
         "Updated untargeted tag: [" + hex(epc) + " -> " + hex(newEpc) + "]"},
        {"a locked tag refuses the write",
         {{"lockedWith", 0x1A2B3C4D}},
         epc,
         newEpc,
         "00000000",
         false,
         "error=EPC write failed: tag memory locked error"},
        {"a locked tag takes the access password setting",
         {{"lockedWith", 0x1A2B3C4D}},
         epc,
         newEpc,
         "1a2b3c4d",
         true,
         "1 matching tag was updated to ["},
        {"no tag matches", {}, otherTag, newEpc, "00000000", false, "No tags were updated"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        json tag = {{"epc", kEpc}, {"tid", kTidWords}};
        if (r.tweak.contains("lockedWith"))
            tag["lockedWith"] = r.tweak["lockedWith"];
        // Replaces the whole scenario, so a lock or word count from the row before cannot carry
        // over.
        scenario = {{"tags", json::array({tag})}};
        if (r.tweak.contains("wordsWritten"))
            scenario["wordsWritten"] = r.tweak["wordsWritten"];
        rfid("AccessPassword", r.password);
        startPeer();
        KL_LogCapture log;
        {
            KL_LlrpReader reader(&config);
            ASSERT_TRUE(reader.connect());
            EXPECT_EQ(reader.writeTag(r.target, bytes({0x30, 0x00}), r.newEpc, 0), r.updated);
            EXPECT_EQ(log.count(r.logText), 1);
        }
        const auto access = received("ADD_ACCESSSPEC").at(0)["data"]["AccessSpec"];
        const auto& target = access["AccessCommand"]["C1G2TagSpec"]["C1G2TargetTag"];
        EXPECT_EQ(target["MB"], 1);
        // This pointer counts bits: 16 for the CRC and 16 for the PC word put the start of the EPC
        // at 32.
        EXPECT_EQ(target["Pointer"], 32);
        EXPECT_EQ(target["TagData"], upperHex(r.target));
        const std::string writeData = access["AccessCommand"]["C1G2Write"]["WriteData"].get<std::string>();
        // Four hex digits for the PC word and two for each EPC byte: 28 for twelve bytes, 24 for
        // ten.
        EXPECT_EQ(writeData.size(), 4 + 2 * r.newEpc.size());
        // Five words (a ten-byte EPC) are announced as five: 00101 in the length field.
        EXPECT_EQ(writeData.substr(0, 4), r.newEpc.size() == 10 ? "2901" : "3101");
        // The other rows are left out because a false result does not mean an untouched tag: the
        // prefix row writes one too.
        if (r.updated) {
            ASSERT_EQ(written().size(), 1u);
            EXPECT_EQ(written()[0]["epc"], upperHex(r.newEpc)) << "the tag's EPC length comes from the new PC word";
        }
        TearDown();
        peer.reset();
        boost::filesystem::remove(logFile);
    }
}

TEST_F(LlrpReader, RefusedArgumentsSendNothing)
{
    KL_LlrpReader reader(&config);
    struct Row {
        KL_ByteString target, pc, epc;
        const char* text;
    };
    // No reader is connected in any row, so the first three texts also show that the arguments are
    // checked before the connection. The last row has valid arguments and gets as far as that
    // check.
    const Row rows[] = {
        {{}, bytes({0x30, 0}), bytes({1, 2}), "No tag data was specified"},
        {bytes({1}), bytes({0x30, 0, 0}), bytes({1, 2}), "PC length must be 2 (got 3)"},
        {bytes({1}), bytes({0x30, 0}), KL_ByteString(11, 1), "EPC length must be multiple of 2 (got 11)"},
        {bytes({1}), bytes({0x30, 0}), bytes({1, 2}), "Not connected to reader"},
    };
    for (const Row& r : rows) {
        EXPECT_FALSE(reader.writeTag(r.target, r.pc, r.epc, 0));
        EXPECT_EQ(reader.errorText(), r.text);
    }
}

TEST_F(LlrpReader, OtherManufacturersAreRefused)
{
    // Has to be set before startPeer, which writes the scenario out.
    scenario["manufacturer"] = 10415;
    startPeer();
    KL_LlrpReader reader(&config);
    // This error is printed to standard output, so it is captured there instead of with
    // KL_LogCapture.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(reader.connect());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ERROR: Unsupported rfid reader manufacturer. Expected 25882 (Impinj) got 10415"),
              std::string::npos)
        << out;
}

TEST_F(LlrpReader, PowerOutsideThePercentRangeIsRefusedButConnects)
{
    startPeer();
    rfid("TxPower", "150");
    KL_LogCapture log;
    KL_LlrpReader reader(&config);
    // A bad power setting is logged and the connection goes on without it, so a wrong percentage
    // does not keep the reader from working.
    EXPECT_TRUE(reader.connect());
    EXPECT_EQ(log.count("LLRP Rfid: Failed to set the transmitter power"), 1);
    EXPECT_TRUE(reader.connect()) << "connected already";
}

TEST_F(LlrpReader, FactoryTriesTheConfiguredTypes)
{
    struct Row {
        const char* type;
        bool peer;
        bool reader;
        std::vector<std::string> tried;
        const char* error;
    };
    // The type is matched without regard to case, as "llrp" works and "Bogus" is reported in
    // capitals. "none" gives no reader and no error, while an unknown type gives no reader and an
    // error. AUTO goes on to the next kind when the first finds nothing.
    const Row rows[] = {
        {"none", true, false, {}, nullptr},
        {"llrp", true, true, {"Trying LLRP RFID Reader"}, nullptr},
        {"Bogus", true, false, {}, "Unknown RFID reader type: BOGUS"},
        {"AUTO", false, false, {"Trying LLRP RFID Reader", "Trying YANZEO RFID Reader"}, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.type);
        if (r.peer && !peer)
            startPeer();
        if (!r.peer)
            TearDown(), peer.reset();
        rfid("ReaderType", r.type);
        KL_LogCapture log;
        std::unique_ptr<KL_RfidReader> reader(KL_RfidReader::fetchRfidReader(&config));
        EXPECT_EQ(reader != nullptr, r.reader);
        if (reader) {
            EXPECT_TRUE(dynamic_cast<KL_LlrpReader*>(reader.get()));
        }
        std::vector<std::string> tried;
        // Keeps only lines that begin with "Trying ", in order, so the comparison also fixes the
        // sequence of the attempts.
        for (const auto& line : log.lines())
            if (line.rfind("Trying ", 0) == 0)
                tried.push_back(line);
        EXPECT_EQ(tried, r.tried);
        if (r.error) {
            EXPECT_EQ(log.count(r.error), 1);
        }
    }
}

// DNS-SD discovery against an avahi-daemon of the test's own on the loopback
// of the private network.
class LlrpDiscovery : public LlrpReader {
protected:
    void SetUp() override
    {
        LlrpReader::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function only, so it has to
        // be asked for here before going on.
        if (IsSkipped() || HasFatalFailure())
            return;
        const std::string run = KL_PrivateAvahi::enterPrivateRun();
        if (!run.empty())
            GTEST_SKIP() << "needs a private avahi-daemon: " << run;
        ASSERT_EQ("", avahi.start());
        // Undoes the address set by the base fixture; with an empty host the reader searches the
        // network.
        rfid("IpHostname", "");
    }

    KL_PrivateAvahi avahi;
};

TEST_F(LlrpDiscovery, FindsThePublishedReaderAndConnectsToIt)
{
    ASSERT_EQ("", avahi.publish("Dock door reader", "_llrp._tcp", 5084));
    startPeer();
    KL_LogCapture log;
    KL_LlrpReader reader(&config);
    EXPECT_EQ(reader.hosts(), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(log.count("LLRP Rfid: IpHostname parameter not specified, searching for hosts on the network..."), 1);
    EXPECT_EQ(log.count("LLRP Rfid: Found reader at [127.0.0.1 ]"), 1);
    EXPECT_TRUE(reader.connect());
}

// Goes through an empty network, one with another service only, one with two readers, and one
// without a daemon. The log capture lasts for the whole test, so its counts add up: the second
// empty search makes 2.
TEST_F(LlrpDiscovery, ReportsWhatTheNetworkHolds)
{
    KL_LogCapture log;
    EXPECT_EQ(getLlrpHostNames(), std::vector<std::string>{});
    EXPECT_EQ(log.count("LLRP Rfid: No readers found on the network"), 1);

    ASSERT_EQ("", avahi.publish("Printer", "_ipp._tcp", 631, "127.0.0.9"));
    EXPECT_EQ(getLlrpHostNames(), std::vector<std::string>{}) << "another service type";
    EXPECT_EQ(log.count("LLRP Rfid: No readers found on the network"), 2);

    ASSERT_EQ("", avahi.publish("Reader one", "_llrp._tcp", 5084, "127.0.0.2"));
    ASSERT_EQ("", avahi.publish("Reader two", "_llrp._tcp", 5084, "127.0.0.3"));
    const std::vector<std::string> hosts = getLlrpHostNames();
    ASSERT_EQ(hosts.size(), 2u);
    // The order in which services resolve is not fixed, so the hosts are compared as a set. The
    // log line is then checked in the order this call returned.
    EXPECT_EQ(std::set<std::string>(hosts.begin(), hosts.end()), (std::set<std::string>{"127.0.0.2", "127.0.0.3"}));
    EXPECT_EQ(log.count("LLRP Rfid: Found 2 readers at [" + hosts[0] + " " + hosts[1] + " ]"), 1)
        << "in resolved order";

    avahi.stopDaemon();
    // A failed search returns the same empty list as a search without results; only the log
    // message tells them apart.
    EXPECT_EQ(getLlrpHostNames(), std::vector<std::string>{});
    EXPECT_EQ(log.count("LLRP Rfid: Failed to search network for readers"), 1);
    KL_LlrpReader reader(&config);
    EXPECT_FALSE(reader.connect());
    EXPECT_EQ(log.count("LLRP Rfid: No readers detected"), 1);
}
