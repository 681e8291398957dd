/*
 * Checks the shared helpers for text, time, XML, files, processes and socket sending against fixed
 * expected results. Pure text functions run through tables of cases, with the input added to the
 * failure message so a broken row can be found. The file tests work below a KL_TestRoot and also
 * look for temporary files left behind. The SendAllBy tests drive a hand-set clock, so a deadline
 * passes when the test advances it and not because the machine is slow; their threads are joined
 * before plain results are read.
 */
#include "tests/common/kl_fake_clock.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_test_root.h"
#include "tests/common/kl_xml_text.h"
#include "utilities/kl_files.h"
#include "utilities/kl_process.h"
#include "utilities/kl_socket_io.h"
#include "utilities/kl_text.h"
#include "utilities/kl_time.h"
#include "utilities/kl_xml.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace {

pt::ptree parse(const std::string& xml)
{
    return KL_ParseXmlText(xml);
}

}  // namespace

TEST(Utils, Trim)
{
    // Each side is trimmed on its own and blanks between words stay: "  a b  " gives "a b  " on
    // the left and "  a b" on the right. Text made of blanks alone becomes empty from either side,
    // with vertical tab and form feed counted as blanks.
    struct {
        const char* in;
        const char* left;
        const char* right;
    } cases[] = {
        {"", "", ""},          {" \t\n\v\f\r", "", ""}, {"  a b  ", "a b  ", "  a b"}, {"\r\nx\r\n", "x\r\n", "\r\nx"},
        {"abc", "abc", "abc"},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(KL_ltrim(tc.in), tc.left) << '"' << tc.in << '"';
        EXPECT_EQ(KL_rtrim(tc.in), tc.right) << '"' << tc.in << '"';
    }
}

