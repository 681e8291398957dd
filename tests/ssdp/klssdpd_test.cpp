// Runs klssdpd inside a network namespace of the test's own, where only the
// loopback interface exists, and watches its SSDP traffic there.
#include "tests/common/kl_child.h"
#include "tests/common/kl_private_net.h"
#include "tests/common/kl_test_root.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
// Only a fault makes a test wait this long, however loaded the machine.
const milliseconds kPatience = KL_Child::kPatience;

// Written into the info file by validInfo() and expected back inside the USN of each announcement.
const char kUuid[] = "5c1e0f3a-0000-4000-8000-00a0c9e1b2c3";
// The host part has to match the address that validInfo() writes.
const char kLocation[] = "http://127.0.0.1/cgi-bin/ssdpdevicedescription.php";
const char kScanner[] = "urn:schemas-upnp-org:device:Scanner:1";
const char kGroup[] = "239.255.255.250";
const uint16_t kSsdpPort = 1900;

// What one announcement carries: target is compared with NT, usn with USN.
struct Resource {
    std::string target;
    std::string usn;
};

// The rule is USN = udn + "::" + target, except for the bare device entry, where target and USN
// are both "uuid:5c1e0f3a-...". Three entries therefore mean three different USNs, which is what
// lets the helpers below tell announcements apart by USN alone.
std::vector<Resource> expectedResources()
{
    const std::string udn = std::string("uuid:") + kUuid;
    return {{"upnp:rootdevice", udn + "::upnp:rootdevice"}, {udn, udn}, {kScanner, udn + "::" + kScanner}};
}

// This process's own network namespace, entered once; the error text, empty
// when done. Nothing is sent by a test unless this succeeded.
const std::string& enterPrivateNetwork()
{
    // The static makes the switch happen on the first call; later tests in the same process get
    // the stored result, including a stored error.
    static const std::string result = KL_EnterPrivateNetwork();
    return result;
}

// One datagram split into its first line and its headers. The body, if there is one, is not kept
// apart.
struct SsdpMessage {
    std::string startLine;
    std::map<std::string, std::string> headers;  // names upper-cased

    // The name must be given in upper case, as the keys are stored that way. An absent header and
    // an empty one both give "".
    std::string header(const std::string& name) const
    {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    // rfind with position 0 can match at the start only, so it is a prefix test.
    bool isNotify(const std::string& nts) const { return startLine.rfind("NOTIFY ", 0) == 0 && header("NTS") == nts; }
};

// Splits at CRLF, takes the first line as the start line and the others as "name: value". For
// example "Nt:  upnp:rootdevice " becomes headers["NT"] = "upnp:rootdevice". Lines without a
// colon, such as the blank one that ends the headers, are skipped, and a repeated header keeps its
// last value.
SsdpMessage parseMessage(const std::string& text)
{
    SsdpMessage m;
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        // Steps over the CRLF. For a last line without one this lands two past the end, which
        // still ends the loop.
        pos = end + 2;
        if (first) {
            m.startLine = line;
            first = false;
            continue;
        }
        // The first colon is the separator, so values that hold colons themselves, such as a URL
        // or a urn, stay whole.
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), ::toupper);
        std::string value = line.substr(colon + 1);
        // A value of blanks alone gives npos here and is erased entirely; the next line then gets
        // npos + 1, which is 0, and erases nothing more.
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        m.headers[name] = value;
    }
    return m;
}

