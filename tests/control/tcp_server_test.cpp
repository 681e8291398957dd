// The command channel against a live server on an ephemeral loopback port.
#include "control/kl_command_owner.h"
#include "control/kl_state_machine.h"
#include "control/kl_tcp_client.h"
#include "control/kl_tcp_server.h"
#include "control/kl_thread_error.h"
#include "tests/common/kl_holdings.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_test_root.h"
#include "tests/common/kl_xml_text.h"
#include "tests/control/kl_stub_owner.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

namespace pt = boost::property_tree;

namespace {

// A raw connection, for sending frames the client class would never send.
class RawConnection {
public:
    // Expectations stand here instead of assertions because a fatal googletest assertion returns
    // from its function with a value, which a constructor may not do. A failed connect is thus
    // recorded and the test goes on.
    explicit RawConnection(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A successful connect means that the kernel has finished the handshake and queued the
        // connection. The server may not have accepted it yet, so tests that need it accepted
        // exchange a request first or wait.
        EXPECT_EQ(0, ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    }
    // Closing happens at the end of the object's scope, and tests use that to choose when the
    // client goes away.
    ~RawConnection() { ::close(m_fd); }

    // The fatal assertion leaves this helper at once, but the calling test carries on, so later
    // checks in that test still run after a failed send.
    void sendRaw(const void* data, size_t n)
    {
        // MSG_NOSIGNAL turns a send to a closed connection into an EPIPE failure of this
        // expectation. Without it SIGPIPE would end the whole test process, server included.
        ASSERT_EQ(static_cast<ssize_t>(n), ::send(m_fd, data, n, MSG_NOSIGNAL));
    }
    // The four length bytes go out in host byte order, with no htonl. On a little-endian machine a
    // length of 20 is sent as 14 00 00 00 in hexadecimal.
    void sendLength(uint32_t n) { sendRaw(&n, sizeof n); }
    // Length and text leave in two sends, so the server may receive them separately and has to
    // join them by the declared length.
    void sendFrame(const std::string& text)
    {
        sendLength(static_cast<uint32_t>(text.size()));
        sendRaw(text.data(), text.size());
    }

    // Reads one reply frame; empty when the server closed the connection.
    std::string reply()
    {
        // The reply is framed like the request: four bytes of length in host order, then that many
        // bytes of text.
        uint32_t n = 0;
        if (!readAll(&n, sizeof n))
            return std::string();
        std::string text(n, '\0');
        // A body that breaks off is dropped whole, so callers never see half a reply. A time-out
        // or a frame of length 0 also gives an empty string, and callers can't tell these from a
        // closed connection.
        return readAll(&text[0], n) ? text : std::string();
    }

    // True when the server closed the connection within the time limit.
    bool closedByServer()
    {
        // poll reports POLLIN both for waiting data and for the end of the stream, so the recv
        // below has to tell them apart.
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 3000) != 1)
            return false;
        char c;
        // recv gives 0 for an orderly close, 1 when reply data was still waiting, and -1 for a
        // reset. Just the first counts as closed, so read expected replies before calling this.
        return ::recv(m_fd, &c, 1, 0) == 0;
    }

private:
    // TCP is a byte stream and one recv may return part of a frame, so this loops until n bytes
    // are there. With n of 0 it succeeds without touching the socket.
    bool readAll(void* data, size_t n)
    {
        size_t got = 0;
        while (got < n) {
            pollfd p{m_fd, POLLIN, 0};
            // The three seconds are for each wait, not for the whole read. They keep a server that
            // never answers from hanging the test run.
            if (::poll(&p, 1, 3000) != 1)
                return false;
            ssize_t r = ::recv(m_fd, static_cast<char*>(data) + got, n - got, 0);
            // Zero is the end of the stream and a negative value is an error. Either way the rest
            // of the frame won't come.
            if (r <= 0)
                return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    int m_fd;
};

pt::ptree parse(const std::string& text)
{
    return KL_ParseXmlText(text);
}

// Gives each test its own running server with a stub owner behind it. Members are destroyed in
// reverse order, so the server goes before the owner it points to and before the test root; keep
// them declared in this order.
class CommandServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Port 0 lets the kernel choose a free port, so tests running side by side don't collide.
        // The real number is known after start(), which is why getPort() is read last.
        server.reset(new KL_TcpServer(&owner, "KL1234567", 0));
        server->start();
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs against a
        // server that is not there.
        ASSERT_TRUE(server->isRunning());
        port = server->getPort();
    }

    // Sends one request through a new client and parses the reply. Without a reply the test is
    // marked failed and an empty tree comes back, so lookups that pass a default value still work;
    // those without one throw.
    pt::ptree request(const std::string& text)
    {
        KL_TcpClient client(port);
        auto reply = client.sendRequest(text);
        EXPECT_TRUE(reply);
        return reply ? parse(*reply) : pt::ptree();
    }

    KL_TestRoot root;
    // Records the calls the server makes and gives the answer set with answer(). Tests that set
    // none rely on its success answer.
    KL_StubOwner owner;
    std::unique_ptr<KL_TcpServer> server;
    int port = 0;
};

}  // namespace

