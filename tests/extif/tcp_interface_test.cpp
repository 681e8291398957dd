#include "extif/klei_tcp_interface.h"
#include "extif_test_util.h"
#include "tests/common/kl_fake_clock.h"
#include "tests/common/kl_test_root.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

class TcpInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override { writeStatus(StatusDoc()); }
    KL_TestRoot root;
};

TEST_F(TcpInterfaceTest, RequestFraming)
{
    KLEI_tcp_interface server("Karlon", "0");
    ASSERT_TRUE(server.start());
    KL_LoopbackClient client(server.port());
    ASSERT_TRUE(client.connected());

    // Pipelined requests in one segment are all answered, in order.
    client.send("R\rD\rR\r");
    EXPECT_EQ(client.readUntil("\r\nREMOVE\r\n"), "REMOVE\r\n1200 x 800 x 1500 mm 25.000 kg\r\nREMOVE\r\n");

    // A request split over segments is answered once its terminator arrives;
    // a partial request after a complete one waits for its end.
    client.send("R\rR");
    EXPECT_EQ(client.readUntil("\r\n"), "REMOVE\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(client.readFor(50), "");
    client.send("\r");
    EXPECT_EQ(client.readUntil("\r\n"), "REMOVE\r\n");

    // A NUL byte ends the request text: "R" alone lacks its CR.
    client.send(std::string("R\0junk\r", 7));
    EXPECT_EQ(client.readUntil("\r\n"), "?\r\n");
    server.stop();
}

TEST_F(TcpInterfaceTest, FullBufferWithoutTerminatorClosesConnection)
{
    KLEI_tcp_interface server("Karlon", "0");
    ASSERT_TRUE(server.start());
    KL_LoopbackClient client(server.port());
    client.send(std::string(9999, 'x'));
    EXPECT_FALSE(client.closedWithin(100));
    client.send("x");
    EXPECT_TRUE(client.closedWithin(kPatienceMs));

    KL_LoopbackClient other(server.port());
    other.send("R\r");
    EXPECT_EQ(other.readUntil("\r\n"), "REMOVE\r\n");
    server.stop();
}

TEST_F(TcpInterfaceTest, StopShutsDownConnectedClients)
{
    KLEI_tcp_interface server("Karlon", "0");
    EXPECT_FALSE(server.stop());  // never started
    ASSERT_TRUE(server.start());
    EXPECT_NE(server.port(), 0);
    KL_LoopbackClient client(server.port());
    client.send("R\r");
    EXPECT_EQ(client.readUntil("\r\n"), "REMOVE\r\n");
    LogCapture log;
    EXPECT_TRUE(server.stop());
    EXPECT_TRUE(client.closedWithin(kPatienceMs));
    EXPECT_FALSE(server.isRunning());
    EXPECT_TRUE(log.contains("TCP external interface server was stopped"));
    EXPECT_FALSE(server.stop());
    EXPECT_FALSE(KL_LoopbackClient(server.port()).connected());

    // It can be started again.
    ASSERT_TRUE(server.start());
    KL_LoopbackClient again(server.port());
    again.send("R\r");
    EXPECT_EQ(again.readUntil("\r\n"), "REMOVE\r\n");
    EXPECT_TRUE(server.stop());
}

TEST_F(TcpInterfaceTest, StartFailures)
{
    KLEI_tcp_interface first("Karlon", "0");
    ASSERT_TRUE(first.start());
    struct Case {
        std::string protocol;
        std::string port;
        std::string logged;
    };
    const Case cases[] = {
        {"karlon", "0", "Uknown external interface protocol: karlon"},
        {"Karlon", std::to_string(first.port()),
         "TCP server is unable to bind to port:" + std::to_string(first.port())},
        {"Karlon", "http", "Invalid TCP port: http"},
        {"Karlon", "70000", "Invalid TCP port: 70000"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        KLEI_tcp_interface server(c.protocol, c.port);
        EXPECT_FALSE(server.start()) << c.protocol << " " << c.port;
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
    }
    first.stop();
}

// What one peer can do to the others: bounded by the limits.
class TcpLimitsTest : public TcpInterfaceTest {
protected:
    void start(KLEI_tcp_interface::Limits limits)
    {
        server.setLimits(limits);
        ASSERT_TRUE(server.start());
    }
    int port() const { return server.port(); }
    KLEI_tcp_interface server{"Karlon", "0"};
};

TEST_F(TcpLimitsTest, ClientsBeyondTheCapAreClosedAtOnce)
{
    KLEI_tcp_interface::Limits limits;
    limits.maxClients = 2;
    start(limits);
    KL_LoopbackClient first(server.port());
    KL_LoopbackClient second(server.port());
    for (KL_LoopbackClient* c : {&first, &second}) {
        c->send("R\r");
        EXPECT_EQ(c->readUntil("\r\n"), "REMOVE\r\n");
    }
    KL_LoopbackClient third(server.port());
    EXPECT_TRUE(third.closedWithin(kPatienceMs));
    first.close();
    for (int i = 0; i < 1000 && server.clientCount() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    KL_LoopbackClient fourth(server.port());
    fourth.send("R\r");
    EXPECT_EQ(fourth.readUntil("\r\n"), "REMOVE\r\n");
    server.stop();
}

TEST_F(TcpLimitsTest, SilentClientIsClosedButAStreamingOneStays)
{
    KLEI_tcp_interface::Limits limits;
    limits.idleTimeout = std::chrono::milliseconds(200);
    start(limits);
    KL_LoopbackClient silent(server.port());
    KL_LoopbackClient streaming(server.port());
    streaming.send("StON\r");
    EXPECT_EQ(streaming.readUntil("\r\n"), "REMOVE,42,1200,800,1500,mm,25000,0,g,25.000 kg,ABC123\r\n");
    EXPECT_TRUE(silent.closedWithin(kPatienceMs));
    EXPECT_FALSE(streaming.closedWithin(400));
    server.stop();
    EXPECT_EQ(server.clientCount(), 0);
}

// The send time-out is one deadline for a whole reply: a client that stopped
// reading is dropped once the clock has passed it, not one time-out after
// the last bytes it took.
TEST_F(TcpLimitsTest, AClientThatStopsReadingIsDroppedAtTheReplysDeadline)
{
    KL_HandClock clock;
    server.setClock(clock);
    KLEI_tcp_interface::Limits limits;
    limits.sendTimeout = std::chrono::seconds(3);
    start(limits);
    // One reply far larger than what the server's and the client's buffers hold.
    StatusDoc big;
    big.barcode = std::string(12 << 20, 'B');
    writeStatus(big);
    KL_LoopbackClient stuck(port(), 1024);
    stuck.send("d\r");
    // The reply has begun while the clock stood still; the client reads no more.
    for (int i = 0; i < kPatienceMs / 10 && stuck.waiting() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(stuck.waiting(), 0u);
    const auto connectedFor = [&](int ms) {
        for (int i = 0; i < ms / 10; ++i) {
            if (server.clientCount() != 1)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    };
    EXPECT_TRUE(connectedFor(300));
    // Taking a good part of it late does not give the rest more time.
    clock.advance(std::chrono::milliseconds(2000));
    EXPECT_EQ(stuck.read(3 << 20).size(), 3u << 20);
    clock.advance(std::chrono::milliseconds(990));
    EXPECT_TRUE(connectedFor(300)) << "dropped before the send time-out";
    clock.advance(std::chrono::milliseconds(20));
    for (int i = 0; i < kPatienceMs / 10 && server.clientCount() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.clientCount(), 0) << "still connected past the send time-out";

    // The others are served as before.
    writeStatus(StatusDoc());
    KL_LoopbackClient other(port());
    other.send("R\r");
    EXPECT_EQ(other.readUntil("\r\n"), "REMOVE\r\n");
    server.stop();
}

}  // namespace
