// AutoIP discovery: the scan telegram, both reply forms, and scans answered
// on loopback inside a network namespace of the test's own.
#include "platform/visionary/kl_visionary_sim.h"
#include "sensors/sick/kl_sick_cluster.h"
#include "sensors/sick/kl_visionary_autoip.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_private_net.h"
#include "tests/common/kl_visionary_test_source.h"
#include "tests/sensors_sick/sick_test_util.h"
#include "utilities/kl_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <thread>

using kltrk::visionary::DeviceInfo;
using kltrk::visionary::NetLink;
using kltrk::visionary::VisionaryAutoIP;

TEST(AutoIp, TheScanTelegramIsTwentyFourBytes)
{
    // The fields add up to 4 + 6 + 4 + 2 + 4 + 4 = 24 bytes, with numbers written high byte first.
    // The id therefore starts at byte 10, which is where the responder further down reads it back.
    const std::vector<uint8_t> expected = {
        0x10, 0x00, 0x00, 0x08,              // scan request, payload length 8
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // to everybody
        0x12, 0x34, 0x56, 0x78,              // telegram id
        0x01, 0x00,                          //
        0x0A, 0x14, 0x00, 0x01,              // the interface's address 10.20.0.1
        0xFF, 0xFF, 0xFF, 0x00,              // mask 255.255.255.0
    };
    EXPECT_EQ(VisionaryAutoIP::scanTelegram(0x12345678, 0x0A140001), expected);
    std::set<uint32_t> ids;
    for (int i = 0; i < 20; ++i) {
        const uint32_t id = VisionaryAutoIP::newTelegramId();
        EXPECT_GE(id, 1u);
        EXPECT_LT(id, 2147483647u);
        ids.insert(id);
    }
    EXPECT_GT(ids.size(), 15u) << "a fresh id for every scan";
    EXPECT_EQ(NetLink::addr2string(0x0A140001), "10.20.0.1");
}