// A UDP socket on the loopback: either the multicast listener on port 1900
// or a searcher on a port of its own that receives the unicast replies.
class SsdpSocket {
public:
    // Does not throw or report: a failure at any step leaves m_ok false, and the caller has to ask
    // ok() before using the socket.
    explicit SsdpSocket(bool multicastListener)
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return;
        const int on = 1;
        // Has to come before bind. It lets the listener share port 1900 with another socket in the
        // namespace that sets the option too.
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(multicastListener ? INADDR_ANY : INADDR_LOOPBACK);
        // Port 0 lets the kernel choose a free port, so replies to a searcher do not mix with the
        // traffic on port 1900.
        addr.sin_port = htons(multicastListener ? kSsdpPort : 0);
        m_ok = bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        in_addr loopback{};
        loopback.s_addr = htonl(INADDR_LOOPBACK);
        if (multicastListener) {
            ip_mreq req{};
            inet_pton(AF_INET, kGroup, &req.imr_multiaddr);
            // Names the interface to join on; left at zero, the kernel would have to choose one
            // from the routes, and this namespace has just the loopback.
            req.imr_interface = loopback;
            m_ok = m_ok && setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) == 0;
        } else {
            // Makes datagrams to the group leave by the loopback without relying on a route for
            // the multicast address.
            m_ok = m_ok && setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback) == 0;
        }
    }
    ~SsdpSocket()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    // The destructor closes the descriptor, so a copy would close it a second time.
    SsdpSocket(const SsdpSocket&) = delete;
    SsdpSocket& operator=(const SsdpSocket&) = delete;

    bool ok() const { return m_ok; }

    // True means the kernel took the whole datagram, not that anyone received it.
    bool sendToGroup(const std::string& text)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        inet_pton(AF_INET, kGroup, &to.sin_addr);
        to.sin_port = htons(kSsdpPort);
        return sendto(m_fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(text.size());
    }

    // Receives into messages until done() holds or the time is up.
    bool collect(
        std::vector<SsdpMessage>& messages, milliseconds timeout,
        const std::function<bool()>& done = [] { return false; })
    {
        const auto deadline = Clock::now() + timeout;
        // done() is asked before the first wait, so messages collected earlier can satisfy it at
        // once. With the default done() the loop runs until the time is up and the result is
        // false, which callers that just drain the queue ignore.
        while (!done()) {
            // Clamped because poll takes a negative timeout as "wait for ever". At 0 poll still
            // reports datagrams already queued, so collect(..., 0) takes everything waiting and
            // stops at the first empty poll.
            const auto left =
                std::max<long long>(0, std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count());
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) > 0) {
                char buf[4096];
                // A datagram longer than the buffer is cut at 4096 bytes; an empty one is not
                // recorded.
                const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
                if (n > 0)
                    messages.push_back(parseMessage(std::string(buf, static_cast<size_t>(n))));
            } else if (left == 0) {
                // Given up only when poll had nothing and no time was left. A wait that ended
                // early goes round again with the remaining time recomputed.
                return false;
            }
        }
        return true;
    }

private:
    int m_fd = -1;
    bool m_ok = false;
};

// klssdpd as a child process with its standard output and error captured.
class Announcer {
public:
    // Must be called before the other methods, which use m_child without checking it.
    bool start(const std::vector<std::string>& args)
    {
        m_child = std::make_unique<KL_Child>(KL_BuildProgram("ssdp/klssdpd"), args);
        return m_child->pid() > 0;
    }
    // Waits until standard output contains text; false when the time is up.
    bool waitForOutput(const std::string& text, milliseconds timeout) { return m_child->awaitOut(text, timeout); }
    void signal(int sig) { m_child->signal(sig); }
    // Waits for the end; false when the process still runs after timeout.
    bool waitExit(milliseconds timeout, int& status)
    {
        const bool ended = m_child->wait(timeout);
        // Read whether or not the process ended, so callers test the result before they use
        // status.
        status = m_child->status();
        return ended;
    }
    std::string out() const { return m_child->out(); }
    std::string err() const { return m_child->err(); }

private:
    std::unique_ptr<KL_Child> m_child;
};

std::string header(const std::vector<SsdpMessage>& all, size_t from, const std::string& nts, const std::string& usn,
                   const std::string& name)
{
    for (size_t i = from; i < all.size(); ++i)
        if (all[i].isNotify(nts) && all[i].header("USN") == usn)
            return all[i].header(name);
    return "<none>";
}

// Order, repeats and foreign USNs do not matter: the set collects what was seen, and each expected
// USN must be in it.
bool hasNotifyForAll(const std::vector<SsdpMessage>& all, size_t from, const std::string& nts)
{
    std::set<std::string> seen;
    for (size_t i = from; i < all.size(); ++i)
        if (all[i].isNotify(nts))
            seen.insert(all[i].header("USN"));
    for (const Resource& r : expectedResources())
        if (seen.count(r.usn) == 0)
            return false;
    return true;
}

