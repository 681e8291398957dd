#include "sensors/ifm/kl_ifm_discovery.h"
#include "tests/common/kl_case_name.h"
#include "tests/common/kl_private_net.h"
#include "tests/sensors_ifm/ifm_responder.h"
#include "tests/sensors_ifm/manual_clock.h"
#include "utilities/kl_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>

using namespace kltrk::ifm3d;
using namespace std::chrono_literals;

TEST(IfmDiscoveryTables, RequestIsMagicPortAndTwoZeros)
{
    const auto r = discoveryRequest();
    EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.end()),
              (std::vector<uint8_t>{0x10, 0x20, 0xEF, 0xCF, 0x0C, 0xF9, 0x00, 0x00}));
}

TEST(IfmDiscoveryTables, ReplyFieldsAtTheirOffsets)
{
    std::vector<uint8_t> r(360, 0);
    const uint8_t head[] = {0x19, 0x11, 0x19, 0x81, 0xC0, 0xA8, 0x00, 0x45, 10,   0,    0,
                            1,    255,  255,  255,  0,    0x01, 0x02, 0x03, 0x04, 0xFF, 0xFE};
    std::copy(std::begin(head), std::end(head), r.begin());
    const uint8_t mac[] = {0x00, 0x02, 0x01, 0x2a, 0x3b, 0x4c, 0x12, 0x34};
    std::copy(std::begin(mac), std::end(mac), r.begin() + 32);
    const std::string serial = "O3D303-2A-3B-4C";
    std::copy(serial.begin(), serial.end(), r.begin() + 40);
    // The trailing text fills its field to the end of the reply without a NUL.
    std::fill(r.begin() + 104, r.end(), 'x');

    IFMNetworkDevice d;
    parseDiscoveryReply(r.data(), d);
    EXPECT_EQ(d.ipAddress, "192.168.0.69");
    EXPECT_EQ(d.addressAt8, "10.0.0.1");
    EXPECT_EQ(d.addressAt12, "255.255.255.0");
    EXPECT_EQ(d.valueAt16, 0x0102);
    EXPECT_EQ(d.valueAt18, 0x0304);
    EXPECT_EQ(d.valueAt20, 0xFFFE);
    EXPECT_EQ(d.macAddress, "00::02::01::2a::3b::4c");
    EXPECT_EQ(d.valueAt38, 0x1234);
    EXPECT_EQ(d.serialNumber, serial);
    EXPECT_EQ(d.textAt104, std::string(256, 'x'));

    // A serial without NUL stops at its field's end, not in the next field.
    std::fill(r.begin() + 40, r.begin() + 104, 'S');
    parseDiscoveryReply(r.data(), d);
    EXPECT_EQ(d.serialNumber, std::string(64, 'S'));
}

