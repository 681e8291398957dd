#pragma once
// AutoIP discovery of SICK Visionary cameras: a scan telegram broadcast on
// UDP port 30718 and the cameras' two reply forms (binary and XML). One
// record per camera, at most KL_DiscoveryTally::kMaxCameras; diagnostics go
// to standard error, not to the log, one line per scan for whatever was
// dropped.
#include "sensors/kl_discovery_tally.h"

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace kltrk {
namespace visionary {

// What one camera's reply says about it.
struct DeviceInfo {
    int32_t replyFormat = 0;  // 1 XML, 2 binary
    std::string deviceType;
    std::string serialNumber;
    std::string orderNumber;
    int32_t autoIpGeneration = 1;
    std::string macAddress;
    uint16_t port = 0;
    std::string ipAddress;
    std::string subnetMask;
    std::string gateway;
    bool dhcpEnabled = false;
    int32_t configDuration = 0;
};

// What one scan keeps of the datagrams it hears: the cameras that answered
// its telegram, in order of their first reply, and the count of the rest.
class ScanRecords {
public:
    explicit ScanRecords(uint32_t telegramId) : m_telegramId(telegramId) {}
    // Takes one datagram from sender (dotted IPv4 address).
    void take(const std::vector<uint8_t>& datagram, const std::string& sender);
    const std::vector<DeviceInfo>& kept() const { return m_kept; }
    // What was dropped, one line without line feed; "" when nothing was.
    std::string report() const;

private:
    void keep(DeviceInfo info, const std::string& sender);

    uint32_t m_telegramId;
    std::vector<DeviceInfo> m_kept;
    KL_DiscoveryTally m_tally;
    size_t m_shortXml = 0;  // XML replies shorter than their length field
    size_t m_badXml = 0;    // XML replies that do not parse
};

class NetLink {
public:
    // The UDP link of one scan; closes both sockets when it goes.
    struct SocketData {
        SocketData() = default;
        ~SocketData();
        SocketData(const SocketData&) = delete;
        SocketData& operator=(const SocketData&) = delete;

        int broadcastSocket = -1;  // bound to 255.255.255.255:30718, broadcast replies
        int linkSocket = -1;       // bound to the interface's address: sends, direct replies
        sockaddr_in localAddress{};
        sockaddr_in remoteAddress{};  // the interface's /24 broadcast address
    };

    // Dotted text of an address in host byte order ("" when it cannot be formatted).
    static std::string addr2string(uint32_t address);
};

class VisionaryAutoIP {
public:
    static constexpr uint16_t kPort = 30718;

    // window: how long a scan listens for replies.
    explicit VisionaryAutoIP(std::chrono::milliseconds window = std::chrono::seconds(3));

    // Every camera that answered a scan of the interface with this dotted
    // IPv4 address, in the order of their first reply.
    std::vector<DeviceInfo> scan(const std::string& interfaceAddress) const;

    // Never fails: a short or inconsistent reply leaves the MAC "invalid".
    // The texts of both forms keep only printable characters, at most
    // KL_DiscoveryTally::kMaxText of them.
    static DeviceInfo parseAutoIPBinary(const std::vector<uint8_t>& reply);
    // Raises the XML library's exception on a malformed text.
    static DeviceInfo parseAutoIPXml(std::stringstream& text);

    // The 24-byte scan telegram (interfaceAddress in host byte order).
    static std::vector<uint8_t> scanTelegram(uint32_t telegramId, uint32_t interfaceAddress);
    static uint32_t newTelegramId();

private:
    std::chrono::milliseconds m_window;
};

}  // namespace visionary
}  // namespace kltrk
