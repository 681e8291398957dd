/*
 * Finds SICK Visionary cameras by sending one scan telegram over UDP and collecting the answers
 * until a time window closes. scan opens the two sockets, draws a fresh telegram id, sends, and
 * hands each datagram it hears to ScanRecords. ScanRecords::take sorts by first byte, size and
 * telegram id before it calls a parser, and keep then compares the sender with the address inside
 * the reply. The two parsers report trouble differently: the binary one leaves macAddress at
 * "invalid", the XML one throws, and take turns both into a malformed count. What passes is
 * returned in arrival order, while the drop counts go to standard error.
 */
#include "sensors/sick/kl_visionary_autoip.h"

#include "platform/visionary/kl_visionary_sim.h"
#include "utilities/kl_text.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <boost/lexical_cast.hpp>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>

namespace kltrk {
namespace visionary {

namespace {

// recvfrom cuts a longer datagram to this size. An XML reply whose length field exceeds 1484 (1500
// less the 16 bytes before the text) therefore ends up in take's short-XML branch.
constexpr size_t kMaxDatagram = 1500;
constexpr uint8_t kScanRequest = 0x10;
constexpr uint8_t kXmlReply = 0x90;
constexpr uint8_t kBinaryReply = 0x95;

// Reads the binary reply front to back; every read checks its bytes first and
// a failed check fails every later read.
class Reader {
public:
    // Only a reference is held, so the byte vector must outlive the Reader.
    explicit Reader(const std::vector<uint8_t>& bytes) : m_bytes(bytes) {}

