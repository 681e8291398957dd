// The codec against bytes written out by hand from the LLRP 1.0.1 encoding
// rules (and the client's own reader configuration against them), malformed
// messages, and a seeded fuzz loop.
#include "platform/llrp/llrp_connection.h"
#include "platform/llrp/llrp_messages.h"
#include "rfid/kl_llrp_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <typeinfo>
#include <unistd.h>

using namespace LLRP;

namespace {

using Bytes = std::vector<std::uint8_t>;

// An encoding failure is recorded as a test failure but does not stop the test, so the caller goes
// on with whatever the buffer holds. OneMessageReader calls this from its own thread as well, to
// build its reply.
Bytes encode(const CMessage& m)
{
    Bytes out;
    CErrorDetails error;
    EXPECT_TRUE(CCodec::encode(m, out, error)) << error.m_whatStr;
    return out;
}

// Gives a null pointer when the bytes are refused, with the reason left in error. The type
// registry is built on the first call and shared by all later ones, which matters to the fuzz loop
// with its 100000 calls.
std::unique_ptr<CMessage> decode(const Bytes& b, CErrorDetails& error)
{
    static std::unique_ptr<CTypeRegistry> registry(getTheTypeRegistry());
    return CCodec::decode(*registry, b.data(), b.size(), error);
}

// The ten-byte header holds version 1 and type 3 packed into 0x0403, then the length, then the
// message ID. The length counts the header too: 10 + 1 flag byte = 0x0B. The top bit of the flag
// byte asks for the reset.
const Bytes kResetOnly = {0x04, 0x03, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x80};

// Lengths nest, so a parameter that grows changes every length around it. The selector is 4 + 2 +
// 5 = 0x0B, the ROReportSpec 4 + 3 + 11 = 0x12, and the message 10 + 1 + 18 = 0x1D. The malformed
// rows below patch these bytes by index.
const Bytes kReportSpec = {0x04, 0x03, 0x00, 0x00, 0x00, 0x1D, 0x00, 0x00, 0x00, 0x01, 0x80,
                           // ROReportSpec: Upon_N_Tags_Or_End_Of_ROSpec, N 1
                           0x00, 0xED, 0x00, 0x12, 0x02, 0x00, 0x01,
                           // TagReportContentSelector: PeakRSSI, FirstSeen, LastSeen
                           0x00, 0xEE, 0x00, 0x0B, 0x07, 0x00,
                           // C1G2EPCMemorySelector: CRC, PC bits
                           0x01, 0x5C, 0x00, 0x05, 0xC0};

// The timestamp takes 12 bytes and the event 6, so the data parameter is 4 + 12 + 6 = 0x16 and the
// message 10 + 22 = 0x20.
const Bytes kConnected = {0x04, 0x3F, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x07, 0x00, 0xF6,
                          0x00, 0x16,  // ReaderEventNotificationData
                          0x00, 0x80, 0x00, 0x0C, 0,    0,    0,    0,    0,    0,    0,    0x01,  // UTCTimestamp
                          0x01, 0x00, 0x00, 0x06, 0x00, 0x00};  // ConnectionAttemptEvent

// Mixes both parameter encodings. A TV parameter is one byte with the top bit set and the type
// below it, with no length: 0x8D is type 13, followed by 12 EPC bytes. The TID read is a TLV with
// a type and length in front. Together they make 4 + 13 + 2 + 3 + 13 = 0x23. Tests below patch
// bytes 27 and 40, so inserting anything earlier moves their targets.
const Bytes kTagReport = {0x04, 0x3D, 0x00, 0x00, 0x00, 0x2D, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x00,
                          0x23,  // TagReportData
                          0x8D, 0x52, 0x01, 0x1B, 0x0D, 0x00, 0x00, 0x00, 0x80, 0xAC, 0x2F, 0x7D, 0x3B,  // EPC_96
                          0x86, 0xC8,                                                                    // PeakRSSI -56
                          0x8C, 0x30, 0x00,                                                              // C1G2_PC
                          0x01, 0x5D, 0x00, 0x0D, 0x00, 0x10, 0x04, 0x00, 0x02, 0xE2, 0x80, 0x11, 0x60};  // TID read

// A reader on the loopback that takes one message and answers it with a
// success status, so the client's own message can be compared byte for byte.
class OneMessageReader {
public:
    // Binds to port 0 so the kernel picks a free port, which getsockname then reads back. The
    // socket listens before the thread starts, so a client may connect before accept4 is reached.
    // If any step fails, the port stays 0 and no thread runs, which the test checks first.
    OneMessageReader()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
            ::listen(m_listener, 1) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
            return;
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~OneMessageReader()
    {
        // The thread still uses the listener in accept4, so it has to end before the descriptor is
        // closed.
        if (m_thread.joinable())
            m_thread.join();
        if (m_listener >= 0)
            ::close(m_listener);
    }
    unsigned short port() const { return m_port; }
    // The bytes of the message received (after the client returned).
    Bytes received()
    {
        // Joining makes the thread's write to m_received visible here without a lock. The joinable
        // check lets the destructor, or a second call, come after this one.
        if (m_thread.joinable())
            m_thread.join();
        return m_received;
    }

private:
    // Serves one connection and one message. m_received is set only once the whole message has
    // arrived, so a message that is cut short leaves it empty and the comparison with the golden
    // bytes fails.
    void serve()
    {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        timeval wait{60, 0};  // only so a client that sends nothing cannot hang the test
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        Bytes in(CCodec::kHeaderSize);
        if (readAll(fd, in.data(), in.size())) {
            // The length is big-endian in bytes 2 to 5 and includes the header, so a reset-only
            // message of 11 leaves one more byte to read.
            const std::size_t length =
                (std::size_t(in[2]) << 24) | (std::size_t(in[3]) << 16) | (std::size_t(in[4]) << 8) | in[5];
            // The lower bound keeps the subtraction below from wrapping around, and the upper one
            // limits how much a wrong length can make this allocate.
            if (length >= in.size() && length < 4096) {
                in.resize(length);
                if (readAll(fd, in.data() + CCodec::kHeaderSize, length - CCodec::kHeaderSize)) {
                    m_received = in;
                    CSET_READER_CONFIG_RESPONSE response;
                    // An LLRP response carries the message ID of its request, so the ID is copied
                    // from bytes 6 to 9.
                    response.setMessageID((std::uint32_t(in[6]) << 24) | (std::uint32_t(in[7]) << 16) |
                                          (std::uint32_t(in[8]) << 8) | in[9]);
                    response.setLLRPStatus(new CLLRPStatus);
                    const Bytes out = encode(response);
                    // MSG_NOSIGNAL turns a connection the client has already closed into an error
                    // return; without it SIGPIPE would end the whole test program.
                    [[maybe_unused]] const ssize_t sent = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
                }
            }
        }
        ::close(fd);
    }
    // TCP may deliver a message in pieces, so this loops until n bytes are in. It returns false
    // when the peer closes early, on an error, or when the receive timeout runs out.
    static bool readAll(int fd, std::uint8_t* to, std::size_t n)
    {
        while (n > 0) {
            const ssize_t got = ::recv(fd, to, n, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            to += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

    int m_listener = -1;
    unsigned short m_port = 0;
    std::thread m_thread;
    Bytes m_received;
};

}  // namespace

// The reader configuration the client itself sends, against the golden bytes:
// a reset only, and a reset with the tag report settings.
TEST(LlrpCodec, ClientSetReaderConfigGoldenBytes)
{
    struct Row {
        const char* name;
        bool resetOnly;
        int messageId;
        // A reference, so it must refer to something that outlives the rows, as the file's
        // constants do.
        const Bytes& golden;
    };
    const Row rows[] = {
        {"reset only", true, 0, kResetOnly},
        {"reset and report spec", false, 1, kReportSpec},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        OneMessageReader reader;
        ASSERT_NE(reader.port(), 0);
        KL_LlrpClient client;
        client.m_verbosity = 0;
        client.m_typeRegistry.reset(getTheTypeRegistry());
        client.m_connection = std::make_unique<CConnection>(client.m_typeRegistry.get(), KL_LlrpClient::kBufferSize);
        ASSERT_EQ(client.m_connection->openConnectionToReader("127.0.0.1", reader.port()), 0)
            << client.m_connection->getConnectError();
        // The ID is part of the golden bytes, so the counter is set to the value each row expects:
        // kReportSpec carries 1 in byte 9.
        client.m_messageId = r.messageId;
        EXPECT_EQ(client.setReaderConfig(r.resetOnly), 0);
        client.destroyConnection();
        EXPECT_EQ(reader.received(), r.golden);
    }

    CErrorDetails error;
    auto back = decode(kReportSpec, error);
    ASSERT_TRUE(back) << error.m_whatStr;
    EXPECT_EQ(encode(*back), kReportSpec) << "decodes and encodes back to the same bytes";
}

TEST(LlrpCodec, ConnectionEventDecodes)
{
    CErrorDetails error;
    auto m = decode(kConnected, error);
    ASSERT_TRUE(m) << error.m_whatStr;
    EXPECT_EQ(m->getMessageID(), 7u);
    auto* event = llrp_cast_message<CREADER_EVENT_NOTIFICATION>(m.get());
    ASSERT_TRUE(event);
    ASSERT_TRUE(event->getReaderEventNotificationData());
    ASSERT_TRUE(event->getReaderEventNotificationData()->getConnectionAttemptEvent());
    EXPECT_EQ(event->getReaderEventNotificationData()->getConnectionAttemptEvent()->getStatus(), 0);
    EXPECT_TRUE(llrp_cast<CUTCTimestamp>(event->getReaderEventNotificationData()->getTimestamp()));
}

TEST(LlrpCodec, TagReportWithTvParametersDecodes)
{
    CErrorDetails error;
    auto m = decode(kTagReport, error);
    ASSERT_TRUE(m) << error.m_whatStr;
    auto* report = llrp_cast_message<CRO_ACCESS_REPORT>(m.get());
    ASSERT_TRUE(report);
    ASSERT_EQ(report->getTagReportData().size(), 1u);
    const CTagReportData* data = report->getTagReportData()[0];
    const auto* epc = llrp_cast<CEPC_96>(data->getEPCParameter());
    ASSERT_TRUE(epc);
    EXPECT_EQ(epc->getEPC().m_aValue[0], 0x52);
    EXPECT_EQ(epc->getEPC().m_aValue[11], 0x3B);
    EXPECT_EQ(data->getPeakRSSI()->getPeakRSSI(), -56);
    ASSERT_EQ(data->getAirProtocolTagData().size(), 1u);
    // 0x3000 has 6 in its top five bits, the length in words, which agrees with the 96-bit EPC
    // beside it.
    EXPECT_EQ(llrp_cast<CC1G2_PC>(data->getAirProtocolTagData()[0])->getPC_Bits(), 0x3000);
    const auto* read = llrp_cast<CC1G2ReadOpSpecResult>(data->getAccessCommandOpSpecResult().at(0));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->getOpSpecID(), 4100);
    EXPECT_EQ(read->getReadData().m_pValue, (std::vector<llrp_u16_t>{0xE280, 0x1160}));
    // The round trip covers TV and TLV parameters within one parent, so a change in the order or
    // form of either shows up here.
    EXPECT_EQ(encode(*m), kTagReport);
}

TEST(LlrpCodec, SubParametersGoOutInTheStandardOrder)
{
    // Added out of order: AntennaConfiguration's receiver precedes its transmitter.
    CSET_READER_CONFIG m;
    m.addAntennaConfiguration(new CAntennaConfiguration);
    auto* antenna = m.getAntennaConfiguration()[0];
    antenna->setRFTransmitter(new CRFTransmitter);
    antenna->setRFReceiver(new CRFReceiver);
    const Bytes b = encode(m);
    // Header 10, flags 1, AntennaConfiguration header 4 + AntennaID 2: then RFReceiver (223).
    ASSERT_GT(b.size(), 19u);
    // 10 + 1 + 4 + 2 = 17, so bytes 17 and 18 hold the type of the first subparameter, 0x00DF for
    // the receiver. In the order of adding, the transmitter would stand there.
    EXPECT_EQ((b[17] << 8) | b[18], 223);
}

TEST(LlrpCodec, UnknownTlvParametersAreKeptRaw)
{
    // ERROR_MESSAGE with LLRPStatus followed by a parameter of an unknown type 1000.
    const Bytes b = {0x04, 0x64, 0x00, 0x00, 0x00, 0x19, 0x00, 0x00, 0x00, 0x03, 0x01, 0x1F, 0x00,
                     0x0A, 0x00, 0x65, 0x00, 0x02, 'n',  'o',  0x03, 0xE8, 0x00, 0x05, 0xAB};
    CErrorDetails error;
    auto m = decode(b, error);
    ASSERT_TRUE(m) << error.m_whatStr;
    auto* e = llrp_cast_message<CERROR_MESSAGE>(m.get());
    ASSERT_TRUE(e && e->getLLRPStatus());
    EXPECT_EQ(e->getLLRPStatus()->getStatusCode(), 101);
    EXPECT_EQ(e->getLLRPStatus()->getErrorDescription().str(), "no");
    // A TLV states its own length, so the decoder can step over a type it does not know and keep
    // the body. The status comes first and the unknown parameter second, with one body byte left
    // after its four-byte header.
    ASSERT_EQ(m->subParameters().size(), 2u);
    EXPECT_EQ(m->subParameters()[1]->rawBody(), (Bytes{0xAB}));
    EXPECT_NE(m->toXML().find("<Raw>AB</Raw>"), std::string::npos);
}

// Each case breaks one rule of the encoding, and the result code must name that rule.
// RC_InvalidLength is for message and TLV lengths that contradict each other or the buffer,
// RC_FieldUnderrun for fields that need more bytes than are left to them.
TEST(LlrpCodec, MalformedMessagesAreRefused)
{
    struct Row {
        const char* name;
        Bytes bytes;
        EResultCode code;
    };
    Bytes longer = kResetOnly;
    longer[5] = 0x0C;
    Bytes trailing = kResetOnly;
    trailing.push_back(0x80);  // a byte past the declared 11
    Bytes version2 = kResetOnly;
    // The version sits in bits 2 to 4 of the first byte: 0x04 is version 1 and 0x08 is version 2.
    version2[0] = 0x08;
    Bytes tlvPastParent = kReportSpec;
    tlvPastParent[14] = 0x13;  // ROReportSpec claims one byte more than the message holds
    Bytes tlvTooShort = kReportSpec;
    tlvTooShort[14] = 0x03;
    Bytes unknownTv = kTagReport;
    // A TV parameter has no length field, so unlike an unknown TLV it cannot be skipped and the
    // whole message is refused.
    unknownTv[27] = 0x8F;  // TV type 15: its size is not known
    Bytes wordsPastEnd = kTagReport;
    wordsPastEnd[40] = 0x03;  // ReadData claims 3 words, holds 2
    Bytes cutTv = {0x04, 0x3D, 0x00, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00, 0x00,
                   0x00, 0xF0, 0x00, 0x09, 0x8D, 0x52, 0x01, 0x1B, 0x0D};  // EPC_96 cut short
    // Types below 128 belong to the one-byte TV form, so type 6 behind a TLV header is refused
    // even though the lengths, 6 and 10 + 6 = 0x10, are right.
    Bytes tvTypeInTlv = {0x04, 0x3D, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00,
                         0x00, 0x00, 0x00, 0x06, 0x00, 0x06, 0x00, 0x00};
    Bytes bitsPastEnd = {0x04, 0x3D, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0xF0, 0x00, 0x0C, 0x00, 0xF1, 0x00, 0x08, 0x00, 0x60, 0xAA, 0xBB};  // EPCData 96 bits, 2 bytes
    const Row rows[] = {
        {"shorter than a header", Bytes(kResetOnly.begin(), kResetOnly.begin() + 9), RC_InvalidLength},
        {"length field disagrees", longer, RC_InvalidLength},
        {"bytes after the declared length", trailing, RC_InvalidLength},
        {"other protocol version", version2, RC_BadVersion},
        {"TLV longer than its parent", tlvPastParent, RC_InvalidLength},
        {"TLV length below its header", tlvTooShort, RC_InvalidLength},
        {"TV parameter of unknown size", unknownTv, RC_UnknownParameterType},
        {"word count past the parameter", wordsPastEnd, RC_FieldUnderrun},
        {"TV parameter cut short", cutTv, RC_FieldUnderrun},
        {"TLV header with a TV type", tvTypeInTlv, RC_UnknownParameterType},
        {"bit count past the parameter", bitsPastEnd, RC_FieldUnderrun},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CErrorDetails error;
        EXPECT_FALSE(decode(r.bytes, error));
        EXPECT_EQ(error.m_eResultCode, r.code) << error.m_whatStr;
    }
}

TEST(LlrpCodec, DeepNestingIsRefused)
{
    // ParameterError inside ParameterError, far deeper than any message needs.
    Bytes body;
    // Builds from the inside out: each pass wraps the body in 8 more bytes and then writes the new
    // total into the length at bytes 2 and 3. After 200 passes the body has 1600 bytes.
    for (int i = 0; i < 200; ++i) {
        Bytes outer = {0x01, 0x21, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02};
        outer.insert(outer.end(), body.begin(), body.end());
        outer[2] = static_cast<std::uint8_t>(outer.size() >> 8);
        outer[3] = static_cast<std::uint8_t>(outer.size());
        body = outer;
    }
    Bytes status = {0x01, 0x1F, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
    status.insert(status.end(), body.begin(), body.end());
    status[2] = static_cast<std::uint8_t>(status.size() >> 8);
    status[3] = static_cast<std::uint8_t>(status.size());
    Bytes m = {0x04, 0x64, 0, 0, 0, 0, 0, 0, 0, 0};
    m.insert(m.end(), status.begin(), status.end());
    // The message is 10 + 8 + 1600 = 1618 bytes, so the low two of the four length bytes are
    // enough. With all lengths consistent, the depth is what the decoder has to object to.
    m[4] = static_cast<std::uint8_t>(m.size() >> 8);
    m[5] = static_cast<std::uint8_t>(m.size());
    CErrorDetails error;
    EXPECT_FALSE(decode(m, error));
    EXPECT_EQ(error.m_eResultCode, RC_NestingTooDeep);
}

TEST(LlrpCodec, DumpMasksTheAccessPasswordAndEscapesPeerText)
{
    CC1G2Write w;
    w.setAccessPassword(0x12345678);
    const std::string xml = w.toXML();
    EXPECT_NE(xml.find("<AccessPassword>********</AccessPassword>"), std::string::npos);
    // 305419896 is 0x12345678 in decimal, so this catches a password printed as a plain number.
    EXPECT_EQ(xml.find("305419896"), std::string::npos);

    CLLRPStatus s;
    // The percent signs must come through unchanged, which shows the text is not used as a format
    // string, while the angle brackets must be escaped to keep the XML well formed.
    const std::string text = "%s%n<x>";
    s.setErrorDescription(llrp_utf8v_t{std::vector<llrp_u8_t>(text.begin(), text.end())});
    EXPECT_NE(s.toXML().find("%s%n&lt;x&gt;"), std::string::npos);

    // The dump is longer than the buffer, so it is cut to 15 characters plus the terminating zero
    // and reported as too long.
    char small[16];
    EXPECT_EQ(s.toXMLString(small, sizeof small), RC_ExcessiveLength);
    EXPECT_EQ(std::string(small).size(), 15u);
}

TEST(LlrpCodec, EveryTableTypeHasItsClass)
{
    std::unique_ptr<CTypeRegistry> registry(getTheTypeRegistry());
    // Message and parameter types are ten-bit numbers, so 1024 covers them all. The two have
    // separate number ranges, which is why each n is looked up in both.
    for (unsigned n = 0; n < 1024; ++n) {
        for (const CTypeDescriptor* t : {registry->lookupMessage(n), registry->lookupParameter(n)}) {
            if (!t)
                continue;
            std::unique_ptr<CElement> e(CTypeRegistry::makeElement(t));
            // typeid looks at the object's dynamic type. Getting the plain base class back would
            // mean that the type is in the table without a class of its own.
            EXPECT_NE(typeid(*e), t->isMessage() ? typeid(CMessage) : typeid(CParameter)) << t->m_pName;
        }
    }
}

// Truncated, oversized and random messages never crash the decoder (run
// under the sanitizers), and whatever decodes encodes again.
TEST(LlrpCodec, FuzzLoop)
{
    // The fixed seed makes each run produce the same inputs, so a failure can be repeated.
    std::mt19937 random(20240611u);
    const std::vector<Bytes> seeds = {kResetOnly, kReportSpec, kConnected, kTagReport};
    int decoded = 0;
    for (int i = 0; i < 100000; ++i) {
        Bytes b = seeds[random() % seeds.size()];
        switch (random() % 4) {
        case 0:  // flip bytes
            for (int k = 0, n = 1 + random() % 4; k < n; ++k)
                b[random() % b.size()] = static_cast<std::uint8_t>(random());
            break;
        case 1:  // truncate
            b.resize(random() % b.size());
            break;
        case 2:  // grow with garbage
            for (int k = 0, n = 1 + random() % 40; k < n; ++k)
                b.push_back(static_cast<std::uint8_t>(random()));
            break;
        default:  // random from the header on
            // Keeps the ten header bytes of the seed, and so a known message type, and randomises
            // the rest. The sizes run from 10 to 69.
            b.resize(10 + random() % 60);
            for (std::size_t k = 10; k < b.size(); ++k)
                b[k] = static_cast<std::uint8_t>(random());
        }
        // Keep the framing right half of the time so the body gets exercised.
        if (random() % 2 && b.size() >= 6) {
            b[2] = static_cast<std::uint8_t>(b.size() >> 24);
            b[3] = static_cast<std::uint8_t>(b.size() >> 16);
            b[4] = static_cast<std::uint8_t>(b.size() >> 8);
            b[5] = static_cast<std::uint8_t>(b.size());
            // Clears the three version bits and sets version 1, leaving the upper type bits alone:
            // 0xFF becomes 0xE7.
            b[0] = static_cast<std::uint8_t>((b[0] & 0xE3) | 0x04);
        }
        CErrorDetails error;
        if (auto m = decode(b, error)) {
            ++decoded;
            Bytes again;
            CErrorDetails encodeError;
            CCodec::encode(*m, again, encodeError);
            m->toXML();
        }
    }
    // Without this the loop could pass with every input refused at the header.
    EXPECT_GT(decoded, 1000) << "the loop reached the message bodies";
}
