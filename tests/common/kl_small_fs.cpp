/*
 * Mounts a tmpfs of limited size on a folder so that a test can meet a full disk and free it
 * again. The constructor enters a mount namespace, cuts mount propagation and mounts, keeping the
 * first failure in m_error. fill and drain work through one filler file and do nothing unless the
 * mount succeeded.
 */
#include "tests/common/kl_small_fs.h"

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace {

bool writeFile(const char* path, const std::string& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool done = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return done;
}

// A mount namespace of the calling thread's own; "" when made.
std::string enterMountNamespace()
{
    // Root needs only the mount namespace; on EPERM a user namespace is created with it, which
    // gives the right to mount.
    if (::unshare(CLONE_NEWNS) == 0)
        return "";
    const std::string plain = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (errno != EPERM)
        return plain;
    // Taken before the unshare, after which the unmapped ids would no longer read as the real
    // ones.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return plain + "; unshare(CLONE_NEWUSER | CLONE_NEWNS): " + std::strerror(errno);
    if (!writeFile("/proc/self/setgroups", "deny") ||
        !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
        return std::string("cannot map the user in its namespace: ") + std::strerror(errno);
    return "";
}

}  // namespace

KL_SmallFilesystem::KL_SmallFilesystem(const std::string& folder, std::size_t bytes)
    : m_folder(folder), m_filler(folder + "/.filler")
{
    m_error = enterMountNamespace();
    if (!m_error.empty())
        return;
    // Nothing mounted from here on reaches the namespace this one came from.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        m_error = std::string("cannot make the mounts private: ") + std::strerror(errno);
        return;
    }
    boost::system::error_code ec;
    boost::filesystem::create_directories(folder, ec);
    // Rounds up to whole KiB: 5000 bytes give 6023 / 1024 = 5, so "size=5k".
    const std::string options = "size=" + std::to_string((bytes + 1023) / 1024) + "k,mode=0755";
    if (::mount("kl-small", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        m_error = "cannot mount a tmpfs on " + folder + ": " + std::strerror(errno);
        return;
    }
    // Set only once the mount stands, so the destructor, fill and drain never touch the underlying
    // folder.
    m_mounted = true;
}

KL_SmallFilesystem::~KL_SmallFilesystem()
{
    // A lazy unmount succeeds even while files on it are still open.
    if (m_mounted)
        ::umount2(m_folder.c_str(), MNT_DETACH);
}

bool KL_SmallFilesystem::fill()
{
    if (!m_mounted)
        return false;
    const int fd = ::open(m_filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // A filesystem too full to create the filler is already in the wanted state.
    if (fd < 0)
        return errno == ENOSPC;
    const std::vector<char> block(65536, 'f');
    int error = 0;
    // Smaller and smaller pieces, down to the last byte of the last page.
    for (std::size_t piece = block.size(); piece > 0; piece /= 4) {
        // Repeats one size until a write fails, then goes on with a quarter of it: 65536, 16384,
        // and so on to 1, where piece / 4 becomes 0 and ends the loop. Short writes simply
        // continue.
        for (;;) {
            const ssize_t n = ::write(fd, block.data(), piece);
            if (n < 0) {
                error = errno;
                break;
            }
        }
        if (error != ENOSPC)
            break;
    }
    ::close(fd);
    return error == ENOSPC;
}

void KL_SmallFilesystem::drain()
{
    // Removing the filler gives its space back, since fill has closed it; a later fill creates it
    // anew.
    if (m_mounted)
        ::unlink(m_filler.c_str());
}
