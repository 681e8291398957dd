/*
 * Runs the built kleid program as a child process and judges it from outside, by exit status,
 * output and the TCP port it serves. Because the child starts on its own schedule, tests that
 * signal or connect to it first wait until it catches the signal or has logged that the server is
 * up.
 */
#include "extif_test_util.h"
#include "tests/common/kl_child.h"
#include "tests/common/kl_test_root.h"

#include <boost/regex.hpp>

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

// The kleid program of the build tree.
class Kleid : public KL_Child {
public:
    explicit Kleid(const std::vector<std::string>& args) : KL_Child(KL_BuildProgram("extif/kleid"), args) {}
    // The exit status once it ended; -1 while it runs.
    int end(std::chrono::milliseconds limit = kPatience)
    {
        // A limit of 0 makes this a mere poll, which is how a test checks that the program is
        // still running.
        wait(limit);
        return exitStatus();
    }
};

class KleidProgramTest : public ::testing::Test {
protected:
    void SetUp() override { writeStatus(StatusDoc()); }
    KL_TestRoot root;
};

TEST_F(KleidProgramTest, HelpPrintsOptionsAndStartsNothing)
{
    // The port is given as well to show that help takes precedence: the program exits with 0 and
    // nothing listens on 5000.
    Kleid kleid({"-h", "-p", "5000"});
    EXPECT_EQ(kleid.end(), 0);
    const std::string out = kleid.out();
    for (const char* text :
         {"Options:", "Print help messages", "TCP port number", "TCP protocol", "Serial device", "Serial protocol"})
        EXPECT_NE(out.find(text), std::string::npos) << text;
    EXPECT_EQ(kleid.err(), "");
    EXPECT_FALSE(KL_LoopbackClient(5000).connected());
}

TEST_F(KleidProgramTest, CommandLineErrorsEndWithNonZeroStatus)
{
    // An unknown short option, an option lacking its value, and an unknown long option.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-z"}, {"-p"}, {"--what=1"}}) {
        Kleid kleid(args);
        EXPECT_EQ(kleid.end(), 1) << args[0];
        EXPECT_EQ(kleid.err().rfind("Error: ", 0), 0u) << kleid.err();
        EXPECT_EQ(kleid.out(), "");
    }
}

TEST_F(KleidProgramTest, WithoutOptionsWaitsUntilSigterm)
{
    Kleid kleid({});
    // Until the handler is installed, SIGTERM would simply kill the child, and the clean exit
    // status expected below could not be seen.
    ASSERT_TRUE(kleid.catches(SIGTERM));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(kleid.end(std::chrono::milliseconds(0)), -1);  // still running
    kleid.signal(SIGTERM);
    EXPECT_EQ(kleid.end(), 0);
    EXPECT_NE(kleid.err().find("Stopping due to signal 15"), std::string::npos) << kleid.err();
}

TEST_F(KleidProgramTest, ServesOnSystemChosenPortUntilSigint)
{
    // Upper-case single-dash options work like their lower-case forms.
    Kleid kleid({"-P", "0", "-X", "Cubiscan"});
    ASSERT_TRUE(kleid.awaitErr("TCP server started"));
    boost::smatch match;
    // The match results point into this string, so it has to be a named copy that outlives the
    // search. Port 0 lets the system choose, which leaves the log as the place to learn the
    // number.
    const std::string err = kleid.err();
    ASSERT_TRUE(boost::regex_search(err, match, boost::regex("Listening on port:(\\d+)")));
    KL_LoopbackClient client(std::stoi(match[1]));
    client.send("\x02T\x03\r\n");
    EXPECT_EQ(client.readUntil("\n"), "\x02TA00\x03\r\n");
    kleid.signal(SIGINT);
    EXPECT_EQ(kleid.end(), 0);
    EXPECT_NE(kleid.err().find("Stopping due to signal 2"), std::string::npos);
    EXPECT_TRUE(client.closedWithin(kPatienceMs));
}

TEST_F(KleidProgramTest, FailedStartEndsWithNonZeroStatus)
{
    const std::string missing = root.path("/dev/ttyMissing");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> logged;
    };
    // In the first case the TCP server comes up before the serial device fails, so the log must
    // also show it being stopped again.
    const Case cases[] = {
        {{"-p", "0", "-d", missing},
         {"Failed to open serial port: " + missing, "TCP external interface server was stopped"}},
        {{"-x", "Foo", "-p", "0"}, {"Uknown external interface protocol: Foo"}},
    };
    for (const auto& c : cases) {
        Kleid kleid(c.args);
        EXPECT_EQ(kleid.end(), 1) << c.args[1];
        for (const auto& text : c.logged)
            EXPECT_NE(kleid.err().find(text), std::string::npos) << text << "\n" << kleid.err();
    }
}

}  // namespace
