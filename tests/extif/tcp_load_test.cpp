// kleid's TCP server under load on loopback, inside the test's own network
// namespace: many clients at once, clients that never read, idle holders and
// a process out of descriptors. Well-behaved clients keep being answered,
// and descriptors and threads come back to what they were.
#include "extif/klei_tcp_interface.h"
#include "extif_test_util.h"
#include "tests/common/kl_child.h"
#include "tests/common/kl_holdings.h"
#include "tests/common/kl_test_root.h"

#include <boost/regex.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

class TcpLoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!inPrivateNetwork())
            GTEST_SKIP() << "needs a private network namespace (root, or user namespaces)";
        writeStatus(StatusDoc());
    }
    void start(const KLEI_tcp_interface::Limits& limits)
    {
        m_server = std::make_unique<KLEI_tcp_interface>("Karlon", "0");
        m_server->setLimits(limits);
        ASSERT_TRUE(m_server->start());
    }
    // One well-behaved client: each request answered in turn.
    static void answersInTurn(int port, int requests)
    {
        KL_LoopbackClient client(port);
        ASSERT_TRUE(client.connected());
        for (int i = 0; i < requests; ++i) {
            client.send("R\r");
            ASSERT_EQ(client.readUntil("\r\n"), "REMOVE\r\n");
            client.send("d\r");
            ASSERT_EQ(client.readUntil("\r\n"), "42,1200,800,1500,mm,25000,0,g,25.000 kg,ABC123\r\n");
        }
    }
    int port() const { return m_server->port(); }

    KL_TestRoot root;
    KL_Holdings m_start;
    std::unique_ptr<KLEI_tcp_interface> m_server;
};

TEST_F(TcpLoadTest, HundredConcurrentClientsAreAllAnswered)
{
    KLEI_tcp_interface::Limits limits;
    limits.maxClients = 128;
    start(limits);
    std::vector<std::thread> clients;
    for (int i = 0; i < 100; ++i)
        clients.emplace_back([this] { answersInTurn(port(), 20); });
    for (auto& c : clients)
        c.join();
    m_server->stop();
    EXPECT_EQ(m_server->clientCount(), 0);
    m_server.reset();
    EXPECT_TRUE(m_start.heldAgain());
}

// Clients that send and never read (requests, or a stream) leave the server
// stuck sending to them until the send time-out; meanwhile the others are
// answered. The time-out is long here: every answer below comes while the
// stuck clients are still connected.
TEST_F(TcpLoadTest, ClientsThatNeverReadHoldUpNoOther)
{
    KLEI_tcp_interface::Limits limits;
    limits.sendTimeout = std::chrono::milliseconds(120000);
    start(limits);
    StatusDoc big;
    big.barcode = std::string(4000, 'B');  // stream records fill a window fast
    writeStatus(big);
    KL_LoopbackClient streaming(port(), 1024);
    streaming.send("StON\r");
    std::vector<std::unique_ptr<KL_LoopbackClient>> stuck;
    for (int i = 0; i < 3; ++i) {
        stuck.push_back(std::make_unique<KL_LoopbackClient>(port(), 1024));
        ASSERT_TRUE(stuck.back()->floodUntilFull("d\r"));
    }
    // New records for the stream until it takes no more.
    std::atomic<bool> churn{true};
    std::thread writer([&] {
        for (int id = 100; churn; ++id) {
            big.captureId = std::to_string(id);
            writeStatus(big);
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    churn = false;
    writer.join();
    writeStatus(StatusDoc());

    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i)
        clients.emplace_back([this] { answersInTurn(port(), 10); });
    for (auto& c : clients)
        c.join();
    // The answered clients leave; the stuck ones are all still there.
    for (int i = 0; i < kPatienceMs / 10 && m_server->clientCount() > 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(m_server->clientCount(), 4) << "a client was dropped: the answers waited for the send time-out";

    streaming.close();
    stuck.clear();
    m_server->stop();
    EXPECT_EQ(m_server->clientCount(), 0);
    m_server.reset();
    EXPECT_TRUE(m_start.heldAgain());
}

TEST_F(TcpLoadTest, IdleHoldersAreClosedAndTheirPlacesServeOthers)
{
    KLEI_tcp_interface::Limits limits;
    limits.maxClients = 32;
    limits.idleTimeout = std::chrono::milliseconds(300);
    start(limits);
    std::vector<std::unique_ptr<KL_LoopbackClient>> holders;
    for (int i = 0; i < 200; ++i)
        holders.push_back(std::make_unique<KL_LoopbackClient>(port()));
    for (auto& h : holders)
        EXPECT_TRUE(h->closedWithin(kPatienceMs));  // beyond the cap at once, the others once idle
    answersInTurn(port(), 5);
    holders.clear();
    m_server->stop();
    m_server.reset();
    EXPECT_TRUE(m_start.heldAgain());
}

// kleid out of descriptors: the connections it cannot take wait in the
// backlog while it backs off (little CPU, a few log lines); they are served
// once descriptors are free, and a SIGTERM ends it cleanly even without one.
TEST_F(TcpLoadTest, KleidOutOfDescriptorsRecoversAndStopsCleanly)
{
    KL_Child kleid(KL_BuildProgram("extif/kleid"), {"-p", "0", "-x", "Karlon", "--max-clients", "1000"});
    ASSERT_TRUE(kleid.awaitErr("TCP server started")) << kleid.report();
    boost::smatch match;
    const std::string err = kleid.err();
    ASSERT_TRUE(boost::regex_search(err, match, boost::regex("Listening on port:(\\d+)")));
    const int kleidPort = std::stoi(match[1]);

    const rlimit few{48, 48};
    ASSERT_EQ(::prlimit(kleid.pid(), RLIMIT_NOFILE, &few, nullptr), 0);
    std::vector<std::unique_ptr<KL_LoopbackClient>> holders;
    for (int i = 0; i < 80; ++i)
        holders.push_back(std::make_unique<KL_LoopbackClient>(kleidPort));
    ASSERT_TRUE(kleid.awaitErr("accept failed")) << kleid.report();

    // A second of exhaustion: the accept loop sleeps instead of spinning.
    const long long before = kleid.cpuTicks();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(kleid.cpuTicks() - before, sysconf(_SC_CLK_TCK) / 4) << "the accept loop spins";
    size_t failures = 0;
    const std::string log = kleid.err();
    for (size_t at = log.find("accept failed"); at != std::string::npos; at = log.find("accept failed", at + 1))
        ++failures;
    EXPECT_LE(failures, 5u);

    holders.clear();
    answersInTurn(kleidPort, 3);

    // Out of descriptors again: a stop needs none.
    for (int i = 0; i < 80; ++i)
        holders.push_back(std::make_unique<KL_LoopbackClient>(kleidPort));
    const std::string descriptors = "/proc/" + std::to_string(kleid.pid()) + "/fd";
    EXPECT_TRUE(KL_waitFor([&] { return KL_Holdings::entries(descriptors.c_str()) >= 48; }));
    kleid.signal(SIGTERM);
    ASSERT_TRUE(kleid.wait());
    EXPECT_EQ(kleid.exitStatus(), 0) << kleid.report();
}

}  // namespace
