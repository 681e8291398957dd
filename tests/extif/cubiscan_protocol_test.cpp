/*
 * Sends framed requests to the Cubiscan protocol handler and compares its replies byte for byte.
 * The replies are built from a status document, so a test writes or removes that document before
 * it asks. The fixture catches what the handler sends through a callback, and ask() pairs it with
 * the handler's return value. The last test sends the same frames through a TCP server instead.
 */
#include "extif/klei_cubiscan_protocol.h"
#include "extif/klei_tcp_interface.h"
#include "extif_test_util.h"
#include "tests/common/kl_test_root.h"
#include "utilities/kl_text.h"

#include <gtest/gtest.h>

namespace {

const std::string STX = "\x02";
// ETX, CR and LF. With STX in front, a frame is 4 bytes longer than its text.
const std::string TRAILER = "\x03\r\n";

std::string frame(const std::string& text)
{
    return STX + text + TRAILER;
}

class CubiscanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        protocol.setSendCallback([this](const std::string& text, void* client) {
            // The client pointer given to handle_request must come back unchanged, since it tells
            // whom the reply is for.
            EXPECT_EQ(client, &context);
            // Appending means that a reply sent in several pieces is still compared as a whole.
            sent += text;
            return true;
        });
    }
    // Result of handle_request and everything it sent.
    std::pair<bool, std::string> ask(const std::string& request)
    {
        // Otherwise a request that gets no reply would seem to repeat the one before.
        sent.clear();
        const bool ok = protocol.handle_request(request, &context);
        return {ok, sent};
    }

    // Members are built in this order, so the test root exists before the protocol and outlives
    // it.
    KL_TestRoot root;
    KLEI_cubiscan_protocol protocol;
    int context = 0;
    std::string sent;
};

TEST_F(CubiscanTest, CommandTable)
{
    writeStatus(StatusDoc());  // 1200 x 800 x 1500 mm, 25000 g
    // Lengths go out in centimetres and the weight in kilograms: 1200 mm becomes 120.0 and 25000 g
    // becomes 025.00.
    const std::string measure = frame("MAH000000,L120.0,W080.0,H150.0,M,K025.00,D000.00,M,F0000,D");
    ASSERT_EQ(measure.size(), 62u);
    struct Case {
        std::string request;
        bool result;
        std::string reply;
    };
    // Three outcomes: a reply, silent acceptance (true with nothing sent) and a malformed frame
    // (false). An unknown command is still a valid frame and gets ?N; commands are case-sensitive,
    // as the small m shows.
    const Case cases[] = {
        {frame("M"), true, measure},
        {frame("C"), true, measure},
        {frame("U"), true,
         frame("UAMMD000010000"
               "0")},
        {frame("T"), true, frame("TA00")},
        {frame("A"), true, frame("?N")},
        {frame("m"), true, frame("?N")},
        {frame(""), true, frame("?N")},
        {frame("\""), true, ""},
        {frame("#"), true, ""},
        {frame("D"), true, ""},
        {frame("F"), true, ""},
        {frame("L"), true, ""},
        {frame("S"), true, ""},
        {frame("V"), true, ""},
        {frame("Z"), true, ""},
        {frame("~"), true, ""},
        {"M" + TRAILER, false, ""},                // no STX
        {STX + "M\n", false, ""},                  // no ETX CR
        {STX + "M" + TRAILER + "X\n", false, ""},  // trailer not at the end
    };
    for (const auto& c : cases) {
        const auto got = ask(c.request);
        // Printed as hex because the control characters would not show in the output.
        EXPECT_EQ(got.first, c.result) << KL_stringToHex(c.request);
        EXPECT_EQ(got.second, c.reply) << KL_stringToHex(c.request);
    }
    // 15 characters of text and 4 of framing.
    EXPECT_EQ(frame("UAMMD000010000"
                    "0")
                  .size(),
              19u);
}

