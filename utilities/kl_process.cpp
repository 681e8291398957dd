/*
 * Runs other programs and collects their standard output, either a shell command line through
 * popen or an argument vector through fork and exec. Both ways block until the program has ended.
 */
#include "utilities/kl_process.h"

#include "utilities/kl_socket_io.h"

#include <boost/log/trivial.hpp>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

std::string KL_Exec(const std::string& command, int*)
{
    std::string result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        BOOST_LOG_TRIVIAL(error) << "KL_Exec() failed to open a pipe";
        return result;
    }
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        result.append(buf, n);
    ::pclose(pipe);
    return result;
}

int KL_Run(const std::vector<std::string>& argv, std::string* output)
{
    if (argv.empty())
        return -1;
    int fds[2] = {-1, -1};
    // Close-on-exec keeps the pipe ends out of the program; the copy that dup2 puts on descriptor
    // 1 lacks the flag and survives.
    if (output && ::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) {
        if (output) {
            ::close(fds[0]);
            ::close(fds[1]);
        }
        return -1;
    }
    if (pid == 0) {
        if (output)
            ::dup2(fds[1], 1);
        ::execvp(args[0], args.data());
        // Reached only when the exec failed, which the caller sees as status 127. _exit does not
        // flush the stdio buffers copied from the parent.
        _exit(127);
    }
    if (output) {
        ::close(fds[1]);
        char buf[256];
        ssize_t n;
        // Read to the end before waiting: a program stuck on a full pipe would never exit.
        while ((n = KL_readSome(fds[0], buf, sizeof buf)) > 0)
            output->append(buf, static_cast<size_t>(n));
        ::close(fds[0]);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
