#pragma once
// A steady clock that moves only when the test advances it: a sleeper waits
// until the clock has reached the end of its sleep.
#include "utilities/kl_clock.h"

#include <condition_variable>
#include <mutex>

class KL_ManualClock : public KL_Clock {
public:
    std::chrono::steady_clock::time_point now() const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_now;
    }
    void sleepFor(std::chrono::nanoseconds d) const override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto end = m_now + d;
        ++m_sleepers;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_now >= end; });
        --m_sleepers;
    }
    void advance(std::chrono::nanoseconds d)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_now += d;
        m_changed.notify_all();
    }
    // Waits (for real, at most 10 s) until some thread sleeps on the clock.
    bool waitForSleeper() const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_sleepers > 0; });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    mutable int m_sleepers = 0;
    std::chrono::steady_clock::time_point m_now{std::chrono::hours(1)};
};
