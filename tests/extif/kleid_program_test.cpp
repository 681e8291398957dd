#include "extif_test_util.h"
#include "tests/common/kl_test_root.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Runs the kleid program with its output in files below the test root.
class Kleid {
public:
    Kleid(const KL_TestRoot& root, const std::vector<std::string>& args)
        : m_out(root.dir() + "/kleid.out"), m_err(root.dir() + "/kleid.err")
    {
        const char* bin = std::getenv("KL_TEST_BIN");
        const std::string program = std::string(bin ? bin : ".") + "/extif/kleid";
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        m_pid = ::fork();
        if (m_pid == 0) {
            const int out = ::open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::unsetenv("JOURNAL_STREAM");
            std::vector<char*> cargv;
            for (auto& a : argv)
                cargv.push_back(const_cast<char*>(a.c_str()));
            cargv.push_back(nullptr);
            ::execv(program.c_str(), cargv.data());
            ::_exit(127);
        }
    }
    ~Kleid()
    {
        if (m_pid > 0 && !m_done) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    void signal(int sig) { ::kill(m_pid, sig); }
    // True once the program has installed a handler for the signal.
    bool catches(int sig, int timeoutMs = 5000) const
    {
        for (int waited = 0; waited <= timeoutMs; waited += 10) {
            std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind("SigCgt:", 0) == 0 &&
                    (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1u))
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Exit status, or -1 when it has not ended (or ended by a signal) within the time.
    int wait(int timeoutMs)
    {
        for (int waited = 0; waited <= timeoutMs; waited += 10) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_done = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    std::string out() const { return read(m_out); }
    std::string err() const { return read(m_err); }
    // Waits until standard error holds the text.
    bool awaitErr(const std::string& text, int timeoutMs = 3000) const
    {
        for (int waited = 0; waited <= timeoutMs; waited += 10) {
            if (err().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    static std::string read(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string m_out;
    std::string m_err;
    pid_t m_pid = -1;
    bool m_done = false;
};

class KleidProgramTest : public ::testing::Test {
protected:
    void SetUp() override { writeStatus(StatusDoc()); }
    KL_TestRoot root;
};

TEST_F(KleidProgramTest, HelpPrintsOptionsAndStartsNothing)
{
    Kleid kleid(root, {"-h", "-p", "5000"});
    EXPECT_EQ(kleid.wait(3000), 0);
    const std::string out = kleid.out();
    for (const char* text : {"Options:", "Print help messages", "TCP port number", "TCP protocol", "Serial device",
                             "Serial protocol"})
        EXPECT_NE(out.find(text), std::string::npos) << text;
    EXPECT_EQ(kleid.err(), "");
    EXPECT_FALSE(TestClient(5000).connected());
}

TEST_F(KleidProgramTest, CommandLineErrorsEndWithNonZeroStatus)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-z"}, {"-p"}, {"--what=1"}}) {
        Kleid kleid(root, args);
        EXPECT_EQ(kleid.wait(3000), 1) << args[0];
        EXPECT_EQ(kleid.err().rfind("Error: ", 0), 0u) << kleid.err();
        EXPECT_EQ(kleid.out(), "");
    }
}

TEST_F(KleidProgramTest, WithoutOptionsWaitsUntilSigterm)
{
    Kleid kleid(root, {});
    ASSERT_TRUE(kleid.catches(SIGTERM));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(kleid.wait(0), -1);  // still running
    kleid.signal(SIGTERM);
    EXPECT_EQ(kleid.wait(3000), 0);
    EXPECT_NE(kleid.err().find("Stopping due to signal 15"), std::string::npos) << kleid.err();
}

TEST_F(KleidProgramTest, ServesOnSystemChosenPortUntilSigint)
{
    // Upper-case single-dash options work like their lower-case forms.
    Kleid kleid(root, {"-P", "0", "-X", "Cubiscan"});
    ASSERT_TRUE(kleid.awaitErr("TCP server started"));
    std::smatch match;
    const std::string err = kleid.err();
    ASSERT_TRUE(std::regex_search(err, match, std::regex("Listening on port:(\\d+)")));
    TestClient client(std::stoi(match[1]));
    client.send("\x02T\x03\r\n");
    EXPECT_EQ(client.readUntil("\n"), "\x02TA00\x03\r\n");
    kleid.signal(SIGINT);
    EXPECT_EQ(kleid.wait(3000), 0);
    EXPECT_NE(kleid.err().find("Stopping due to signal 2"), std::string::npos);
    EXPECT_TRUE(client.closedWithin(1000));
}

TEST_F(KleidProgramTest, FailedStartEndsWithNonZeroStatus)
{
    const std::string missing = root.path("/dev/ttyMissing");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {{"-p", "0", "-d", missing},
         {"Failed to open serial port: " + missing, "TCP external interface server was stopped"}},
        {{"-x", "Foo", "-p", "0"}, {"Uknown external interface protocol: Foo"}},
    };
    for (const auto& c : cases) {
        Kleid kleid(root, c.args);
        EXPECT_EQ(kleid.wait(4000), 1) << c.args[1];
        for (const auto& text : c.logged)
            EXPECT_NE(kleid.err().find(text), std::string::npos) << text << "\n" << kleid.err();
    }
}

}  // namespace
