#pragma once
// A small filesystem of its own (tmpfs) mounted over a folder for the life of
// the object, in a mount namespace of the calling thread: the machine's
// mounts never see it. Threads and processes the thread starts afterwards
// share it, so a daemon or a program of the test writes into it.
//
// Mounting needs root; an ordinary user gets it through a user namespace of
// its own (the private network's, or a new one while the process has a
// single thread).
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

class KL_SmallFilesystem {
public:
    KL_SmallFilesystem(const std::string& folder, std::size_t bytes);
    ~KL_SmallFilesystem();
    KL_SmallFilesystem(const KL_SmallFilesystem&) = delete;
    KL_SmallFilesystem& operator=(const KL_SmallFilesystem&) = delete;

    // "" when mounted, else what failed.
    const std::string& error() const { return m_error; }
    // Takes all the room that is left, so that no file can grow any more;
    // false when it could not.
    bool fill();
    // Gives that room back.
    void drain();

private:
    std::string m_folder;
    std::string m_filler;
    std::string m_error;
    bool m_mounted = false;
};

// Skips the test, saying why, when the filesystem could not be mounted.
#define KL_REQUIRE_SMALL_FILESYSTEM(fs)                                                                                \
    do {                                                                                                               \
        if (!(fs).error().empty())                                                                                     \
            GTEST_SKIP() << "needs a small filesystem of its own (root, or user namespaces): " << (fs).error();        \
    } while (0)
