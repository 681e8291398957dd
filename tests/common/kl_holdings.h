#pragma once
// What this process holds that a server must give back once its connections
// have ended: descriptors and threads.
#include "tests/common/kl_wait.h"

#include <cstddef>
#include <dirent.h>

struct KL_Holdings {
    size_t descriptors = entries("/proc/self/fd");
    size_t threads = entries("/proc/self/task");

    // Entries of a /proc folder of this process.
    static size_t entries(const char* folder)
    {
        size_t n = 0;
        if (DIR* dir = ::opendir(folder)) {
            while (const dirent* e = ::readdir(dir))
                n += e->d_name[0] != '.';
            ::closedir(dir);
        }
        return n;
    }
    // Waits until the process holds no more than this again (a client thread
    // leaves just after its connection is counted out).
    bool heldAgain() const
    {
        return KL_waitFor([this] {
            const KL_Holdings now;
            return now.descriptors <= descriptors && now.threads <= threads;
        });
    }
};