TEST_F(CommandServer, FramingLimits)
{
    // Capture starts before the first bad frame, so that the messages checked at the end are all
    // in it.
    KL_LogCapture log;
    {
        // 9999 bytes is the largest accepted request.
        RawConnection c(port);
        // "<Status/>" has 9 characters, so 9990 spaces bring the text to exactly 9999 bytes. The
        // padding follows the element and does not disturb the parsing.
        std::string text = "<Status/>" + std::string(9999 - 9, ' ');
        c.sendLength(9999);
        c.sendRaw(text.data(), text.size());
        EXPECT_NE(c.reply().find("KLStatus"), std::string::npos);
    }
    {
        RawConnection c(port);
        // One byte over the limit. No text follows, so the server has to refuse on the length
        // alone and not wait for the body.
        c.sendLength(10000);
        EXPECT_TRUE(c.closedByServer());
    }
    {
        RawConnection c(port);
        // This length has all bits set, which a signed 32-bit reading would take for -1 and let
        // pass a check for too large a value. The log line below expects 4294967295, the unsigned
        // reading.
        c.sendLength(0xffffffffu);
        EXPECT_TRUE(c.closedByServer());
    }
    {
        RawConnection c(port);
        c.sendLength(20);
        // Nine characters of request and ten digits make 19 bytes, one short of the 20 declared.
        // The client keeps its side open, so the server itself must give up waiting, and within
        // the three seconds of closedByServer().
        c.sendRaw("<Status/>0123456789", 19);
        EXPECT_TRUE(c.closedByServer());
    }
    // The log is read after each close was seen, so these checks count on the server writing its
    // message before it closes the connection.
    EXPECT_TRUE(log.count("Declared command length (10000 bytes) is too large.") > 0);
    EXPECT_TRUE(log.count("Declared command length (4294967295 bytes) is too large.") > 0);
    EXPECT_TRUE(log.count("Unexpected TCP command length: 19 bytes were received while expecting 20 bytes.") > 0);
}

// The server runs inside the test process, so a SIGPIPE from writing to the departed client would
// take the tests down with it.
TEST_F(CommandServer, ClientClosingBeforeTheReplyDoesNotHurtTheServer)
{
    {
        RawConnection c(port);
        const std::string text = "<Status/>";
        c.sendLength(static_cast<uint32_t>(text.size()));
        c.sendRaw(text.data(), text.size());
    }  // closed before reading
    // A new connection gets a proper reply, which shows that the lost client cost the server no
    // more than its own connection.
    EXPECT_EQ("KLStatus", request("<Status/>").begin()->first);
    EXPECT_TRUE(server->isRunning());
}

TEST_F(CommandServer, NonPrintableBytesAreRemoved)
{
    // The newline would end the element name after "Target" if it stayed in. Removed, the halves
    // join to TargetCheck, and the tab goes from the text as well, so the owner is asked for
    // "mine" without a leading blank.
    pt::ptree reply = request("<Target\nCheck><Target>\tmine</Target></TargetCheck>");
    EXPECT_EQ(0, reply.get<int>("KLServiceResponse.Error.<xmlattr>.Code"));
    EXPECT_EQ("Target [mine] was found", reply.get<std::string>("KLServiceResponse.Error.<xmlattr>.Message"));
}

// Which call of the owner each request form makes, and the reply's error:
// the owner's own, or the server's when it answers by itself.
TEST_F(CommandServer, RequestTable)
{
    struct Row {
        const char* name;
        const char* request;
        // Empty when the server must answer without asking the owner.
        const char* calls;  // in order, joined by "; "
        int code;
        const char* message;
    };
    const Row rows[] = {
        {"target missing", "<TargetCheck/>", "", 404, "No target was provided"},
        {"target unknown", "<TargetCheck><Target>nobody</Target></TargetCheck>", "checkTarget nobody", 404,
         "No match found for target [nobody]"},
        {"target found", "<TargetCheck><Target>mine</Target></TargetCheck>", "checkTarget mine", 0,
         "Target [mine] was found"},
        {"bad XML", "<Status>", "", 1, "XML parsing error for the input command"},
        {"unknown calibration command", "<Calibration/>", "", 1, "Unrecognized calibration command"},
        {"calibration start", "<Calibration><Start/></Calibration>", "calibration 0", 3, "owner"},
        {"calibration save", "<Calibration><Save/></Calibration>", "calibration 3", 3, "owner"},
        {"older calibration", "<Camera><GrabFrame/></Camera>", "calibration 1", 3, "owner"},
        {"older calibrate", "<Camera><Calibrate/></Camera>", "calibration 2", 3, "owner"},
        {"capture from the peer", "<Capture><Name>box</Name></Capture>", "capture 127.0.0.1 box", 3, "owner"},
        {"capture for a web client", "<ClientIp>10.1.2.3</ClientIp><Capture/>", "capture 10.1.2.3 ", 3, "owner"},
        {"zero height", "<ZeroHeight/>", "zeroHeight", 3, "owner"},
        {"enrolment", "<Enroll><TruckId>T1</TruckId></Enroll>", "enroll T1", 3, "owner"},
        {"work area", "<Wazoi><Get/></Wazoi>", "getWazoi", 3, "owner"},
        {"work area reloaded", "<Wazoi><Get/><Reload/></Wazoi>", "getWazoi reload", 3, "owner"},
        {"work area set", "<Wazoi><Set/><WazoiDetail><ThetaDEG>5</ThetaDEG></WazoiDetail></Wazoi>", "setWazoi 5", 3,
         "owner"},
        {"work area shift", "<Wazoi><Shift/><WazoiShiftDetail><SensorId>2</SensorId></WazoiShiftDetail></Wazoi>",
         "shiftWazoi 2", 3, "owner"},
        {"work area save", "<Wazoi><Save/></Wazoi>", "saveWazoi", 3, "owner"},
        {"scale", "<Scale><SetTare/></Scale>", "scale SetTare", 3, "owner"},
        {"older scale form", "<Scale/><SetTare/>", "scale; scale Scale SetTare", 3, "owner"},
        {"terminate", "<Terminate/>", "stop", 3, "owner"},
        {"older definition delete", "<CaptureDefinition/><Del/><Name>box</Name>", "removeDefinition box", 3, "owner"},
        {"older definition set", "<CaptureDefinition/><Set/><String><CaptureDefinitionDetail Name=\"box\"/></String>",
         "setDefinition box", 3, "owner"},
        {"unknown request", "<Frobnicate/>", "", 1, "Unrecognized input command"},
    };
    // Code 3 with the text "owner" is not used by the server in any row, so a reply that carries
    // them shows that the owner's answer was passed on. The rows with 0, 1 or 404 have a text of
    // their own.
    owner.answer(3, "owner");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The stub keeps its calls across requests; without this a row would also see those of the
        // rows before it.
        owner.forget();
        pt::ptree reply = request(row.request);
        std::string calls;
        // For "<Scale/><SetTare/>" the calls join to "scale; scale Scale SetTare". The first is
        // the newer form, with no nested command to pass, and the second is the older form with
        // the top-level names.
        for (const std::string& call : owner.calls())
            calls += (calls.empty() ? "" : "; ") + call;
        EXPECT_EQ(row.calls, calls);
        // The default of -99 is a code no row expects, so a reply without an Error element fails
        // this row and the table goes on, where a lookup without a default would throw.
        EXPECT_EQ(row.code, reply.get<int>("KLServiceResponse.Error.<xmlattr>.Code", -99));
        EXPECT_EQ(row.message, reply.get<std::string>("KLServiceResponse.Error.<xmlattr>.Message", ""));
        // The namespace is part of the reply whoever answered, so it is checked for each row and
        // not listed in the table.
        EXPECT_EQ(KL_XML_NAMESPACE, reply.get<std::string>("KLServiceResponse.<xmlattr>.xmlns", ""));
    }
}

