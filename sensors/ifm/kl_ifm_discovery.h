#pragma once
// Search for ifm O3D cameras: an 8-byte request broadcast on UDP 3321 from
// every IPv4 interface, and the cameras' 360-byte replies collected until no
// new camera has answered for 3 s (or the overall cap has passed, so a chatty
// network cannot hold the caller). One record per camera, at most
// KL_DiscoveryTally::kMaxCameras; diagnostics go to standard error, one line
// per search for whatever was dropped.
#include "sensors/ifm/kl_ifm_packets.h"
#include "sensors/kl_discovery_tally.h"
#include "utilities/kl_clock.h"

#include <asio.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kltrk {
namespace ifm3d {

constexpr unsigned short DISCOVERY_PORT = 3321;
constexpr std::size_t DISCOVERY_REQUEST_SIZE = 8;
constexpr std::size_t DISCOVERY_REPLY_SIZE = 360;
constexpr std::chrono::seconds DISCOVERY_IDLE_TIME{3};
constexpr std::chrono::seconds DISCOVERY_CAP{30};

// What one discovery reply says about a camera.
struct IFMNetworkDevice {
    std::string ipAddress;
    std::string macAddress;  // "00::02::01::2a::3b::4c"
    std::string addressAt12;
    std::string addressAt8;
    std::uint16_t valueAt16 = 0;
    std::uint16_t valueAt38 = 0;
    std::string serialNumber;
    std::string textAt104;
    std::uint16_t valueAt18 = 0;
    std::uint16_t valueAt20 = 0;
    std::string receiverAddress;

    bool operator==(const IFMNetworkDevice& o) const;
};

// What the search makes of one datagram on its listening socket.
enum class DatagramVerdict {
    Accepted,       // a reply: device is filled
    UnknownMagic,   // reported on standard error
    WrongLength,    // a known magic of another length: dropped silently
    Request,        // a search's own broadcast coming back: dropped silently
    ForeignAddress  // a reply that announces another address than its sender's: reported
};
// Judges a datagram of length bytes (data holds at least length bytes) from
// sender; fills device (all but receiverAddress) when it is accepted.
DatagramVerdict judgeDatagram(const std::uint8_t* data, std::size_t length, const std::string& sender,
                              IFMNetworkDevice& device);

std::array<std::uint8_t, DISCOVERY_REQUEST_SIZE> discoveryRequest();
// Fills device from a reply of DISCOVERY_REPLY_SIZE bytes (the caller has
// checked magic and length); the texts stop at their NUL or their field's end
// and keep only printable characters.
void parseDiscoveryReply(const std::uint8_t* reply, IFMNetworkDevice& device);
// Classful broadcast address of an IPv4 address.
asio::ip::address_v4 classfulBroadcast(const asio::ip::address_v4& address);

// What one search keeps of the datagrams on its listening socket: one record
// per camera, in order of arrival, and the count of everything dropped. Safe
// to use from several threads.
class DiscoveryRecords {
public:
    // Takes one datagram from sender, heard on receiver; true when it adds a
    // camera (the search's quiet time then starts over).
    bool take(const std::uint8_t* data, std::size_t length, const std::string& sender, const std::string& receiver);
    std::vector<IFMNetworkDevice> devices() const;
    std::size_t size() const;
    // What was dropped, one line without line feed; "" when nothing was.
    std::string report() const;

private:
    mutable std::mutex m_mutex;
    std::vector<IFMNetworkDevice> m_devices;
    KL_DiscoveryTally m_tally;
};

class UDPConnection : public std::enable_shared_from_this<UDPConnection> {
public:
    using Endpoint = asio::ip::udp::endpoint;
    // (own endpoint, sender, datagram, length); true when the datagram
    // brought something new, which renews the idle deadline.
    using ReceiveHandler =
        std::function<bool(const Endpoint&, const Endpoint&, std::vector<std::uint8_t>, std::size_t)>;
    using CloseHandler = std::function<void(std::shared_ptr<UDPConnection>)>;

    // Opens, sets broadcast and address reuse and binds; throws asio's system error.
    UDPConnection(asio::io_context& io, const Endpoint& endpoint, const KL_Clock& clock);

    // Renews the idle deadline and starts one receive.
    void _Receive();
    // True when the connection is closed: idle past its deadline or past cap
    // (then the close handler has run).
    bool _CheckTimeout(std::chrono::steady_clock::time_point cap);
    std::chrono::steady_clock::time_point deadline() const;
    void send(const std::vector<std::uint8_t>& data, const Endpoint& to);
    void close();

    ReceiveHandler receiveHandler;
    CloseHandler closeHandler;

private:
    void _HandleReceive(const Endpoint& endpoint, const asio::error_code& error, std::size_t length);
    void _HandleSend(const asio::error_code&, std::size_t) {}
    void renewDeadline(std::chrono::steady_clock::time_point from);
    void startReceive();

    const KL_Clock& m_clock;
    std::mutex m_socketMutex;  // the socket is used from the caller's and the io threads
    asio::ip::udp::socket socket;
    std::atomic<std::int64_t> m_deadlineNs{0};  // steady clock, since its epoch
    // Held while a reply is taken and the quiet time renewed from when it
    // was heard, so the idle check never falls between the two and ends a
    // search early.
    std::mutex m_replyMutex;
    std::vector<std::uint8_t> receiveBuffer;
    Endpoint m_sender;
    bool m_closed = false;
};

class IFMDeviceDiscovery {
public:
    explicit IFMDeviceDiscovery(const KL_Clock& clock = KL_Clock::real(), std::chrono::nanoseconds cap = DISCOVERY_CAP);
    ~IFMDeviceDiscovery();
    IFMDeviceDiscovery(const IFMDeviceDiscovery&) = delete;
    IFMDeviceDiscovery& operator=(const IFMDeviceDiscovery&) = delete;

    // One whole search; one call per object.
    std::vector<IFMNetworkDevice> NetworkSearch();
    // Records accepted and datagrams received so far (for watching a search
    // from another thread).
    std::size_t deviceCount() const { return devices.size(); }
    std::size_t datagramCount() const { return m_datagrams; }

private:
    void _BroadcastOnInterface(const std::string& address);
    bool _OnReceive(const UDPConnection::Endpoint& endpoint, const UDPConnection::Endpoint& sender,
                    std::vector<std::uint8_t> data, std::size_t length);
    void _RemoveConnection(std::shared_ptr<UDPConnection> connection);
    void stopIo();

    asio::io_context ioContext;
    asio::executor_work_guard<asio::io_context::executor_type> workGuard;
    std::mutex connectionsMutex;
    std::list<std::shared_ptr<UDPConnection>> connections;
    DiscoveryRecords devices;  // holds its own lock
    std::vector<std::thread> ioThreads;
    const KL_Clock& m_clock;
    std::chrono::nanoseconds m_cap;
    std::atomic<std::size_t> m_datagrams{0};
};

}  // namespace ifm3d
}  // namespace kltrk
