#pragma once
// A steady clock whose sleeps last at most a couple of real milliseconds:
// pauses of seconds pass at once, while polling loops still yield the CPU.
// now() is the real time, so deadlines measured against it still hold.
#include "utilities/kl_clock.h"

#include <algorithm>
#include <atomic>
#include <thread>

class KL_QuickClock : public KL_Clock {
public:
    void sleepFor(std::chrono::nanoseconds d) const override
    {
        m_slept += d.count();
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(d, std::chrono::milliseconds(2)));
    }
    // Sum of all the sleeps asked for.
    std::chrono::nanoseconds slept() const { return std::chrono::nanoseconds(m_slept.load()); }

private:
    mutable std::atomic<long long> m_slept{0};
};
