/*
 * Finds cameras by broadcasting a request from each IPv4 interface address and collecting the
 * replies on one listening socket. Replies arrive on I/O threads and pass from the connection
 * through the discovery object to the records, which judge, count and store them; the result
 * travels back, and only a newly stored camera renews the idle deadline. Meanwhile the calling
 * thread sleeps until that deadline or the overall cap, then closes the connections and joins the
 * threads before it reads the records. Since the threads end with the search, an object serves a
 * single search.
 */
#include "sensors/ifm/kl_ifm_discovery.h"

#include "platform/ifm3d/ifm3d_sim.h"
#include "utilities/kl_text.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace kltrk {
namespace ifm3d {

namespace {

std::uint32_t be32(const std::uint8_t* p)
{
    // The casts come before the shifts because a top byte of 0x80 or more would not fit a signed
    // int.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

std::uint16_t be16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::string dotted(const std::uint8_t* p)
{
    return asio::ip::address_v4(be32(p)).to_string();
}

// Text of a fixed field, ended by NUL or by the field's end, printable only.
std::string text(const std::uint8_t* p, std::size_t field)
{
    const char* s = reinterpret_cast<const char*>(p);
    return KL_peerText(std::string(s, ::strnlen(s, field)), field);
}

std::int64_t sinceEpoch(std::chrono::steady_clock::time_point t)
{
    // A plain integer count lets the deadline be kept in an atomic that can be read without a
    // lock.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// IPv4 addresses of the system's interfaces, in list order.
std::vector<std::string> interfaceAddresses()
{
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        std::cerr << "cannot list the network interfaces: " << std::strerror(errno) << '\n';
        return out;
    }
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        // getifaddrs can list entries without an address. It gives one entry per address, so an
        // interface with two IPv4 addresses appears twice, and loopback is not filtered out.
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET)
            continue;
        char buf[INET_ADDRSTRLEN];
        const auto* in = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf))
            out.emplace_back(buf);
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace

bool IFMNetworkDevice::operator==(const IFMNetworkDevice& o) const
{
    // The receiving address counts too: the same camera heard at two local addresses compares
    // unequal.
    return ipAddress == o.ipAddress && macAddress == o.macAddress && addressAt12 == o.addressAt12 &&
           addressAt8 == o.addressAt8 && valueAt16 == o.valueAt16 && valueAt38 == o.valueAt38 &&
           serialNumber == o.serialNumber && textAt104 == o.textAt104 && valueAt18 == o.valueAt18 &&
           valueAt20 == o.valueAt20 && receiverAddress == o.receiverAddress;
}

DatagramVerdict judgeDatagram(const std::uint8_t* data, std::size_t length, const std::string& sender,
                              IFMNetworkDevice& device)
{
    // The length is tested first, as be32 reads four bytes; a shorter datagram counts as unknown.
    const auto it = length >= 4 ? package_validation.find(be32(data)) : package_validation.end();
    if (it == package_validation.end())
        return DatagramVerdict::UnknownMagic;
    // A validator returns 0 for a fitting length. The parser below does no length check of its own
    // and relies on this test.
    if (it->second(length) != 0)
        return DatagramVerdict::WrongLength;
    if (it->first != DISCOVERY_REPLY_MAGIC)
        return DatagramVerdict::Request;
    // The record is filled before the sender is compared, so after ForeignAddress it holds claims
    // about another address. Use it only when the verdict is Accepted.
    parseDiscoveryReply(data, device);
    // A reply speaks only for the camera that sent it.
    return device.ipAddress == sender ? DatagramVerdict::Accepted : DatagramVerdict::ForeignAddress;
}

std::array<std::uint8_t, DISCOVERY_REQUEST_SIZE> discoveryRequest()
{
    // The port goes in with its high byte first: 0x1234 would be sent as 0x12, 0x34.
    return {0x10, 0x20, 0xEF, 0xCF, DISCOVERY_PORT >> 8, DISCOVERY_PORT & 0xFF, 0x00, 0x00};
}

// Needs at least 360 bytes, as the last field starts at 104 and spans 256. Numbers are big-endian.
// receiverAddress is not part of the reply; DiscoveryRecords::take adds it.
void parseDiscoveryReply(const std::uint8_t* r, IFMNetworkDevice& d)
{
    d.ipAddress = dotted(r + 4);
    d.addressAt8 = dotted(r + 8);
    d.addressAt12 = dotted(r + 12);
    d.valueAt16 = be16(r + 16);
    d.valueAt18 = be16(r + 18);
    d.valueAt20 = be16(r + 20);
    d.macAddress.clear();
    for (int i = 0; i < 6; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", r[32 + i]);
        // Bytes are joined by a double colon, so 00 02 0a starts the text as "00::02::0a". Code
        // that compares addresses has to use the same form.
        d.macAddress += (i ? "::" : "") + std::string(hex);
    }
    d.valueAt38 = be16(r + 38);
    d.serialNumber = text(r + 40, 64);
    d.textAt104 = text(r + 104, 256);
}

asio::ip::address_v4 classfulBroadcast(const asio::ip::address_v4& address)
{
    const std::uint32_t a = address.to_uint();
    const std::uint32_t first = a >> 24;
    if (first < 128)
        return asio::ip::address_v4(a | 0x00FFFFFFu);
    if (first < 192)
        return asio::ip::address_v4(a | 0x0000FFFFu);
    if (first < 224)
        return asio::ip::address_v4(a | 0x000000FFu);
    return address;
}

// --- DiscoveryRecords --------------------------------------------------------

bool DiscoveryRecords::take(const std::uint8_t* data, std::size_t length, const std::string& sender,
                            const std::string& receiver)
{
    IFMNetworkDevice device;
    // Judged before locking: the result goes into a local record, so the lock is held only to
    // count and store.
    const DatagramVerdict verdict = judgeDatagram(data, length, sender, device);
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (verdict) {
    case DatagramVerdict::Accepted:
        break;
    case DatagramVerdict::UnknownMagic:
        m_tally.drop(KL_DiscoveryTally::Drop::unknown);
        return false;
    case DatagramVerdict::ForeignAddress:
        m_tally.drop(KL_DiscoveryTally::Drop::foreign);
        return false;
    case DatagramVerdict::WrongLength:
        m_tally.drop(KL_DiscoveryTally::Drop::malformed);
        return false;
    case DatagramVerdict::Request:
        return false;  // a search's own request, heard back
    }
    // Admission and storing share one lock, which keeps the tally and the list in step. A refused
    // address returns false and so does not prolong the search.
    if (!m_tally.admit(device.ipAddress))
        return false;
    device.receiverAddress = receiver;
    m_devices.push_back(std::move(device));
    return true;
}

std::vector<IFMNetworkDevice> DiscoveryRecords::devices() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy, so the caller can go through it while replies are still being added.
    return m_devices;
}

