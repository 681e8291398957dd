// The cores this process may run on: a run pinned with taskset reports the
// cores it had, not the machine's.
#pragma once

#include <sched.h>

#include <thread>

inline unsigned KL_BenchCores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
}