TEST_F(CubiscanTest, MeasureConversions)
{
    struct Case {
        const char* dimUnit;
        const char* length;
        const char* weight;
        const char* scaleFactor;
        const char* weightUnit;
        const char* expected;
    };
    // Width and height keep their defaults of 800 and 1500, read in each case's unit: 800 m is
    // 80000 cm. The scale factor is a power of ten, so 2500 with 1 is 25000 g, or 25 kg, and 10000
    // with -2 is 100 oz, or 2.83 kg.
    const Case cases[] = {
        // inches and ounces: lengths as they stand, weight in pounds
        {"in", "12.5", "160", "0", "oz", "MAH000000,L012.5,W800.0,H1500.,E,K010.00,D000.00,E,F0000,D"},
        // inches and grams: pounds
        {"in", "10", "1000", "0", "g", "MAH000000,L010.0,W800.0,H1500.,E,K002.20,D000.00,E,F0000,D"},
        // a length of 1234.5 cm is cut to its first five characters
        {"cm", "1234.5", "2500", "1", "g", "MAH000000,L1234.,W800.0,H1500.,M,K025.00,D000.00,M,F0000,D"},
        // metres, ounces to kilograms, scale factor applied
        {"m", "1.2", "10000", "-2", "oz", "MAH000000,L120.0,W80000,H15000,M,K002.83,D000.00,M,F0000,D"},
    };
    for (const auto& c : cases) {
        StatusDoc doc;
        doc.dimUnit = c.dimUnit;
        doc.length = c.length;
        doc.weight = c.weight;
        doc.scaleFactor = c.scaleFactor;
        doc.weightUnit = c.weightUnit;
        writeStatus(doc);
        std::string reply;
        ASSERT_TRUE(protocol.handle_continuous_measure(reply)) << c.dimUnit;
        EXPECT_EQ(reply, frame(c.expected)) << c.dimUnit;
        // The size stays at 62 even for cut numbers, because each field has a fixed width.
        EXPECT_EQ(reply.size(), 62u);
    }
}

TEST_F(CubiscanTest, ReadyDocumentGivesZeros)
{
    StatusDoc doc;
    // Before a capture the units are reported as English (E), whatever the zeros stand for.
    doc.status = "READY";
    doc.captured = false;
    writeStatus(doc);
    EXPECT_EQ(ask(frame("M")).second, frame("MAH000000,L000.0,W000.0,H000.0,E,K000.00,D000.00,E,F0000,D"));
    EXPECT_EQ(ask(frame("U")).second, frame("UAEED000010000"
                                            "0"));
}

TEST_F(CubiscanTest, UnreadableDocumentOrNonNumericValueGivesNoMeasure)
{
    // Without a document a measure fails and sends nothing, but the units request still answers,
    // just as it does for READY.
    removeStatus();
    EXPECT_EQ(ask(frame("M")), std::make_pair(false, std::string()));
    EXPECT_EQ(ask(frame("U")), std::make_pair(true, frame("UAEED000010000"
                                                          "0")));
    // 12x shows that a number with trailing characters is refused rather than read as 12.
    for (const char* bad : {"", "abc", "12x"}) {
        StatusDoc doc;
        doc.width = bad;
        writeStatus(doc);
        EXPECT_EQ(ask(frame("M")), std::make_pair(false, std::string())) << bad;
    }
    StatusDoc doc;
    doc.weight = "heavy";
    writeStatus(doc);
    EXPECT_EQ(ask(frame("C")), std::make_pair(false, std::string()));
}

TEST(CubiscanTcpTest, FramesEndAtLineFeedOverTcp)
{
    KL_TestRoot root;
    writeStatus(StatusDoc());
    // Port 0 lets the system pick a free port, which the client then gets from server.port().
    KLEI_tcp_interface server("Cubiscan", "0");
    ASSERT_TRUE(server.start());
    KL_LoopbackClient client(server.port());
    // The CR inside the frame does not end it; two frames in one chunk get two replies.
    client.send(frame("T") + frame("M"));
    // The first reply ends in 0 before its trailer, so waiting for D and the trailer reads on to
    // the end of the second.
    EXPECT_EQ(client.readUntil("D" + TRAILER),
              frame("TA00") + frame("MAH000000,L120.0,W080.0,H150.0,M,K025.00,D000.00,M,F0000,D"));
    server.stop();
}

}  // namespace