TEST(IfmDiscoveryTables, ClassfulBroadcasts)
{
    const struct {
        const char* address;
        const char* broadcast;
    } cases[] = {
        {"10.1.2.3", "10.255.255.255"},   {"127.0.0.1", "127.255.255.255"}, {"128.0.0.1", "128.0.255.255"},
        {"172.16.5.9", "172.16.255.255"}, {"191.2.3.4", "191.2.255.255"},   {"192.168.0.7", "192.168.0.255"},
        {"223.1.2.3", "223.1.2.255"},     {"224.0.0.251", "224.0.0.251"},   {"240.1.2.3", "240.1.2.3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classfulBroadcast(asio::ip::make_address_v4(c.address)).to_string(), c.broadcast) << c.address;
}

// Searches on loopback only, in a network namespace of the test's own, with
// the idle time on a clock the test moves.
class IfmDiscoverySearch : public ::testing::Test {
protected:
    void SetUp() override { KL_REQUIRE_PRIVATE_NETWORK(); }

    void start(std::chrono::nanoseconds cap = DISCOVERY_CAP)
    {
        discovery.reset(new IFMDeviceDiscovery(clock, cap));
        result = std::async(std::launch::async, [this] { return discovery->NetworkSearch(); });
        ASSERT_TRUE(clock.waitForSleeper());
    }
    bool running() { return result.wait_for(200ms) == std::future_status::timeout; }
    // Real wait (bounded) until the search has accepted n records.
    void waitForDevices(std::size_t n)
    {
        for (int i = 0; i < 1000 && discovery->deviceCount() < n; ++i)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(discovery->deviceCount(), n);
    }

    KL_ManualClock clock;
    std::unique_ptr<IFMDeviceDiscovery> discovery;
    std::future<std::vector<IFMNetworkDevice>> result;
};

TEST_F(IfmDiscoverySearch, WithoutCamerasEndsThreeSecondsAfterTheRequests)
{
    start();
    // The search hears its own request (silently dropped), which counts as traffic.
    for (int i = 0; i < 1000 && discovery->datagramCount() < 1; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(discovery->datagramCount(), 1u);
    clock.advance(2900ms);
    EXPECT_TRUE(running());
    clock.advance(100ms);
    EXPECT_TRUE(result.get().empty());
}

TEST_F(IfmDiscoverySearch, EndsThreeSecondsAfterTheLastNewCamera)
{
    IfmResponder responder({IfmResponderCamera("127.0.0.1")});
    start();
    waitForDevices(1);  // the answer to the search's own request
    EXPECT_EQ(responder.requests(), 1);

    // A camera heard again does not keep the search going; a new one does.
    clock.advance(1s);
    IfmResponder::broadcast(KL_IfmReply({"127.0.0.1"}));
    IfmResponderCamera second("127.0.0.2");
    second.mac = "00:02:01:40:7c:d2";
    clock.advance(1s);
    IfmResponder::broadcast(KL_IfmReply(second), second.ip);
    waitForDevices(2);
    clock.advance(2900ms);  // 4.9 s: quiet for 2.9 s only
    EXPECT_TRUE(running());
    clock.advance(100ms);
    const auto devices = result.get();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].ipAddress, "127.0.0.1");
    EXPECT_EQ(devices[0].serialNumber, "O3D303-40-7C-D1");
    EXPECT_EQ(devices[0].macAddress, "00::02::01::40::7c::d1");
    EXPECT_EQ(devices[0].receiverAddress, "0.0.0.0");
    EXPECT_EQ(devices[1].ipAddress, "127.0.0.2");
}

TEST_F(IfmDiscoverySearch, DatagramsAreCheckedByMagicLengthAndSenderAndReportedOnce)
{
    start();
    ::testing::internal::CaptureStderr();
    auto reply = KL_IfmReply({"127.0.0.1"});
    auto request = discoveryRequest();

    std::vector<uint8_t> requestMagicLong(reply.size(), 0);
    std::copy(request.begin(), request.end(), requestMagicLong.begin());
    IfmResponder::broadcast(requestMagicLong);                                        // malformed
    IfmResponder::broadcast(std::vector<uint8_t>(reply.begin(), reply.begin() + 8));  // malformed
    IfmResponder::broadcast(std::vector<uint8_t>(reply.begin(), reply.end() - 1));    // malformed
    auto longer = reply;
    longer.push_back(0);
    IfmResponder::broadcast(longer);                                   // malformed
    IfmResponder::broadcast({0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 0});     // unknown
    IfmResponder::broadcast({0x19, 0x11});                             // unknown: too short for a magic
    IfmResponder::broadcast(KL_IfmReply({"127.0.0.1", "127.0.0.9"}));  // announces another address
    IfmResponder::broadcast(reply);                                    // accepted, and the last one
    waitForDevices(1);
    clock.advance(3s);
    const auto devices = result.get();
    const std::string err = ::testing::internal::GetCapturedStderr();

    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].ipAddress, "127.0.0.1");
    EXPECT_EQ(err, "unknown response for discovery: ignored 7 datagram(s): 2 unknown, 4 malformed, 1 from another "
                   "address than they announce\n");
}

TEST_F(IfmDiscoverySearch, ACameraHeardOnTwoNetworksIsListedOnce)
{
    ASSERT_EQ(KL_Run({"ip", "addr", "add", "10.1.2.3/8", "dev", "lo"}), 0);
    IfmResponderCamera camera{"127.0.0.1"};
    camera.answerEveryNetwork = true;  // one camera heard on both networks
    IfmResponder responder({camera});
    start();
    waitForDevices(1);
    for (int i = 0; i < 1000 && discovery->datagramCount() < 4; ++i)  // two requests, two replies
        std::this_thread::sleep_for(5ms);
    clock.advance(3s);
    const auto devices = result.get();
    EXPECT_EQ(responder.requests(), 2);
    EXPECT_EQ(devices.size(), 1u);
}