// Every request form's whole reply text, as clients receive it (the date
// left out): a change of element, order or namespace shows here.
TEST_F(CommandServer, WholeReplyTexts)
{
    struct Row {
        const char* request;
        int code;  // the owner's answer
        // Compared character for character, including the XML declaration, the line break after it
        // and the order of attributes.
        const char* reply;
    };
    // Replies to older forms such as "<Scale/><SetTare/>" lack DateTime and SerialNo.
    // "<Scale><Spin/></Scale>" gets that short shape too, because it ends up being tried as an
    // older form. Where two requests stand together, as in "<Status/><Capture/>", one reply comes
    // back, here the status. Some forms appear twice, with code 0 and code 3, because their
    // refusal has a different layout.
    const Row rows[] = {
        {"<Frob", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLServiceResponse "
         "xmlns=\"http://www.karlon.com/kltracker\"><DateTime/><SerialNo>KL1234567</SerialNo><Error Code=\"1\" "
         "Message=\"XML parsing error for the input command\"/></KLServiceResponse>"},
        {"<Status/>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLStatus Status=\"READY\" "
         "xmlns=\"http://www.karlon.com/kltracker\"/>"},
        {"<TargetCheck/>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLServiceResponse "
         "xmlns=\"http://www.karlon.com/kltracker\"><DateTime/><SerialNo>KL1234567</SerialNo><Error Code=\"404\" "
         "Message=\"No target was provided\"/></KLServiceResponse>"},
        {"<TargetCheck><Target>nobody</Target></TargetCheck>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLServiceResponse "
         "xmlns=\"http://www.karlon.com/kltracker\"><DateTime/><SerialNo>KL1234567</SerialNo><Error Code=\"404\" "
         "Message=\"No match found for target [nobody]\"/></KLServiceResponse>"},
        {"<TargetCheck><Target>mine</Target></TargetCheck>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLServiceResponse "
         "xmlns=\"http://www.karlon.com/kltracker\"><DateTime/><SerialNo>KL1234567</SerialNo><Error Code=\"0\" "
         "Message=\"Target [mine] was found\"/></KLServiceResponse>"},
        {"<Result><CaptureId>18</CaptureId></Result>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLServiceResponse "
         "xmlns=\"http://www.karlon.com/kltracker\"><DateTime/><SerialNo>KL1234567</SerialNo><Error Code=\"1\" "
         "Message=\"Failed to find Capture ID 18\"/></KLServiceResponse>"},
        {"<Capture><Name>box</Name></Capture>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLServiceResponse "
         "xmlns=\"http://www.karlon.com/kltracker\"><DateTime/><SerialNo>KL1234567</SerialNo><Error Code=\"0\" "
         "Message=\"done\"/></KLServiceResponse>"},
        {"<Capture><Wait/></Capture>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLServiceResponse "
         "xmlns=\"http://www.karlon.com/kltracker\"><DateTime/><SerialNo>KL1234567</"
         "SerialNo><CapturedData><Dimensions><Length>12</Length></Dimensions></CapturedData><Error Code=\"0\" "
         "Message=\"done\"/></KLServiceResponse>"},
        {"<Capture><Wait/></Capture>", 3,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLServiceResponse "
         "xmlns=\"http://www.karlon.com/kltracker\"><DateTime/><SerialNo>KL1234567</SerialNo><Error Code=\"3\" "
         "Message=\"refused\"/></KLServiceResponse>"},
        {"<Calibration/>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLServiceResponse "
         "xmlns=\"http://www.karlon.com/kltracker\"><DateTime/><SerialNo>KL1234567</SerialNo><Error Code=\"1\" "
         "Message=\"Unrecognized calibration command\"/></KLServiceResponse>"},
        {"<Calibration><GrabFrame/><Save/></Calibration>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLServiceResponse "
         "xmlns=\"http://www.karlon.com/kltracker\"><DateTime/><SerialNo>KL1234567</SerialNo><Error Code=\"0\" "
         "Message=\"done\"/></KLServiceResponse>"},
        {"<Calibration><GrabFrame/><Save/></Calibration>", 3,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLServiceResponse "
         "xmlns=\"http://www.karlon.com/kltracker\"><DateTime/><SerialNo>KL1234567</SerialNo><Error Code=\"3\" "
         "Message=\"refused\"/></KLServiceResponse>"},
        {"<ZeroHeight/>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLServiceResponse "
         "xmlns=\"http://www.karlon.com/kltracker\"><DateTime/><SerialNo>KL1234567</SerialNo><Error Code=\"0\" "
         "Message=\"done\"/></KLServiceResponse>"},
        {"<Enroll><TruckId>T1</TruckId></Enroll>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLServiceResponse "
         "xmlns=\"http://www.karlon.com/kltracker\"><DateTime/><SerialNo>KL1234567</SerialNo><NewRfidTag><Epc>52</"
         "Epc></NewRfidTag><Error Code=\"0\" Message=\"done\"/></KLServiceResponse>"},
        {"<Enroll><TruckId>T1</TruckId></Enroll>", 3,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLServiceResponse "
         "xmlns=\"http://www.karlon.com/kltracker\"><DateTime/><SerialNo>KL1234567</SerialNo><Error Code=\"3\" "
         "Message=\"refused\"/></KLServiceResponse>"},
        {"<Enroll><List/></Enroll>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLRfidTagList "
         "xmlns=\"http://www.karlon.com/kltracker\"><DateTime/><SerialNo>KL1234567</"
         "SerialNo><RfidTags><RfidTag><Epc>52</Epc></RfidTag></RfidTags></KLRfidTagList>"},
        {"<Enroll><List/></Enroll>", 3,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLRfidTagList "
         "xmlns=\"http://www.karlon.com/kltracker\"><DateTime/><SerialNo>KL1234567</SerialNo><Error Code=\"3\" "
         "Message=\"refused\"/></KLRfidTagList>"},
        {"<Wazoi><Get/><Reload/></Wazoi>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<WazoiDetail "
         "xmlns=\"http://www.karlon.com/kltracker\"><ThetaDEG>7</ThetaDEG></WazoiDetail>"},
        {"<Wazoi><Get/><Reload/></Wazoi>", 3,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLServiceResponse "
         "xmlns=\"http://www.karlon.com/kltracker\"><DateTime/><SerialNo>KL1234567</SerialNo><Error Code=\"3\" "
         "Message=\"refused\"/></KLServiceResponse>"},
        {"<Wazoi><Set/><WazoiDetail><ThetaDEG>5</ThetaDEG></WazoiDetail></Wazoi>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLServiceResponse "
         "xmlns=\"http://www.karlon.com/kltracker\"><DateTime/><SerialNo>KL1234567</SerialNo><Error Code=\"0\" "
         "Message=\"done\"/></KLServiceResponse>"},
        {"<Wazoi><Shift/><WazoiShiftDetail><SensorId>2</SensorId></WazoiShiftDetail></Wazoi>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLServiceResponse "
         "xmlns=\"http://www.karlon.com/kltracker\"><DateTime/><SerialNo>KL1234567</SerialNo><Error Code=\"0\" "
         "Message=\"done\"/></KLServiceResponse>"},
        {"<Wazoi><Save/></Wazoi>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLServiceResponse "
         "xmlns=\"http://www.karlon.com/kltracker\"><DateTime/><SerialNo>KL1234567</SerialNo><Error Code=\"0\" "
         "Message=\"done\"/></KLServiceResponse>"},
        {"<Wazoi><Set/></Wazoi>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<WazoiDetail xmlns=\"http://www.karlon.com/kltracker\"><Error "
         "Code=\"0\" Message=\"\"/></WazoiDetail>"},
        {"<Terminate/>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLServiceResponse "
         "xmlns=\"http://www.karlon.com/kltracker\"><DateTime/><SerialNo>KL1234567</SerialNo><Error Code=\"0\" "
         "Message=\"done\"/></KLServiceResponse>"},
        {"<Terminate/>", 3,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLServiceResponse "
         "xmlns=\"http://www.karlon.com/kltracker\"><DateTime/><SerialNo>KL1234567</SerialNo><Error Code=\"3\" "
         "Message=\"refused\"/></KLServiceResponse>"},
        {"<Terminate><Error Code=\"x\"/></Terminate>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLServiceResponse "
         "xmlns=\"http://www.karlon.com/kltracker\"><DateTime/><SerialNo>KL1234567</SerialNo><Error Code=\"1\" "
         "Message=\"Bad Error format in the Terminate command\"/></KLServiceResponse>"},
        {"<Scale><SetTare/></Scale>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLServiceResponse "
         "xmlns=\"http://www.karlon.com/kltracker\"><DateTime/><SerialNo>KL1234567</SerialNo><Error Code=\"0\" "
         "Message=\"done\"/></KLServiceResponse>"},
        {"<Scale><Spin/></Scale>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLServiceResponse "
         "xmlns=\"http://www.karlon.com/kltracker\"><Error Code=\"1\" Message=\"Unrecognized scale "
         "command\"/></KLServiceResponse>"},
        {"<Scale/><SetTare/>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLServiceResponse "
         "xmlns=\"http://www.karlon.com/kltracker\"><Error Code=\"0\" Message=\"done\"/></KLServiceResponse>"},
        {"<Camera><Start/></Camera>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLServiceResponse "
         "xmlns=\"http://www.karlon.com/kltracker\"><Error Code=\"0\" Message=\"done\"/></KLServiceResponse>"},
        {"<Camera><Save/><GrabFrame/></Camera>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLServiceResponse "
         "xmlns=\"http://www.karlon.com/kltracker\"><Error Code=\"0\" Message=\"done\"/></KLServiceResponse>"},
        {"<Camera/><Wazoi/><Get/>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<WazoiDetail "
         "xmlns=\"http://www.karlon.com/kltracker\"><ThetaDEG>7</ThetaDEG><Error Code=\"0\" "
         "Message=\"done\"/></WazoiDetail>"},
        {"<Camera/><Wazoi/><Get/>", 3,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<WazoiDetail xmlns=\"http://www.karlon.com/kltracker\"><Error "
         "Code=\"1\" Message=\"Failed to get the work area and the zone of interest\"/></WazoiDetail>"},
        {"<Wazoi/><Set/><WazoiDetail><ThetaDEG>5</ThetaDEG></WazoiDetail>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<WazoiDetail xmlns=\"http://www.karlon.com/kltracker\"><Error "
         "Code=\"0\" Message=\"done\"/></WazoiDetail>"},
        {"<Wazoi/><Set/><WazoiDetail><ThetaDEG>5</ThetaDEG></WazoiDetail>", 3,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<WazoiDetail xmlns=\"http://www.karlon.com/kltracker\"><Error "
         "Code=\"1\" Message=\"Failed to set the work area and the zone of interest\"/></WazoiDetail>"},
        {"<Wazoi/><Save/>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<WazoiDetail xmlns=\"http://www.karlon.com/kltracker\"><Error "
         "Code=\"0\" Message=\"done\"/></WazoiDetail>"},
        {"<Wazoi/><Save/>", 3,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<WazoiDetail xmlns=\"http://www.karlon.com/kltracker\"><Error "
         "Code=\"1\" Message=\"Failed to save the work area and the zone of interest to disk\"/></WazoiDetail>"},
        {"<CaptureDefinition/><List/>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLCaptureDefinitionList "
         "xmlns=\"http://www.karlon.com/kltracker\"><CaptureDefinitions><CaptureDefinition "
         "Name=\"default\"/></CaptureDefinitions></KLCaptureDefinitionList>"},
        {"<CaptureDefinition/><List/>", 3,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLCaptureDefinitionList "
         "xmlns=\"http://www.karlon.com/kltracker\"><Error Code=\"3\" Message=\"refused\"/></KLCaptureDefinitionList>"},
        {"<CaptureDefinition/><Get/><Name>box</Name>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<CaptureDefinitionDetail Name=\"box\" "
         "xmlns=\"http://www.karlon.com/kltracker\"/>"},
        {"<CaptureDefinition/><Get/><Name>box</Name>", 3,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<CaptureDefinitionDetail "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:nil=\"true\" "
         "xmlns=\"http://www.karlon.com/kltracker\"/>"},
        {"<CaptureDefinition/><Del/><Name>box</Name>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLServiceResponse "
         "xmlns=\"http://www.karlon.com/kltracker\"><Error Code=\"0\" Message=\"done\"/></KLServiceResponse>"},
        {"<CaptureDefinition/><Set/><String><CaptureDefinitionDetail Name=\"box\"/></String>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLServiceResponse "
         "xmlns=\"http://www.karlon.com/kltracker\"><Error Code=\"0\" Message=\"done\"/></KLServiceResponse>"},
        {"<Status/><Capture/>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLStatus Status=\"READY\" "
         "xmlns=\"http://www.karlon.com/kltracker\"/>"},
        {"<Capture/><Calibration><Start/></Calibration>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLServiceResponse "
         "xmlns=\"http://www.karlon.com/kltracker\"><DateTime/><SerialNo>KL1234567</SerialNo><Error Code=\"0\" "
         "Message=\"done\"/></KLServiceResponse>"},
        {"<Frobnicate/>", 0,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLServiceResponse "
         "xmlns=\"http://www.karlon.com/kltracker\"><Error Code=\"1\" Message=\"Unrecognized input "
         "command\"/></KLServiceResponse>"},
    };
    // Replaces each dated element with the empty "<DateTime/>" written in the table. Replies
    // without a date pass through unchanged, so a date turning up in an older form still fails the
    // comparison.
    const auto withoutDate = [](std::string text) {
        // The search resumes one character on. The replacement does not match "<DateTime>" again,
        // and an element without an end tag is stepped over instead of being found forever.
        for (size_t at = text.find("<DateTime>"); at != std::string::npos; at = text.find("<DateTime>", at + 1)) {
            const size_t end = text.find("</DateTime>", at);
            // The end tag is 11 characters long. In "<DateTime>2020</DateTime>" at is 0 and end is
            // 14, so 25 characters are replaced, which is the whole element.
            if (end != std::string::npos)
                text.replace(at, end + 11 - at, "<DateTime/>");
        }
        return text;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request);
        // Sets the owner's answer anew for each row, since the table switches between success and
        // refusal for the same request.
        owner.answer(row.code, row.code ? "refused" : "done");
        // Clears what an earlier row may have left behind, so that no reply can pick it up. The
        // row "<Wazoi><Set/></Wazoi>" expects code 0 with an empty message.
        KL_ThreadError::clearError();
        // The command is processed directly in this thread, with no client connection behind it.
        // This tests the reply text apart from the framing, and makes the clearing of this
        // thread's error above count.
        EXPECT_EQ(row.reply, withoutDate(server->processCommand(-1, row.request)));
    }
}

