/*
 * Checks how the log level is found, how records are filtered and laid out on standard error, when
 * they go to syslog instead, and how repeated failures are held back. The console tests point
 * descriptor 2 at a file, set up logging, write records, put the descriptor back and then examine
 * the file. JOURNAL_STREAM and the logging setup belong to the whole process, so LoggingTest
 * resets both after each test. The repeat test moves its clock by hand, so minutes pass without
 * waiting.
 */
#include "tests/common/kl_fake_clock.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_test_root.h"
#include "utilities/kl_log.h"

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sends standard error to a file while it lives; lines() reads what came.
class StderrToFile {
public:
    explicit StderrToFile(const std::string& path) : m_path(path)
    {
        // Text already buffered belongs to the old target, so it is flushed before descriptor 2
        // changes.
        std::fflush(stderr);
        // The copy keeps the old target open; without it dup2 would close the last way back.
        m_saved = ::dup(2);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0) << path;
        if (fd >= 0) {
            ::dup2(fd, 2);
            ::close(fd);
        }
    }
    ~StderrToFile() { restore(); }
    // May be called early and again by the destructor: m_saved is -1 after the first call, so the
    // second does nothing.
    void restore()
    {
        if (m_saved < 0)
            return;
        // Buffered text must reach the file before descriptor 2 points back.
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
        m_saved = -1;
    }
    // Reads the file afresh by its path, so it works before and after restore(). An empty file
    // gives an empty string.
    std::string text() const
    {
        std::ifstream in(m_path);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::string m_path;
    int m_saved = -1;
};

// Device and inode number of whatever descriptor 2 points at now, as "device:inode", the form
// systemd gives JOURNAL_STREAM. Call it after the redirection, or it describes the old target.
std::string stderrIdentity()
{
    struct stat st;
    if (fstat(2, &st) != 0)
        return "";
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

class LoggingTest : public ::testing::Test {
protected:
    KL_TestRoot root;
    // StderrToFile creates a missing file but no missing folder, so the path is prepared here.
    void SetUp() override { root.write("/tmp/stderr.txt", ""); }
    void TearDown() override
    {
        // The variable goes first, because KL_InitLogging chooses its target by it.
        unsetenv("JOURNAL_STREAM");
        KL_InitLogging("debug");
    }
};

}  // namespace

TEST_F(LoggingTest, LevelFromConfigurationFile)
{
    EXPECT_EQ(KL_LogLevelFromConfig(), "debug");  // no file

    // The level comes back as written, "INFO" and not "info". A missing element and a file that
    // does not parse both give the default.
    struct {
        const char* content;
        const char* level;
    } cases[] = {
        {"<Configuration><UnprotectedParameters><LogLevel>INFO</LogLevel></UnprotectedParameters></Configuration>",
         "INFO"},
        {"<Configuration><UnprotectedParameters/></Configuration>", "debug"},
        {"<Configuration><Unclosed></Configuration>", "debug"},
    };
    for (const auto& tc : cases) {
        root.write("/var/protected/karlon/config.xml", tc.content);
        EXPECT_EQ(KL_LogLevelFromConfig(), tc.level) << tc.content;
    }
    // No model preset is consulted.
    std::remove(root.path("/var/protected/karlon/config.xml").c_str());
    EXPECT_EQ(KL_LogLevelFromConfig(), "debug");
}

TEST(Logging, SeverityNamesInAnyCase)
{
    using boost::log::trivial::severity_level;
    struct {
        const char* text;
        bool ok;
        severity_level level;
    } cases[] = {
        {"trace", true, boost::log::trivial::trace}, {"Debug", true, boost::log::trivial::debug},
        {"INFO", true, boost::log::trivial::info},   {"Warning", true, boost::log::trivial::warning},
        {"error", true, boost::log::trivial::error}, {"FATAL", true, boost::log::trivial::fatal},
        {"", false, boost::log::trivial::debug},     {"verbose", false, boost::log::trivial::debug},
    };
    for (const auto& tc : cases) {
        severity_level level = boost::log::trivial::debug;
        EXPECT_EQ(KL_ParseSeverity(tc.text, level), tc.ok) << tc.text;
        // For a refused name just the return value counts; the level in that row is a filler.
        if (tc.ok) {
            EXPECT_EQ(level, tc.level) << tc.text;
        }
    }
}