TEST(Utils, FloatToFixedStr)
{
    // The resolution sets the number of decimals and not a step to round to: 0.25 and 0.01 give
    // two, 0.005 gives three, 1 and above give none, and so does 0.0004. That is why 2.0 at
    // resolution 10 stays "2". Exact halves go to the even digit, so 12.5 becomes "12" and -1.25
    // becomes "-1.2".
    struct {
        float value;
        float resolution;
        const char* text;
    } cases[] = {
        {1.23456f, 0.01f, "1.23"},   {2.46f, 0.1f, "2.5"},  {7.0f, 0.005f, "7.000"}, {5.0f, 0.0004f, "5"},
        {3.14159f, 0.001f, "3.142"}, {2.0f, 0.25f, "2.00"}, {2.0f, 0.5f, "2.0"},     {2.0f, 1.0f, "2"},
        {12.5f, 2.0f, "12"},         {2.0f, 10.0f, "2"},    {-1.25f, 0.1f, "-1.2"},  {0.0f, 0.01f, "0.00"},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(KL_floatToFixedStr(tc.value, tc.resolution), tc.text) << tc.value << " / " << tc.resolution;
}

TEST(Utils, StrToBool)
{
    // Case and surrounding blanks do not count, but the whole word must match: "y" and "truee" are
    // false. Unknown text, a number other than 1 and empty text give false instead of an error.
    struct {
        const char* text;
        bool value;
    } cases[] = {
        {" Yes ", true}, {"TRUE", true}, {"true", true}, {"1", true},   {"On", true},   {"\tyes\n", true},
        {"y", false},    {"2", false},   {"", false},    {"no", false}, {"off", false}, {"truee", false},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(KL_strToBool(tc.text), tc.value) << '"' << tc.text << '"';
}

TEST(Utils, StringToHex)
{
    // The length is passed because the first byte is zero and would otherwise end the literal.
    // Each byte gives two lower-case digits, and empty input still gets the prefix.
    EXPECT_EQ(KL_stringToHex(std::string("\x00\xab", 2)), "0x00ab");
    EXPECT_EQ(KL_stringToHex(""), "0x");
    EXPECT_EQ(KL_stringToHex("AZ\xff"), "0x415aff");
}

TEST(Utils, PrintableKeepsTextAndEscapesDeviceBytes)
{
    // The device bytes are given with their length, 9, since they end in a zero byte. The literal
    // is split after \x02 because the hex escape would otherwise take in the digits 1 and 2 that
    // follow. A backslash in the input is doubled, so it cannot be confused with an escape that
    // KL_printable wrote itself.
    const struct {
        const char* name;
        std::string bytes;
        std::string printable;
    } cases[] = {
        {"plain text", "ST,GS, 12.5,kg", "ST,GS, 12.5,kg"},
        {"line ends and tab", "a\r\n\tb", "a\\r\\n\\tb"},
        {"control and high bytes",
         std::string("\x02"
                     "12\x1b[2J\xff\x00",
                     9),
         "\\x0212\\x1b[2J\\xff\\x00"},
        {"backslash", "a\\xb", "a\\\\xb"},
        {"empty", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KL_printable(c.bytes), c.printable) << c.name;
}

TEST(Utils, UrlCredentialsAreMaskedWhereverAUrlStands)
{
    const struct {
        const char* name;
        const char* text;
        const char* masked;
    } cases[] = {
        {"no url", "a@b and c", "a@b and c"},
        {"url without credentials", "rtsp://10.0.0.8/s?x=a@b", "rtsp://10.0.0.8/s?x=a@b"},
        {"user and password", "rtsp://u:pw@10.0.0.8/s", "rtsp://***@10.0.0.8/s"},
        {"at sign in the password", "rtsp://u:p@w@10.0.0.8", "rtsp://***@10.0.0.8"},
        {"inside an element", "<Path>http://u:pw@cam</Path>", "<Path>http://***@cam</Path>"},
        {"inside an attribute", "<C Path=\"http://u:pw@cam\"/>", "<C Path=\"http://***@cam\"/>"},
        {"two urls", "rtsp://a:1@h1/x rtsp://h2/y rtsp://b:2@h3", "rtsp://***@h1/x rtsp://h2/y rtsp://***@h3"},
        {"scheme alone", "rtsp://", "rtsp://"},
        {"empty authority", "rtsp:///s@x", "rtsp:///s@x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KL_maskUrlCredentials(c.text), c.masked) << c.name;
}

TEST(Utils, Crc32)
{
    const boost::regex form("0x[0-9a-f]{8}");
    // A Crc element at the top level is left out of the sum, wherever it stands: the three rows
    // around <a>1</a> share one value. A document with nothing else sums to zero, which must still
    // be printed with all eight digits.
    struct {
        const char* xml;
        const char* crc;
    } cases[] = {
        {"<Crc>0x1234</Crc>", "0x00000000"},
        {"<a>1</a>", "0x0cdb2868"},
        {"<a>1</a><Crc>0xdeadbeef</Crc>", "0x0cdb2868"},
        {"<Crc>x</Crc><a>1</a><Crc>y</Crc>", "0x0cdb2868"},
        {"<KLStatus Version=\"2.0\"><DateTime>x</DateTime></KLStatus>", "0xd66b7b8d"},
        {"<b/><a>1</a>", "0x5312260f"},
    };
    for (const auto& tc : cases) {
        const std::string crc = KL_GetCrc32(parse(tc.xml));
        EXPECT_EQ(crc, tc.crc) << tc.xml;
        EXPECT_TRUE(boost::regex_match(crc, form)) << crc;
    }
    // Order matters; a deeper Crc is covered.
    EXPECT_NE(KL_GetCrc32(parse("<a>1</a><b/>")), KL_GetCrc32(parse("<b/><a>1</a>")));
    // Two documents that differ only in a nested Crc must differ in their sum, since the exception
    // holds for the top level alone.
    EXPECT_NE(KL_GetCrc32(parse("<r><Crc>1</Crc></r>")), KL_GetCrc32(parse("<r><Crc>2</Crc></r>")));
}

TEST(Utils, CompactXml)
{
    // The text comes back unchanged: no declaration, no added blanks, empty elements in the short
    // form and the ampersand escaped again. An empty tree gives empty text.
    EXPECT_EQ(KL_compactXml(parse("<a x=\"1\">t<b/><c>&amp;</c></a>")), "<a x=\"1\">t<b/><c>&amp;</c></a>");
    EXPECT_EQ(KL_compactXml(pt::ptree()), "");
}

TEST(Utils, DateTimeFormatAndZones)
{
    const boost::regex form(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} [+-]\d{4})");
    EXPECT_TRUE(boost::regex_match(KL_DateTime(), form)) << KL_DateTime();

    // The offset is worked out once per process: each zone runs in a fresh
    // process, which then switches zone and must keep its first offset.
    const std::string probe = KL_BuildProgram("tests/utilities/kl_datetime_probe");
    // POSIX zone texts count hours west of Greenwich as positive, so the sign turns round in the
    // output: IST-5:30 lies east and prints +0530, XXX3:30 lies west and prints -0330.
    struct {
        const char* tz;
        const char* offset;
    } cases[] = {
        {"UTC0", "+0000"}, {"XXX3:30", "-0330"}, {"IST-5:30", "+0530"}, {"CET-1", "+0100"}, {"ABC-2", "+0200"},
    };
    for (const auto& tc : cases) {
        std::string out;
        // The zone is set through env, so it holds for the probe alone and this process keeps its
        // own. XYZ-9 is the zone the probe switches to; an offset worked out again would show as
        // +0900 in the second line.
        ASSERT_EQ(KL_Run({"env", std::string("TZ=") + tc.tz, probe, "XYZ-9"}, &out), 0) << probe << ":\n" << out;
        std::istringstream lines(out);
        std::string first, second;
        std::getline(lines, first);
        std::getline(lines, second);
        EXPECT_TRUE(boost::regex_match(first, form)) << first;
        // The last six characters are a blank, the sign and four digits, for example " +0100".
        EXPECT_EQ(first.substr(first.size() - 6), std::string(" ") + tc.offset) << tc.tz;
        EXPECT_EQ(second.substr(second.size() - 6), std::string(" ") + tc.offset) << tc.tz;
    }
}

// Gives each test its own KL_TestRoot, because the framework builds a new fixture object for every
// TEST_F.
class WriteXmlTest : public ::testing::Test {
protected:
    KL_TestRoot root;
    std::string target() const { return root.path("/dev/shm/karlon/KarlonStatus.xml"); }
    // Counts names holding "-tmp-", the mark KL_replaceFile puts into its temporary names. It
    // looks in the status folder alone, so a test must write there for a count of zero to mean
    // anything.
    int leftovers() const
    {
        int n = 0;
        for (auto& e : fs::directory_iterator(root.path("/dev/shm/karlon")))
            if (e.path().filename().string().find("-tmp-") != std::string::npos)
                ++n;
        return n;
    }
};

TEST_F(WriteXmlTest, ReplacesTargetWithTrailingLineFeed)
{
    root.write("/dev/shm/karlon/KarlonStatus.xml", "old");
    const pt::ptree tree = parse("<KLStatus Status=\"READY\"><DateTime>now</DateTime></KLStatus>");
    KL_writeXml(target(), tree);
    const std::string text = root.read("/dev/shm/karlon/KarlonStatus.xml");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // without scanning the text.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u);
    EXPECT_EQ(parse(text), tree);
    EXPECT_EQ(leftovers(), 0);

    // The second write replaces the first and indents by one tab per level, which puts DateTime on
    // its own line after a single tab.
    KL_writeXml(target(), tree, std::locale(), KL_XmlSettings('\t', 1, "utf-8"));
    EXPECT_NE(root.read("/dev/shm/karlon/KarlonStatus.xml").find("\n\t<DateTime>"), std::string::npos);
}

TEST_F(WriteXmlTest, MissingFolderFailsWithoutTarget)
{
    const std::string path = root.path("/no/such/folder/x.xml");
    // KL_writeXml reports failure by throwing, whereas KL_replaceFile returns false.
    EXPECT_ANY_THROW(KL_writeXml(path, parse("<a/>")));
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(WriteXmlTest, ConcurrentWritersNeverShareATemporaryFile)
{
    // Atomic because eight threads may count at once.
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        // The number t is captured by value, since the loop changes it while the threads run; the
        // rest is shared by reference and outlives them through the join below. Exceptions are
        // caught and counted inside the thread, because one that left it would end the whole
        // process.
        writers.emplace_back([&, t] {
            pt::ptree tree;
            tree.put("KLStatus.<xmlattr>.Writer", t);
            tree.put("KLStatus.Payload", std::string(2000, static_cast<char>('a' + t)));
            for (int i = 0; i < 40; ++i) {
                try {
                    KL_writeXml(target(), tree);
                } catch (...) {
                    ++failures;
                }
            }
        });
    }
    // A reader sees only whole documents.
    for (int i = 0; i < 200; ++i) {
        // The target may not exist until the first writer has renamed its file, so a failed open
        // is skipped. Once open, the stream keeps reading the same file even if a later rename
        // puts another in its place.
        std::ifstream in(target());
        if (!in)
            continue;
        pt::ptree doc;
        EXPECT_NO_THROW(pt::read_xml(in, doc));
    }
    // The count of failures and the folder's content are final only after all 320 writes have
    // ended.
    for (auto& w : writers)
        w.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(leftovers(), 0);
    pt::ptree doc;
    ASSERT_NO_THROW(pt::read_xml(target(), doc));
    EXPECT_EQ(doc.get<std::string>("KLStatus.Payload").size(), 2000u);
}

TEST_F(WriteXmlTest, ReplaceFileSwapsTheWholeContentOrNothing)
{
    const std::string path = root.path("/data/karlon/klcaptureid");
    ASSERT_TRUE(KL_replaceFile(path, "41"));
    EXPECT_EQ(root.read("/data/karlon/klcaptureid"), "41");
    ASSERT_TRUE(KL_replaceFile(path, "7"));
    EXPECT_EQ(root.read("/data/karlon/klcaptureid"), "7");  // not "71"
    std::string content;
    ASSERT_TRUE(KL_readFile(path, content));
    EXPECT_EQ(content, "7");

    // A target that cannot be replaced keeps what it held, and no temporary file stays.
    root.write("/dev/shm/karlon/busy/inside", "x");
    // The target is a folder with a file in it, so a rename over it fails after the temporary file
    // was already written. That file lies beside the target, in the folder leftovers() searches.
    EXPECT_FALSE(KL_replaceFile(root.path("/dev/shm/karlon/busy"), "new"));
    EXPECT_EQ(root.read("/dev/shm/karlon/busy/inside"), "x");
    EXPECT_EQ(leftovers(), 0);
    EXPECT_FALSE(KL_replaceFile(root.path("/no/such/folder/x"), "new"));
    EXPECT_FALSE(KL_readFile(root.path("/no/such/folder/x"), content));
    // A folder can be opened for reading but not read, so this reaches the failure after the open,
    // unlike the missing path above.
    EXPECT_FALSE(KL_readFile(root.path("/dev/shm/karlon/busy"), content));
}

TEST(Utils, ReadXmlRefusesDeepNestingBeforeParsing)
{
    // Writes all opening texts first and then all closing ones, which nests them. With an empty
    // closing text the elements stand side by side instead.
    auto nested = [](int depth, const std::string& open, const std::string& close) {
        std::string text;
        for (int i = 0; i < depth; ++i)
            text += open;
        for (int i = 0; i < depth; ++i)
            text += close;
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    // The limit itself is accepted and one level more is refused. The 10000 empty elements show
    // that depth is counted and not the number of tags. The 300 tags inside a comment and a CDATA
    // section exceed the limit of 256, so the document would be refused if they were counted.
    const Case cases[] = {
        {"at the limit", nested(KL_XML_MAX_DEPTH, "<a>", "</a>"), true},
        {"one level deeper", nested(KL_XML_MAX_DEPTH + 1, "<a>", "</a>"), false},
        {"hundreds of thousands of levels", nested(300000, "<a>", "</a>"), false},
        {"with attributes and blanks", nested(KL_XML_MAX_DEPTH + 1, "<a x=\"1\" >", "</a >"), false},
        {"empty elements side by side", "<r>" + nested(10000, "<a/>", "") + "</r>", true},
        {"markup inside quotes, comments and CDATA",
         "<r x=\"<a><a>\"><!-- " + nested(300, "<a>", "") + " --><![CDATA[" + nested(300, "<a>", "") +
             "]]><?pi <a>?></r>",
         true},
    };
    for (const Case& c : cases) {
        pt::ptree tree;
        std::string reason;
        EXPECT_EQ(KL_readXml(c.text, tree, &reason), c.accepted) << c.name << ": " << reason;
        if (!c.accepted) {
            EXPECT_EQ(reason, "elements nested deeper than 256 levels") << c.name;
        }
    }
    // An element left open is far below the depth limit, so this refusal comes from malformed text
    // and must bring a reason as well.
    pt::ptree tree;
    std::string reason;
    EXPECT_FALSE(KL_readXml("<a>", tree, &reason));
    EXPECT_FALSE(reason.empty());
}

TEST(Utils, OneLineXmlKeepsLineBreaksInsideValues)
{
    // The values hold line feeds and a carriage return, both in an attribute and in an element.
    // The written line may contain no raw line feed, yet reading it must restore the same
    // characters, so they cannot simply be dropped or turned into blanks.
    pt::ptree record;
    record.put("<xmlattr>.Note", "x\ny");
    record.put("Barcode", "a\nb\r\nc");
    pt::ptree doc;
    doc.add_child("r", record);
    const std::string line = KL_oneLineXml(doc);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    pt::ptree back;
    ASSERT_TRUE(KL_readXml(line, back, nullptr, 0));
    EXPECT_EQ(back, doc);
}

TEST(Utils, ExecAndRun)
{
    // KL_Exec takes a command line for a shell, which the pipe in the next call relies on, and
    // returns what the command printed.
    EXPECT_EQ(KL_Exec("true"), "");
    EXPECT_EQ(KL_Exec("head -c 1000 /dev/zero | tr '\\0' a"), std::string(1000, 'a'));

    // Data in an argument vector never reaches a shell.
    std::string out;
    EXPECT_EQ(KL_Run({"printf", "%s", "a;b $(echo x) `id` | c"}, &out), 0);
    EXPECT_EQ(out, "a;b $(echo x) `id` | c");
    // The exit status is handed through as it is. A program that cannot be started gives 127, as
    // in a shell, and an empty argument vector gives -1.
    EXPECT_EQ(KL_Run({"sh", "-c", "exit 3"}), 3);
    EXPECT_EQ(KL_Run({"/no/such/program"}), 127);
    EXPECT_EQ(KL_Run({}), -1);
}

namespace {

// What arrived on the socket by now, read without waiting for more.
size_t drain(int fd)
{
    size_t got = 0;
    char buffer[65536];
    for (;;) {
        // With MSG_DONTWAIT an empty socket gives -1 at once and a closed peer gives 0; both end
        // the loop.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
            return got;
        got += static_cast<size_t>(n);
    }
}

}  // namespace

// A peer that reads a little now and then lets every single send go through,
// yet the whole data is bounded by one deadline.
TEST(SendAllBy, OneDeadlineBoundsTheWholeDataHoweverMuchGetsThrough)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Small buffers keep the 4 MiB from fitting into the socket, so the sender has to wait for the
    // peer again and again.
    const int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    KL_HandClock clock;
    const std::string data(4 << 20, 'x');
    // One second on the hand clock: the three steps below reach 900 ms, and the fourth advance, to
    // 1200 ms, passes it.
    const auto deadline = clock.now() + std::chrono::seconds(1);
    std::atomic<bool> ended{false};
    bool sent = true;
    int error = 0;
    std::thread sender([&] {
        sent = KL_sendAllBy(fds[0], data.data(), data.size(), deadline, clock);
        // errno belongs to the thread, so it is copied here before the main thread can ask for it.
        // The flag is set last, after both results are stored.
        error = errno;
        ended = true;
    });

    // 300 ms on the clock at a time, the peer takes what has come; some always has.
    size_t received = 0;
    for (int step = 1; step <= 3; ++step) {
        clock.advance(std::chrono::milliseconds(300));
        // This wait runs in real time, up to 30 s, and only lets the sender thread get going; the
        // hand clock stands still meanwhile.
        pollfd p{fds[1], POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 30000), 1);
        received += drain(fds[1]);
        EXPECT_FALSE(ended) << "before the deadline, step " << step;
    }
    clock.advance(std::chrono::milliseconds(300));
    // Up to 3000 rounds of 10 ms give a slow machine about 30 s to notice the deadline. The peer
    // goes on reading, so the send must end because of the deadline and not for want of progress.
    for (int i = 0; i < 3000 && !ended; ++i) {
        received += drain(fds[1]);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended) << "still sending past the deadline";
    ::close(fds[1]);  // ends a send still waiting
    sender.join();
    ::close(fds[0]);
    EXPECT_FALSE(sent);
    EXPECT_EQ(error, ETIMEDOUT);
    // Part of the data got through but not all, which shows that progress did not renew the
    // deadline.
    EXPECT_GT(received, 0u);
    EXPECT_LT(received, data.size());
}

TEST(SendAllBy, APeerThatTakesEverythingInTimeGetsIt)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    KL_HandClock clock;
    const std::string data(1 << 20, 'y');
    size_t received = 0;
    std::thread reader([&] {
        char buffer[65536];
        ssize_t n;
        // The loop ends when recv returns 0, which the shutdown of the sending side brings about
        // once all data has been read.
        while ((n = ::recv(fds[1], buffer, sizeof buffer, 0)) > 0)
            received += static_cast<size_t>(n);
    });
    // The clock stands: however long the peer takes, the deadline is not reached.
    EXPECT_TRUE(KL_sendAllBy(fds[0], data.data(), data.size(), clock.now() + std::chrono::milliseconds(1), clock));
    ::shutdown(fds[0], SHUT_WR);
    // The count is a plain variable written by the reader thread, so it may be read only after the
    // join.
    reader.join();
    EXPECT_EQ(received, data.size());
    // Past the deadline, a socket with room still takes a short text at once.
    clock.advance(std::chrono::seconds(5));
    // Sends in the other direction, where nothing is queued, with a deadline one second in the
    // past. It succeeds only if sending is tried before the deadline is checked.
    EXPECT_TRUE(KL_sendAllBy(fds[1], "ok", 2, clock.now() - std::chrono::seconds(1), clock));
    ::close(fds[0]);
    ::close(fds[1]);
}