    bool ok() const { return m_ok; }
    // The comma expression moves the position only after need has agreed, and then yields true so
    // that reads can be chained with ||.
    bool skip(size_t n) { return need(n) && (m_pos += n, true); }
    bool u8(uint8_t& v) { return need(1) && (v = m_bytes[m_pos++], true); }
    bool u16(uint16_t& v)
    {
        if (!need(2))
            return false;
        // High byte first: 0x01 0x2C gives 300.
        v = static_cast<uint16_t>((m_bytes[m_pos] << 8) | m_bytes[m_pos + 1]);
        m_pos += 2;
        return true;
    }
    bool u32(uint32_t& v)
    {
        if (!need(4))
            return false;
        v = 0;
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | m_bytes[m_pos++];
        return true;
    }
    // On failure out keeps its old content; a length of 0 succeeds and empties it.
    bool bytes(size_t n, std::string& out)
    {
        if (!need(n))
            return false;
        out.assign(reinterpret_cast<const char*>(m_bytes.data() + m_pos), n);
        m_pos += n;
        return true;
    }
    // A 16-bit length, then that many bytes.
    bool text(std::string& out)
    {
        uint16_t n = 0;
        return u16(n) && bytes(n, out);
    }
    bool skipText()
    {
        std::string ignored;
        return text(ignored);
    }

private:
    bool need(size_t n)
    {
        // m_pos never passes the size, so the subtraction cannot wrap, whereas m_pos + n could for
        // a huge n. With 20 bytes and the position at 18, a request for 4 finds 2 left and fails;
        // from then on even skip(0) returns false.
        if (m_ok && m_bytes.size() - m_pos < n)
            m_ok = false;
        return m_ok;
    }
    const std::vector<uint8_t>& m_bytes;
    size_t m_pos = 0;
    bool m_ok = true;
};

// raw must hold at least six bytes; the caller ensures this by reading exactly six. The buffer
// fits 17 characters and the terminator.
std::string macText(const std::string& raw)
{
    char out[18];
    // Read as unsigned, since a negative char would be widened and 0xAB printed as ffffffab.
    const auto* b = reinterpret_cast<const unsigned char*>(raw.data());
    std::snprintf(out, sizeof out, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return out;
}

// The descriptor is written straight into the caller's SocketData, so its destructor closes it
// however the scan ends.
bool openLinkSocket(int& fd)
{
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // 100 ms per receive, so that scan can alternate between its two sockets and look at the clock
    // even when nothing arrives.
    const timeval timeout{0, 100000};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
        std::cerr << "WARN: set SO_RCVTIMEO failed" << std::endl;
    const int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0)
        std::cerr << "WARN: set SO_BROADCAST failed" << std::endl;
    // Another AutoIP user on this host (a configuration tool) must not block the scan.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return true;
}

// Takes host byte order so that callers can mask addresses with plain arithmetic; the conversion
// to network order happens here alone.
sockaddr_in endpoint(uint32_t hostOrderAddress)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(VisionaryAutoIP::kPort);
    a.sin_addr.s_addr = htonl(hostOrderAddress);
    return a;
}

// A reply's texts, made fit for the configuration, the log and the listings.
void cleanTexts(DeviceInfo& info)
{
    for (std::string* text : {&info.deviceType, &info.serialNumber, &info.orderNumber, &info.macAddress,
                              &info.ipAddress, &info.subnetMask, &info.gateway})
        *text = KL_peerText(*text, KL_DiscoveryTally::kMaxText);
}

// Bytes 10 to 13, the same place where scanTelegram puts the id. The reply must have at least 14
// bytes, which take checks first.
uint32_t telegramIdOf(const std::vector<uint8_t>& reply)
{
    return (uint32_t(reply[10]) << 24) | (uint32_t(reply[11]) << 16) | (uint32_t(reply[12]) << 8) | uint32_t(reply[13]);
}

}  // namespace

void ScanRecords::take(const std::vector<uint8_t>& reply, const std::string& sender)
{
    using Drop = KL_DiscoveryTally::Drop;
    if (!reply.empty() && reply[0] == kScanRequest)
        return;  // a scan's telegram, this one's heard back among them
    // Answers to another host's scan are not ours either.
    if (reply.size() <= 16 || (reply[0] != kBinaryReply && reply[0] != kXmlReply)) {
        m_tally.drop(Drop::unknown);
        return;
    }
    if (telegramIdOf(reply) != m_telegramId) {
        m_tally.drop(Drop::unknown);
        return;
    }
    if (reply[0] == kBinaryReply) {
        DeviceInfo info = VisionaryAutoIP::parseAutoIPBinary(reply);
        // The parser's only failure sign. A reply that parses but carries no EMAC item has an
        // empty MAC instead and goes on to keep.
        if (info.macAddress == "invalid")
            m_tally.drop(Drop::malformed);
        else
            keep(std::move(info), sender);
        return;
    }
    // Bytes 2 and 3 give the length of the XML text that starts at byte 16: 0x01 0x90 means 400,
    // so the datagram needs at least 416 bytes. Bytes beyond that are ignored.
    const size_t length = (size_t(reply[2]) << 8) | reply[3];
    if (reply.size() < length + 16) {
        ++m_shortXml;
        m_tally.drop(Drop::malformed);
        return;
    }
    // Catches malformed XML as well as a missing element or attribute and a number that does not
    // convert, so one bad reply cannot end the scan.
    try {
        std::stringstream text(std::string(reply.begin() + 16, reply.begin() + 16 + static_cast<long>(length)));
        keep(VisionaryAutoIP::parseAutoIPXml(text), sender);
    } catch (const std::exception&) {
        ++m_badXml;
        m_tally.drop(Drop::malformed);
    }
}

// Keeps a parsed reply unless it speaks for another address or repeats a camera.
void ScanRecords::keep(DeviceInfo info, const std::string& sender)
{
    // A reply without an address has an empty ipAddress and counts as foreign too. The test comes
    // before admit, so a foreign reply never reaches the list of admitted addresses. Repeats are
    // to be expected, because the telegram goes out to two destinations.
    if (sender != info.ipAddress)
        m_tally.drop(KL_DiscoveryTally::Drop::foreign);
    else if (m_tally.admit(info.ipAddress))
        m_kept.push_back(std::move(info));
}

std::string ScanRecords::report() const
{
    std::string lines;
    // One line however many such replies came; each is also in the tally as malformed.
    if (m_shortXml > 0)
        lines += "scanReceived invalid AutoIP Packet\n";
    if (m_badXml > 0)
        lines += "scanparse xml failed\n";
    const std::string counts = m_tally.report();
    // The prefix is added only to a non-empty count, because scan prints whatever is not empty.
    return lines + (counts.empty() ? std::string() : "scan: " + counts);
}

NetLink::SocketData::~SocketData()
{
    // 0 is a valid descriptor; -1 marks a socket that was not opened.
    if (broadcastSocket >= 0)
        ::close(broadcastSocket);
    if (linkSocket >= 0)
        ::close(linkSocket);
}

std::string NetLink::addr2string(uint32_t address)
{
    const in_addr a{htonl(address)};
    char text[INET_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET, &a, text, sizeof text)) {
        std::cerr << "ERR: addr2string failed";
        return "";
    }
    return text;
}

