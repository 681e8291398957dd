#pragma once
// Reads and writes on a descriptor (socket, pipe, serial line or file) that
// go on after EINTR and short transfers, so no caller writes those loops again.
#include "utilities/kl_clock.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <sys/types.h>
#include <sys/uio.h>

// Writes all of data to fd, going on after short writes and EINTR. False
// on failure, with errno as the failing write left it.
bool KL_writeAll(int fd, const std::string& data);

// The same for a connected socket, without SIGPIPE when the peer has gone.
bool KL_sendAll(int socket, const void* data, size_t size);

// The same for data in several parts, in as few segments as they fit: a
// frame's head sent apart from its body would wait for the peer's delayed
// acknowledgement. The parts are stepped past as they go out.
bool KL_sendAllParts(int socket, iovec* parts, size_t count);

// The same, all of it by a deadline on the clock: a peer that has not taken
// the whole data by then fails it (errno ETIMEDOUT), however much of it went
// through, so a peer that reads slowly cannot stretch the wait.
bool KL_sendAllBy(int socket, const void* data, size_t size, std::chrono::steady_clock::time_point deadline,
                  const KL_Clock& clock = KL_Clock::real());

// One read of at most size bytes, taken again when a signal interrupts it:
// what read(2) returns otherwise (0 at the end of the stream).
ssize_t KL_readSome(int fd, void* data, size_t size);

// Reads until size bytes have arrived; *got (when given) counts those that
// did. False at the end of the stream, on an error (errno as the failing
// read left it) or, with a timeout that is not negative, when no byte came
// for that long.
bool KL_readAll(int fd, void* data, size_t size, size_t* got = nullptr,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

// poll(2) on one descriptor for the events, taken again with the same
// timeout after a signal; a negative timeout waits for ever.
int KL_pollFor(int fd, short events, std::chrono::milliseconds timeout);

// Bounds a socket's blocking receives (SO_RCVTIMEO) or sends (SO_SNDTIMEO):
// past the time they fail with EAGAIN, a send possibly after part of its data.
// A zero time waits for ever.
bool KL_setSocketTimeout(int socket, int option, std::chrono::milliseconds timeout);
