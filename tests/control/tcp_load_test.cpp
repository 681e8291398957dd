// The command server under load on loopback, inside the test's own network
// namespace: clients that never read their replies, idle holders beyond the
// cap and a process out of descriptors. Well-behaved clients keep being
// answered, and descriptors and threads come back to what they were.
#include "control/kl_tcp_client.h"
#include "control/kl_tcp_server.h"
#include "tests/common/kl_child.h"
#include "tests/common/kl_holdings.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_loopback_client.h"
#include "tests/common/kl_private_net.h"
#include "tests/common/kl_test_root.h"
#include "tests/control/kl_stub_owner.h"

#include <boost/regex.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <dirent.h>
#include <set>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const int kPatienceMs = KL_LoopbackClient::kPatienceMs;

// Larger than the kernel lets a connection buffer (4 MB for the sender at
// most, and the reader's small window): a client that does not read leaves
// the server sending.
const size_t kBigReply = 6 * 1024 * 1024;

// Lists one capture definition with a name of kBigReply characters.
class BigListOwner : public KL_StubOwner {
public:
    ptree listCaptureDefinitions() override
    {
        ptree list;
        list.put("CaptureDefinition.<xmlattr>.Name", std::string(kBigReply, 'x'));
        return list;
    }
};

std::string frame(const std::string& text)
{
    const uint32_t length = static_cast<uint32_t>(text.size());
    return std::string(reinterpret_cast<const char*>(&length), sizeof length) + text;
}

// One well-behaved client on a kept-open connection: each Status answered in turn.
void answersInTurn(int port, int requests)
{
    KL_TcpClient client(port);
    ASSERT_TRUE(client.isConnected());
    for (int i = 0; i < requests; ++i) {
        const auto reply = client.sendRequest("<Status/>");
        ASSERT_TRUE(reply);
        ASSERT_NE(reply->find("KLStatus"), std::string::npos);
    }
}

// The lowest descriptor number missing from a /proc/<pid>/fd folder.
rlim_t lowestFreeDescriptor(const std::string& folder)
{
    std::set<long> open;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(dir))
            if (e->d_name[0] != '.')
                open.insert(std::stol(e->d_name));
        ::closedir(dir);
    }
    rlim_t n = 0;
    while (open.count(static_cast<long>(n)))
        ++n;
    return n;
}

class CommandServerLoad : public ::testing::Test {
protected:
    void SetUp() override { KL_REQUIRE_PRIVATE_NETWORK(); }
    void start(const KL_TcpServer::Limits& limits)
    {
        m_server = std::make_unique<KL_TcpServer>(&m_owner, "KL1234567", 0);
        m_server->setLimits(limits);
        m_server->start();
        ASSERT_TRUE(m_server->isRunning());
    }
    int port() const { return m_server->getPort(); }
    // A client that asks for the big list and does not read: once the reply
    // has begun to arrive, the server is stuck sending the rest.
    std::unique_ptr<KL_LoopbackClient> stuckClient()
    {
        auto client = std::make_unique<KL_LoopbackClient>(port(), 1024);
        EXPECT_TRUE(client->connected());
        client->send(frame("<CaptureDefinition/><List/>"));
        EXPECT_TRUE(KL_waitFor([&] { return client->waiting() > 0; }));
        return client;
    }
    void stop()
    {
        EXPECT_TRUE(m_server->stop());
        m_server.reset();
        EXPECT_TRUE(m_start.heldAgain());
    }

    KL_TestRoot root;
    KL_Holdings m_start;
    BigListOwner m_owner;
    std::unique_ptr<KL_TcpServer> m_server;
};

