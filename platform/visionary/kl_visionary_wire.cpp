#include "platform/visionary/kl_visionary_wire.h"

#include "utilities/kl_socket_io.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace visionary {
namespace wire {

namespace {

bool socketAddress(const std::string& host, uint16_t port, sockaddr_in& addr)
{
    uint32_t a = 0;
    if (!parseLoopbackAddress(host, a))
        return false;
    addr = sockaddr_in{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = a;
    return true;
}

}  // namespace

bool parseLoopbackAddress(const std::string& text, uint32_t& addr)
{
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    if ((ntohl(a.s_addr) >> 24) != 127)
        return false;
    addr = a.s_addr;
    return true;
}

int connectTcp(const std::string& host, uint16_t port, std::chrono::milliseconds timeout)
{
    sockaddr_in addr;
    if (!socketAddress(host, port, addr))
        return -1;
    // Non-blocking, so that connect returns at once and the poll below sets the waiting time;
    // blocking mode is put back once connected.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        // If the poll does not return 1, err keeps EINPROGRESS and the socket is closed below.
        // Otherwise SO_ERROR replaces it with the outcome of the connection, 0 for success.
        if (err == EINPROGRESS && KL_pollFor(fd, POLLOUT, timeout) == 1) {
            socklen_t len = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                err = errno;
        }
        if (err != 0) {
            ::close(fd);
            return -1;
        }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    setNoDelay(fd);
    return fd;
}

int listenTcp(const std::string& host, uint16_t port)
{
    sockaddr_in addr;
    if (!socketAddress(host, port, addr))
        return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return -1;
    // Set before bind, so that a restarted listener can take its port while old connections linger
    // in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendTelegram(int fd, const std::vector<uint8_t>& payload)
{
    // Head and payload in one call: a head sent apart would wait for the
    // peer's delayed acknowledgement.
    std::vector<uint8_t> head{kStx, kStx, kStx, kStx};
    putU32(head, static_cast<uint32_t>(payload.size()));
    iovec parts[2] = {{head.data(), head.size()}, {const_cast<uint8_t*>(payload.data()), payload.size()}};
    return KL_sendAllParts(fd, parts, 2);
}

void setNoDelay(int fd)
{
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// After a false return the stream may stand in the middle of a telegram, and nothing here searches
// for the next frame start. The timeout is handed to both reads, head and payload, separately.
bool receiveTelegram(int fd, std::vector<uint8_t>& payload, size_t maxSize, std::chrono::milliseconds timeout)
{
    uint8_t head[8];
    if (!KL_readAll(fd, head, sizeof head, nullptr, timeout))
        return false;
    if (head[0] != kStx || head[1] != kStx || head[2] != kStx || head[3] != kStx)
        return false;
    const uint32_t length = getU32(head + 4);
    // Checked before the resize, so a wrong length cannot cause a huge allocation. A payload of
    // exactly maxSize passes.
    if (length > maxSize)
        return false;
    payload.resize(length);
    return KL_readAll(fd, payload.data(), length, nullptr, timeout);
}

void putU16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void putU32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

uint16_t getU16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t getU32(const uint8_t* p)
{
    // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would not
    // fit a signed int. The bytes 00 00 01 02 give 258.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace wire
}  // namespace visionary
