#include "platform/visionary/kl_visionary_wire.h"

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

int pollOne(int fd, short events, std::chrono::milliseconds timeout)
{
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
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
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        if (err == EINPROGRESS && pollOne(fd, POLLOUT, timeout) == 1) {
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
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool receiveAll(int fd, uint8_t* data, size_t size, std::chrono::milliseconds timeout)
{
    size_t done = 0;
    while (done < size) {
        if (timeout.count() >= 0 && pollOne(fd, POLLIN, timeout) != 1)
            return false;
        const ssize_t n = ::recv(fd, data + done, size - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool sendTelegram(int fd, const std::vector<uint8_t>& payload)
{
    // Head and payload in one call: a head sent apart would wait for the
    // peer's delayed acknowledgement.
    std::vector<uint8_t> head{kStx, kStx, kStx, kStx};
    putU32(head, static_cast<uint32_t>(payload.size()));
    iovec parts[2] = {{head.data(), head.size()}, {const_cast<uint8_t*>(payload.data()), payload.size()}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    while (msg.msg_iovlen > 0) {
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // Step past what went out.
        size_t sent = static_cast<size_t>(n);
        while (msg.msg_iovlen > 0 && sent >= msg.msg_iov->iov_len) {
            sent -= msg.msg_iov->iov_len;
            ++msg.msg_iov;
            --msg.msg_iovlen;
        }
        if (msg.msg_iovlen > 0) {
            msg.msg_iov->iov_base = static_cast<uint8_t*>(msg.msg_iov->iov_base) + sent;
            msg.msg_iov->iov_len -= sent;
        }
    }
    return true;
}

void setNoDelay(int fd)
{
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool receiveTelegram(int fd, std::vector<uint8_t>& payload, size_t maxSize, std::chrono::milliseconds timeout)
{
    uint8_t head[8];
    if (!receiveAll(fd, head, sizeof head, timeout))
        return false;
    if (head[0] != kStx || head[1] != kStx || head[2] != kStx || head[3] != kStx)
        return false;
    const uint32_t length = getU32(head + 4);
    if (length > maxSize)
        return false;
    payload.resize(length);
    return receiveAll(fd, payload.data(), length, timeout);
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
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace wire
}  // namespace visionary
