#pragma once
// Moves the calling thread into a network namespace of its own that holds only
// the loopback interface, up and multicast-capable. Threads and processes it
// starts afterwards share that namespace, so tests can use fixed ports side by
// side and nothing they send reaches a real network.
//
// Making one needs root; an ordinary user gets it through a user namespace of
// its own (the process then acts as root inside it), which the kernel grants
// only to a process with a single thread.
#include <gtest/gtest.h>

#include <string>

// "" when done, else what failed; a test sends nothing unless it succeeded.
std::string KL_EnterPrivateNetwork();

// Enters a private network or skips the test, saying why.
#define KL_REQUIRE_PRIVATE_NETWORK()                                                                                   \
    do {                                                                                                               \
        const std::string klPrivateNetError = KL_EnterPrivateNetwork();                                                \
        if (!klPrivateNetError.empty())                                                                                \
            GTEST_SKIP() << "needs a private network namespace (root, or a single-threaded test "                      \
                            "with user namespaces): "                                                                  \
                         << klPrivateNetError;                                                                         \
    } while (0)
