#pragma once
// Waits for another thread to get somewhere: true once the condition holds,
// false when it still does not after a generous limit.
#include <chrono>
#include <thread>

template <typename Condition>
bool KL_waitFor(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
