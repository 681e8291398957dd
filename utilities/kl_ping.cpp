/*
 * Pings a host by sending one ICMP echo request per attempt and polling a raw socket for what
 * comes back. KL_Ping runs the attempts; pingOnce opens a new socket for each and reports a
 * packet, silence or a fatal error, which ends the loop. The sender's address links the two: as
 * text, it must equal the host text character for character.
 */
#include "utilities/kl_ping.h"

#include "utilities/kl_log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

constexpr int kReceiveTries = 5;
constexpr std::size_t kReplyBufferSize = 1024;

// Ones' complement sum of big-endian 16-bit words; an odd last byte counts as the high half of a
// word.
uint16_t internetChecksum(const uint8_t* data, std::size_t size)
{
    uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (size % 2)
        sum += static_cast<uint32_t>(data[size - 1] << 8);
    // Folds the carries back in. One pass may not do, since the addition can carry again: 0x1FFFF
    // gives 0x10000, then 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Echo request: type 8, code 0, checksum, identifier 0, sequence 0, "ping".
std::array<uint8_t, 12> echoRequest()
{
    std::array<uint8_t, 12> packet = {8, 0, 0, 0, 0, 0, 0, 0, 'p', 'i', 'n', 'g'};
    // The checksum field must still be zero here. The words 0x0800, 0x7069 and 0x6E67 add up to
    // 0xE6D0, and the complement 0x192F is stored high byte first.
    const uint16_t sum = internetChecksum(packet.data(), packet.size());
    packet[2] = static_cast<uint8_t>(sum >> 8);
    packet[3] = static_cast<uint8_t>(sum & 0xFF);
    return packet;
}

struct Destination {
    sockaddr_storage addr{};
    socklen_t length = 0;
};

// The IPv6 text form first, then IPv4 dotted; no name lookup.
bool parseHost(const std::string& host, Destination& dest)
{
    // Both address types are laid over the same storage, which has room for either; length tells
    // sendto how much of it counts.
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&dest.addr);
    if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        dest.length = sizeof(sockaddr_in6);
        return true;
    }
    auto* in4 = reinterpret_cast<sockaddr_in*>(&dest.addr);
    if (::inet_pton(AF_INET, host.c_str(), &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        dest.length = sizeof(sockaddr_in);
        return true;
    }
    return false;
}

// Another address family gives an empty text, which matches no host that parseHost accepts.
std::string addressText(const sockaddr_storage& addr)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
    else if (addr.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
    return text;
}

// Owns the descriptor for one attempt. Copying is off because two owners would close it twice.
class Socket {
public:
    Socket() : m_fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)) {}
    ~Socket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// NoReply leaves room for another attempt; Fatal makes KL_Ping give up at once, without the pause.
enum class Attempt { Replied, NoReply, Fatal };

// One request and up to five receive tries; sender is the first packet's source.
Attempt pingOnce(const std::string& host, const KL_Clock& clock, std::string& sender)
{
    Socket sock;
    if (sock.fd() < 0) {
        BOOST_LOG_TRIVIAL(error) << "Unable to open a raw ICMP socket to ping " << host << ": " << std::strerror(errno);
        return Attempt::Fatal;
    }
    const int flags = ::fcntl(sock.fd(), F_GETFL, 0);
    if (flags < 0 || ::fcntl(sock.fd(), F_SETFL, flags | O_NONBLOCK) < 0) {
        BOOST_LOG_TRIVIAL(error) << "Unable to make the ICMP socket non-blocking: " << std::strerror(errno);
        return Attempt::Fatal;
    }
    Destination dest;
    if (!parseHost(host, dest)) {
        BOOST_LOG_TRIVIAL(error) << "Unable to ping [" << host << "]: not a numeric IP address";
        return Attempt::Fatal;
    }
    const auto request = echoRequest();
    if (::sendto(sock.fd(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&dest.addr),
                 dest.length) < 0) {
        BOOST_LOG_TRIVIAL(error) << "Unable to send an ICMP echo request to " << host << ": " << std::strerror(errno);
        return Attempt::Fatal;
    }

    std::array<char, kReplyBufferSize> buffer{};
    for (int i = 0; i < kReceiveTries; ++i) {
        // The pause comes before the read, so the first try can already find a reply that took
        // less than a second; silence costs five seconds in all.
        clock.sleepFor(std::chrono::seconds(1));
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(sock.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            // Nothing has arrived yet, or a signal cut in: this uses up one try, not the attempt.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            BOOST_LOG_TRIVIAL(error) << "Error receiving data: " << std::strerror(errno);
            return Attempt::NoReply;
        }
        sender = addressText(from);
        const std::size_t size = static_cast<std::size_t>(n);
        // A raw IPv4 socket delivers the IP header too, so a reply to the 12-byte request normally
        // has 20 + 12 = 32 bytes and ends with "ping". A packet under four bytes is shown whole.
        const std::size_t tail = size < 4 ? size : 4;
        BOOST_LOG_TRIVIAL(debug) << sender << " replied with a " << size << "-bytes packets that ends with ["
                                 << std::string(buffer.data() + size - tail, tail) << "]";
        return Attempt::Replied;
    }
    return Attempt::NoReply;
}

}  // namespace

bool KL_Ping(const std::string& host, int attempts)
{
    return KL_Ping(host, attempts, KL_Clock::real());
}

// With attempts at 0 or below nothing is sent and the result is false. No pause follows the last
// attempt, so two attempts at a silent host take 5 + 10 + 5 = 20 s.
bool KL_Ping(const std::string& host, int attempts, const KL_Clock& clock)
{
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        BOOST_LOG_TRIVIAL(debug) << "Pinging " << host;
        std::string sender;
        const Attempt result = pingOnce(host, clock, sender);
        if (result == Attempt::Fatal)
            return false;
        // The raw socket sees every ICMP packet: only the host's own counts.
        if (result == Attempt::Replied && sender == host)
            return true;
        if (attempt < attempts) {
            BOOST_LOG_TRIVIAL(debug) << "No answer from " << host << ". We will try again in 10 seconds... ";
            clock.sleepFor(std::chrono::seconds(10));
        }
    }
    return false;
}
