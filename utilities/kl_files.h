#pragma once
// Whole-file reads, files replaced whole, and locks on files.
#include "utilities/kl_clock.h"

#include <chrono>
#include <string>

// Whole content of a file; false (errno set) when it cannot be read.
bool KL_readFile(const std::string& path, std::string& content);

// Replaces the file at path whole: a unique temporary file in the same folder
// ("-tmp-" in its name), written, flushed to disk, then renamed over the
// target, and the folder flushed. A reader or a crash sees the old content or
// the new, never a mix. False on failure (errno as the failing call left it;
// the temporary file is removed).
bool KL_replaceFile(const std::string& path, const std::string& content);

// Flushes the entries of the folder holding path (a rename into it) to disk;
// best effort.
void KL_syncFolderOf(const std::string& path);

// Takes an exclusive flock on fd, waiting at most the given time (measured
// and slept on the clock) for another holder. False when it was not taken.
bool KL_lockFor(int fd, std::chrono::nanoseconds wait, const KL_Clock& clock = KL_Clock::real());
