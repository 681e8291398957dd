// The command-line frame of kltracker: help, parse errors, missing command
// and the order in which options are chosen.
#include "tests/app/kl_tracker_run.h"
#include "tests/common/kl_case_name.h"
#include "tests/common/kl_fake_sudo.h"
#include "tests/common/kl_test_root.h"

#include <gtest/gtest.h>

namespace {

// The help layout wraps long descriptions: compare with white space runs
// collapsed to one blank.
std::string collapsed(const std::string& text)
{
    std::string result;
    for (char c : text) {
        const bool space = c == ' ' || c == '\n';
        if (space && !result.empty() && result.back() == ' ')
            continue;
        result += space ? ' ' : c;
    }
    return result;
}

class TrackerCliTest : public ::testing::Test {
protected:
    KL_TestRoot root;
    KL_FakeSudo sudo;
};

class TrackerHelpTest : public TrackerCliTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(TrackerHelpTest, PrintsTheOptionTable)
{
    // Help wins over every other option.
    KL_TrackerRun run = KL_RunTracker({"-getconfig", GetParam()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("Options:\n  -h [ --help ]", 0), 0u) << run.out;
    for (const char* text : {"Print help messages", "gets the system's current configuration",
                             "configFileName Merge the provided file in the system's configuration",
                             "parameterName newValue [oldValue] [incr] logs a new change event to the certlog",
                             "captureDefinitionName Get the details of a specific capture definition",
                             "Start in the specified mode. arg = calibrating | dimensioning"})
        EXPECT_NE(collapsed(run.out).find(text), std::string::npos) << text;
    // The rows come in table order and the text ends with an empty line.
    EXPECT_LT(run.out.find("--cdset"), run.out.find("--tag_list"));
    EXPECT_LT(run.out.find("--result"), run.out.find("--stop"));
    EXPECT_EQ(run.out.substr(run.out.size() - 2), "\n\n");
}

INSTANTIATE_TEST_SUITE_P(Spellings, TrackerHelpTest, ::testing::Values("-h", "-H", "--help", "-HELP", "-he"));

struct FrameFailure {
    const char* name;
    std::vector<std::string> args;
    const char* stderrText;
};

void PrintTo(const FrameFailure& c, std::ostream* os)
{
    *os << c.name;
}

class TrackerFrameFailureTest : public TrackerCliTest, public ::testing::WithParamInterface<FrameFailure> {};

TEST_P(TrackerFrameFailureTest, ExitsWithOne)
{
    KL_TrackerRun run = KL_RunTracker(GetParam().args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(GetParam().stderrText), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, TrackerFrameFailureTest,
                         ::testing::Values(FrameFailure{"NoOption", {}, "Missing command line option"},
                                           FrameFailure{"StrayWord", {"stray"}, "Missing command line option"},
                                           FrameFailure{"AmbiguousPrefix", {"-st"}, "Error: option '-st' is ambiguous"},
                                           FrameFailure{
                                               "UnknownOption", {"-nosuch"}, "Error: unrecognised option '-nosuch'"},
                                           FrameFailure{"ValueForAFlag", {"-getconfig=1"}, "Error: "},
                                           FrameFailure{"MissingValue", {"-setconfig"}, "Error: "}),
                         KL_CaseName());

TEST_F(TrackerCliTest, DispatchOrderAndPrefixes)
{
    // getconfig comes before status in the dispatch order.
    KL_TrackerRun run = KL_RunTracker({"-status", "-getconfig"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("<Configuration"), std::string::npos);

    // A unique prefix in any letter case selects the option.
    run = KL_RunTracker({"-GETC"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("<Configuration"), std::string::npos);

    // cdlist comes before the later options, with its values ignored.
    run = KL_RunTracker({"--stop", "x", "--cdl"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("<KLCaptureDefinitionList"), std::string::npos);
}

TEST_F(TrackerCliTest, LogLevelComesFromTheStoredConfiguration)
{
    // A refused remount is a warning: shown at WARNING, dropped at ERROR.
    sudo.failOn("rw");
    for (const char* level : {"WARNING", "Error"}) {
        root.write("/var/protected/karlon/config.xml", std::string("<Configuration><UnprotectedParameters><LogLevel>") +
                                                           level +
                                                           "</LogLevel></UnprotectedParameters></Configuration>");
        KL_TrackerRun run = KL_RunTracker({"-logchange", "Gain", "5"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err.find("Failed to remount partition") != std::string::npos, level[0] == 'W') << level << "\n"
                                                                                                     << run.err;
    }
}

}  // namespace
