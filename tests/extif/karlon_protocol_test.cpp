/*
 * Drives the Karlon protocol over loopback TCP: a test writes a status document, sends requests
 * ending in a carriage return and compares the exact reply bytes. The server reads the document
 * while it runs, so rewriting it, often from a second thread, plays the part of a capture in
 * progress. The streaming tests subscribe with StON and check which rewrites bring a record and to
 * whom. The capture tests also need a web server on port 80 and skip themselves when the process
 * has no private network.
 */
#include "extif/klei_karlon_protocol.h"
#include "extif/klei_tcp_interface.h"
#include "extif_test_util.h"
#include "tests/common/kl_test_root.h"
#include "tests/common/kl_web_standin.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

class KarlonTcpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The document is in place before the server starts, so a test that writes none of its own
        // sees the default capture: REMOVE with id 42.
        writeStatus(StatusDoc());
        ASSERT_TRUE(server.start());
    }
    void TearDown() override { server.stop(); }

    // Returns after the first line ending. A request that gets no reply therefore has to be sent
    // together with one that does, as "d\rR\r" is below.
    std::string ask(KL_LoopbackClient& client, const std::string& request)
    {
        client.send(request);
        return client.readUntil("\r\n");
    }

    // Declared before the server, so the test root exists first and is removed only after the
    // server is gone.
    KL_TestRoot root;
    KLEI_tcp_interface server{"Karlon", "0"};
};

struct LineCase {
    const char* request;
    const char* reply;
};

TEST_F(KarlonTcpTest, RepliesFromFinishedCapture)
{
    // Case matters: "d" gives the record, "D" the display line, and "r" is unknown. A separator
    // counts only after digits, so "d0;" selects the semicolon while "d;" is taken as a command of
    // that name and refused. Digits after "R" change nothing here, and a wait time too large for a
    // 32-bit integer gets "?".
    const LineCase cases[] = {
        {"d\r", "42,1200,800,1500,mm,25000,0,g,25.000 kg,ABC123\r\n"},
        {"d0;\r", "42;1200;800;1500;mm;25000;0;g;25.000 kg;ABC123\r\n"},
        {"d;\r", "?\r\n"},
        {"D\r", "1200 x 800 x 1500 mm 25.000 kg\r\n"},
        {"R\r", "REMOVE\r\n"},
        {"  R\r", "REMOVE\r\n"},
        {"R100\r", "REMOVE\r\n"},
        {"r\r", "?\r\n"},
        {"Status\r", "?\r\n"},
        {"42\r", "?\r\n"},
        {"d99999999999\r", "?\r\n"},
    };
    KL_LoopbackClient client(server.port());
    ASSERT_TRUE(client.connected());
    // All requests share one connection, so this also shows that a "?" reply does not end the
    // session.
    for (const auto& c : cases)
        EXPECT_EQ(ask(client, c.request), c.reply) << c.request;
}

TEST_F(KarlonTcpTest, ReadyWithoutCapturedDataGivesDefaults)
{
    StatusDoc doc;
    doc.status = "READY";
    doc.captureId = "7";
    doc.captured = false;
    writeStatus(doc);
    KL_LoopbackClient client(server.port());
    EXPECT_EQ(ask(client, "R\r"), "READY\r\n");
    // Without CapturedData the numbers become 0 and the units in and oz, while display weight and
    // barcode stay empty, hence the two trailing commas.
    EXPECT_EQ(ask(client, "d\r"), "7,0,0,0,in,0,0,oz,,\r\n");
    EXPECT_EQ(ask(client, "D\r"), "0 x 0 x 0 in \r\n");
}

TEST_F(KarlonTcpTest, MissingDocument)
{
    removeStatus();
    LogCapture log;
    KL_LoopbackClient client(server.port());
    EXPECT_EQ(ask(client, "R\r"), "STOPPED\r\n");
    // With no document at all the unit is m and no blank follows it, unlike the READY case, where
    // a blank precedes the empty display weight.
    EXPECT_EQ(ask(client, "D\r"), "0 x 0 x 0 m\r\n");
    // "d" stays silent: the next reply is that of "R".
    EXPECT_EQ(ask(client, "d\rR\r"), "STOPPED\r\n");
    EXPECT_TRUE(log.contains("Failed to load and parse status from " + statusPath()));
    EXPECT_TRUE(log.contains("Cannot handle request: d\r"));
}

TEST_F(KarlonTcpTest, WaitTimeWaitsForRemove)
{
    StatusDoc doc;
    doc.status = "DIMENSIONING";
    writeStatus(doc);
    // The change to REMOVE comes after 200 ms, well within the 3000 ms the request allows. Id 43
    // in the reply proves that the server waited, since an immediate read would have given 42.
    std::thread writer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        StatusDoc done;
        done.captureId = "43";
        writeStatus(done);
    });
    KL_LoopbackClient client(server.port());
    EXPECT_EQ(ask(client, "d3000\r"), "43,1200,800,1500,mm,25000,0,g,25.000 kg,ABC123\r\n");
    writer.join();
}

