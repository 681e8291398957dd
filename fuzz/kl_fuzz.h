#pragma once
// What every harness shares. Before the first input the support code makes a
// throw-away appliance root (KL_ROOT, removed at exit) and silences the log,
// so a harness spends its time in the parser, not in writing log lines.
#include "utilities/kl_clock.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>

#include <cstddef>
#include <cstdint>
#include <string>

// A clock whose waits pass at once: each sleep moves its time on instead.
class KL_FuzzClock : public KL_Clock {
public:
    std::chrono::steady_clock::time_point now() const override;
    void sleepFor(std::chrono::nanoseconds d) const override;

private:
    mutable std::atomic<long long> m_elapsed{0};
};
KL_FuzzClock& KL_fuzzClock();

// Writes a file below the appliance root (path as on the appliance), making
// its folders; returns the real path.
std::string KL_fuzzWrite(const std::string& absolute, const std::string& content);

// The input as text.
inline std::string KL_fuzzText(const uint8_t* data, size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}