std::size_t DiscoveryRecords::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_devices.size();
}

std::string DiscoveryRecords::report() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string line = m_tally.report();
    // An empty line means there is nothing to report, so no prefix is put before it.
    if (line.empty())
        return line;
    return (m_tally.dropped(KL_DiscoveryTally::Drop::unknown) > 0 ? "unknown response for discovery: "
                                                                  : "discovery: ") +
           line;
}

// --- UDPConnection ---------------------------------------------------------

UDPConnection::UDPConnection(asio::io_context& io, const Endpoint& endpoint, const KL_Clock& clock)
    : m_clock(clock), socket(io)
{
    socket.open(endpoint.protocol());
    socket.set_option(asio::socket_base::broadcast(true));
    // Has to be set before bind: the listening socket and the interface sockets all use
    // DISCOVERY_PORT. A failure in any of these steps throws out of the constructor.
    socket.set_option(asio::socket_base::reuse_address(true));
    socket.bind(endpoint);
    // No UDP payload is larger than this, so a datagram is not cut short.
    receiveBuffer.resize(65535);
}

void UDPConnection::renewDeadline(std::chrono::steady_clock::time_point from)
{
    const auto max = std::chrono::steady_clock::time_point::max();
    // Stops at the largest time point, where the plain sum would overflow.
    const auto deadline = from > max - DISCOVERY_IDLE_TIME ? max : from + DISCOVERY_IDLE_TIME;
    m_deadlineNs = sinceEpoch(deadline);
}

std::chrono::steady_clock::time_point UDPConnection::deadline() const
{
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(m_deadlineNs.load()));
}