TEST_F(KarlonTcpTest, StreamSendsOneRecordPerChange)
{
    KL_LoopbackClient client(server.port());
    const std::string record42 = "REMOVE,42,1200,800,1500,mm,25000,0,g,25.000 kg,ABC123\r\n";
    client.send("StON\r");
    EXPECT_EQ(client.readUntil("\r\n"), record42);

    writeStatus(StatusDoc());  // same state and capture id
    EXPECT_EQ(client.readFor(150), "");

    StatusDoc ready;
    ready.status = "READY";
    ready.captured = false;
    writeStatus(ready);
    EXPECT_EQ(client.readUntil("\r\n"), "READY,42,0,0,0,in,0,0,oz,,\r\n");

    // The status stays READY, so the new capture id alone must be enough to bring a record.
    ready.captureId = "43";
    writeStatus(ready);
    EXPECT_EQ(client.readUntil("\r\n"), "READY,43,0,0,0,in,0,0,oz,,\r\n");

    // StOFF has no reply; after it a change brings nothing.
    client.send("StOFF\r");
    EXPECT_EQ(client.readFor(100), "");
    ready.status = "DIMENSIONING";
    writeStatus(ready);
    EXPECT_EQ(client.readFor(150), "");
    // The only subscriber has left, so streaming as a whole must have ended. The cast holds
    // because the fixture creates its server with the "Karlon" protocol.
    EXPECT_FALSE(static_cast<KLEI_karlon_protocol*>(server.protocol())->isStreaming());
}

TEST_F(KarlonTcpTest, StreamOfUnreadableDocumentSendsError)
{
    removeStatus();
    KL_LoopbackClient client(server.port());
    client.send("StON\r");
    // Waiting for two lines shows that the error is repeated while the document stays unreadable,
    // whereas an unchanged readable document is sent once.
    EXPECT_EQ(client.readUntil("ERROR\r\nERROR\r\n"), "ERROR\r\nERROR\r\n");
    client.send("StOFF\r");
}

TEST_F(KarlonTcpTest, SecondStreamingClientGetsRecordsFromNextChange)
{
    KL_LoopbackClient first(server.port());
    KL_LoopbackClient second(server.port());
    first.send("StON\r");
    // This record must have arrived before the second client subscribes: only then has the current
    // state already been streamed, leaving the second client to wait for the next change.
    EXPECT_FALSE(first.readUntil("\r\n").empty());
    // The reply to a request after StON shows the server has taken StON;
    // a record of the current state would come before it.
    second.send("StON\r");
    EXPECT_EQ(ask(second, "R\r"), "REMOVE\r\n");
    EXPECT_EQ(second.readFor(150), "");

    StatusDoc next;
    next.captureId = "43";
    writeStatus(next);
    const std::string record = "REMOVE,43,1200,800,1500,mm,25000,0,g,25.000 kg,ABC123\r\n";
    EXPECT_EQ(first.readUntil("\r\n"), record);
    EXPECT_EQ(second.readUntil("\r\n"), record);

    // A client that disconnects leaves the set; the other still streams.
    first.close();
    // The server notices the disconnect in its own time, so the count is polled before the next
    // document is written.
    for (int i = 0; i < kPatienceMs / 10 && server.clientCount() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.clientCount(), 1);
    next.captureId = "44";
    writeStatus(next);
    EXPECT_EQ(second.readUntil("\r\n"), "REMOVE,44,1200,800,1500,mm,25000,0,g,25.000 kg,ABC123\r\n");
}