// m_seen grows through a whole test and is not cleared. To look at one phase, a test notes
// m_seen.size() beforehand and passes it on as from.
class KlssdpdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string& error = enterPrivateNetwork();
        // The skip returns from SetUp and the test body is not run, so m_listener stays null and
        // no program is started.
        if (!error.empty())
            GTEST_SKIP() << "needs a private network namespace (root, or user namespaces): " << error;
        // Opened before any test starts the program, so that even its first announcement is
        // caught.
        m_listener = std::make_unique<SsdpSocket>(true);
        ASSERT_TRUE(m_listener->ok()) << std::strerror(errno);
    }
    void TearDown() override
    {
        for (const std::string& f : m_files)
            std::remove(f.c_str());
    }

    std::string writeInfo(const std::string& name, const std::string& xml)
    {
        // The process id keeps test programs that run at the same time from writing each other's
        // files.
        const std::string path = ::testing::TempDir() + "klssdpd_" + std::to_string(getpid()) + "_" + name + ".xml";
        // The temporary stream is destroyed at the end of the statement, so the file is complete
        // before its path is handed out.
        std::ofstream(path, std::ios::trunc) << xml;
        m_files.push_back(path);
        return path;
    }

    std::string validInfo()
    {
        return writeInfo("valid", std::string("<SsdpInfo><Ip>127.0.0.1</Ip><Uuid>") + kUuid + "</Uuid></SsdpInfo>");
    }

    // Starts an announcer and waits until all three resources were announced.
    void startAnnouncing(Announcer& announcer)
    {
        ASSERT_TRUE(announcer.start({validInfo()}));
        // Waiting for the line end, not just for some text, makes the exact comparison below see
        // the whole line.
        ASSERT_TRUE(announcer.waitForOutput("\n", kPatience)) << announcer.err();
        EXPECT_EQ(announcer.out(), "client ip is 127.0.0.1 network:127.0.0.0/8\n");
        ASSERT_TRUE(m_listener->collect(m_seen, kPatience, [&] { return hasNotifyForAll(m_seen, 0, "ssdp:alive"); }));
    }

    // After a stop: ends with status 0, prints the signal's text and
    // withdraws every resource last.
    void expectOrderlyStop(Announcer& announcer, int sig, size_t from)
    {
        int status = 0;
        ASSERT_TRUE(announcer.waitExit(kPatience, status)) << "still running";
        // WEXITSTATUS has a meaning only after a normal exit, so this is checked first.
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << announcer.err();
        const std::string text = "Caught system signal " + std::to_string(sig) + " terminating program";
        // Drops the first line and compares the rest exactly, without a trailing newline. If the
        // signal came before any newline, find gives npos, npos + 1 is 0 and the whole output is
        // compared.
        EXPECT_EQ(announcer.out().substr(announcer.out().find('\n') + 1), text);

        // The byebyes went out before the process ended; take what is queued.
        m_listener->collect(m_seen, milliseconds(200));
        ASSERT_TRUE(hasNotifyForAll(m_seen, from, "ssdp:byebye"));
        for (const Resource& r : expectedResources()) {
            SCOPED_TRACE(r.usn);
            EXPECT_EQ(header(m_seen, from, "ssdp:byebye", r.usn, "NT"), r.target);
            // Ends up as the NTS of the newest message for this USN. If alive, byebye, alive
            // arrived, last would be "ssdp:alive" and the check would fail, though the byebye
            // itself was found.
            std::string last;
            for (size_t i = from; i < m_seen.size(); ++i)
                if (m_seen[i].header("USN") == r.usn)
                    last = m_seen[i].header("NTS");
            EXPECT_EQ(last, "ssdp:byebye") << "an announcement followed the withdrawal";
        }
    }

    std::unique_ptr<SsdpSocket> m_listener;
    std::vector<SsdpMessage> m_seen;
    std::vector<std::string> m_files;
};

// out and err are compared as a whole, so each row also states that the other stream stays empty.
struct RefusalCase {
    const char* name;
    const char* xml;  // nullptr: no argument; "-": a file that does not exist
    std::string out;  // "{path}" stands for the file's path
    std::string err;
};

// GoogleTest finds this through the argument's namespace and prints the name; otherwise a
// parameter would be shown as raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

// Has to stay above kRefusals: objects in one source file are initialised in order, and the table
// copies this string.
const std::string kLoadError = "Error loading the xml file at {path}\n";