void UDPConnection::_Receive()
{
    // The deadline is set before the first receive, so a timeout check has a valid one to compare
    // with.
    renewDeadline(m_clock.now());
    startReceive();
}

void UDPConnection::startReceive()
{
    std::lock_guard<std::mutex> lock(m_socketMutex);
    // close may run between two receives; testing under the lock keeps a closed socket from being
    // used again.
    if (m_closed)
        return;
    try {
        receiveBuffer.resize(65535);
        const Endpoint own = socket.local_endpoint();
        // The handler holds this pointer, which keeps the connection, its buffer and m_sender
        // alive until the receive completes, even after the connection has left the list.
        auto self = shared_from_this();
        socket.async_receive_from(asio::buffer(receiveBuffer), m_sender,
                                  [self, own](const asio::error_code& error, std::size_t length) {
                                      self->_HandleReceive(own, error, length);
                                  });
    } catch (const std::exception& e) {
        // No further receive on this connection; its idle deadline still closes it.
        std::cerr << e.what() << '\n';
    }
}

void UDPConnection::_HandleReceive(const Endpoint& endpoint, const asio::error_code& error, std::size_t length)
{
    // Closing the socket completes a pending receive with an error, and returning here ends the
    // chain of receives.
    if (error)
        return;
    // The quiet time counts from the last new camera: repeats, echoes and
    // noise cannot keep a search running.
    {
        // Held from the time stamp to the renewal, so _CheckTimeout cannot end the search while a
        // new camera is being stored.
        std::lock_guard<std::mutex> reply(m_replyMutex);
        const auto heard = m_clock.now();
        if (receiveHandler &&
            receiveHandler(endpoint, m_sender,
                           std::vector<std::uint8_t>(receiveBuffer.begin(), receiveBuffer.begin() + length), length))
            renewDeadline(heard);
    }
    // Only now may the next receive start, because it overwrites the buffer and m_sender that the
    // handler was using.
    startReceive();
}

bool UDPConnection::_CheckTimeout(std::chrono::steady_clock::time_point cap)
{
    // Waits for a reply that is being handled, so its renewed deadline is seen in the test below.
    std::unique_lock<std::mutex> reply(m_replyMutex);
    const auto now = m_clock.now();
    if (now < deadline() && now < cap)
        return false;
    // Released first, so that the close handler runs without this lock.
    reply.unlock();
    if (now >= cap && now < deadline())
        std::cerr << "discovery ends at its overall cap while replies keep coming\n";
    close();
    if (closeHandler)
        closeHandler(shared_from_this());
    return true;
}

void UDPConnection::send(const std::vector<std::uint8_t>& data, const Endpoint& to)
{
    std::lock_guard<std::mutex> lock(m_socketMutex);
    auto self = shared_from_this();
    // async_send_to does not copy the bytes; the handler shares ownership of them until the send
    // is done.
    auto payload = std::make_shared<std::vector<std::uint8_t>>(data);
    socket.async_send_to(asio::buffer(*payload), to,
                         [self, payload](const asio::error_code& e, std::size_t n) { self->_HandleSend(e, n); });
}

void UDPConnection::close()
{
    std::lock_guard<std::mutex> lock(m_socketMutex);
    m_closed = true;
    // With an error code the close does not throw, and a connection can be closed more than once.
    asio::error_code ignored;
    socket.close(ignored);
}

// --- IFMDeviceDiscovery ------------------------------------------------------

IFMDeviceDiscovery::IFMDeviceDiscovery(const KL_Clock& clock, std::chrono::nanoseconds cap)
    : workGuard(asio::make_work_guard(ioContext)), m_clock(clock), m_cap(cap)
{
    // A search is the layer's first use when the cameras are looked for first.
    ::ifm3d::sim::PowerOnSceneCameras();
    // workGuard already exists here; without it run would return at once, as no operation is
    // queued yet.
    for (int i = 0; i < 3; ++i)
        ioThreads.emplace_back([this] { ioContext.run(); });
}

IFMDeviceDiscovery::~IFMDeviceDiscovery()
{
    // Held while stopIo joins the threads, so a handler on an I/O thread must not take
    // connectionsMutex.
    std::lock_guard<std::mutex> lock(connectionsMutex);
    for (auto& c : connections)
        c->close();
    connections.clear();
    stopIo();
}

