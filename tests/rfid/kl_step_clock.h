#pragma once
// A steady clock that tests move by hand; a sleep moves it by the time slept
// and yields a millisecond for real, so the tag thread's waits take little
// time and a thread waited for still gets to run on a loaded machine.
#include "utilities/kl_clock.h"

#include <atomic>
#include <thread>

class KL_StepClock : public KL_Clock {
public:
    std::chrono::steady_clock::time_point now() const override
    {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(m_ns.load()));
    }
    void sleepFor(std::chrono::nanoseconds d) const override
    {
        m_ns += d.count();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void advance(std::chrono::nanoseconds d) { m_ns += d.count(); }

private:
    // Starts well away from the epoch so "now - 3 s" is still a valid time.
    mutable std::atomic<long long> m_ns{1000000000000LL};
};