TEST_F(KarlonTcpTest, StreamStopsWhenLastClientLeavesAndRestartsWithRecord)
{
    auto* protocol = static_cast<KLEI_karlon_protocol*>(server.protocol());
    {
        // Leaving this block drops the client without a StOFF, so streaming has to end through the
        // disconnect alone.
        KL_LoopbackClient client(server.port());
        client.send("StON\r");
        EXPECT_FALSE(client.readUntil("\r\n").empty());
        EXPECT_TRUE(protocol->isStreaming());
    }
    for (int i = 0; i < 100 && protocol->isStreaming(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(protocol->isStreaming());

    KL_LoopbackClient again(server.port());
    again.send("StON\r");
    // The document has not changed since the first stream, yet its record comes again: a restarted
    // stream does not hold back a state that an earlier one has sent.
    EXPECT_EQ(again.readUntil("\r\n"), "REMOVE,42,1200,800,1500,mm,25000,0,g,25.000 kg,ABC123\r\n");
}

TEST_F(KarlonTcpTest, StreamingClientsComeAndGoWhileRecordsFlow)
{
    // Clients that close while the stream runs must never receive a record
    // through a descriptor that has since been reused by another client.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        StatusDoc doc;
        // A new id each time makes every write a change to stream, while the status stays REMOVE,
        // so the reply expected from "R" below is fixed.
        for (int id = 100; !stop; ++id) {
            doc.captureId = std::to_string(id);
            writeStatus(doc);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    for (int round = 0; round < 20; ++round) {
        KL_LoopbackClient streaming(server.port());
        streaming.send("StON\r");
        EXPECT_FALSE(streaming.readUntil("\r\n").empty());
        // Closing while records keep coming and connecting again at once makes it likely that the
        // new connection gets the old descriptor number.
        streaming.close();
        KL_LoopbackClient plain(server.port());
        // A reused descriptor would show stream records before this reply.
        EXPECT_EQ(ask(plain, "R\r"), "REMOVE\r\n");
        // The 30 ms of silence span several of the writer's 5 ms pauses, so a stray record would
        // have time to show up.
        EXPECT_EQ(plain.readFor(30), "");
    }
    // The writer's loop has no other end, so the flag must be set before the join. The rounds use
    // EXPECT because a fatal assertion would return past the join and destroy a running thread,
    // which terminates the process.
    stop = true;
    writer.join();
}

// The web server's stand-in on loopback port 80 (this process has a network of
// its own), answering every request with the status given.
class CaptureServer {
public:
    explicit CaptureServer(int status)
    {
        if (!inPrivateNetwork())
            return;  // never take the machine's own port 80
        // The handler keeps a pointer to this object, so it must not move; the mutex member
        // already rules out copying and moving. Only the first request line is kept.
        m_web = std::make_unique<KL_WebStandIn>([this, status](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_requestLine.empty())
                m_requestLine = line;
            return status;
        });
    }
    bool ok() const { return m_web && m_web->ok(); }
    // The capture tests need port 80, which only a network of their own offers safely.
    static bool usable() { return inPrivateNetwork(); }
    std::string firstRequestLine()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requestLine;
    }

private:
    std::mutex m_mutex;
    std::string m_requestLine;
    std::unique_ptr<KL_WebStandIn> m_web;  // last: stops serving before the members it uses go
};

TEST_F(KarlonTcpTest, CaptureTriggerAnswersOkOn2xx)
{
    if (!CaptureServer::usable())
        GTEST_SKIP() << "no private network namespace";
    CaptureServer web(200);
    ASSERT_TRUE(web.ok());
    LogCapture log;
    KL_LoopbackClient client(server.port());
    EXPECT_EQ(ask(client, "C\r"), "OK\r\n");
    EXPECT_EQ(web.firstRequestLine(), "GET /capture?captureDefinitionName=default HTTP/1.1");
    EXPECT_FALSE(log.contains("captured"));  // the body stays out of the log
}

TEST_F(KarlonTcpTest, CaptureTriggerWithWaitFollowsTheCapture)
{
    if (!CaptureServer::usable())
        GTEST_SKIP() << "no private network namespace";
    CaptureServer web(200);
    ASSERT_TRUE(web.ok());
    StatusDoc doc;
    doc.status = "READY";
    writeStatus(doc);
    std::thread daemon([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        StatusDoc d;
        d.status = "DIMENSIONING";
        writeStatus(d);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        writeStatus(StatusDoc());
    });
    KL_LoopbackClient client(server.port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(client, "C3000\r"), "OK\r\n");
    const auto took = std::chrono::steady_clock::now() - start;
    daemon.join();
    // The document reaches REMOVE about 300 ms after the thread starts, passing through
    // DIMENSIONING at 150 ms. Timing begins slightly later than the thread, so 250 ms leaves room
    // for that and still rules out a reply at the intermediate state.
    EXPECT_GE(took, std::chrono::milliseconds(250));
}

TEST_F(KarlonTcpTest, CaptureTriggerFailuresAnswerError)
{
    if (!CaptureServer::usable())
        GTEST_SKIP() << "no private network namespace";
    struct Case {
        int status;  // 0: no server at all
        const char* logged;
    };
    const Case cases[] = {
        {0, "curl_easy_perform() failed: "},
        {404, "HTTP status 404"},
        {500, "HTTP status 500"},
        {302, "HTTP status 302"},  // redirections are not followed
    };
    for (const auto& c : cases) {
        // Scoped to one round, so each server gives up port 80 before the next one needs it.
        std::unique_ptr<CaptureServer> web;
        if (c.status != 0) {
            web.reset(new CaptureServer(c.status));
            ASSERT_TRUE(web->ok());
        }
        LogCapture log;
        KL_LoopbackClient client(server.port());
        EXPECT_EQ(ask(client, "C\r"), "ERROR\r\n") << c.status;
        // The cause must already be logged when ERROR arrives, so one look is enough; the record
        // checked next may follow the reply and is awaited.
        EXPECT_TRUE(log.contains(c.logged)) << c.status;
        EXPECT_TRUE(log.await("Cannot handle request: C\r")) << c.status;
    }
}

}  // namespace