namespace {

// A binary reply written field by field, independently of the simulated cameras' own.
class BinaryReply {
public:
    // The writers all end in raw, which appends the bytes and returns the object, so a reply can
    // be written as one chain. Numbers go out high byte first: u16(0x084A) appends 08 4A.
    BinaryReply& u8(uint8_t v) { return raw({v}); }
    BinaryReply& u16(uint16_t v) { return raw({uint8_t(v >> 8), uint8_t(v)}); }
    BinaryReply& u32(uint32_t v) { return raw({uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}); }
    BinaryReply& zeros(size_t n) { return raw(std::vector<uint8_t>(n, 0)); }
    BinaryReply& text(const std::string& t)
    {
        u16(static_cast<uint16_t>(t.size()));
        return raw(std::vector<uint8_t>(t.begin(), t.end()));
    }
    // An item is its key without a length, then a two-byte value length, then the value. A
    // negative lengthField writes the true size; any other number goes out as given while the
    // value stays as it is, which makes an item whose length field does not match, such as 99 in
    // front of a six-byte MAC address.
    BinaryReply& item(const std::string& key, const std::vector<uint8_t>& value, int lengthField = -1)
    {
        raw(std::vector<uint8_t>(key.begin(), key.end()));
        u16(static_cast<uint16_t>(lengthField < 0 ? value.size() : lengthField));
        return raw(value);
    }
    BinaryReply& raw(const std::vector<uint8_t>& b)
    {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    std::vector<uint8_t> bytes;
};

std::vector<uint8_t> be32(uint32_t v)
{
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

BinaryReply cameraReply(bool withPort = true)
{
    BinaryReply r;
    r.u8(0x95).zeros(9).u32(77).zeros(4).text("Visionary-T Mini CX");
    r.zeros(14).text("name").text("location").text("").text("12345678").text("fw").text("").text("1112649").u8(0);
    r.u16(2).item("AutV", {'1', '.', '0', '.', '0', '.', '0', 'R'}).item("XXXX", {1, 2, 3});
    r.u16(1).raw({0, 0}).text("abc");
    r.u16(7)
        .item("EMAC", {0x00, 0x06, 0x77, 0xAB, 0xCD, 0xEF}, 99)  // moved past by its fixed size
        .item("EIPa", be32(0xC0A80105))
        .item("ENMa", be32(0xFFFFFF00))
        .item("EDGa", be32(0xC0A80101))
        .item("EDhc", {1})
        .item("ECDu", be32(5))
        .item("EUnk", {9, 9, 9, 9, 9});  // unknown: moved past by its length
    // The port section nests: a count of groups, then for each group one byte and its own item
    // count. The long form offers DPNo twice, 0x084A = 2122 and 0x0050 = 80, to show which one is
    // taken. The short form is 2 + 1 + 2 + 7 = 12 bytes, a size the test of cut replies relies on.
    if (withPort)
        r.u16(2).u8(0).u16(2).item("XPrt", {1}).item("DPNo", {0x08, 0x4A}).u8(0).u16(1).item("DPNo", {0x00, 0x50});
    else
        r.u16(1).u8(0).u16(1).item("XPrt", {1});
    return r;
}

}  // namespace

TEST(AutoIp, BinaryReplyFillsEveryField)
{
    const DeviceInfo d = VisionaryAutoIP::parseAutoIPBinary(cameraReply().bytes);
    EXPECT_EQ(d.replyFormat, 2);
    EXPECT_EQ(d.deviceType, "Visionary-T Mini CX");
    EXPECT_EQ(d.serialNumber, "12345678");
    EXPECT_EQ(d.orderNumber, "1112649");
    EXPECT_EQ(d.autoIpGeneration, 2);
    EXPECT_EQ(d.macAddress, "00:06:77:ab:cd:ef");
    EXPECT_EQ(d.ipAddress, "192.168.1.5");
    EXPECT_EQ(d.subnetMask, "255.255.255.0");
    EXPECT_EQ(d.gateway, "192.168.1.1");
    EXPECT_TRUE(d.dhcpEnabled);
    // The item carried 5 and the result is 5000, so the binary form is scaled by 1000; the XML
    // form below passes its 5 on unchanged.
    EXPECT_EQ(d.configDuration, 5000);
    EXPECT_EQ(d.port, 2122) << "the first port item";

    const DeviceInfo noPort = VisionaryAutoIP::parseAutoIPBinary(cameraReply(false).bytes);
    EXPECT_EQ(noPort.macAddress, "00:06:77:ab:cd:ef") << "a camera without a port item is still a camera";
    EXPECT_EQ(noPort.port, 0);
}

TEST(AutoIp, ABinaryReplyCutShortAnywhereIsRefused)
{
    const std::vector<uint8_t> whole = cameraReply().bytes;
    // The loop stops one short of the whole reply, so every round loses at least a byte. Late cuts
    // come after the MAC address has gone by, and the result must still say invalid there instead
    // of the address already read.
    for (size_t n = 0; n < whole.size(); ++n) {
        const DeviceInfo d = VisionaryAutoIP::parseAutoIPBinary(std::vector<uint8_t>(whole.begin(), whole.begin() + n));
        ASSERT_EQ(d.macAddress, "invalid") << "cut after " << n << " of " << whole.size() << " bytes";
    }
    // A length field that points past the end is caught as well.
    BinaryReply r;
    r.u8(0x95).zeros(9).u32(77).zeros(4).u16(0xFFFF).raw({'V', 'T'});
    EXPECT_EQ(VisionaryAutoIP::parseAutoIPBinary(r.bytes).macAddress, "invalid");
    // A port item too short for its number.
    BinaryReply p = cameraReply(false);
    // Takes off the 12 bytes of the port section that cameraReply(false) wrote and puts on one
    // with a DPNo value of a single byte. A port takes two bytes, so the reply is refused. The 12
    // has to follow any change to that section.
    p.bytes.resize(p.bytes.size() - 12);  // the port section of a reply without a port
    p.u16(1).u8(0).u16(1).item("DPNo", {0x08});
    EXPECT_EQ(VisionaryAutoIP::parseAutoIPBinary(p.bytes).macAddress, "invalid");
}

TEST(AutoIp, XmlReplyFillsTheFieldsOfItsKeys)
{
    std::stringstream text(
        "<NetScanResult MACAddr=\"00:06:77:01:02:03\">"
        "<Item key=\"IPAddress\" value=\"192.168.1.7\"/><Item key=\"IPMask\" value=\"255.255.0.0\"/>"
        "<Item key=\"IPGateway\" value=\"192.168.1.1\"/><Item key=\"HostPortNo\" value=\"70000\"/>"
        "<Item key=\"DeviceType\" value=\"Visionary-T Mini\"/><Item key=\"SerialNumber\" value=\"222\"/>"
        "<Item key=\"OrderNumber\" value=\"333\"/><Item key=\"DHCPClientEnabled\" value=\"TRUE\"/>"
        "<Item key=\"IPConfigDuration\" value=\"5\"/><Other key=\"Unknown\" value=\"x\"/>"
        "<Item key=\"SerialNumber\" value=\"444\"/></NetScanResult>");
    const DeviceInfo d = VisionaryAutoIP::parseAutoIPXml(text);
    EXPECT_EQ(d.replyFormat, 1);
    EXPECT_EQ(d.autoIpGeneration, 1);
    EXPECT_EQ(d.macAddress, "00:06:77:01:02:03");
    EXPECT_EQ(d.ipAddress, "192.168.1.7");
    EXPECT_EQ(d.subnetMask, "255.255.0.0");
    EXPECT_EQ(d.gateway, "192.168.1.1");
    // The port is kept in 16 bits: 70000 - 65536 = 4464.
    EXPECT_EQ(d.port, 70000 & 0xFFFF);
    EXPECT_EQ(d.deviceType, "Visionary-T Mini");
    EXPECT_EQ(d.serialNumber, "444") << "a later item wins";
    EXPECT_EQ(d.orderNumber, "333");
    EXPECT_TRUE(d.dhcpEnabled);
    EXPECT_EQ(d.configDuration, 5) << "not scaled";

    // The value is compared as written: TRUE above switches DHCP on, true in small letters does
    // not.
    std::stringstream lower(
        "<NetScanResult MACAddr=\"m\"><I key=\"DHCPClientEnabled\" value=\"true\"/></NetScanResult>");
    EXPECT_FALSE(VisionaryAutoIP::parseAutoIPXml(lower).dhcpEnabled);
}

TEST(AutoIp, MalformedXmlRepliesRaise)
{
    // Each text spoils one thing. Unlike the binary parser, which marks its result invalid, this
    // one throws, so its caller has to catch.
    const char* texts[] = {
        "<NetScanResult MACAddr=\"m\">",                                                     // not well formed
        "<Other MACAddr=\"m\"/>",                                                            // no NetScanResult
        "<NetScanResult><I key=\"IPAddress\" value=\"1.2.3.4\"/></NetScanResult>",           // no MACAddr
        "<NetScanResult MACAddr=\"m\"><I value=\"1\"/></NetScanResult>",                     // no key
        "<NetScanResult MACAddr=\"m\"><I key=\"IPMask\"/></NetScanResult>",                  // no value
        "<NetScanResult MACAddr=\"m\"><I key=\"HostPortNo\" value=\"x\"/></NetScanResult>",  // not a number
    };
    for (const char* t : texts) {
        std::stringstream text(t);
        EXPECT_ANY_THROW(VisionaryAutoIP::parseAutoIPXml(text)) << t;
    }
}

namespace {

class AutoIpNetwork : public ::testing::Test {
protected:
    void SetUp() override { KL_REQUIRE_PRIVATE_NETWORK(); }
    void TearDown() override
    {
        // The flag goes first, or join would wait for a loop that does not end. Tests without a
        // responder leave the thread unjoinable, hence the check; a thread still joinable when the
        // fixture is destroyed would end the program.
        stopResponder = true;
        if (responder.joinable())
            responder.join();
        KL_VisionarySimHost::instance().clear();
    }

