#pragma once
// A clock that runs at a share of real time, sleeping for real as long as its
// time says: a scene on it runs that much slower than the wall clock.
#include "utilities/kl_clock.h"

#include <chrono>
#include <thread>

class KL_SlowClock : public KL_Clock {
public:
    // rate: how fast it runs against real time (0.25: a quarter as fast).
    explicit KL_SlowClock(double rate) : m_rate(rate) {}
    std::chrono::steady_clock::time_point now() const override
    {
        const auto real = std::chrono::steady_clock::now() - m_origin;
        return m_origin + std::chrono::duration_cast<std::chrono::nanoseconds>(real * m_rate);
    }
    void sleepFor(std::chrono::nanoseconds d) const override
    {
        std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(d / m_rate));
    }

private:
    const double m_rate;
    const std::chrono::steady_clock::time_point m_origin = std::chrono::steady_clock::now();
};
