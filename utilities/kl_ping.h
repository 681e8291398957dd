#pragma once
// ICMP echo over a raw IPv4 socket, with patient retries. Needs the right to
// open raw sockets.
#include "utilities/kl_clock.h"

#include <string>

// True when the host (a numeric IP address) answered an echo request.
// `attempts` requests are sent, each followed by up to 5 receive tries 1 s
// apart, with 10 s between attempts (65 s in all for an absent host at 5).
// Never throws: a malformed host, a socket that cannot be opened or a failed
// send is logged and gives false at once.
bool KL_Ping(const std::string& host, int attempts);
// The same with the waits taken from the given clock.
bool KL_Ping(const std::string& host, int attempts, const KL_Clock& clock);
