#pragma once
// Steady time and sleeps behind one seam, so tests can drive the long waits
// (heartbeat limits, watchdog periods) without sleeping.
#include <chrono>

class KL_Clock {
public:
    virtual ~KL_Clock() = default;
    virtual std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }
    virtual void sleepFor(std::chrono::nanoseconds d) const;

    // The process-wide real clock.
    static KL_Clock& real();
};