// The Result request reads its capture id as the result command does: a
// number no capture can have is an unknown id, not the last capture.
TEST_F(CommandServer, ResultIdTable)
{
    // The stored id must be in place before the state machine is created: with 12 as the last one
    // used, the capture made below becomes number 13.
    root.write("/data/karlon/klcaptureid", "12");
    {
        // Runs one capture to its end so that there is a last capture to find. The inner scope
        // ends the state machine before the first request is sent.
        KL_StateMachine sm;
        sm.updateStateMachine(KL_DaemonState::dimensioning);
        sm.updateStateMachine(KL_DaemonState::remove);
        sm.updateStateMachine(KL_DaemonState::stopped);
    }
    struct Row {
        const char* request;
        const char* unknown;  // the id of the error reply, or null for capture 13
    };
    // Text that is no number, such as "abc", gives the last capture, as a missing id does. -1
    // counts back from 13 to 12, which is not held, so the error names 12. 2147483648 is one more
    // than a signed 32-bit integer holds, and the twenty-digit ids are beyond 64 bits; their error
    // repeats the text as sent, which shows that nothing wrapped round or was cut to a limit.
    const Row rows[] = {
        {"<Result/>", nullptr},
        {"<Result><CaptureId>13</CaptureId></Result>", nullptr},
        {"<Result><CaptureId>abc</CaptureId></Result>", nullptr},
        {"<Result><CaptureId>-1</CaptureId></Result>", "12"},
        {"<Result><CaptureId>18</CaptureId></Result>", "18"},
        {"<Result><CaptureId>2147483648</CaptureId></Result>", "2147483648"},
        {"<Result><CaptureId>99999999999999999999</CaptureId></Result>", "99999999999999999999"},
        {"<Result><CaptureId>-99999999999999999999</CaptureId></Result>", "-99999999999999999999"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request);
        const pt::ptree reply = request(row.request);
        // A found capture is answered with a status document and not a service response, so the
        // error checks below do not apply to it.
        if (!row.unknown) {
            EXPECT_EQ(13, reply.get<int>("KLStatus.<xmlattr>.CaptureId", -1));
            continue;
        }
        // An unknown id must not come with a status document, or a client could take the last
        // capture for the one it asked for.
        EXPECT_FALSE(reply.get_child_optional("KLStatus"));
        EXPECT_EQ(1, reply.get<int>("KLServiceResponse.Error.<xmlattr>.Code", -99));
        // One side has to be a std::string, because two character pointers can't be joined with a
        // plus.
        EXPECT_EQ(std::string("Failed to find Capture ID ") + row.unknown,
                  reply.get<std::string>("KLServiceResponse.Error.<xmlattr>.Message", ""));
    }
}

