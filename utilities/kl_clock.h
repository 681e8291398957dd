#pragma once
// Steady time and sleeps behind one seam, so tests can drive the long waits
// (heartbeat limits, watchdog periods) without sleeping.
#include <chrono>
#include <condition_variable>
#include <mutex>

class KL_Clock {
public:
    virtual ~KL_Clock() = default;
    virtual std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }
    virtual void sleepFor(std::chrono::nanoseconds d) const;

    // The process-wide real clock.
    static KL_Clock& real();
};

// A one-shot signal from a thread being started to its starter: the thread
// opens it once it has come up (or given up), and the starter waits for that
// instead of sleeping through a fixed time.
class KL_Latch {
public:
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_opened.notify_all();
    }
    void close()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = false;
    }
    // True once open; false when the limit passed first.
    bool waitFor(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_opened.wait_for(lock, limit, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_open = false;
};
