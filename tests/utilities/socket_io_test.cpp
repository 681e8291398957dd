/*
 * Checks reading a fixed number of bytes and sending several buffers over a stream socket,
 * including early ends, signals and a vanished peer. Each test uses a fresh SocketPair, whose
 * destructor closes what is still open. Where data exceeds what the socket can hold, a second
 * thread reads while the first sends; its results are examined after the join.
 */
#include "utilities/kl_socket_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

namespace {

// Both ends of a local stream socket, closed when the test ends.
struct SocketPair {
    // -1 marks an end that is not open, which the destructor skips.
    int ends[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0); }
    ~SocketPair()
    {
        for (int fd : ends)
            if (fd >= 0)
                ::close(fd);
    }
    void closeEnd(int i)
    {
        ::close(ends[i]);
        // Without this the destructor would close the number again, and by then it could belong to
        // another descriptor.
        ends[i] = -1;
    }
    void put(const std::string& bytes) { ASSERT_TRUE(KL_sendAll(ends[1], bytes.data(), bytes.size())); }
};

// An empty handler still interrupts a blocked call. An ignored signal would not, and the default
// action of SIGUSR1 ends the process.
void ignoreSignal(int)
{
}

}  // namespace

TEST(ReadAll, StopsAtTheSizeOrSaysHowMuchCame)
{
    struct Case {
        const char* name;
        std::string sent;
        bool peerCloses;
        bool ok;
        // Bytes expected in the buffer, also when the read fails; 8 are asked for in each case.
        size_t got;
    } cases[] = {
        {"all there", "12345678", false, true, 8},
        {"more than asked", "123456789abc", false, true, 8},
        {"peer closes early", "12345", true, false, 5},
        {"peer closes at once", "", true, false, 0},
        {"nothing more within the time", "123", false, false, 3},
    };
    for (const auto& tc : cases) {
        SocketPair pair;
        pair.put(tc.sent);
        if (tc.peerCloses)
            pair.closeEnd(1);
        char buffer[8] = {};
        // A value no case expects, so a count that was never written shows up, even where 0 is
        // right.
        size_t got = 99;
        // A zero time: a read that would wait fails at once.
        EXPECT_EQ(KL_readAll(pair.ends[0], buffer, sizeof buffer, &got, std::chrono::milliseconds(0)), tc.ok)
            << tc.name;
        EXPECT_EQ(got, tc.got) << tc.name;
        EXPECT_EQ(std::string(buffer, got), tc.sent.substr(0, got)) << tc.name;
    }
}

TEST(ReadAll, GathersPiecesAndRidesOutSignals)
{
    // A handler without SA_RESTART: a blocked read returns EINTR.
    struct sigaction action = {};
    struct sigaction before = {};
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &before), 0);

    SocketPair pair;
    const std::string whole(100000, 'k');
    std::string received(whole.size(), '\0');
    // Stops the signalling once the reader is done. The plain variables below need no lock, as
    // they are read after the join.
    std::atomic<bool> ended{false};
    bool ok = false;
    size_t got = 0;
    std::thread reader([&] {
        ok = KL_readAll(pair.ends[0], &received[0], received.size(), &got);
        ended = true;
    });
    // 7919 does not divide 100000: twelve full pieces and one of 4972 bytes, which substr cuts to
    // fit.
    for (size_t at = 0; at < whole.size(); at += 7919) {
        // The pauses come before the data, so the signals tend to hit the reader while it waits.
        for (int i = 0; i < 3 && !ended; ++i) {
            ::pthread_kill(reader.native_handle(), SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        pair.put(whole.substr(at, 7919));
    }
    // Joined before the old handler returns; a late signal under the default action would end the
    // process.
    reader.join();
    ::sigaction(SIGUSR1, &before, nullptr);
    EXPECT_TRUE(ok);
    EXPECT_EQ(got, whole.size());
    EXPECT_TRUE(received == whole);
}

TEST(SendAllParts, ThePartsArriveWholeAndInOrder)
{
    SocketPair pair;
    const int small = 4096;
    ::setsockopt(pair.ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string head = "HEAD";
    // A part of length zero between two others must neither stop the sending nor count as a
    // failure.
    std::string empty;
    std::string body(1 << 20, '\0');
    // The pattern repeats after 251 bytes, a prime, so a lost or swapped block of a round size
    // changes the content.
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 31 % 251);
    std::string received;
    // Reads alongside the sending, which would otherwise block once the socket is full. The loop
    // ends when the sender shuts down its side.
    std::thread reader([&] {
        char buffer[65536];
        ssize_t n;
        while ((n = KL_readSome(pair.ends[1], buffer, sizeof buffer)) > 0)
            received.append(buffer, static_cast<size_t>(n));
    });
    // A small send buffer: the parts go out in many pieces, some splitting a part.
    iovec parts[3] = {{&head[0], head.size()}, {&empty[0], 0}, {&body[0], body.size()}};
    EXPECT_TRUE(KL_sendAllParts(pair.ends[0], parts, 3));
    ::shutdown(pair.ends[0], SHUT_WR);
    reader.join();
    EXPECT_EQ(received.size(), head.size() + body.size());
    EXPECT_TRUE(received == head + body);
}

TEST(SendAllParts, FailsWhenThePeerHasGone)
{
    SocketPair pair;
    pair.closeEnd(1);
    std::string text = "anyone?";
    iovec part{&text[0], text.size()};
    // No SIGPIPE ends the process: the send fails.
    EXPECT_FALSE(KL_sendAllParts(pair.ends[0], &part, 1));
    // The reason stays in errno for the caller.
    EXPECT_EQ(errno, EPIPE);
}
