/*
 * A TCP client for tests of servers on 127.0.0.1. The reading methods poll before each recv, so
 * one deadline covers the whole call, however many pieces the data comes in. If the connection
 * fails, m_fd is -1: sends do nothing, reads return an empty string and closedWithin() returns
 * true.
 */
#include "tests/common/kl_loopback_client.h"

#include "utilities/kl_socket_io.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Steady time, so a change of the system clock can't stretch or cut a deadline.
long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Reads until the time-out passes, the peer closes, the text ends with the
// suffix (then byte-wise, so nothing past the reply is consumed) or, with a
// size, until that many bytes have come.
std::string readPolled(int fd, int timeoutMs, const std::string* suffix, size_t size = std::string::npos)
{
    std::string got;
    const long long end = nowMs() + timeoutMs;
    while (fd >= 0 && got.size() < size) {
        if (suffix && got.size() >= suffix->size() &&
            got.compare(got.size() - suffix->size(), suffix->size(), *suffix) == 0)
            break;
        const long long left = end - nowMs();
        if (left <= 0)
            break;
        // Polls for the time left and not the full time-out, so a peer that trickles bytes can't
        // prolong the call.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buffer[65536];
        size_t want = suffix ? 1 : sizeof(buffer);
        // Never asks for more than is missing: for 100000 bytes, once 65536 have come, the next
        // recv takes at most 34464 and leaves later data in the socket.
        if (size != std::string::npos && size - got.size() < want)
            want = size - got.size();
        const ssize_t n = ::recv(fd, buffer, want, 0);
        if (n <= 0)
            break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

}  // namespace

KL_LoopbackClient::KL_LoopbackClient(int port, int receiveWindow)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, because TCP settles the window scale during the handshake.
    if (receiveWindow > 0)
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveWindow, sizeof receiveWindow);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        close();
}

KL_LoopbackClient::~KL_LoopbackClient()
{
    close();
}

void KL_LoopbackClient::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void KL_LoopbackClient::send(const std::string& bytes)
{
    if (m_fd >= 0)
        KL_sendAll(m_fd, bytes.data(), bytes.size());
}

// The request must not be empty, or the burst would never grow. One of 100 bytes is repeated 41
// times, to 4100 bytes.
bool KL_LoopbackClient::floodUntilFull(const std::string& request)
{
    std::string burst;
    while (burst.size() < 4096)
        burst += request;
    // Full once a send has found no room for a while: the server reads no more.
    int fullFor = 0;
    // Twenty refused sends in a row, 10 ms apart, make about 200 ms without room. Any bytes
    // accepted start the count again.
    while (fullFor < 20) {
        // MSG_NOSIGNAL turns a closed connection into an error return, where SIGPIPE would end the
        // test process.
        const ssize_t n = ::send(m_fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        if (n > 0) {
            fullFor = 0;
        } else {
            ++fullFor;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return true;
}

// Returns what came even when the suffix did not, so the caller has to check the end of the text.
std::string KL_LoopbackClient::readUntil(const std::string& suffix, int timeoutMs)
{
    return readPolled(m_fd, timeoutMs, &suffix);
}

std::string KL_LoopbackClient::read(size_t bytes, int timeoutMs)
{
    return readPolled(m_fd, timeoutMs, nullptr, bytes);
}

std::string KL_LoopbackClient::readFor(int timeoutMs)
{
    return readPolled(m_fd, timeoutMs, nullptr);
}

// Asks the kernel for the number of unread bytes and leaves them in place for a later read.
size_t KL_LoopbackClient::waiting() const
{
    int n = 0;
    return m_fd >= 0 && ::ioctl(m_fd, FIONREAD, &n) == 0 ? static_cast<size_t>(n) : 0;
}

// Data that arrives meanwhile is read and thrown away, because the close only shows after it. A
// reset connection counts as closed too.
bool KL_LoopbackClient::closedWithin(int timeoutMs)
{
    const long long end = nowMs() + timeoutMs;
    while (m_fd >= 0) {
        const long long left = end - nowMs();
        if (left <= 0)
            return false;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        char buffer[65536];
        const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            return true;
    }
    return true;
}