const RefusalCase kRefusals[] = {
    {"NoArgument", nullptr, "klssdpd *.xml(xml file describing the ip root uuid )", ""},
    {"MissingFile", "-", kLoadError, ""},
    {"WrongRoot", "<Info><Ip>127.0.0.1</Ip><Uuid>u</Uuid></Info>", kLoadError, ""},
    {"NoUuid", "<SsdpInfo><Ip>127.0.0.1</Ip></SsdpInfo>", kLoadError, ""},
    {"NotWellFormed", "<SsdpInfo><Ip>127.0.0.1</Ip><Uuid>u</SsdpInfo>", kLoadError, ""},
    {"EmptyIp", "<SsdpInfo><Ip></Ip><Uuid>5c1e0f3a-0000-4000-8000-00a0c9e1b2c3</Uuid></SsdpInfo>",
     "Invalid ip[] or uuid[5c1e0f3a-0000-4000-8000-00a0c9e1b2c3]\n", ""},
    {"EmptyUuid", "<SsdpInfo><Ip>127.0.0.1</Ip><Uuid/></SsdpInfo>", "Invalid ip[127.0.0.1] or uuid[]\n", ""},
    {"AddressOnNoInterface", "<SsdpInfo><Ip>192.0.2.77</Ip><Uuid>u</Uuid></SsdpInfo>", "",
     "Error creating the GSSDP client: No network interface is up with the address "
     "192.0.2.77\n"},
    {"NoAddress", "<SsdpInfo><Ip>scanner.local</Ip><Uuid>u</Uuid></SsdpInfo>", "",
     "Error creating the GSSDP client: Invalid IP address scanner.local\n"},
};

// Uses WithParamInterface because TestWithParam would bring in ::testing::Test a second time
// beside the one from KlssdpdTest.
class KlssdpdRefusal : public KlssdpdTest, public ::testing::WithParamInterface<RefusalCase> {};

