/*
 * Plays cameras and a hostile peer on the discovery port over real UDP sockets. Replies are built
 * as byte arrays and sent by one helper that opens a socket per datagram, bound to the address it
 * should appear to come from. The responder and the flood each run a thread from constructor to
 * destructor, listening on the shared port; tests read their progress through atomic counters.
 * Addresses are handled as host-order integers and converted to network order only in socket
 * structures.
 */
#include "tests/sensors_ifm/ifm_responder.h"

#include "sensors/ifm/kl_ifm_discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace {

uint32_t parse(const std::string& ip)
{
    in_addr a{};
    if (::inet_pton(AF_INET, ip.c_str(), &a) != 1)
        throw std::runtime_error("bad address " + ip);
    return ntohl(a.s_addr);
}

uint32_t broadcastOf(uint32_t a)
{
    return kltrk::ifm3d::classfulBroadcast(asio::ip::address_v4(a)).to_uint();
}

// Binding to the source address makes the receiver see it as the sender. The source port stays 0,
// so the system picks a free one. The bind fails, and this throws, if the address is not local to
// the machine.
void sendFrom(uint32_t from, uint32_t to, const std::vector<uint8_t>& data)
{
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        throw std::runtime_error("socket");
    // Without SO_BROADCAST the system refuses to send to a broadcast address.
    const int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(from);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(kltrk::ifm3d::DISCOVERY_PORT);
    dst.sin_addr.s_addr = htonl(to);
    const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
                    ::sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) ==
                        static_cast<ssize_t>(data.size());
    ::close(s);
    if (!ok)
        throw std::runtime_error(std::string("send: ") + std::strerror(errno));
}

}  // namespace

std::vector<uint8_t> KL_IfmReply(const IfmResponderCamera& c)
{
    std::vector<uint8_t> r(kltrk::ifm3d::DISCOVERY_REPLY_SIZE, 0);
    const uint8_t magic[4] = {0x19, 0x11, 0x19, 0x81};
    std::memcpy(r.data(), magic, 4);
    // An announced address that differs from the sending one lets a test build a reply that
    // contradicts its sender.
    const uint32_t ip = parse(c.announcedIp.empty() ? c.ip : c.announcedIp);
    for (int i = 0; i < 4; ++i)
        r[4 + i] = static_cast<uint8_t>(ip >> (24 - 8 * i));
    unsigned m[6] = {};
    std::sscanf(c.mac.c_str(), "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]);
    for (int i = 0; i < 6; ++i)
        r[32 + i] = static_cast<uint8_t>(m[i]);
    // The serial field is 64 bytes long. A shorter serial is followed by the zeros already there;
    // a longer one is cut and has no NUL.
    std::memcpy(r.data() + 40, c.serial.data(), std::min<size_t>(c.serial.size(), 64));
    return r;
}

IfmResponder::IfmResponder(std::vector<IfmResponderCamera> cameras) : m_cameras(std::move(cameras))
{
    m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Allows this socket and the search's to be bound to the same port, so that both hear the
    // broadcasts.
    const int one = 1;
    ::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kltrk::ifm3d::DISCOVERY_PORT);
    if (::bind(m_socket, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::pipe(m_wake) != 0)
        throw std::runtime_error(std::string("responder: ") + std::strerror(errno));
    // Started last, because the thread uses the socket and the pipe at once.
    m_thread = std::thread([this] { run(); });
}

IfmResponder::~IfmResponder()
{
    // One byte in the pipe wakes the poll, which has no timeout. The descriptors are closed only
    // after the join, when the thread no longer uses them.
    const char stop = 0;
    (void)!::write(m_wake[1], &stop, 1);
    m_thread.join();
    ::close(m_socket);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

void IfmResponder::broadcast(const std::vector<uint8_t>& datagram, const std::string& from)
{
    sendFrom(parse(from), broadcastOf(parse(from)), datagram);
}

void IfmResponder::run()
{
    const auto request = kltrk::ifm3d::discoveryRequest();
    for (;;) {
        pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN))
            return;
        uint8_t buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(m_socket, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // The socket also hears the replies broadcast to this port; they differ from the request
        // in length and are skipped here.
        if (n != static_cast<ssize_t>(request.size()) || std::memcmp(buf, request.data(), request.size()) != 0)
            continue;
        // Counted before answering, so a test that has seen a reply also sees its request counted.
        ++m_requests;
        const uint32_t sender = ntohl(from.sin_addr.s_addr);
        for (const auto& c : m_cameras) {
            const uint32_t ip = parse(c.ip);
            try {
                if (c.answerEveryNetwork || broadcastOf(ip) == broadcastOf(sender))
                    sendFrom(ip, broadcastOf(sender), KL_IfmReply(c));
            } catch (const std::exception&) {
                // the test sees the missing reply
            }
        }
    }
}

IfmFlood::IfmFlood(std::string from) : m_from(std::move(from))
{
    // Non-blocking, so the flood can drain waiting requests between sends without stalling.
    m_listen = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kltrk::ifm3d::DISCOVERY_PORT);
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
        throw std::runtime_error(std::string("flood: ") + std::strerror(errno));
    m_thread = std::thread([this] { run(); });
}

IfmFlood::~IfmFlood()
{
    m_stop = true;
    m_thread.join();
    ::close(m_listen);
}

std::string IfmFlood::serial(long n)
{
    return "FAKE\x01\x1b<&\"]]>\x7f\xff-" + std::to_string(n);
}

void IfmFlood::run()
{
    const auto request = kltrk::ifm3d::discoveryRequest();
    const std::vector<uint8_t> echo(request.begin(), request.end());
    const uint32_t from = parse(m_from);
    long n = 0;
    while (!m_stop) {
        IfmResponderCamera fake(m_from);
        char mac[18];
        // The low 40 bits of n fill the last five bytes: n = 258 gives 02:00:00:00:01:02.
        std::snprintf(mac, sizeof mac, "02:%02lx:%02lx:%02lx:%02lx:%02lx", (n >> 32) & 0xff, (n >> 24) & 0xff,
                      (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
        fake.mac = mac;
        fake.serial = serial(n++);
        try {
            sendFrom(from, broadcastOf(from), KL_IfmReply(fake));
            ++m_sent;
            // Requests of others (not its own echoes) go back out ten times.
            uint8_t buf[2048];
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            // Reads until nothing is waiting. The length is reset each time because recvfrom
            // overwrites it.
            for (ssize_t got;
                 (got = ::recvfrom(m_listen, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len)) >= 0;
                 len = sizeof peer) {
                // Skipping datagrams from its own address keeps each echo from causing ten more.
                if (got == static_cast<ssize_t>(echo.size()) && std::memcmp(buf, echo.data(), echo.size()) == 0 &&
                    ntohl(peer.sin_addr.s_addr) != from)
                    for (int i = 0; i < 10; ++i)
                        sendFrom(from, broadcastOf(from), echo);
            }
        } catch (const std::exception&) {
            // a full socket buffer: the next round tries again
        }
        // Pausing 10 ms after every 64 rounds limits the flood to about 6,400 replies a second.
        if (n % 64 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