    std::shared_ptr<KL_VisionarySimCamera> camera(const std::string& ip, KL_AutoIpReplyForm form)
    {
        KL_VisionarySimSettings s = KL_TestCameraSettings(ip, "SN" + ip.substr(ip.rfind('.') + 1));
        s.autoIpReply = form;
        return KL_VisionarySimHost::instance().add(s, std::make_shared<KL_FlatVisionarySource>(4, 3));
    }

    // A responder of the test's own: answers each scan telegram with the
    // datagrams made by reply (given the telegram id), sent from the address.
    void respond(const std::string& from, std::function<std::vector<std::vector<uint8_t>>(uint32_t)> reply)
    {
        auto open = [](const std::string& ip, uint16_t port) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            // SO_REUSEADDR lets this socket share port 30718 with other sockets that set it too,
            // as several listeners on one host must.
            const int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
            // A receive gives up after 50000 microseconds, 50 ms, so the loop looks at
            // stopResponder again even when nothing arrives and join returns soon.
            const timeval t{0, 50000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
            EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ip;
            return fd;
        };
        // Both sockets are opened before the thread starts, so a scan sent right after respond
        // returns is already queued for it. rx listens on every address to hear broadcasts; tx is
        // bound to the given address with a port the system picks, because the sender's address is
        // what the scan compares with the announced one.
        const int rx = open("0.0.0.0", 30718);
        const int tx = open(from, 0);
        responder = std::thread([this, rx, tx, reply] {
            while (!stopResponder) {
                uint8_t buf[1500];
                sockaddr_in peer{};
                socklen_t len = sizeof peer;
                const ssize_t n = ::recvfrom(rx, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
                if (n < 24 || buf[0] != 0x10)
                    continue;
                const uint32_t id =
                    (uint32_t(buf[10]) << 24) | (uint32_t(buf[11]) << 16) | (uint32_t(buf[12]) << 8) | buf[13];
                for (const auto& datagram : reply(id))
                    ::sendto(tx, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&peer), len);
            }
            ::close(rx);
            ::close(tx);
        });
    }