TEST_F(CommandServer, RepliesCarryWhatTheOwnerGave)
{
    // A leading ClientIp names the client on whose behalf the request comes; it must not be taken
    // for the request itself.
    EXPECT_EQ("READY", request("<ClientIp>10.1.2.3</ClientIp><Status/>").get<std::string>("KLStatus.<xmlattr>.Status"));
    EXPECT_EQ(
        "12",
        request("<Capture><Wait/></Capture>").get<std::string>("KLServiceResponse.CapturedData.Dimensions.Length", ""));
    // Without Wait the reply carries no measured data, even though the owner accepted the capture.
    EXPECT_FALSE(request("<Capture/>").get_child_optional("KLServiceResponse.CapturedData"));
    EXPECT_EQ(
        "52",
        request("<Enroll><TruckId>T1</TruckId></Enroll>").get<std::string>("KLServiceResponse.NewRfidTag.Epc", ""));
    EXPECT_EQ("52", request("<Enroll><List/></Enroll>").get<std::string>("KLRfidTagList.RfidTags.RfidTag.Epc", ""));
    // The newer and the older form are both asked, since each builds its reply in its own way but
    // has to hand over the same work area.
    EXPECT_EQ("7", request("<Wazoi><Get/></Wazoi>").get<std::string>("WazoiDetail.ThetaDEG", ""));
    EXPECT_EQ("7", request("<Wazoi/><Get/>").get<std::string>("WazoiDetail.ThetaDEG", ""));
    EXPECT_EQ("default", request("<CaptureDefinition/><List/>")
                             .get<std::string>("KLCaptureDefinitionList.CaptureDefinitions.CaptureDefinition."
                                               "<xmlattr>.Name",
                                               ""));
    EXPECT_EQ("box", request("<CaptureDefinition/><Get/><Name>box</Name>")
                         .get<std::string>("CaptureDefinitionDetail.<xmlattr>.Name", ""));

    // Refusals: the owner's error where the reply has room for it.
    owner.answer(1, "no");
    // The list reply keeps its own root element when refused and carries the error inside it,
    // while the work area reply below changes to a service response.
    EXPECT_EQ("no", request("<Enroll><List/></Enroll>").get<std::string>("KLRfidTagList.Error.<xmlattr>.Message", ""));
    EXPECT_EQ("no", request("<Wazoi><Get/></Wazoi>").get<std::string>("KLServiceResponse.Error.<xmlattr>.Message", ""));
    // The older form always answers inside WazoiDetail, with its own text.
    EXPECT_EQ("Failed to get the work area and the zone of interest",
              request("<Wazoi/><Get/>").get<std::string>("WazoiDetail.Error.<xmlattr>.Message", ""));
    EXPECT_EQ(
        "no",
        request("<CaptureDefinition/><List/>").get<std::string>("KLCaptureDefinitionList.Error.<xmlattr>.Message", ""));
    // Even a refused definition is answered with its own root element, marked as nil.
    pt::ptree nil = request("<CaptureDefinition/><Get/><Name>none</Name>");
    EXPECT_EQ("true", nil.get<std::string>("CaptureDefinitionDetail.<xmlattr>.xsi:nil"));
    // In XML Schema an element marked nil has to be empty, so there is no place for the owner's
    // error in this reply.
    EXPECT_FALSE(nil.get_child_optional("CaptureDefinitionDetail.Error"));
}

