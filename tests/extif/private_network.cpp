// Every test process of this folder runs in a network namespace of its own,
// so the capture tests can serve loopback port 80 and nothing reaches a real network.
#include "tests/common/kl_private_net.h"

#include <cstdio>

namespace {

bool enterOnce()
{
    // Before main, while the process still has a single thread.
    const std::string error = KL_EnterPrivateNetwork();
    if (!error.empty())
        std::fprintf(stderr, "%s\n", error.c_str());
    return error.empty();
}

const bool gPrivate = enterOnce();

}  // namespace

bool inPrivateNetwork()
{
    return gPrivate;
}