// The send time-out is long here: every answer below comes while the stuck
// clients' replies are still being sent, as their whole arrival at the end shows.
TEST_F(CommandServerLoad, ClientsThatNeverReadHoldUpNoOther)
{
    KL_TcpServer::Limits limits;
    limits.sendTimeout = std::chrono::milliseconds(120000);
    start(limits);
    std::vector<std::unique_ptr<KL_LoopbackClient>> stuck;
    for (int i = 0; i < 3; ++i)
        stuck.push_back(stuckClient());

    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i)
        clients.emplace_back([this] { answersInTurn(port(), 20); });
    for (auto& c : clients)
        c.join();

    for (auto& client : stuck) {
        const std::string header = client->read(sizeof(uint32_t));
        ASSERT_EQ(header.size(), sizeof(uint32_t));
        uint32_t length = 0;
        std::memcpy(&length, header.data(), sizeof length);
        EXPECT_GT(length, kBigReply);
        EXPECT_EQ(client->read(length).size(), length);
    }
    stuck.clear();
    stop();
}

TEST_F(CommandServerLoad, AClientThatDoesNotDrainIsDroppedAfterTheSendTimeOut)
{
    KL_LogCapture log;
    KL_TcpServer::Limits limits;
    limits.sendTimeout = std::chrono::milliseconds(200);
    start(limits);
    auto stuck = stuckClient();
    EXPECT_TRUE(KL_waitFor([&] { return log.count("Failed to send response on socket") > 0; },
                           std::chrono::milliseconds(kPatienceMs)));
    answersInTurn(port(), 3);
    // Part of the reply, then the end of the connection.
    EXPECT_LT(stuck->read(kBigReply).size(), kBigReply);
    EXPECT_TRUE(stuck->closedWithin(kPatienceMs));
    stuck.reset();
    stop();
}

TEST_F(CommandServerLoad, IdleHoldersAreClosedAndTheirPlacesServeOthers)
{
    KL_TcpServer::Limits limits;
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
    stop();
}

// The server in a process of its own, out of descriptors: the connections
// it cannot take wait in the backlog while it backs off (little CPU); they
// are served once descriptors are free, and the server stops cleanly even
// without one. Its limit is set at what it holds, so no client thread starts
// while none is free: the sanitizers' checks there need descriptors of their own.
TEST_F(CommandServerLoad, OutOfDescriptorsItAnswersOnceTheyAreFreeAndStopsCleanly)
{
    KL_Child server(KL_BuildProgram("tests/control/kl_command_server_child"), {});
    ASSERT_TRUE(server.awaitOut("serving port ")) << server.report();
    boost::smatch match;
    const std::string out = server.out();
    ASSERT_TRUE(boost::regex_search(out, match, boost::regex("serving port (\\d+)")));
    const int serverPort = std::stoi(match[1]);
    const std::string descriptors = "/proc/" + std::to_string(server.pid()) + "/fd";
    const size_t idleHeld = KL_Holdings::entries(descriptors.c_str());
    answersInTurn(serverPort, 3);

    // Sets the server's limit at its lowest free descriptor, once the earlier
    // clients' connections are closed; the limit it had before in *old.
    auto exhaust = [&](rlimit* old) {
        ASSERT_TRUE(KL_waitFor([&] { return KL_Holdings::entries(descriptors.c_str()) <= idleHeld; }));
        rlimit limit{};
        ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
        if (old)
            *old = limit;
        limit.rlim_cur = lowestFreeDescriptor(descriptors);
        ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    };
    rlimit normal{};
    exhaust(&normal);
    std::vector<std::unique_ptr<KL_LoopbackClient>> holders;
    for (int i = 0; i < 40; ++i)
        holders.push_back(std::make_unique<KL_LoopbackClient>(serverPort));

    // A second of exhaustion: the accept loop sleeps instead of spinning.
    const long long before = server.cpuTicks();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(server.cpuTicks() - before, sysconf(_SC_CLK_TCK) / 4) << "the accept loop spins";

    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &normal, nullptr), 0);
    answersInTurn(serverPort, 3);
    holders.clear();

    // Out of descriptors again: a stop needs none.
    exhaust(nullptr);
    for (int i = 0; i < 40; ++i)
        holders.push_back(std::make_unique<KL_LoopbackClient>(serverPort));
    server.signal(SIGTERM);
    ASSERT_TRUE(server.wait());
    EXPECT_EQ(server.exitStatus(), 0) << server.report();
}

}  // namespace