TEST_F(CommandServer, AScaleRequestWithoutAKnownCommandIsUnrecognized)
{
    // Spin is the nested command in the newer reading. The older reading takes the top-level names
    // as commands, and here that is just Scale, so the owner sees two calls for one request.
    pt::ptree reply = request("<Scale><Spin/></Scale>");
    // Tried as a new-form request, then as an older one.
    EXPECT_EQ((std::vector<std::string>{"scale Spin", "scale Scale"}), owner.calls());
    EXPECT_EQ("Unrecognized scale command", reply.get<std::string>("KLServiceResponse.Error.<xmlattr>.Message", ""));
}

TEST_F(CommandServer, TerminateWithErrorRewritesTheStatusDocument)
{
    // Code 7 is the reason to be recorded for the stop, not the result of the command, so the
    // reply's own code is still 0.
    pt::ptree reply = request("<Terminate><Error Code=\"7\" Message=\"maintenance\"/></Terminate>");
    EXPECT_EQ(0, reply.get<int>("KLServiceResponse.Error.<xmlattr>.Code", -99));
    EXPECT_EQ((std::vector<std::string>{"stop"}), owner.calls());
    pt::ptree status;
    // The path is looked up under the test root, so the machine's real status document is not
    // touched. Trimming keeps indentation from appearing as text in the tree.
    pt::read_xml(root.path("/dev/shm/karlon/KarlonStatus.xml"), status, pt::xml_parser::trim_whitespace);
    EXPECT_EQ("STOPPED", status.get<std::string>("KLStatus.<xmlattr>.Status"));
    EXPECT_EQ("7", status.get<std::string>("KLStatus.Error.<xmlattr>.Code"));
    EXPECT_EQ("maintenance", status.get<std::string>("KLStatus.Error.<xmlattr>.Message"));

    // A daemon that did not stop keeps its status document.
    owner.answer(1, "Failed to stop the retriever daemon");
    // The second request carries code 8 so that a rewritten document could be told from the first
    // one, which holds 7.
    reply = request("<Terminate><Error Code=\"8\" Message=\"again\"/></Terminate>");
    EXPECT_EQ("Failed to stop the retriever daemon",
              reply.get<std::string>("KLServiceResponse.Error.<xmlattr>.Message", ""));
    // read_xml replaces the contents of the tree, so the check below sees the file as it is now
    // and not what was read before.
    pt::read_xml(root.path("/dev/shm/karlon/KarlonStatus.xml"), status, pt::xml_parser::trim_whitespace);
    EXPECT_EQ("7", status.get<std::string>("KLStatus.Error.<xmlattr>.Code"));
}

