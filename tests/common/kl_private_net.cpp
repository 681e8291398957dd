/*
 * Unshares the network namespace directly or, when that is not permitted, together with a user
 * namespace, then checks that lo is the only interface and brings it up. A failure after the
 * unshare leaves the thread in the new namespace; nothing switches back.
 */
#include "tests/common/kl_private_net.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The text goes out in a single write because the kernel accepts an id map only once and whole; a
// short write counts as failure.
bool writeFile(const char* path, const std::string& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool done = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return done;
}

// A user namespace in which this process is root, with its network namespace.
std::string enterAsUser()
{
    // Read before the unshare: in the new namespace the ids are unmapped and would read as the
    // overflow id.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return std::string("unshare(CLONE_NEWUSER | CLONE_NEWNET): ") + std::strerror(errno);
    // An unprivileged process may write gid_map only after setgroups is denied, so the order
    // matters. User 1000 gets the map "0 1000 1", a single id seen as root inside.
    if (!writeFile("/proc/self/setgroups", "deny") ||
        !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
        return std::string("cannot map the user in its namespace: ") + std::strerror(errno);
    return "";
}

}  // namespace

std::string KL_EnterPrivateNetwork()
{
    if (::unshare(CLONE_NEWNET) != 0) {
        const std::string plain = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        // Only a lack of privilege is worth the second attempt.
        if (errno != EPERM)
            return plain;
        const std::string asUser = enterAsUser();
        if (!asUser.empty())
            return plain + "; " + asUser;
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return "getifaddrs failed";
    std::string foreign;
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next)
        if (std::strcmp(ifa->ifa_name, "lo") != 0)
            foreign = ifa->ifa_name;
    ::freeifaddrs(list);
    if (!foreign.empty())
        return "the new namespace has interface " + foreign;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "socket failed";
    ifreq req;
    std::memset(&req, 0, sizeof req);
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    // Adds to the flags just read, so those already set on lo are kept.
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_MULTICAST);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    ::close(fd);
    return up ? std::string() : std::string("cannot bring lo up: ") + std::strerror(errno);
}