TEST_F(IfmDiscoverySearch, AChattyNetworkCannotHoldTheSearchPastItsCap)
{
    start(10s);
    ::testing::internal::CaptureStderr();
    for (std::size_t i = 1; i <= 4; ++i) {
        clock.advance(2s);
        IfmResponderCamera camera("127.0.0." + std::to_string(i));
        camera.mac = "00:02:01:40:7c:0" + std::to_string(i);
        IfmResponder::broadcast(KL_IfmReply(camera), camera.ip);
        waitForDevices(i);
    }
    clock.advance(1900ms);  // 9.9 s, last new camera at 8 s
    EXPECT_TRUE(running());
    clock.advance(100ms);
    EXPECT_EQ(result.get().size(), 4u);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("overall cap"), std::string::npos);
}

// A hostile peer floods the search with replies of new cameras from its one
// address (control bytes and markup in their serial numbers) and echoes the
// search's request, so that every camera answers again and again: the real
// cameras are listed once each, the peer once, and the rest is one line.
TEST_F(IfmDiscoverySearch, AFloodFromOneAddressCostsOneRecord)
{
    IfmResponderCamera a("127.0.0.21"), b("127.0.0.22");
    a.mac = "00:02:01:40:7c:21";
    a.serial = "O3D303-40-7C-21";
    b.mac = "00:02:01:40:7c:22";
    b.serial = "O3D303-40-7C-22";
    IfmResponder cameras({a, b});
    ::testing::internal::CaptureStderr();
    std::unique_ptr<IfmFlood> flood(new IfmFlood("127.0.0.66"));
    for (int i = 0; i < 1000 && flood->sent() < 500; ++i)  // already under way when the search begins
        std::this_thread::sleep_for(5ms);
    start();
    waitForDevices(3);
    // A few thousand datagrams later the search still holds the same three.
    const long before = flood->sent();
    for (int i = 0; i < 2000 && flood->sent() < before + 3000; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_GE(flood->sent(), before + 3000);
    EXPECT_EQ(discovery->deviceCount(), 3u);
    clock.advance(3s);
    const auto devices = result.get();
    flood.reset();
    const std::string err = ::testing::internal::GetCapturedStderr();

    ASSERT_EQ(devices.size(), 3u);
    std::map<std::string, std::string> serials;
    for (const auto& d : devices)
        serials[d.ipAddress] = d.serialNumber;
    EXPECT_EQ(serials["127.0.0.21"], "O3D303-40-7C-21");
    EXPECT_EQ(serials["127.0.0.22"], "O3D303-40-7C-22");
    const std::string fake = serials["127.0.0.66"];
    EXPECT_EQ(fake.compare(0, 4, "FAKE"), 0) << fake;
    EXPECT_TRUE(std::all_of(fake.begin(), fake.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) << fake;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("repeating a camera"), std::string::npos) << err;
}

// A host that claims a camera's MAC address and serial number before the
// camera answers (both are in every reply the camera broadcasts) cannot hide
// it: each address is a camera of its own.
TEST_F(IfmDiscoverySearch, AHostClaimingACamerasIdentityCannotHideIt)
{
    start();
    IfmResponderCamera camera("127.0.0.21");
    camera.mac = "00:02:01:40:7c:21";
    camera.serial = "O3D303-40-7C-21";
    IfmResponderCamera impostor = camera;
    impostor.ip = "127.0.0.66";
    IfmResponder::broadcast(KL_IfmReply(impostor), impostor.ip);
    waitForDevices(1);
    IfmResponder::broadcast(KL_IfmReply(camera), camera.ip);
    waitForDevices(2);
    clock.advance(3s);
    const auto devices = result.get();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].ipAddress, "127.0.0.66");
    EXPECT_EQ(devices[1].ipAddress, "127.0.0.21");
    EXPECT_EQ(devices[1].serialNumber, "O3D303-40-7C-21");
}