// The daemon stopped, but the document that says so could not be written:
// the reply says that, with the file.
TEST_F(CommandServer, TerminateThatCannotRewriteTheStatusDocumentSaysSo)
{
    const std::string document = root.path("/dev/shm/karlon/KarlonStatus.xml");
    boost::filesystem::remove(document);
    // A directory with something in it now has the document's name. Neither opening the path for
    // writing nor renaming a file onto it can succeed, and unlike missing permissions this holds
    // for root as well.
    boost::filesystem::create_directories(document + "/in-the-way");
    const pt::ptree reply = request("<Terminate><Error Code=\"7\" Message=\"maintenance\"/></Terminate>");
    // The failed write comes after the stop, so the owner was still called once.
    EXPECT_EQ((std::vector<std::string>{"stop"}), owner.calls());
    // The owner's answer was success, yet the reply reports the failed write: a client must not
    // believe that the reason it sent was recorded.
    EXPECT_EQ(KL_ERROR_NOT_STORED, reply.get<int>("KLServiceResponse.Error.<xmlattr>.Code", -99));
    EXPECT_EQ("Failed to save status to " + document,
              reply.get<std::string>("KLServiceResponse.Error.<xmlattr>.Message", ""));
}

TEST_F(CommandServer, StopEndsEveryConnection)
{
    KL_LogCapture log;
    RawConnection a(port), b(port), c(port);
    // Connecting does not wait for the server to accept. The pause gives it time to take up all
    // three connections, so that stop() has clients being served to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(server->stop());
    EXPECT_FALSE(server->isRunning());
    // These clients sent nothing and have nothing to read, so each must see an orderly end of the
    // stream after the stop.
    EXPECT_TRUE(a.closedByServer());
    EXPECT_TRUE(b.closedByServer());
    EXPECT_TRUE(c.closedByServer());
    // One copy of the lines is kept because the iterators found below are compared with each other
    // and must belong to the same container.
    const auto lines = log.lines();
    const auto exited = std::find(lines.begin(), lines.end(), "TCP server exited");
    // The earlier line has the smaller iterator, so this requires the exit to be logged before the
    // stop is reported.
    EXPECT_LT(exited, std::find(lines.begin(), lines.end(), "TCP server was stopped"));
    EXPECT_NE(exited, lines.end());
}

