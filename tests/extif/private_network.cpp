// Every test process of this folder runs in a network namespace of its own,
// so the capture tests can serve loopback port 80 and nothing reaches a real network.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool gPrivate = false;

struct PrivateNetwork {
    PrivateNetwork()
    {
        // Before main, while the process still has a single thread.
        if (::unshare(CLONE_NEWNET) != 0) {
            std::fprintf(stderr, "unshare(CLONE_NEWNET) failed: %s\n", std::strerror(errno));
            return;
        }
        gPrivate = true;
        const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        if (s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &request) == 0) {
            request.ifr_flags |= IFF_UP | IFF_RUNNING;
            ::ioctl(s, SIOCSIFFLAGS, &request);
        }
        if (s >= 0)
            ::close(s);
    }
};

PrivateNetwork gPrivateNetwork;

}  // namespace

bool inPrivateNetwork()
{
    return gPrivate;
}