    // Written by the test's thread and read by the responder's, hence atomic. It has to be false
    // again before respond is called a second time, or the new thread would leave at once.
    std::atomic<bool> stopResponder{false};
    std::thread responder;
};

// Puts a 16-byte head in front of the XML: 0x90, a zero, the XML's length in two bytes, six zeros,
// the telegram id and two zeros. A text of 300 bytes gives the length 01 2C. lengthExtra is added
// to the length alone, so 1 announces a byte that is not sent.
std::vector<uint8_t> xmlReply(uint32_t id, const std::string& xml, int lengthExtra = 0)
{
    std::vector<uint8_t> d = {0x90, 0, uint8_t((xml.size() + lengthExtra) >> 8), uint8_t(xml.size() + lengthExtra)};
    d.insert(d.end(), 6, 0);
    const auto idBytes = be32(id);
    d.insert(d.end(), idBytes.begin(), idBytes.end());
    d.insert(d.end(), 2, 0);
    d.insert(d.end(), xml.begin(), xml.end());
    return d;
}

std::string xmlFor(const std::string& ip, const std::string& mac)
{
    return "<NetScanResult MACAddr=\"" + mac + "\"><I key=\"IPAddress\" value=\"" + ip +
           "\"/><I key=\"SerialNumber\" value=\"S-" + ip + "\"/></NetScanResult>";
}

}  // namespace

TEST_F(AutoIpNetwork, CamerasAnsweringBothTelegramsAreFoundOnceInEitherForm)
{
    auto binary = camera("127.0.0.11", KL_AutoIpReplyForm::Binary);
    auto xml = camera("127.0.0.12", KL_AutoIpReplyForm::Xml);
    ASSERT_TRUE(binary && xml);
    testing::internal::CaptureStderr();
    const std::vector<DeviceInfo> found = VisionaryAutoIP(std::chrono::milliseconds(500)).scan("127.0.0.1");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(found.size(), 2u) << err;
    std::map<std::string, DeviceInfo> byIp;
    for (const auto& d : found)
        byIp[d.ipAddress] = d;
    EXPECT_EQ(byIp["127.0.0.11"].serialNumber, "SN11");
    EXPECT_EQ(byIp["127.0.0.11"].replyFormat, 2);
    EXPECT_EQ(byIp["127.0.0.11"].macAddress, "00:06:77:00:00:0b");
    EXPECT_EQ(byIp["127.0.0.11"].port, 2122);
    EXPECT_EQ(byIp["127.0.0.12"].serialNumber, "SN12");
    EXPECT_EQ(byIp["127.0.0.12"].replyFormat, 1);
    EXPECT_EQ(byIp["127.0.0.12"].port, 2122);
    EXPECT_EQ(err.find("Timeout"), std::string::npos);
    // Both hear the broadcast; on loopback the telegram to 127.0.0.255 is a
    // plain datagram that one of them gets, so one camera answered twice.
    EXPECT_EQ(binary->autoIpAnswers() + xml->autoIpAnswers(), 3);
    // A sum of 3 with a larger part of 2 means one camera answered twice and the other once,
    // whichever of them got the second telegram. Two records from three answers show that the
    // repeat was merged.
    EXPECT_EQ(std::max(binary->autoIpAnswers(), xml->autoIpAnswers()), 2);
}

TEST_F(AutoIpNetwork, RepliesThatDoNotBelongAreDropped)
{
    struct Case {
        const char* name;
        std::function<std::vector<std::vector<uint8_t>>(uint32_t)> reply;
        const char* stderrText;
    };
    // Each reply is spoilt in one point and comes from a responder at 127.0.0.40. The sixteen
    // bytes begin like a binary reply, but the id's place reads 0x95959595, more than the largest
    // id newTelegramId may give.
    const Case cases[] = {
        {"an answer to another scan",
         [](uint32_t id) { return std::vector<std::vector<uint8_t>>{xmlReply(id + 1, xmlFor("127.0.0.40", "m1"))}; },
         "scan Timeout"},
        {"a reply speaking for another address",
         [](uint32_t id) { return std::vector<std::vector<uint8_t>>{xmlReply(id, xmlFor("127.0.0.41", "m2"))}; },
         "from another address than they announce"},
        {"an XML reply shorter than its length",
         [](uint32_t id) { return std::vector<std::vector<uint8_t>>{xmlReply(id, xmlFor("127.0.0.40", "m3"), 1)}; },
         "scanReceived invalid AutoIP Packet"},
        {"XML that does not parse",
         [](uint32_t id) { return std::vector<std::vector<uint8_t>>{xmlReply(id, "<NetScanResult>")}; },
         "scanparse xml failed"},
        {"sixteen bytes", [](uint32_t) { return std::vector<std::vector<uint8_t>>{std::vector<uint8_t>(16, 0x95)}; },
         "scan Timeout"},
    };
    for (const auto& c : cases) {
        stopResponder = false;
        respond("127.0.0.40", c.reply);
        testing::internal::CaptureStderr();
        const auto found = VisionaryAutoIP(std::chrono::milliseconds(300)).scan("127.0.0.1");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(found.empty()) << c.name;
        EXPECT_NE(err.find(c.stderrText), std::string::npos) << c.name << ": " << err;
        stopResponder = true;
        // The thread is joined before the next round because respond assigns a new one to the same
        // member, and assigning over a joinable std::thread ends the program.
        responder.join();
    }
    // The same responder with its own address is believed.
    stopResponder = false;
    respond("127.0.0.40",
            [](uint32_t id) { return std::vector<std::vector<uint8_t>>{xmlReply(id, xmlFor("127.0.0.40", "m4"))}; });
    const auto found = VisionaryAutoIP(std::chrono::milliseconds(300)).scan("127.0.0.1");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].serialNumber, "S-127.0.0.40");
}

