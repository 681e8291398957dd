/*
 * Moves bytes through descriptors with plain system calls, repeating a read, write or wait that a
 * signal interrupted. The writers track how much has gone out, so a repeated call starts where the
 * last one stopped and no byte is sent twice. KL_readAll builds on KL_pollFor and KL_readSome,
 * while KL_sendAllBy polls by itself in slices to keep to its deadline. A writer that fails does
 * not tell how much went through, so the peer may already hold part of the data.
 */
#include "utilities/kl_socket_io.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// One loop for files and sockets; sockets use send() to avoid SIGPIPE.
bool transferAll(int fd, const char* data, size_t size, bool socket)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n =
            socket ? ::send(fd, data + done, size - done, MSG_NOSIGNAL) : ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Bytes are still left here, so a result of 0 is a failure too: going on could loop
        // without progress.
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool KL_writeAll(int fd, const std::string& data)
{
    return transferAll(fd, data.data(), data.size(), false);
}

bool KL_sendAll(int socket, const void* data, size_t size)
{
    return transferAll(socket, static_cast<const char*>(data), size, true);
}

bool KL_sendAllParts(int socket, iovec* parts, size_t count)
{
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = count;
    while (msg.msg_iovlen > 0) {
        const ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // Step past what went out.
        size_t sent = static_cast<size_t>(n);
        // With parts of 10 and 100 bytes and 30 sent, the first part is stepped past, 20 remain,
        // and the second part then starts 20 bytes in with 80 left. The >= also steps past empty
        // parts.
        while (msg.msg_iovlen > 0 && sent >= msg.msg_iov->iov_len) {
            sent -= msg.msg_iov->iov_len;
            ++msg.msg_iov;
            --msg.msg_iovlen;
        }
        if (msg.msg_iovlen > 0) {
            msg.msg_iov->iov_base = static_cast<char*>(msg.msg_iov->iov_base) + sent;
            msg.msg_iov->iov_len -= sent;
        }
    }
    return true;
}

bool KL_sendAllBy(int socket, const void* bytes, size_t size, std::chrono::steady_clock::time_point deadline,
                  const KL_Clock& clock)
{
    // Short waits, so that the deadline is seen on any clock.
    constexpr std::chrono::milliseconds kSlice(100);
    const char* data = static_cast<const char*>(bytes);
    size_t done = 0;
    while (done < size) {
        // MSG_DONTWAIT keeps even a blocking socket from waiting inside send, where the deadline
        // could not be checked.
        const ssize_t n = ::send(socket, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return false;
        const auto left = deadline - clock.now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            errno = ETIMEDOUT;
            return false;
        }
        // Rounding up matters: 0.4 ms left becomes 1 ms, where rounding down would give 0 and a
        // busy loop. With 250 ms left the waits are at most 100, 100 and 50 ms.
        const auto wait = std::min(kSlice, std::chrono::ceil<std::chrono::milliseconds>(left));
        pollfd p{socket, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) < 0 && errno != EINTR)
            return false;
    }
    return true;
}

ssize_t KL_readSome(int fd, void* data, size_t size)
{
    for (;;) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

bool KL_readAll(int fd, void* bytes, size_t size, size_t* got, std::chrono::milliseconds timeout)
{
    char* data = static_cast<char*>(bytes);
    size_t done = 0;
    bool ok = true;
    while (done < size) {
        // The wait starts anew before each read, so it bounds the silence between chunks and not
        // the total time.
        if (timeout.count() >= 0 && KL_pollFor(fd, POLLIN, timeout) != 1) {
            ok = false;
            break;
        }
        const ssize_t n = KL_readSome(fd, data + done, size - done);
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (got)
        *got = done;
    return ok;
}

int KL_pollFor(int fd, short events, std::chrono::milliseconds timeout)
{
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

bool KL_setSocketTimeout(int socket, int option, std::chrono::milliseconds timeout)
{
    const long long ms = timeout.count();
    // 2500 ms becomes 2 s and 500000 us; the remainder is taken before the multiplication.
    const timeval time{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    return ::setsockopt(socket, SOL_SOCKET, option, &time, sizeof time) == 0;
}
