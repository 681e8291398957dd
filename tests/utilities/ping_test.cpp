/*
 * Runs KL_Ping inside a private network against an answering loopback, a silent link and hosts it
 * cannot use, and once without the right to open raw sockets. Most tests pass in a FakeClock, so
 * the waits are recorded and compared instead of spent, while KL_LogCapture counts the messages of
 * each attempt. One test uses the real clock to show that the wait truly happens.
 */
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_private_net.h"
#include "utilities/kl_ping.h"
#include "utilities/kl_process.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

namespace {

// Records the waits instead of sleeping.
class FakeClock : public KL_Clock {
public:
    // Const because it overrides a const method, which is why the members it changes are mutable.
    void sleepFor(std::chrono::nanoseconds d) const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sleeps.push_back(d);
    }
    // Returns a copy made under the lock, so the caller can examine it freely.
    std::vector<std::chrono::nanoseconds> sleeps() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sleeps;
    }

private:
    mutable std::mutex m_mutex;
    mutable std::vector<std::chrono::nanoseconds> m_sleeps;
};

// Runs body in a fresh network namespace with the loopback up, so no packet
// leaves it and no other test's ICMP traffic reaches it.
void inOwnNetwork(const std::function<void()>& body, const std::vector<std::vector<std::string>>& setup = {})
{
    // A setup command that fails returns from this function before body runs. The ASSERT macros
    // need a function returning void.
    KL_REQUIRE_PRIVATE_NETWORK();
    for (const auto& cmd : setup)
        ASSERT_EQ(KL_Run(cmd), 0);
    body();
}

const std::array<uint8_t, 12> kEchoRequest = {8, 0, 0x19, 0x2F, 0, 0, 0, 0, 0x70, 0x69, 0x6E, 0x67};

}  // namespace

TEST(Ping, LoopbackAnswersOnTheFirstAttemptWithTheEchoRequestBytes)
{
    inOwnNetwork([] {
        // A second raw socket sees the request as it arrives on the loopback.
        const int sniffer = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK, IPPROTO_ICMP);
        // The socket must be open before the ping, since a raw socket receives just what arrives
        // after it was opened.
        ASSERT_GE(sniffer, 0);
        KL_LogCapture log;
        FakeClock clock;
        EXPECT_TRUE(KL_Ping("127.0.0.1", 5, clock));
        EXPECT_EQ(log.count("Pinging 127.0.0.1"), 1);
        EXPECT_EQ(log.count("No answer from"), 0);
        // 32 bytes are a 20-byte IP header and the 12 bytes of the message.
        EXPECT_EQ(log.count("127.0.0.1 replied with a 32-bytes packets that ends with [ping]"), 1);
        // Even an immediate answer costs one wait of a second.
        EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>{std::chrono::seconds(1)});

        bool sawRequest = false;
        std::array<uint8_t, 1024> buf{};
        ssize_t n;
        // The socket does not block, so recv returns -1 once the queue is empty and the loop ends.
        while ((n = ::recv(sniffer, buf.data(), buf.size(), 0)) > 0) {
            // The low half of the first byte counts the IP header in 4-byte words: 5 gives 20
            // bytes.
            const size_t header = (buf[0] & 0x0F) * 4u;
            // The reply crosses the loopback too; type 8 picks out the request.
            if (static_cast<size_t>(n) == header + 12 && buf[header] == 8) {
                sawRequest = true;
                EXPECT_TRUE(std::equal(kEchoRequest.begin(), kEchoRequest.end(), buf.begin() + header));
            }
        }
        ::close(sniffer);
        EXPECT_TRUE(sawRequest);
    });
}

TEST(Ping, RealClockAnswersAfterOneSecond)
{
    inOwnNetwork([] {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(KL_Ping("127.0.0.1", 5));
        const auto took = std::chrono::steady_clock::now() - start;
        // Slightly below the full second, to leave room for timing differences.
        EXPECT_GE(took, std::chrono::milliseconds(950));
    });
}

TEST(Ping, SilentHostGivesFalseAfterFiveAttempts)
{
    // Packets to a tun link that nobody reads vanish: nothing ever answers.
    if (::access("/dev/net/tun", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs the right to open /dev/net/tun";
    inOwnNetwork(
        [] {
            KL_LogCapture log;
            FakeClock clock;
            EXPECT_FALSE(KL_Ping("10.77.0.2", 5, clock));
            EXPECT_EQ(log.count("Pinging 10.77.0.2"), 5);
            // One fewer than the attempts: after the last there is no next try to announce.
            EXPECT_EQ(log.count("No answer from 10.77.0.2. We will try again in 10 seconds... "), 4);
            const auto sleeps = clock.sleeps();
            // Five waits of one second in each of five attempts and four of ten seconds between
            // them: 25 + 4 = 29 waits, 25 + 40 = 65 seconds.
            EXPECT_EQ(sleeps.size(), 29u);
            EXPECT_EQ(std::accumulate(sleeps.begin(), sleeps.end(), std::chrono::nanoseconds(0)),
                      std::chrono::seconds(65));
        },
        {{"ip", "tuntap", "add", "mode", "tun", "dev", "kltun0"},
         {"ip", "addr", "add", "10.77.0.1/24", "dev", "kltun0"},
         {"ip", "link", "set", "kltun0", "up"}});
}

TEST(Ping, UnusableHostGivesFalseAtOnce)
{
    inOwnNetwork([] {
        // Nothing but a complete dotted IPv4 address will do: names, short forms, trailing text
        // and IPv6 are turned down before any wait.
        for (const char* host : {"", "camera.local", "1.2.3", "127.0.0.1; reboot", "::1"}) {
            SCOPED_TRACE(host);
            FakeClock clock;
            EXPECT_FALSE(KL_Ping(host, 5, clock));
            EXPECT_TRUE(clock.sleeps().empty());
        }
        // No route: the send fails.
        FakeClock clock;
        EXPECT_FALSE(KL_Ping("10.1.2.3", 5, clock));
        EXPECT_TRUE(clock.sleeps().empty());
    });
}

TEST(Ping, WithoutRawSocketRightGivesFalse)
{
    // Capabilities belong to the thread: drop CAP_NET_RAW on this one only.
    std::thread t([] {
        // Version 3 of the call splits the capabilities over two 32-bit words, hence the array of
        // two. Process id 0 means the calling thread.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
        // CAP_NET_RAW lies in the first word. Clearing the effective bit is enough, as that is the
        // set the kernel checks.
        data[0].effective &= ~(1u << CAP_NET_RAW);
        ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
        KL_LogCapture log;
        FakeClock clock;
        EXPECT_FALSE(KL_Ping("127.0.0.1", 5, clock));
        EXPECT_EQ(log.count("Unable to open a raw ICMP socket"), 1);
        EXPECT_TRUE(clock.sleeps().empty());
    });
    t.join();
}