// A hostile peer answers every scan with a flood of cameras of its own
// address (control bytes and markup in their texts), with a claim to a real
// camera's address and with noise: the real camera and the peer are listed
// once each, with printable texts, and the rest is one line.
TEST_F(AutoIpNetwork, AFloodOfRepliesFromOneAddressCostsOneRecord)
{
    ASSERT_TRUE(camera("127.0.0.11", KL_AutoIpReplyForm::Binary));
    respond("127.0.0.40", [](uint32_t id) {
        std::vector<std::vector<uint8_t>> out;
        out.push_back(xmlReply(id, xmlFor("127.0.0.11", "02:00:00:00:ff:ff")));
        for (int n = 0; n < 20; ++n)
            out.push_back(std::vector<uint8_t>(40, static_cast<uint8_t>(n)));
        // Each of the 100 replies carries another MAC address, 02:00:00:00:00:00 to
        // 02:00:00:00:00:63, so merging by MAC address would list them all. The buffer holds 17
        // characters and the terminator.
        for (int n = 0; n < 100; ++n) {
            char mac[18];
            std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", n >> 8, n & 0xff);
            std::string xml = xmlFor("127.0.0.40", mac);
            // The S of the serial number gives way to two control bytes, the entities for & and <,
            // 0x7f and 0xff. Once the XML is read that is six characters, of which & and < are
            // printable and the other four turn into question marks.
            xml.replace(xml.find("S-127"), 1, "\x01\x1b&amp;&lt;\x7f\xff");
            out.push_back(xmlReply(id, xml));
        }
        return out;
    });
    testing::internal::CaptureStderr();
    const auto found = VisionaryAutoIP(std::chrono::milliseconds(500)).scan("127.0.0.1");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(found.size(), 2u) << err;
    std::map<std::string, DeviceInfo> byIp;
    for (const auto& d : found)
        byIp[d.ipAddress] = d;
    EXPECT_EQ(byIp["127.0.0.11"].serialNumber, "SN11");
    const std::string fake = byIp["127.0.0.40"].serialNumber;
    EXPECT_EQ(fake, "??&<?"
                    "?-127.0.0.40");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("scan: ignored"), std::string::npos) << err;
    EXPECT_NE(err.find(" unknown"), std::string::npos) << err;
    EXPECT_NE(err.find("from another address than they announce"), std::string::npos) << err;
}