TEST_F(LoggingTest, ConsoleFormatAndFilter)
{
    // Unset, well formed but naming another file, and unreadable: in all three cases the records
    // must stay on standard error.
    struct {
        const char* journal;  // nullptr: not set
    } cases[] = {{nullptr}, {"1:1"}, {"garbage"}};
    // Date and time with microseconds, two bracketed fields of which the second is a number, then
    // severity and message. regex_match needs the whole line to fit, so extra text fails too.
    const boost::regex line(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \[[^\]]+\] \[\d+\] <(info|warning)> (shown|also shown))");
    for (const auto& tc : cases) {
        StderrToFile capture(root.path("/tmp/stderr.txt"));
        if (tc.journal)
            setenv("JOURNAL_STREAM", tc.journal, 1);
        else
            unsetenv("JOURNAL_STREAM");
        KL_InitLogging("Info");
        BOOST_LOG_TRIVIAL(debug) << "hidden";
        BOOST_LOG_TRIVIAL(info) << "shown";
        BOOST_LOG_TRIVIAL(warning) << "also shown";
        capture.restore();
        KL_InitLogging("debug");

        std::istringstream text(capture.text());
        std::string l;
        int count = 0;
        while (std::getline(text, l)) {
            EXPECT_TRUE(boost::regex_match(l, line)) << l;
            ++count;
        }
        // Three records were written and the debug one lies below the level "Info".
        EXPECT_EQ(count, 2) << capture.text();
    }
}

TEST_F(LoggingTest, JournalStreamOfStandardErrorSelectsSyslog)
{
    StderrToFile capture(root.path("/tmp/stderr.txt"));
    // Taken after the capture began, so the variable names the capture file, which is standard
    // error at this moment.
    setenv("JOURNAL_STREAM", stderrIdentity().c_str(), 1);
    KL_InitLogging("debug");
    BOOST_LOG_TRIVIAL(info) << "kl logging test record";
    capture.restore();
    KL_InitLogging("debug");
    // An empty file shows that the record did not go to standard error.
    EXPECT_EQ(capture.text(), "");
}

TEST_F(LoggingTest, UnknownLevelMeansDebug)
{
    StderrToFile capture(root.path("/tmp/stderr.txt"));
    unsetenv("JOURNAL_STREAM");
    KL_InitLogging("verbose");
    BOOST_LOG_TRIVIAL(trace) << "hidden";
    BOOST_LOG_TRIVIAL(debug) << "shown";
    capture.restore();
    KL_InitLogging("debug");
    const std::string text = capture.text();
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_NE(text.find("<debug> shown"), std::string::npos);
}

// A failure on every pass for minutes: one line at once, then a line a
// minute with the count; other failures are not held back by it.
TEST(RepeatLog, RepeatsAreCountedAndReportedOnceAMinute)
{
    KL_HandClock clock;
    KL_RepeatLog failures(clock);
    KL_LogCapture log;
    const std::string live = "Failed to save data to /dev/shm/karlon/KLLiveImage.jpg";
    for (int pass = 0; pass < 100; ++pass) {
        failures.failed("live", live);
        clock.advance(std::chrono::milliseconds(300));  // 30 s in all
    }
    // The first failure is logged; the other 99 fall within 30 seconds and are held back.
    EXPECT_EQ(log.lines(), std::vector<std::string>{live});

    failures.failed("other", "Failed to save data to /dev/shm/karlon/Intensity_2.jpg");
    EXPECT_EQ(log.count("Intensity_2.jpg"), 1);
    // Pass number p runs at 30 + 0.3 * p seconds, so the last one, p = 100, comes exactly 60
    // seconds after the first line. That is why the loop has 101 passes.
    for (int pass = 0; pass <= 100; ++pass) {
        failures.failed("live", live);
        clock.advance(std::chrono::milliseconds(300));
    }
    // The first repeat a minute after the first line reports the 200 since.
    EXPECT_EQ(log.count(live), 2);
    // 99 repeats from the first loop and 101 from this one, the reporting call included, make 200.
    EXPECT_EQ(log.count(live + " (200 times since the last report)"), 1);

    // Another failure of the same thing is a new one.
    failures.failed("live", "Failed to save data to /dev/shm/karlon/KLLiveImage.jpg: no encoder");
    EXPECT_EQ(log.count("no encoder"), 1);

    // A success ends the run and reports what was held back; the next failure
    // is logged at once again.
    for (int pass = 0; pass < 3; ++pass)
        failures.failed("live", live);
    // The first line, the minute report, the "no encoder" line, which begins with the same text,
    // and one new line because the text changed back. The last two calls are held back.
    EXPECT_EQ(log.count(live), 4);  // with the one "no encoder" line
    failures.succeeded("live");
    EXPECT_EQ(log.count(live + " (2 times since the last report); it works again"), 1);
    failures.succeeded("live");
    failures.succeeded("never failed");
    const size_t before = log.lines().size();
    failures.failed("live", live);
    EXPECT_EQ(log.lines().size(), before + 1);
    // The bare text without a count: the success has ended the old run.
    EXPECT_EQ(log.lines().back(), live);
}
