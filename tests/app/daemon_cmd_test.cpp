// The commands that talk to the daemon (status, stop, tag_list, tag_blank,
// tag_fork, target_chk): the requests they send, what they print, and their
// answers when no daemon listens. Each test runs in a network namespace of
// its own, where a small stand-in daemon may listen on the command port.
#include "app/kl_commands.h"
#include "app/omvar_app.h"
#include "control/kl_state_machine.h"
#include "control/kl_tcp_server.h"
#include "tests/common/kl_private_net.h"
#include "tests/common/kl_fake_sudo.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_test_root.h"
#include "tests/common/kl_xml_text.h"
#include "utilities/kl_log.h"
#include "utilities/kl_xml.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

namespace pt = boost::property_tree;

namespace {

// Drives the command functions against a FakeDaemon on the loopback address, or against a port
// where nothing listens, and compares exit code, standard output, log lines and the status
// document. The fixture's run() calls one command and captures what it prints, while FakeDaemon
// reads a length-prefixed request on its own thread, records it and sends the scripted reply. The
// outcome of stop, and of status without a daemon, also depends on the status document in the test
// root, so those tests write or remove it before the command runs. Tests that build a FakeDaemon
// assert that it is listening before they go on.
const std::string kStatusDoc = "/dev/shm/karlon/KarlonStatus.xml";
const std::string kOkReply = "<KLServiceResponse><Error Code=\"0\" Message=\"\"/></KLServiceResponse>";

// The request as one line without declaration, so it compares with the
// documented request texts.
std::string canonical(const std::string& request)
{
    return KL_compactXml(KL_ParseXmlText(request));
}

bool readAll(int fd, void* data, size_t n)
{
    // One recv may return fewer bytes than asked for, so the loop collects until n are there. A
    // peer that closes early (0) or an error (-1) fails the whole read; n of 0 succeeds at once.
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, static_cast<char*>(data) + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// Stand-in daemon on the command port: records every request and answers
// each with the given text, sent in small pieces; without a reply text it
// closes the connection instead of answering.
class FakeDaemon {
public:
    // The socket is bound and listening before the thread starts, so a client can connect as soon
    // as the constructor returns, even if serve() has not reached its accept yet. If bind or
    // listen fails, no thread is started and listening() reports false.
    explicit FakeDaemon(boost::optional<std::string> reply) : m_reply(std::move(reply))
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // One test builds a daemon per row on the same port; without address reuse, connections of
        // the previous one that linger in TIME_WAIT could make the next bind fail.
        int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(KL_TcpServer::kCommandPort);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_listening = ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(m_fd, 5) == 0;
        if (m_listening)
            m_thread = std::thread([this] { serve(); });
    }
    // The order matters: the shutdown ends the blocking accept, the join waits until serve() has
    // returned, and only then is the descriptor closed, so the thread cannot touch a number that
    // has been closed or reused.
    ~FakeDaemon()
    {
        ::shutdown(m_fd, SHUT_RDWR);  // wakes the accept
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_fd);
    }
    // The running thread holds this object's address and the destructor closes its socket, so a
    // copy would share both.
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    bool listening() const { return m_listening; }
    // Counts accepted connections, including those that never deliver a complete request.
    int connections() const { return m_connections; }
    // Hands out a copy taken under the lock, because the serving thread may append at the same
    // time.
    std::vector<std::string> requests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    std::string lastRequest() const
    {
        // The emptiness check and back() both work on this one copy, so a request arriving in
        // between cannot upset them.
        auto all = requests();
        return all.empty() ? std::string() : all.back();
    }

private:
    // Serves one connection at a time and one request per connection: a four-byte length in host
    // byte order, then that many bytes of text. A failing accept ends the loop, which is how the
    // destructor stops the thread.
    void serve()
    {
        for (;;) {
            const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            // Counted before anything is read, so a client that connects without sending a request
            // is noticed too.
            ++m_connections;
            uint32_t n = 0;
            if (readAll(c, &n, sizeof n)) {
                std::string text(n, '\0');
                if (readAll(c, &text[0], n)) {
                    {
                        // The request is stored before the reply goes out, so a command that has
                        // its reply is certain to find its request recorded. The inner block
                        // releases the lock before the slow, piecewise answer.
                        std::lock_guard<std::mutex> lock(m_mutex);
                        m_requests.push_back(text);
                    }
                    if (m_reply)
                        answer(c, *m_reply);
                }
            }
            ::close(c);
        }
    }
    static void answer(int c, const std::string& text)
    {
        // The length covers the whole text, not a single piece, so the client must go on reading
        // until it has that many bytes. MSG_NOSIGNAL turns a vanished client into an error return;
        // without it SIGPIPE would end the test program.
        const uint32_t n = static_cast<uint32_t>(text.size());
        ::send(c, &n, sizeof n, MSG_NOSIGNAL);
        const size_t piece = 4096;
        // The last piece is whatever remains: a text of 60026 bytes goes out as 14 pieces of 4096
        // and one of 2682.
        for (size_t at = 0; at < text.size(); at += piece) {
            if (::send(c, text.data() + at, std::min(piece, text.size() - at), MSG_NOSIGNAL) < 0)
                return;
            // The pause makes it likely that the pieces reach the client in separate reads.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    boost::optional<std::string> m_reply;
    int m_fd = -1;
    bool m_listening = false;
    // Started in the constructor's body, when the members declared below it, which serve() uses,
    // are already initialized.
    std::thread m_thread;
    std::atomic<int> m_connections{0};
    // Guards m_requests; mutable because the const requests() has to lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
};

using Command = int (*)(OmvarApp&, const KL_Values&);

struct Outcome {
    int code;
    std::string out;
};

class DaemonCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        KL_REQUIRE_PRIVATE_NETWORK();
        ::unsetenv("REMOTE_ADDR");
        // Log records go to standard error, never into the printed replies.
        ::unsetenv("JOURNAL_STREAM");
        KL_InitLogging("debug");
    }
    // The environment belongs to the whole process, so a client address set by one test must not
    // reach the next.
    void TearDown() override { ::unsetenv("REMOTE_ADDR"); }