// A host that answers with a camera's MAC address and serial number (both
// in every reply the camera sends) cannot hide it: each address counts.
TEST_F(AutoIpNetwork, AHostClaimingACamerasIdentityCannotHideIt)
{
    ASSERT_TRUE(camera("127.0.0.11", KL_AutoIpReplyForm::Binary));
    respond("127.0.0.40", [](uint32_t id) {
        std::string xml = xmlFor("127.0.0.40", "00:06:77:00:00:0b");
        xml.replace(xml.find("S-127.0.0.40"), 12, "SN11");
        return std::vector<std::vector<uint8_t>>{xmlReply(id, xml)};
    });
    const auto found = VisionaryAutoIP(std::chrono::milliseconds(500)).scan("127.0.0.1");
    std::set<std::string> addresses;
    for (const auto& d : found)
        addresses.insert(d.ipAddress + " " + d.serialNumber);
    EXPECT_EQ(addresses, (std::set<std::string>{"127.0.0.11 SN11", "127.0.0.40 SN11"}));
}

TEST(AutoIp, RepliesKeepPrintableTextsOfBoundedLength)
{
    // The tab and 0x7f become question marks, and 200 letters are cut to kMaxText. ESC [2J clears
    // a terminal's screen; with ESC replaced the rest is plain text and stays.
    std::stringstream xml("<NetScanResult MACAddr=\"a\tb\x7f\"><I key=\"SerialNumber\" value=\"" +
                          std::string(200, 'S') + "\"/><I key=\"DeviceType\" value=\"T\x1b[2J\"/></NetScanResult>");
    const DeviceInfo fromXml = VisionaryAutoIP::parseAutoIPXml(xml);
    EXPECT_EQ(fromXml.macAddress, "a?b?");
    EXPECT_EQ(fromXml.serialNumber, std::string(KL_DiscoveryTally::kMaxText, 'S'));
    EXPECT_EQ(fromXml.deviceType, "T?[2J");
}

TEST_F(AutoIpNetwork, DiscoverySkipsLoopbackInterfacesOnly)
{
    ASSERT_TRUE(camera("127.0.0.11", KL_AutoIpReplyForm::Binary));
    auto config = KL_SickConfig({});
    KL_SickCluster cluster(*config);
    {
        KL_LogCapture log;
        EXPECT_TRUE(cluster.discoverSensors().empty()) << "only the loopback interface: nothing is scanned";
        EXPECT_EQ(log.count("Searching for SICK Visionary-T mini devices..."), 1);
        EXPECT_EQ(log.count("Didn't find any :-("), 1);
    }
    // An address whose text holds "127.0." is no loopback address.
    ASSERT_EQ(KL_Run({"ip", "addr", "add", "10.127.0.5/24", "dev", "lo"}), 0);
    ASSERT_TRUE(camera("127.0.0.12", KL_AutoIpReplyForm::Xml));
    KL_LogCapture log;
    const auto found = cluster.discoverSensors();
    ASSERT_EQ(found.size(), 2u);
    std::set<std::string> ips;
    for (const auto& d : found) {
        ips.insert(d.get<std::string>("DeviceConfig.IpHostname"));
        EXPECT_EQ(d.get<std::string>("Id"), "0");
        // The text 127.0.0. is 8 characters long, so substr(8) leaves 11 or 12 and the serial
        // number must be SN11 or SN12.
        EXPECT_EQ(d.get<std::string>("DeviceConfig.SerialNo"),
                  "SN" + d.get<std::string>("DeviceConfig.IpHostname").substr(8));
        EXPECT_EQ(d.get<std::string>("CamView.DataType"), "XYZIF");
        EXPECT_EQ(d.get<std::string>("CamView.IsCalibrated"), "false");
        // The size does not come from the cameras' sources, which are 4 by 3 here; it is a preset,
        // with the centre at half of it, 512 / 2 = 256 and 424 / 2 = 212.
        EXPECT_EQ(d.get<std::string>("CamView.ImageSize"), "512 424");
        EXPECT_EQ(d.get<std::string>("CamView.ImageCenter"), "256 212");
        EXPECT_EQ(d.get<std::string>("CamView.FocLength"), "367");
        EXPECT_EQ(d.get<std::string>("Found"), "true");
    }
    EXPECT_EQ(ips, (std::set<std::string>{"127.0.0.11", "127.0.0.12"}));
    EXPECT_EQ(log.count("127.0.0.11 (SN11)"), 1);
    EXPECT_EQ(log.count("Found 2 device(s)"), 1);
}
