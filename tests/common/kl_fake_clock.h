#pragma once
// A clock whose sleeps advance its own time at once. Each sleep still lasts
// up to a few milliseconds of real time, so that waits for another thread
// give that thread room and polling loops do not spin.
#include "utilities/kl_clock.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class KL_FakeClock : public KL_Clock {
public:
    using Sleep = std::chrono::nanoseconds;

    explicit KL_FakeClock(Sleep realCap = std::chrono::milliseconds(10)) : m_realCap(realCap) {}

    std::chrono::steady_clock::time_point now() const override { return m_start + Sleep(m_elapsed.load()); }

    void sleepFor(Sleep d) const override
    {
        std::function<void(Sleep)> hook;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sleeps.push_back({std::this_thread::get_id(), d});
            hook = m_hook;
        }
        m_elapsed += d.count();
        if (hook)
            hook(d);
        std::this_thread::sleep_for(std::min(d, m_realCap));
    }

    // Called on the sleeping thread at every sleep, before it returns.
    void onSleep(std::function<void(Sleep)> hook)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hook = std::move(hook);
    }

    // Sleeps of this length taken on the thread so far.
    int count(Sleep d, std::thread::id thread = std::this_thread::get_id()) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<int>(std::count_if(m_sleeps.begin(), m_sleeps.end(),
                                              [&](const Entry& e) { return e.thread == thread && e.length == d; }));
    }

    void forget()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sleeps.clear();
    }

private:
    struct Entry {
        std::thread::id thread;
        Sleep length;
    };
    const Sleep m_realCap;
    const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    mutable std::atomic<long long> m_elapsed{0};
    mutable std::mutex m_mutex;
    mutable std::vector<Entry> m_sleeps;
    std::function<void(Sleep)> m_hook;
};

// A clock that stands still until the test moves it; a sleep moves it by the
// time slept and yields for a moment of real time.
class KL_HandClock : public KL_Clock {
public:
    using Sleep = std::chrono::nanoseconds;

    std::chrono::steady_clock::time_point now() const override { return m_start + Sleep(m_elapsed.load()); }
    void sleepFor(Sleep d) const override
    {
        m_elapsed += d.count();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    void advance(Sleep d) { m_elapsed += d.count(); }

private:
    const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    mutable std::atomic<long long> m_elapsed{0};
};
