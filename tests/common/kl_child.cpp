/*
 * Forks a child whose output goes to files in a fresh temporary directory, then lets the test poll
 * those files and the process state. Both constructors run begin() before the fork, so the
 * directory is there for parent and child alike. wait(), which the await calls use too, and the
 * destructor reap the child and set m_ended and m_status together; until then an exited child
 * still counts as running. On destruction the report goes to a gtest listener that prints it if
 * the test fails.
 */
#include "tests/common/kl_child.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace {

const std::chrono::milliseconds kPoll(10);

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The end of a long output is where a failure shows.
std::string tail(const std::string& text, size_t limit = 8000)
{
    // With the default limit, a text of 8100 bytes becomes "[... 100 bytes before]" and its last
    // 8000 bytes.
    if (text.size() <= limit)
        return text;
    return "[... " + std::to_string(text.size() - limit) + " bytes before]\n" + text.substr(text.size() - limit);
}

// What the children of the running test wrote, printed when it fails.
class Reports : public ::testing::EmptyTestEventListener {
public:
    static Reports& get()
    {
        // The static initialiser runs once, even with several threads, so the listener is appended
        // a single time. A plain pointer is kept because gtest deletes the object.
        static Reports* reports = [] {
            auto* r = new Reports;
            ::testing::UnitTest::GetInstance()->listeners().Append(r);  // owned by gtest from here
            return r;
        }();
        return *reports;
    }
    void add(const std::string& report)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reports.push_back(report);
        // A seventh report pushes out the oldest, so a test with many children prints the last
        // six.
        if (m_reports.size() > 6)
            m_reports.erase(m_reports.begin());
    }
    void OnTestStart(const ::testing::TestInfo&) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reports.clear();
    }
    void OnTestEnd(const ::testing::TestInfo& info) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A child hands in its report when it is destroyed, so one that outlives the test is
        // missing here.
        if (info.result()->Failed())
            for (const std::string& r : m_reports)
                std::cout << r << std::flush;
        m_reports.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_reports;
};

}  // namespace

KL_Child::KL_Child(const std::string& program, const std::vector<std::string>& args)
{
    m_name = program;
    for (const std::string& a : args)
        m_name += " " + a;
    begin();
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // execv takes pointers to writable characters. They point into the strings of all, which must
    // not change from here on.
    for (std::string& a : all)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const std::string outPath = m_dir + "/out";
    const std::string errPath = m_dir + "/err";
    std::fflush(nullptr);
    m_pid = ::fork();
    if (m_pid == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::unsetenv("JOURNAL_STREAM");
        ::execv(argv[0], argv.data());
        // Reached only when execv fails. Standard error is already the file, so the reason shows
        // up in err(), and 127 is the status a shell gives for a command it can't find.
        std::perror(argv[0]);
        ::_exit(127);
    }
}

KL_Child::KL_Child(const std::function<int()>& body)
{
    m_name = "forked test process";
    begin();
    const std::string errPath = m_dir + "/err";
    // Empties the stdio buffers first: the child gets a copy of them, and its own flush after body
    // would write the parent's text into the err file.
    std::fflush(nullptr);
    m_pid = ::fork();
    if (m_pid == 0) {
        // Both streams become duplicates of this one open file, so their output stays in the order
        // written. No out file is made, and out() returns an empty string.
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        ::dup2(err, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::unsetenv("JOURNAL_STREAM");
        const int code = body();
        // _exit skips the exit handlers and static destructors copied from the test process, but
        // also the stdio flush, which is therefore done by hand.
        std::fflush(nullptr);
        ::_exit(code);
    }
}

void KL_Child::begin()
{
    Reports::get();
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("klchild-%%%%-%%%%-%%%%");
    fs::create_directories(dir);
    m_dir = dir.string();
}

KL_Child::~KL_Child()
{
    // After a failed fork m_pid is -1, and kill would take that as every process it may signal. A
    // reaped pid is left alone too, since the system may have given it to another process.
    if (m_pid > 0 && !m_ended) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        // Blocks until the killed child is reaped, so no zombie stays and the report can name the
        // signal.
        if (::waitpid(m_pid, &status, 0) == m_pid) {
            m_ended = true;
            m_status = status;
        }
    }
    // The report reads the output files, so it has to come before the directory is removed.
    Reports::get().add(report());
    boost::system::error_code ec;
    fs::remove_all(m_dir, ec);
}

void KL_Child::signal(int sig) const
{
    if (m_pid > 0 && !m_ended)
        ::kill(m_pid, sig);
}

// Polls without blocking. A limit of zero checks once, a child already reaped gives true at once,
// and an error from waitpid gives false.
bool KL_Child::wait(std::chrono::milliseconds limit)
{
    if (m_pid <= 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!m_ended) {
        int status = 0;
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_ended = true;
            m_status = status;
            break;
        }
        if (r < 0 || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPoll);
    }
    return true;
}

int KL_Child::exitStatus() const
{
    // Only the low eight bits of an exit code survive, so a body that returns 256 reads as 0 here.
    return m_ended && WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
}

std::string KL_Child::out() const
{
    return slurp(m_dir + "/out");
}

std::string KL_Child::err() const
{
    return slurp(m_dir + "/err");
}

// Reads the whole file again each round, so a text that arrives in several writes is still found.
bool KL_Child::await(const std::string& path, const std::string& text, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Whether it ended is read before the output, so its last words count.
        const bool over = wait(std::chrono::milliseconds(0));
        if (slurp(path).find(text) != std::string::npos)
            return true;
        if (over || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPoll);
    }
}

bool KL_Child::awaitOut(const std::string& text, std::chrono::milliseconds limit)
{
    return await(m_dir + "/out", text, limit);
}

bool KL_Child::awaitErr(const std::string& text, std::chrono::milliseconds limit)
{
    return await(m_dir + "/err", text, limit);
}

bool KL_Child::catches(int sig, std::chrono::milliseconds limit) const
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
        std::string line;
        // SigCgt is a hexadecimal mask in which signal n has bit n - 1. For SIGTERM, 15, a mask of
        // 4000 shifted right by 14 leaves 1.
        while (std::getline(status, line))
            if (line.rfind("SigCgt:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1u))
                return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPoll);
    }
}

long long KL_Child::cpuTicks() const
{
    std::ifstream stat("/proc/" + std::to_string(m_pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself hold spaces or a closing one, so the
    // fields are counted from the last.
    const size_t nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos)
        return 0;
    // After the name: state (field 3) ... utime (14) and stime (15).
    std::istringstream fields(text.substr(nameEnd + 2));
    std::string field;
    long long ticks = 0;
    // Fields 3 to 13 are read only to step over them. A process that is gone has no text and has
    // already returned 0 above.
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14)
            ticks += std::stoll(field);
    return ticks;
}

std::string KL_Child::report() const
{
    std::ostringstream s;
    s << "---- " << m_name << ": ";
    if (!m_ended)
        s << "still running";
    else if (WIFEXITED(m_status))
        s << "exit status " << WEXITSTATUS(m_status);
    else if (WIFSIGNALED(m_status))
        s << "ended by signal " << WTERMSIG(m_status);
    s << "\n";
    for (const char* stream : {"out", "err"}) {
        const std::string text = slurp(m_dir + "/" + stream);
        // An empty or absent file gets no section. Text without a final line feed is given one, so
        // the next heading starts its own line.
        if (!text.empty())
            s << "---- standard " << (stream[0] == 'o' ? "output" : "error") << ":\n"
              << tail(text) << (text.back() == '\n' ? "" : "\n");
    }
    return s.str();
}