    Outcome run(Command command, const KL_Values& values)
    {
        // Capture starts just before the command and ends after a flush; text still sitting in the
        // buffer of std::cout would otherwise be missing from the result.
        testing::internal::CaptureStdout();
        const int code = command(app, values);
        std::cout.flush();
        return {code, testing::internal::GetCapturedStdout()};
    }

    // Reads the file anew on each call, so a test sees what the latest command left there.
    pt::ptree statusDoc() { return KL_ParseXmlText(root.read(kStatusDoc)); }

    KL_TestRoot root;
    KL_FakeSudo sudo;
    OmvarPallet app;
};

}  // namespace

TEST_F(DaemonCommands, RequestsAndPrintedReplies)
{
    FakeDaemon daemon(kOkReply);
    ASSERT_TRUE(daemon.listening());
    // The stand-in answers as a daemon that stopped and said so.
    ASSERT_TRUE(KL_StateMachine::dumpStopStatus(0, ""));
    struct Row {
        const char* name;
        Command command;
        KL_Values values;
        const char* remoteAddr;  // nullptr: not set
        std::string request;
    };
    // The tag_fork rows show how values are sorted after the truck id. With five more values,
    // "1000", "40" and "25" become the markers, "Right" is sent in lower case as handedness and
    // "E200" becomes the match data. With only "1000" and "LEFT" there are too few for markers, so
    // "1000" is the match data. The stop rows show that an empty code counts as 0 and that "
    // -12abc" is read as -12.
    const Row rows[] = {
        {"status", KL_cmd_status, {}, nullptr, "<Status/>"},
        {"status with client", KL_cmd_status, {}, "192.168.1.20", "<ClientIp>192.168.1.20</ClientIp><Status/>"},
        {"tag_list with client",
         KL_cmd_tag_list,
         {},
         "192.168.1.20",
         "<ClientIp>192.168.1.20</ClientIp><Enroll><List/></Enroll>"},
        {"tag_list with empty client", KL_cmd_tag_list, {}, "", "<Enroll><List/></Enroll>"},
        {"tag_blank", KL_cmd_tag_blank, {}, nullptr, "<Enroll/>"},
        {"tag_blank keeps the first value",
         KL_cmd_tag_blank,
         {"E200", "E300"},
         nullptr,
         "<Enroll><TagMatchData>E200</TagMatchData></Enroll>"},
        {"tag_fork with markers",
         KL_cmd_tag_fork,
         {"TRUCK7", "1000", "40", "25", "Right", "E200"},
         "10.0.0.9",
         "<ClientIp>10.0.0.9</ClientIp><Enroll><TruckId>TRUCK7</TruckId>"
         "<MarkersDescriptor>1000 40 25</MarkersDescriptor><Handedness>right</Handedness>"
         "<TagMatchData>E200</TagMatchData></Enroll>"},
        {"tag_fork handedness only",
         KL_cmd_tag_fork,
         {"TRUCK7", "left"},
         nullptr,
         "<Enroll><TruckId>TRUCK7</TruckId><Handedness>left</Handedness></Enroll>"},
        {"tag_fork text within 'left right'",
         KL_cmd_tag_fork,
         {"TRUCK7", "t"},
         nullptr,
         "<Enroll><TruckId>TRUCK7</TruckId><Handedness>t</Handedness></Enroll>"},
        {"tag_fork three values have no markers",
         KL_cmd_tag_fork,
         {"TRUCK7", "1000", "LEFT"},
         nullptr,
         "<Enroll><TruckId>TRUCK7</TruckId><TagMatchData>1000</TagMatchData><Handedness>left</Handedness></Enroll>"},
        {"target_chk never sends the client",
         KL_cmd_target_chk,
         {"KL1234567", "x"},
         "192.168.1.20",
         "<TargetCheck><Target>KL1234567</Target></TargetCheck>"},
        {"stop with message and code",
         KL_cmd_stop,
         {"maintenance", "7"},
         "10.0.0.5",
         "<ClientIp>10.0.0.5</ClientIp><Terminate><Error Code=\"7\" Message=\"maintenance\"/></Terminate>"},
        {"stop without values", KL_cmd_stop, {}, nullptr, "<Terminate><Error Code=\"0\" Message=\"\"/></Terminate>"},
        {"stop with one empty value",
         KL_cmd_stop,
         {""},
         nullptr,
         "<Terminate><Error Code=\"0\" Message=\"\"/></Terminate>"},
        {"stop with an empty code",
         KL_cmd_stop,
         {"m", ""},
         nullptr,
         "<Terminate><Error Code=\"0\" Message=\"m\"/></Terminate>"},
        {"stop code with blanks, sign and tail",
         KL_cmd_stop,
         {"m", "  -12abc"},
         nullptr,
         "<Terminate><Error Code=\"-12\" Message=\"m\"/></Terminate>"},
        // Values are data: markup in them stays text of their element.
        {"tag_blank markup value",
         KL_cmd_tag_blank,
         {"</TagMatchData><Terminate/>"},
         nullptr,
         "<Enroll><TagMatchData>&lt;/TagMatchData&gt;&lt;Terminate/&gt;</TagMatchData></Enroll>"},
        {"client address markup",
         KL_cmd_status,
         {},
         "1.2.3.4</ClientIp><Terminate/><ClientIp>",
         "<ClientIp>1.2.3.4&lt;/ClientIp&gt;&lt;Terminate/&gt;&lt;ClientIp&gt;</ClientIp><Status/>"},
        {"target markup",
         KL_cmd_target_chk,
         {"a\"&<b>"},
         nullptr,
         "<TargetCheck><Target>a&quot;&amp;&lt;b&gt;</Target></TargetCheck>"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // An empty address still sets the variable; its row expects the same request as for no
        // client at all.
        if (row.remoteAddr)
            ::setenv("REMOTE_ADDR", row.remoteAddr, 1);
        else
            ::unsetenv("REMOTE_ADDR");
        // One daemon serves all rows and its list only grows, so each row compares with the count
        // before it. Exactly one more means the command sent a single request; the assertion stops
        // the test before lastRequest() could return that of an earlier row.
        const size_t before = daemon.requests().size();
        Outcome o = run(row.command, row.values);
        EXPECT_EQ(0, o.code);
        ASSERT_EQ(before + 1, daemon.requests().size());
        EXPECT_EQ(row.request, canonical(daemon.lastRequest()));
        // stop prints nothing whatever the reply; the others print it on one line.
        EXPECT_EQ(row.command == KL_cmd_stop ? std::string() : kOkReply + "\n", o.out);
    }
}

// A daemon answers a stop once it has stopped and written STOPPED: when the
// status document shows anything else, the stop failed, whatever the reply.
TEST_F(DaemonCommands, StopFailsUnlessTheDocumentShowsStopped)
{
    const struct {
        const char* name;
        std::string reply;
        int failureLines;  // "Failed to stop", and the daemon's own message when it has one
    } rows[] = {
        {"a plain reply", kOkReply, 1},
        {"the daemon did not stop in time",
         "<KLServiceResponse><Error Code=\"1\" Message=\"Failed to stop the retriever daemon\"/></KLServiceResponse>",
         2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Built anew for each row, as the reply is fixed at construction; the previous one has
        // released the port by the end of its iteration.
        FakeDaemon daemon(row.reply);
        ASSERT_TRUE(daemon.listening());
        // The same values succeed in the test above, where the document shows STOPPED; here only
        // the document or the reply differs, and the code becomes 1.
        root.write("/dev/shm/karlon/KarlonStatus.xml",
                   "<KLStatus Status=\"IMAGING\"><Error Code=\"0\" Message=\"\"/></KLStatus>");
        KL_LogCapture log;
        EXPECT_EQ(1, run(KL_cmd_stop, {"maintenance", "7"}).code);
        // The daemon's own message also begins with "Failed to stop", so the second row counts two
        // lines: the command's and the one that passes on the reply.
        EXPECT_EQ(row.failureLines, log.count("Failed to stop"));
    }
}

TEST_F(DaemonCommands, ReplyLongerThanOneFrameOfRequestsArrivesWhole)
{
    // Each tag adds 54 characters to the 15 of the opening element, so the loop stops after 1111
    // tags at 60009; the closing element makes it 60025.
    std::string reply = "<KLRfidTagList>";
    for (int i = 0; reply.size() < 60000; ++i)
        reply += "<RfidTag><Epc>E2000017221101441890" + std::to_string(1000 + i) + "</Epc></RfidTag>";
    reply += "</KLRfidTagList>";
    // A line break inside the reply is dropped by the transport.
    FakeDaemon daemon(reply.substr(0, 20) + "\n" + reply.substr(20));
    ASSERT_TRUE(daemon.listening());
    Outcome o = run(KL_cmd_tag_list, {});
    EXPECT_EQ(0, o.code);
    // The line feed put inside the reply is gone and one is printed at the end, so the output has
    // 60026 characters. The texts are compared inside EXPECT_TRUE, which does not print both of
    // them when they differ.
    EXPECT_EQ(reply.size() + 1, o.out.size());
    EXPECT_TRUE(o.out == reply + "\n");
}

TEST_F(DaemonCommands, FailuresWithoutReply)
{
    KL_LogCapture log;
    struct Row {
        const char* name;
        Command command;
        KL_Values values;
        const char* logged;
    };
    // The last two rows lack a required value and log that instead of a failed connection, so the
    // values are checked before connecting.
    const Row noDaemon[] = {
        {"tag_list", KL_cmd_tag_list, {}, "Failed to connect to the TCP server"},
        {"tag_blank", KL_cmd_tag_blank, {"E200"}, "Failed to connect to the TCP server"},
        {"tag_fork", KL_cmd_tag_fork, {"TRUCK7"}, "Failed to connect to the TCP server"},
        {"tag_fork without truck", KL_cmd_tag_fork, {}, "Expects at least a truckId as argument for -tag_fork"},
        {"target_chk without target", KL_cmd_target_chk, {}, "Expects at target string as argument for -target_chk"},
    };
    for (const Row& row : noDaemon) {
        SCOPED_TRACE(row.name);
        // Several rows expect the same text and share one log capture, so only the increase
        // counts.
        const int before = log.count(row.logged);
        Outcome o = run(row.command, row.values);
        EXPECT_EQ(1, o.code);
        EXPECT_EQ("", o.out);
        EXPECT_EQ(before + 1, log.count(row.logged));
    }

    // A daemon that listens but closes without answering.
    FakeDaemon mute{boost::none};
    ASSERT_TRUE(mute.listening());
    // target_chk needs the value, as it would otherwise fail before it connects.
    for (Command command : {KL_cmd_target_chk, KL_cmd_tag_list, KL_cmd_status}) {
        Outcome o = run(command, {"KL1234567"});
        EXPECT_EQ(1, o.code);
        EXPECT_EQ("", o.out);
    }
    // One connection per command: none of them tries again after the silent close. The count is
    // settled by now, because the daemon raises it before it closes the connection that the
    // command is waiting on.
    EXPECT_EQ(3, mute.connections());
}

TEST_F(DaemonCommands, TargetCheckWithoutDaemonAnswersLocally)
{
    struct Row {
        std::string target;
        int code;
        std::string message;
    };
    // A target that is not found is still an answered question: the 404 stands in the reply, while
    // the command itself returns 0.
    const Row rows[] = {
        {"KL1234567", 0, "Target [KL1234567] was found"},
        {"karlon-test", 0, "Target [karlon-test] was found"},
        {"nobody", 404, "No match found for target [nobody]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        Outcome o = run(KL_cmd_target_chk, {row.target});
        EXPECT_EQ(0, o.code);
        // The time of the answer cannot be predicted, so the text before and after it is compared
        // exactly and the time only by its shape. The tail must end the output, so no line feed
        // follows it, unlike a reply printed from a daemon.
        const std::string head = "<KLServiceResponse><DateTime>";
        const std::string tail = "</DateTime><SerialNo>KL1234567</SerialNo><Error Code=\"" + std::to_string(row.code) +
                                 "\" Message=\"" + row.message + "\"></Error></KLServiceResponse>";
        // The cuts below subtract these lengths from the size of the output; without this check a
        // short output would make them wrap around.
        ASSERT_GT(o.out.size(), head.size() + tail.size()) << o.out;
        EXPECT_EQ(head, o.out.substr(0, head.size()));
        EXPECT_EQ(tail, o.out.substr(o.out.size() - tail.size()));
        const std::string dateTime = o.out.substr(head.size(), o.out.size() - head.size() - tail.size());
        EXPECT_TRUE(boost::regex_match(dateTime, boost::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}")))
            << dateTime;
    }

    // A target with markup still gives a well-formed answer that names it.
    Outcome o = run(KL_cmd_target_chk, {"x\"/><Error Code=\"0"});
    EXPECT_EQ(0, o.code);
    SCOPED_TRACE(o.out);
    pt::ptree answer = KL_ParseXmlText(o.out);
    EXPECT_EQ(404, answer.get<int>("KLServiceResponse.Error.<xmlattr>.Code", -1));
    // Parsing undoes the escaping, so the message must give back the target exactly as it was
    // passed in.
    EXPECT_EQ("No match found for target [x\"/><Error Code=\"0]",
              answer.get<std::string>("KLServiceResponse.Error.<xmlattr>.Message", ""));
    // Markup in the target must not have become an element of its own, which would make a second
    // Error.
    EXPECT_EQ(1u, answer.get_child("KLServiceResponse").count("Error"));
}

TEST_F(DaemonCommands, StatusWithoutDaemonFallsBackOnlyToAStoppedDocument)
{
    KL_LogCapture log;
    ASSERT_TRUE(KL_StateMachine::dumpStopStatus(3, "worn belt"));
    // Kept as the pattern from which the failing documents below are made, each differing from it
    // in one respect.
    const std::string stopped = root.read(kStatusDoc);

    Outcome o = run(KL_cmd_status, {});
    EXPECT_EQ(0, o.code);
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    ASSERT_EQ(0u, o.out.rfind(declaration, 0)) << o.out;
    const std::string document = o.out.substr(declaration.size());
    // find returns the first line feed; if that is also the last character, there is no other.
    EXPECT_EQ(document.size() - 1, document.find('\n')) << "one line and a line feed: " << o.out;
    // Compared as parsed trees, because the command prints the document on a single line whatever
    // its layout in the file.
    EXPECT_EQ(KL_ParseXmlText(stopped), KL_ParseXmlText(o.out));
    EXPECT_EQ(0, log.count("Failed to get status"));

    struct Row {
        const char* name;
        boost::optional<std::string> content;  // none: no document
    };
    // Only a well-formed document whose state is STOPPED may stand in for a daemon's reply. A
    // leftover READY says nothing about a daemon that no longer answers, so status has to fail and
    // print nothing.
    const Row failing[] = {
        {"READY left behind", boost::replace_first_copy(stopped, "Status=\"STOPPED\"", "Status=\"READY\"")},
        {"no state", boost::replace_first_copy(stopped, "Status=\"STOPPED\"", "")},
        {"not XML", std::string("<KLStatus Status=\"STOPPED\"")},
        {"no document", boost::none},
    };
    for (const Row& row : failing) {
        SCOPED_TRACE(row.name);
        // Removed first, so that the row without content really runs without a document and not
        // with that of the row before.
        boost::filesystem::remove(root.path(kStatusDoc));
        if (row.content)
            root.write(kStatusDoc, *row.content);
        const int before = log.count("Failed to get status");
        Outcome failed = run(KL_cmd_status, {});
        EXPECT_EQ(1, failed.code);
        EXPECT_EQ("", failed.out);
        EXPECT_EQ(before + 1, log.count("Failed to get status"));
    }
}

TEST_F(DaemonCommands, StopWithoutDaemonRewritesTheDocument)
{
    KL_LogCapture log;
    // A daemon that died in READY left its document: stop marks it STOPPED.
    ASSERT_TRUE(KL_StateMachine::dumpStopStatus(0, ""));
    // Only the state is changed, so the document stays well-formed and complete, as stop needs it
    // for rewriting.
    root.write(kStatusDoc, boost::replace_first_copy(root.read(kStatusDoc), "Status=\"STOPPED\"", "Status=\"READY\""));
    Outcome o = run(KL_cmd_stop, {"maintenance", "7"});
    EXPECT_EQ(0, o.code);
    EXPECT_EQ("", o.out);
    pt::ptree doc = statusDoc();
    EXPECT_EQ("STOPPED", doc.get<std::string>("KLStatus.<xmlattr>.Status"));
    EXPECT_EQ("7", doc.get<std::string>("KLStatus.Error.<xmlattr>.Code"));
    EXPECT_EQ("maintenance", doc.get<std::string>("KLStatus.Error.<xmlattr>.Message"));

    // The document already shows STOPPED; stop succeeds again, and its default values replace the
    // 7 and the message of the first call.
    o = run(KL_cmd_stop, {});
    EXPECT_EQ(0, o.code);
    doc = statusDoc();
    EXPECT_EQ("0", doc.get<std::string>("KLStatus.Error.<xmlattr>.Code"));
    EXPECT_EQ("", doc.get<std::string>("KLStatus.Error.<xmlattr>.Message"));

    // Nothing to stop and nothing to rewrite.
    for (const char* content : {"", "<KLStatus"}) {
        // The empty string stands for no document at all, the other content for one that breaks
        // off in the middle of its first tag.
        SCOPED_TRACE(content);
        boost::filesystem::remove(root.path(kStatusDoc));
        if (*content)
            root.write(kStatusDoc, content);
        const int before = log.count("Failed to stop");
        o = run(KL_cmd_stop, {"maintenance", "7"});
        EXPECT_EQ(1, o.code);
        EXPECT_EQ(before + 1, log.count("Failed to stop"));
        // stop must neither create a document nor touch one it cannot parse; a missing file is
        // read as the empty string, so one comparison covers both.
        EXPECT_EQ(std::string(content), root.exists(kStatusDoc) ? root.read(kStatusDoc) : std::string());
    }
}

TEST_F(DaemonCommands, StopWithBadValuesNeitherConnectsNorWrites)
{
    KL_LogCapture log;
    FakeDaemon daemon(kOkReply);
    ASSERT_TRUE(daemon.listening());
    ASSERT_TRUE(KL_StateMachine::dumpStopStatus(5, "before"));
    // The code 5 and the message "before" differ from all values passed below, so any rewrite by
    // stop would show in the final comparison.
    const std::string before = root.read(kStatusDoc);
    struct Row {
        KL_Values values;
        const char* logged;
    };
    // Too many values and a code that is no number are told apart by their messages. Leading
    // digits are enough for a code, as "  -12abc" showed above, but "x" has none.
    const Row rows[] = {
        {{"a", "1", "c"}, "Expects two or fewer arguments for -stop and received 3 instead."},
        {{"maintenance", "x"}, "Invalid arguments. -stop expects an error message and an error code."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.logged);
        Outcome o = run(KL_cmd_stop, row.values);
        EXPECT_EQ(1, o.code);
        // Each message belongs to one row only, so its total is compared without a count taken
        // beforehand.
        EXPECT_EQ(1, log.count(row.logged));
    }
    // This counts connections and not requests, so even connecting and then sending nothing would
    // fail here.
    EXPECT_EQ(0, daemon.connections());
    EXPECT_EQ(before, root.read(kStatusDoc));
}
