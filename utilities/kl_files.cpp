/*
 * Reads, replaces and locks files through POSIX calls, with false for failure. KL_replaceFile
 * writes a temporary file beside the target, renames it over the target and then calls
 * KL_syncFolderOf. Clean-up calls may change errno, so the first error is saved and put back.
 */
#include "utilities/kl_files.h"

#include "utilities/kl_socket_io.h"

#include <boost/filesystem.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

void KL_syncFolderOf(const std::string& path)
{
    const std::string folder = boost::filesystem::path(path).parent_path().string();
    // A bare file name has no parent path, so the current folder is used.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

bool KL_lockFor(int fd, std::chrono::nanoseconds wait, const KL_Clock& clock)
{
    const auto deadline = clock.now() + wait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        // The deadline is checked after a try, so a wait of zero still tries once.
        if ((errno != EWOULDBLOCK && errno != EINTR) || clock.now() >= deadline)
            return false;
        clock.sleepFor(std::chrono::milliseconds(10));
    }
}

bool KL_readFile(const std::string& path, std::string& content)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = KL_readSome(fd, buf, sizeof buf);
        if (n <= 0) {
            const int err = errno;
            ::close(fd);
            if (n < 0) {
                errno = err;
                return false;
            }
            // Handed over only at the end, so a failed read leaves content untouched.
            content.swap(text);
            return true;
        }
        text.append(buf, static_cast<size_t>(n));
    }
}

bool KL_replaceFile(const std::string& path, const std::string& content)
{
    // Several threads write the status document: the temporary name is
    // created exclusively so two writers never share one.
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = path + boost::filesystem::unique_path("-tmp-%%%%%%%%%%%%").string();
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        // Only a name already taken is worth another attempt.
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return false;
    // Flushed before the rename, so the target's name never points to data not yet on disk.
    bool ok = KL_writeAll(fd, content) && ::fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        errno = err;
        return false;
    }
    KL_syncFolderOf(path);
    return true;
}