TEST_F(CommandServer, ClientsBeyondTheCapAreClosedAtOnceAndTheirPlacesServeOthers)
{
    KL_LogCapture log;
    KL_TcpServer::Limits limits;
    limits.maxClients = 2;
    // The limits are changed on a server that is already running, before the first client
    // connects, so all the connections of this test fall under them.
    server->setLimits(limits);
    // Held by pointer so that it can be closed in the middle of the test while the second client
    // stays connected.
    auto first = std::make_unique<RawConnection>(port);
    RawConnection second(port);
    // A reply proves that the client was accepted and holds a place. Without this exchange the
    // third client might connect while the first two were still waiting to be accepted.
    for (RawConnection* c : {first.get(), &second}) {
        c->sendFrame("<Status/>");
        EXPECT_NE(c->reply().find("KLStatus"), std::string::npos);
    }
    // The connect itself succeeds, because the kernel completes it before the server decides. The
    // refusal shows as a close right after.
    RawConnection third(port);
    EXPECT_TRUE(third.closedByServer());
    // The exact count has to be checked before the retries below, since those may be refused and
    // add the same line again.
    EXPECT_EQ(log.count("Refused a TCP client: 2 clients are connected"), 1);

    first.reset();
    // The place is free once the first client's thread has left.
    EXPECT_TRUE(KL_waitFor([&] {
        // Each try uses a new client, because a connection refused for lack of a place stays
        // closed and can't be used again.
        const auto reply = KL_TcpClient(port).sendRequest("<Status/>");
        return reply && reply->find("KLStatus") != std::string::npos;
    }));
}

TEST_F(CommandServer, SilentClientIsClosedAfterTheIdleTimeOut)
{
    KL_TcpServer::Limits limits;
    // 200 milliseconds keep the test short and lie well below the three seconds that
    // closedByServer() waits.
    limits.idleTimeout = std::chrono::milliseconds(200);
    server->setLimits(limits);
    RawConnection talking(port);
    RawConnection silent(port);
    // The exchanges on one connection must not keep the other one open: idle time counts for each
    // client by itself.
    for (int i = 0; i < 3; ++i) {
        talking.sendFrame("<Status/>");
        EXPECT_NE(talking.reply().find("KLStatus"), std::string::npos);
    }
    EXPECT_TRUE(silent.closedByServer());
}

// Many clients on kept-open connections at once: every request is answered,
// and once they have gone the server holds no more descriptors or threads
// than before.
TEST_F(CommandServer, ConcurrentClientsAreAllAnsweredAndLeaveNothingBehind)
{
    // Taken after SetUp, so the listening server's own descriptors and threads belong to the
    // baseline and just what the clients add is measured.
    const KL_Holdings start;
    // Atomic because up to 64 client threads raise it at the same time.
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 64; ++c)
        clients.emplace_back([&] {
            // Each thread keeps one client for its 20 requests, so the server has to serve many
            // frames on one connection and many connections together.
            KL_TcpClient client(port);
            for (int i = 0; i < 20; ++i) {
                const auto reply = client.sendRequest("<Status/>");
                // Missing replies and replies of another kind are left out of the count, so one
                // lost answer in any thread makes the total fall short.
                if (reply && reply->find("KLStatus") != std::string::npos)
                    ++answered;
            }
        });
    // All clients are gone once the threads are joined. The total can then be read, and what the
    // server still holds can no longer be blamed on a live connection.
    for (auto& c : clients)
        c.join();
    // 64 clients with 20 requests each make 1280 answers.
    EXPECT_EQ(answered, 64 * 20);
    EXPECT_TRUE(start.heldAgain());
}

TEST(CommandClient, NoServerMeansNoReplyWithoutBlocking)
{
    KL_LogCapture log;
    // Bind and close a port so nothing listens on it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind picks a free one; getsockname then writes the chosen port back
    // into the same structure.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The port from getsockname is in network byte order, while the client takes the plain number.
    KL_TcpClient client(ntohs(addr.sin_port));
    EXPECT_FALSE(client.isConnected());
    // Sending without a connection has to come back with an empty result and not wait for a server
    // or throw.
    EXPECT_FALSE(client.sendRequest("<Status/>"));
    EXPECT_TRUE(log.count("Failed to connect to the TCP server") > 0);
}

TEST(CommandServerStart, SecondServerOnTheSamePortFails)
{
    KL_TestRoot root;
    // No owner is needed, because this test sends no request that would be passed on to one.
    KL_TcpServer first(nullptr, "KL1234567", 0);
    first.start();
    ASSERT_TRUE(first.isRunning());
    // Created after the first server is up, so the lines of its start are not among those
    // searched.
    KL_LogCapture log;
    // Makes sure that the message checked at the end was set by the second start and not left by
    // an earlier test in this thread.
    KL_ThreadError::clearError();
    KL_TcpServer second(nullptr, "KL1234567", first.getPort());
    second.start();
    // start() does not throw when the port is taken. The failure shows in isRunning(), in the log
    // and in the calling thread's error, and the three checks cover each of these.
    EXPECT_FALSE(second.isRunning());
    EXPECT_TRUE(log.count("TCP server is unable to bind to port:" + std::to_string(first.getPort())) > 0);
    EXPECT_EQ("Failed to start the TCP server", KL_ThreadError::errorMessage());
}
