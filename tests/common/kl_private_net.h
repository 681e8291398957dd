#pragma once
// Moves the calling thread into a network namespace of its own that holds only
// the loopback interface, up and multicast-capable. Threads and processes it
// starts afterwards share that namespace, so tests can use fixed ports side by
// side and nothing they send reaches a real network.
#include <string>

// "" when done, else what failed; a test sends nothing unless it succeeded.
std::string KL_EnterPrivateNetwork();
