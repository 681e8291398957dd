#include "tests/common/kl_private_net.h"

#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

std::string KL_EnterPrivateNetwork()
{
    if (::unshare(CLONE_NEWNET) != 0)
        return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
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
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_MULTICAST);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    ::close(fd);
    return up ? std::string() : std::string("cannot bring lo up: ") + std::strerror(errno);
}