// Every refusal ends with status 1 before anything is announced.
TEST_P(KlssdpdRefusal, EndsWithStatusOneWithoutAnnouncing)
{
    const RefusalCase& c = GetParam();
    std::vector<std::string> args;
    std::string path;
    // A null xml leaves args empty, so the program runs without an argument.
    if (c.xml != nullptr) {
        // The path for "-" is built but no file is written, so it is not put in m_files either.
        path = std::string(c.xml) == "-" ? ::testing::TempDir() + "klssdpd_" + std::to_string(getpid()) + "_absent.xml"
                                         : writeInfo("bad", c.xml);
        args.push_back(path);
    }
    Announcer announcer;
    ASSERT_TRUE(announcer.start(args));
    int status = 0;
    ASSERT_TRUE(announcer.waitExit(kPatience, status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string out = c.out;
    // 6 is the length of "{path}". Rows without the placeholder give npos and are compared as they
    // stand.
    const size_t at = out.find("{path}");
    if (at != std::string::npos)
        out.replace(at, 6, path);
    EXPECT_EQ(announcer.out(), out);
    EXPECT_EQ(announcer.err(), c.err);
    // The process has already ended, so no waiting is needed; this takes whatever it may have
    // sent.
    m_listener->collect(m_seen, milliseconds(0));
    // The streamed part is evaluated on failure only, so front() is not reached while m_seen is
    // empty.
    EXPECT_TRUE(m_seen.empty()) << m_seen.front().startLine;
}

INSTANTIATE_TEST_SUITE_P(Info, KlssdpdRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                             // GoogleTest accepts just letters, digits and underscores here, and
                             // each name once, which the names in the table must respect.
                             return std::string(info.param.name);
                         });

TEST_F(KlssdpdTest, AnnouncesAnswersSearchesAndWithdrawsOnSigterm)
{
    Announcer announcer;
    startAnnouncing(announcer);
    for (const Resource& r : expectedResources()) {
        SCOPED_TRACE(r.usn);
        EXPECT_EQ(header(m_seen, 0, "ssdp:alive", r.usn, "NT"), r.target);
        EXPECT_EQ(header(m_seen, 0, "ssdp:alive", r.usn, "LOCATION"), kLocation);
    }

    // Does not join the group, so it receives the unicast replies and not the NOTIFY traffic;
    // replies[0] can be taken as the answer.
    SsdpSocket searcher(false);
    ASSERT_TRUE(searcher.ok());
    ASSERT_TRUE(searcher.sendToGroup(std::string("M-SEARCH * HTTP/1.1\r\n"
                                                 "HOST: 239.255.255.250:1900\r\n"
                                                 "MAN: \"ssdp:discover\"\r\n"
                                                 "MX: 1\r\n"
                                                 "ST: ") +
                                     kScanner + "\r\n\r\n"));
    std::vector<SsdpMessage> replies;
    ASSERT_TRUE(searcher.collect(replies, kPatience, [&] { return !replies.empty(); }));
    EXPECT_EQ(replies[0].startLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(replies[0].header("ST"), kScanner);
    EXPECT_EQ(replies[0].header("USN"), std::string("uuid:") + kUuid + "::" + kScanner);
    EXPECT_EQ(replies[0].header("LOCATION"), kLocation);

    // Takes the announcements already queued first, so that they lie before stopAt. The listener
    // also hears the M-SEARCH, which has no USN and is passed over by the helpers.
    m_listener->collect(m_seen, milliseconds(0));
    const size_t stopAt = m_seen.size();
    announcer.signal(SIGTERM);
    expectOrderlyStop(announcer, SIGTERM, stopAt);
}

// A stop that comes while the program is still starting is kept until the
// main loop runs, and the announcement made so far is withdrawn.
TEST_F(KlssdpdTest, SigintDuringStartUpStillWithdraws)
{
    Announcer announcer;
    ASSERT_TRUE(announcer.start({validInfo()}));
    // Waits for the start of the line only, so the signal is sent as early as the output allows.
    ASSERT_TRUE(announcer.waitForOutput("client ip is", kPatience));
    announcer.signal(SIGINT);
    // Nothing was collected before, so the check covers every message from index 0, including
    // announcements that preceded the signal.
    expectOrderlyStop(announcer, SIGINT, 0);
}

// Each malformed datagram makes the library warn: a flood of them leaves a
// few lines in the log, and the announcer still answers searches.
TEST_F(KlssdpdTest, MalformedDatagramFloodIsLoggedAtABoundedRate)
{
    Announcer announcer;
    startAnnouncing(announcer);
    // The flood and the searches must leave through this one socket, since the order of reading
    // holds per sender.
    SsdpSocket flooder(false);
    ASSERT_TRUE(flooder.ok());
    const std::string search = std::string("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
                                           "MAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ") +
                               kScanner + "\r\n\r\n";
    // Batches small enough for the announcer's receive buffer; datagrams of
    // one sender are read in order, so once the search after a batch is
    // answered the batch was read. A search lost all the same is repeated.
    for (int batch = 0; batch < 10; ++batch) {
        for (int i = 0; i < 25; ++i) {
            ASSERT_TRUE(flooder.sendToGroup("FOO * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n\r\n"));
            // A search with the right start line but without MAN, MX and ST, so it is malformed in
            // another way than the unknown method above.
            ASSERT_TRUE(flooder.sendToGroup("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n\r\n"));
        }
        std::vector<SsdpMessage> replies;
        bool answered = false;
        for (int attempt = 0; attempt < 20 && !answered; ++attempt) {
            ASSERT_TRUE(flooder.sendToGroup(search));
            // MX: 1 allows the answer to be delayed by up to a second, so 1500 ms leaves room for
            // it. Twenty attempts bound a batch to about 30 seconds.
            answered = flooder.collect(replies, milliseconds(1500), [&] { return !replies.empty(); });
        }
        ASSERT_TRUE(answered) << "batch " << batch;
    }

    m_listener->collect(m_seen, milliseconds(0));
    const size_t stopAt = m_seen.size();
    announcer.signal(SIGTERM);
    expectOrderlyStop(announcer, SIGTERM, stopAt);
    const std::string err = announcer.err();
    size_t warnings = 0;
    // Counts each occurrence of the word; at + 1 moves past the match just found.
    for (size_t at = err.find("WARNING"); at != std::string::npos; at = err.find("WARNING", at + 1))
        ++warnings;
    // The lower bound shows that the flood did reach the log; without it a silent program would
    // pass the upper one.
    EXPECT_GE(warnings, 1u) << err;
    EXPECT_LE(warnings, 10u) << err;
}

TEST_F(KlssdpdTest, FaultSignalsEndTheProcess)
{
    // Children inherit the limit, so it is set before the first start. It stays in force for the
    // rest of this test process.
    const rlimit noCore{0, 0};  // the fatal signals must not leave core files
    setrlimit(RLIMIT_CORE, &noCore);
    for (int sig : {SIGILL, SIGFPE, SIGSEGV, SIGABRT}) {
        SCOPED_TRACE(sig);
        Announcer announcer;
        ASSERT_TRUE(announcer.start({validInfo()}));
        ASSERT_TRUE(announcer.waitForOutput("\n", kPatience));
        announcer.signal(sig);
        int status = 0;
        ASSERT_TRUE(announcer.waitExit(kPatience, status)) << "still running";
        // Printing the text is not enough: the process has to die from the signal itself. An exit
        // with some status, even after the same text, fails here.
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_NE(announcer.out().find("Caught system signal " + std::to_string(sig) + " terminating program"),
                  std::string::npos)
            << announcer.out();
    }
}

}  // namespace
