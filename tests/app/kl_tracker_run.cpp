#include "tests/app/kl_tracker_run.h"

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

KL_TrackerRun KL_RunTracker(const std::vector<std::string>& args)
{
    namespace fs = boost::filesystem;
    const char* bin = std::getenv("KL_TEST_BIN");
    const std::string program = std::string(bin ? bin : ".") + "/app/kltracker";
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("kltrk-%%%%-%%%%");
    fs::create_directories(dir);
    const std::string outPath = (dir / "out").string();
    const std::string errPath = (dir / "err").string();

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    KL_TrackerRun run;
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::unsetenv("JOURNAL_STREAM");  // console log, so the tests can read it
        ::execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    run.out = slurp(outPath);
    run.err = slurp(errPath);
    boost::system::error_code ec;
    fs::remove_all(dir, ec);
    return run;
}