void IFMDeviceDiscovery::stopIo()
{
    workGuard.reset();
    ioContext.stop();
    // Runs at the end of a search and again in the destructor; the second time there is no thread
    // left to join.
    for (auto& t : ioThreads)
        if (t.joinable())
            t.join();
}

std::vector<IFMNetworkDevice> IFMDeviceDiscovery::NetworkSearch()
{
    try {
        auto listening = std::make_shared<UDPConnection>(
            ioContext, UDPConnection::Endpoint(asio::ip::address_v4::any(), DISCOVERY_PORT), m_clock);
        listening->receiveHandler = [this](const UDPConnection::Endpoint& e, const UDPConnection::Endpoint& s,
                                           std::vector<std::uint8_t> data,
                                           std::size_t n) { return _OnReceive(e, s, std::move(data), n); };
        listening->closeHandler = [this](std::shared_ptr<UDPConnection> c) { _RemoveConnection(std::move(c)); };
        {
            // The listening socket is bound and registered before any request goes out, so replies
            // that come before _Receive wait in the socket.
            std::lock_guard<std::mutex> lock(connectionsMutex);
            connections.push_back(listening);
        }
        for (const auto& address : interfaceAddresses())
            _BroadcastOnInterface(address);

        const auto start = m_clock.now();
        const auto cap = start + m_cap;
        listening->_Receive();
        while (!listening->_CheckTimeout(cap)) {
            // A camera heard during the sleep moves the deadline, so the next check returns false
            // and the loop sleeps for the rest. With an idle time of 2 s and a new camera at 1.5
            // s, it wakes at 2 s and sleeps on until 3.5 s, unless the cap comes first.
            const auto until = std::min(listening->deadline(), cap);
            const auto now = m_clock.now();
            if (until > now)
                m_clock.sleepFor(until - now);
        }
    } catch (const std::exception& e) {
        // The error is not passed on: the caller gets the records collected so far, possibly none.
        std::cerr << e.what() << '\n';
        std::lock_guard<std::mutex> lock(connectionsMutex);
        for (auto& c : connections)
            c->close();
        connections.clear();
    }
    // The threads are joined before the records are read, so the report and the returned list
    // describe the same final state.
    stopIo();
    const std::string dropped = devices.report();
    if (!dropped.empty())
        std::cerr << dropped << '\n';
    return devices.devices();
}

void IFMDeviceDiscovery::_BroadcastOnInterface(const std::string& address)
{
    const auto request = discoveryRequest();
    const auto a = asio::ip::make_address_v4(address);
    // Bound to the interface's own address, which becomes the source address of the request.
    auto connection = std::make_shared<UDPConnection>(ioContext, UDPConnection::Endpoint(a, DISCOVERY_PORT), m_clock);
    connection->receiveHandler = [this](const UDPConnection::Endpoint& e, const UDPConnection::Endpoint& s,
                                        std::vector<std::uint8_t> data,
                                        std::size_t n) { return _OnReceive(e, s, std::move(data), n); };
    connection->send(std::vector<std::uint8_t>(request.begin(), request.end()),
                     UDPConnection::Endpoint(classfulBroadcast(a), DISCOVERY_PORT));
    std::lock_guard<std::mutex> lock(connectionsMutex);
    connections.push_back(connection);
}

bool IFMDeviceDiscovery::_OnReceive(const UDPConnection::Endpoint& endpoint, const UDPConnection::Endpoint& sender,
                                    std::vector<std::uint8_t> data, std::size_t length)
{
    // Counts each datagram before it is judged, dropped ones included.
    ++m_datagrams;
    // True only for a newly stored camera; _HandleReceive renews the deadline on it.
    return devices.take(data.data(), std::min(length, data.size()), sender.address().to_string(),
                        endpoint.address().to_string());
}

void IFMDeviceDiscovery::_RemoveConnection(std::shared_ptr<UDPConnection> connection)
{
    std::lock_guard<std::mutex> lock(connectionsMutex);
    // The parameter keeps the connection alive once it leaves the list. The end of one connection
    // ends the whole search, so the others are closed with it.
    connections.remove(connection);
    for (auto& c : connections)
        c->close();
    connections.clear();
}

}  // namespace ifm3d
}  // namespace kltrk