VisionaryAutoIP::VisionaryAutoIP(std::chrono::milliseconds window) : m_window(window)
{
    // A scan is the layer's first use when the cameras are looked for first.
    KL_VisionarySimHost::powerOnSceneCameras();
}

uint32_t VisionaryAutoIP::newTelegramId()
{
    std::random_device device;
    // minstd_rand turns a seed of 0 into 1 by itself.
    std::minstd_rand lehmer(device() % 2147483647u);
    return static_cast<uint32_t>(lehmer());
}

std::vector<uint8_t> VisionaryAutoIP::scanTelegram(uint32_t telegramId, uint32_t interfaceAddress)
{
    // Ten fixed bytes, so that the id lands in bytes 10 to 13 and the interface address in 16 to
    // 19, both high byte first. Changing the length of this part would break the match with
    // telegramIdOf.
    std::vector<uint8_t> t = {kScanRequest, 0x00, 0x00, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (int shift = 24; shift >= 0; shift -= 8)
        t.push_back(static_cast<uint8_t>(telegramId >> shift));
    t.push_back(0x01);
    t.push_back(0x00);
    for (int shift = 24; shift >= 0; shift -= 8)
        t.push_back(static_cast<uint8_t>(interfaceAddress >> shift));
    t.insert(t.end(), {0xFF, 0xFF, 0xFF, 0x00});
    return t;
}

std::vector<DeviceInfo> VisionaryAutoIP::scan(const std::string& interfaceAddress) const
{
    std::vector<DeviceInfo> kept;
    in_addr parsed{};
    // Accepts dotted IPv4 text only, not host names; anything else gives an empty list before a
    // socket is opened.
    if (::inet_pton(AF_INET, interfaceAddress.c_str(), &parsed) != 1)
        return kept;
    const uint32_t address = ntohl(parsed.s_addr);

    auto link = std::make_shared<NetLink::SocketData>();
    link->localAddress = endpoint(address);
    link->remoteAddress = endpoint((address & 0xFFFFFF00u) | 0xFFu);
    if (!openLinkSocket(link->broadcastSocket)) {
        std::cerr << "ERR: open rxsock failed" << std::endl;
        return kept;
    }
    if (!openLinkSocket(link->linkSocket)) {
        std::cerr << "ERR: open socket failed" << std::endl;
        return kept;
    }
    const sockaddr_in everybody = endpoint(INADDR_BROADCAST);
    // Both binds come before the sending, so that an early answer finds its socket ready. A failed
    // bind only warns and the scan goes on.
    if (::bind(link->linkSocket, reinterpret_cast<const sockaddr*>(&link->localAddress), sizeof(sockaddr_in)) != 0)
        std::cerr << "WARN: set bind failed" << std::endl;
    if (::bind(link->broadcastSocket, reinterpret_cast<const sockaddr*>(&everybody), sizeof everybody) != 0)
        std::cerr << "WARN: set bind failed" << std::endl;

    const uint32_t telegramId = newTelegramId();
    const std::vector<uint8_t> telegram = scanTelegram(telegramId, address);
    // Both destinations get the same telegram and id, so an answer to either one matches in
    // records.
    for (const sockaddr_in& to : {everybody, link->remoteAddress})
        ::sendto(link->linkSocket, telegram.data(), telegram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);

    ScanRecords records(telegramId);
    std::vector<uint8_t> buf(kMaxDatagram);
    const auto start = std::chrono::steady_clock::now();
    // The steady clock keeps the window unaffected by changes of the system time. The check runs
    // once per pass, and a pass may wait 100 ms on each socket, so a scan can last about 0.2 s
    // beyond the window.
    while (std::chrono::steady_clock::now() - start <= m_window) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ssize_t n =
            ::recvfrom(link->linkSocket, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        // The broadcast socket is read only when the link socket had nothing. fromLength is set
        // again because recvfrom treats it as both input and output.
        if (n < 0) {
            fromLength = sizeof from;
            n = ::recvfrom(link->broadcastSocket, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                           &fromLength);
        }
        // An empty datagram (n of 0) is passed on and dropped as unknown. Only the first n bytes
        // are copied, since buf still holds the remains of earlier datagrams.
        if (n >= 0)
            records.take(std::vector<uint8_t>(buf.begin(), buf.begin() + n),
                         NetLink::addr2string(ntohl(from.sin_addr.s_addr)));
    }
    const std::string dropped = records.report();
    if (!dropped.empty())
        std::cerr << dropped << std::endl;
    // Also printed when replies did arrive but none was kept.
    if (records.kept().empty())
        std::cerr << "scan"
                  << " Timeout" << std::endl;
    return records.kept();
}

DeviceInfo VisionaryAutoIP::parseAutoIPBinary(const std::vector<uint8_t>& reply)
{
    DeviceInfo info;
    info.replyFormat = 2;
    info.autoIpGeneration = 1;
    // Stays in place until the whole reply has been read, so each early return below reports
    // failure. Texts read by then remain as received, so test macAddress before using them.
    info.macAddress = "invalid";
    Reader r(reply);
    uint32_t id = 0;
    uint16_t count = 0;
    // The device type starts at byte 18. The id is read just to move past it, as take has already
    // compared it.
    if (!r.skip(10) || !r.u32(id) || !r.skip(4) || !r.text(info.deviceType))
        return info;
    // Fields 1 to 6: names, serial number, firmware texts, order number.
    if (!r.skip(14) || !r.skipText() || !r.skipText() || !r.skipText() || !r.text(info.serialNumber) || !r.skipText() ||
        !r.skipText() || !r.text(info.orderNumber) || !r.skip(1))
        return info;
    // Field 7: version items.
    if (!r.u16(count))
        return info;
    // An item is a four-byte key, a 16-bit length and the value. A count larger than the data ends
    // at the first failed read.
    for (uint16_t i = 0; i < count; ++i) {
        std::string key, value;
        uint16_t length = 0;
        if (!r.bytes(4, key) || !r.u16(length) || !r.bytes(length, value))
            return info;
        if (key == "AutV" && value == "1.0.0.0R")
            info.autoIpGeneration = 2;
    }
    // Field 8: entries skipped.
    if (!r.u16(count))
        return info;
    for (uint16_t i = 0; i < count; ++i)
        if (!r.skip(2) || !r.skipText())
            return info;
    // Field 9: network items; the known ones have fixed sizes.
    std::string mac;
    if (!r.u16(count))
        return info;
    // Items with an unlisted key are passed over by their own length. For the listed ones the two
    // length bytes are skipped and a fixed size is read: 6 bytes for EMAC, 4 for the addresses and
    // ECDu, 1 for EDhc.
    for (uint16_t i = 0; i < count; ++i) {
        std::string key, raw;
        uint16_t length = 0;
        uint32_t value = 0;
        uint8_t flag = 0;
        if (!r.bytes(4, key))
            return info;
        if (key == "EMAC") {
            if (!r.skip(2) || !r.bytes(6, raw))
                return info;
            // Held in a local, since writing it to info now would make a later failure look like
            // success.
            mac = macText(raw);
        } else if (key == "EIPa" || key == "ENMa" || key == "EDGa" || key == "ECDu") {
            if (!r.skip(2) || !r.u32(value))
                return info;
            // The ECDu value is multiplied by 1000, so 5 is stored as 5000; the XML form's
            // IPConfigDuration is stored unscaled.
            if (key == "EIPa")
                info.ipAddress = NetLink::addr2string(value);
            else if (key == "ENMa")
                info.subnetMask = NetLink::addr2string(value);
            else if (key == "EDGa")
                info.gateway = NetLink::addr2string(value);
            else
                info.configDuration = static_cast<int32_t>(value * 1000u);
        } else if (key == "EDhc") {
            if (!r.skip(2) || !r.u8(flag))
                return info;
            info.dhcpEnabled = flag != 0;
        } else if (!r.u16(length) || !r.skip(length)) {
            return info;
        }
    }
    // Field 10: port groups.
    uint16_t groups = 0;
    // The first DPNo across the groups wins. A separate flag is needed because 0 could itself be a
    // port that was sent; without any DPNo the port stays 0.
    bool havePort = false;
    uint16_t port = 0;
    if (!r.u16(groups))
        return info;
    for (uint16_t g = 0; g < groups; ++g) {
        if (!r.skip(1) || !r.u16(count))
            return info;
        for (uint16_t i = 0; i < count; ++i) {
            std::string key, value;
            uint16_t length = 0;
            if (!r.bytes(4, key) || !r.u16(length) || !r.bytes(length, value))
                return info;
            if (key == "DPNo" && !havePort) {
                // A port value of fewer than two bytes rejects the whole reply, not just this
                // item.
                if (value.size() < 2)
                    return info;
                // The casts to uint8_t prevent sign extension: 0x08 0x42 gives 2114.
                port = static_cast<uint16_t>((uint8_t(value[0]) << 8) | uint8_t(value[1]));
                havePort = true;
            }
        }
    }
    info.port = port;
    // Set only now that the last read has succeeded; this is what marks the reply as valid.
    info.macAddress = mac;
    cleanTexts(info);
    return info;
}

DeviceInfo VisionaryAutoIP::parseAutoIPXml(std::stringstream& text)
{
    namespace pt = boost::property_tree;
    DeviceInfo info;
    pt::ptree doc;
    pt::read_xml(text, doc);
    info.replyFormat = 1;
    info.autoIpGeneration = 1;
    // Throws when the root element is missing, as the next line does for a missing MACAddr.
    const pt::ptree& result = doc.get_child("NetScanResult");
    info.macAddress = result.get<std::string>("<xmlattr>.MACAddr");
    for (const auto& item : result) {
        // Attributes and comments appear as children too; they have no key attribute and would
        // make the lookup below throw.
        if (item.first == "<xmlattr>" || item.first == "<xmlcomment>")
            continue;
        const std::string key = item.second.get<std::string>("<xmlattr>.key");
        const std::string value = item.second.get<std::string>("<xmlattr>.value");
        // Unknown keys are ignored, and a repeated key overwrites the earlier value. The port
        // keeps its low 16 bits, so "70000" becomes 4464, while text that is not a number throws.
        // DHCP counts as enabled only for exactly "TRUE".
        if (key == "IPAddress")
            info.ipAddress = value;
        else if (key == "IPMask")
            info.subnetMask = value;
        else if (key == "IPGateway")
            info.gateway = value;
        else if (key == "HostPortNo")
            info.port = static_cast<uint16_t>(boost::lexical_cast<int>(value) & 0xFFFF);
        else if (key == "DeviceType")
            info.deviceType = value;
        else if (key == "SerialNumber")
            info.serialNumber = value;
        else if (key == "OrderNumber")
            info.orderNumber = value;
        else if (key == "DHCPClientEnabled")
            info.dhcpEnabled = value == "TRUE";
        else if (key == "IPConfigDuration")
            info.configDuration = boost::lexical_cast<int32_t>(value);
    }
    // Runs before the return, so keep compares the sender with the cleaned address.
    cleanTexts(info);
    return info;
}

}  // namespace visionary
}  // namespace kltrk