// Replies from ever new addresses (anything on the network may send them):
// the search keeps at most its limit of cameras and ends on time.
TEST_F(IfmDiscoverySearch, NewCamerasPastTheLimitAreCountedNotKept)
{
    IfmResponder cameras({IfmResponderCamera("127.0.0.1")});
    start();
    waitForDevices(1);
    ::testing::internal::CaptureStderr();
    const std::size_t sent = KL_DiscoveryTally::kMaxCameras + 44;
    for (std::size_t n = 1; n <= sent; ++n) {
        IfmResponderCamera spoof("127.1." + std::to_string(n / 200) + "." + std::to_string(n % 200 + 1));
        char mac[18];
        std::snprintf(mac, sizeof mac, "02:00:00:00:%02zx:%02zx", n >> 8, n & 0xff);
        spoof.mac = mac;
        IfmResponder::broadcast(KL_IfmReply(spoof), spoof.ip);
        // One at a time, so that no socket buffer overflows under a slow search.
        for (int i = 0; i < 2000 && discovery->datagramCount() < n + 2; ++i)
            std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(discovery->datagramCount(), sent + 2);
    clock.advance(3s);
    const auto devices = result.get();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(devices.size(), KL_DiscoveryTally::kMaxCameras);
    EXPECT_EQ(devices[0].ipAddress, "127.0.0.1");
    EXPECT_NE(err.find("45 past the limit of cameras"), std::string::npos) << err;
}

// --- what the search makes of each datagram ----------------------------------------

namespace {

struct DatagramCase {
    const char* name;
    std::vector<uint8_t> datagram;
    const char* sender;
    DatagramVerdict verdict;
};

std::vector<uint8_t> resized(std::vector<uint8_t> bytes, size_t size)
{
    bytes.resize(size, 0x5A);
    return bytes;
}

std::vector<DatagramCase> datagramCases()
{
    const auto reply = KL_IfmReply({"127.0.0.1"});
    const auto request = discoveryRequest();
    const std::vector<uint8_t> requestBytes(request.begin(), request.end());
    auto fullTexts = reply;  // serial and trailing text without any NUL
    std::fill(fullTexts.begin() + 40, fullTexts.end(), 'S');
    return {
        {"Reply", reply, "127.0.0.1", DatagramVerdict::Accepted},
        {"ReplyWithoutNulInItsTexts", fullTexts, "127.0.0.1", DatagramVerdict::Accepted},
        {"Empty", {}, "127.0.0.1", DatagramVerdict::UnknownMagic},
        {"ShorterThanAMagic", {0x19, 0x11, 0x19}, "127.0.0.1", DatagramVerdict::UnknownMagic},
        {"ReplyMagicOnly", resized(reply, 4), "127.0.0.1", DatagramVerdict::WrongLength},
        {"ReplyCutShort", resized(reply, 359), "127.0.0.1", DatagramVerdict::WrongLength},
        {"ReplyOneByteLonger", resized(reply, 361), "127.0.0.1", DatagramVerdict::WrongLength},
        {"ReplyAsLongAsADatagramGoes", resized(reply, 65507), "127.0.0.1", DatagramVerdict::WrongLength},
        {"RequestComingBack", requestBytes, "127.0.0.1", DatagramVerdict::Request},
        {"RequestMagicAtReplyLength", resized(requestBytes, 360), "127.0.0.1", DatagramVerdict::WrongLength},
        {"UnknownMagic", resized({0xCA, 0xFE, 0xBA, 0xBE}, 360), "127.0.0.1", DatagramVerdict::UnknownMagic},
        {"AnnouncesAnotherAddress", KL_IfmReply({"127.0.0.1", "127.0.0.9"}), "127.0.0.1",
         DatagramVerdict::ForeignAddress},
        {"SentFromAnotherAddress", reply, "127.0.0.7", DatagramVerdict::ForeignAddress},
    };
}

void PrintTo(const DatagramCase& c, std::ostream* os)
{
    *os << c.name;
}

class IfmDiscoveryDatagrams : public ::testing::TestWithParam<DatagramCase> {};

}  // namespace

TEST_P(IfmDiscoveryDatagrams, OnlyAWholeReplyFromItsOwnAddressIsAccepted)
{
    const DatagramCase& c = GetParam();
    // Read from a buffer of exactly the datagram's size, so a read past it shows.
    std::unique_ptr<uint8_t[]> data(new uint8_t[std::max<size_t>(c.datagram.size(), 1)]);
    std::copy(c.datagram.begin(), c.datagram.end(), data.get());
    IFMNetworkDevice device;
    EXPECT_EQ(judgeDatagram(data.get(), c.datagram.size(), c.sender, device), c.verdict);
    if (c.verdict == DatagramVerdict::Accepted) {
        EXPECT_EQ(device.ipAddress, "127.0.0.1");
        EXPECT_LE(device.serialNumber.size(), 64u);
        EXPECT_LE(device.textAt104.size(), 256u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, IfmDiscoveryDatagrams, ::testing::ValuesIn(datagramCases()), KL_CaseName());
