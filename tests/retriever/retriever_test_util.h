#pragma once
// Pieces of the retriever tests: a clock the test drives, a camera cluster
// whose health the test scripts, and a daemon object built on them.
#include "config/kl_config.h"
#include "retriever/kl_retriever.h"
#include "sensors/kl_sensor_cluster.h"
#include "tests/common/kl_test_daemon.h"
#include "utilities/kl_clock.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

// Sleeps move the clock at once (after a real millisecond, so other threads
// run) and call the hook with the number of sleeps so far.
class KL_HookClock : public KL_Clock {
public:
    std::chrono::steady_clock::time_point now() const override
    {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(m_ns.load()));
    }
    void sleepFor(std::chrono::nanoseconds d) const override
    {
        m_ns += d.count();
        const int n = ++m_sleeps;
        std::function<void(int)> hook;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            hook = m_hook;
        }
        if (hook)
            hook(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void onSleep(std::function<void(int)> hook)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hook = std::move(hook);
    }
    std::chrono::nanoseconds elapsed() const { return std::chrono::nanoseconds(m_ns.load()); }

private:
    mutable std::atomic<long long> m_ns{1000000000LL};
    mutable std::atomic<int> m_sleeps{0};
    mutable std::mutex m_mutex;
    std::function<void(int)> m_hook;
};

// Cameras whose status words the test sets; connect gives the status the
// test chose for after a connection.
class KL_ScriptedCluster : public KL_SensorCluster {
public:
    explicit KL_ScriptedCluster(KL_Config& config) : KL_SensorCluster(config) {}

    bool connect() override
    {
        ++connects;
        setAll(afterConnect.load());
        return connectResult;
    }
    bool disconnect() override
    {
        ++disconnects;
        return true;
    }
    bool grabDataFrame(int, int) override
    {
        ++grabs;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return grabResult;
    }
    void setAll(int32_t status)
    {
        for (auto& s : sensorStatus)
            s = status;
    }

    std::atomic<bool> connectResult{true};
    std::atomic<int32_t> afterConnect{0};
    std::atomic<bool> grabResult{true};
    std::atomic<int> connects{0}, disconnects{0}, grabs{0};
};
