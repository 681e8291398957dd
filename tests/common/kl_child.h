#pragma once
// A child process for tests of whole programs: a program of the build tree,
// or a function run in a forked copy of the test. Its standard output and
// error go to files, readable while it runs. What every child of a test wrote
// is printed when the test fails, so a failure can be read without a rerun.
#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

class KL_Child {
public:
    // Long enough for any program of the tests on a loaded machine; only a
    // hang reaches it.
    static constexpr std::chrono::milliseconds kPatience{60000};

    // Runs program with args (program becomes argv[0]). The child inherits
    // the environment (KL_ROOT, PATH) but not JOURNAL_STREAM, so programs log
    // to their standard error.
    KL_Child(const std::string& program, const std::vector<std::string>& args);
    // Runs body in a forked copy of the test process, standard output and
    // error both into err(); its result is the exit status.
    explicit KL_Child(const std::function<int()>& body);
    // A child still running is killed.
    ~KL_Child();
    KL_Child(const KL_Child&) = delete;
    KL_Child& operator=(const KL_Child&) = delete;

    pid_t pid() const { return m_pid; }
    void signal(int sig) const;
    // Waits for the end; false when the child still runs after the limit.
    bool wait(std::chrono::milliseconds limit = kPatience);
    bool ended() const { return m_ended; }
    // The wait status once ended.
    int status() const { return m_status; }
    // The exit status; -1 while running, and when ended by a signal.
    int exitStatus() const;

    std::string out() const;
    std::string err() const;
    // Waits until standard output (error) holds the text; false when the
    // child ended or the limit passed without it.
    bool awaitOut(const std::string& text, std::chrono::milliseconds limit = kPatience);
    bool awaitErr(const std::string& text, std::chrono::milliseconds limit = kPatience);
    // Waits until the child has installed a handler for the signal.
    bool catches(int sig, std::chrono::milliseconds limit = kPatience) const;
    // Processor time the child has used so far (user and system), in clock ticks.
    long long cpuTicks() const;

    // The command, how it ended and what it wrote.
    std::string report() const;

private:
    void begin();
    bool await(const std::string& path, const std::string& text, std::chrono::milliseconds limit);

    std::string m_name;
    std::string m_dir;
    pid_t m_pid = -1;
    bool m_ended = false;
    int m_status = 0;
};
