#pragma once
// A serial weight indicator on a pseudo-terminal: it answers the requests of
// its table byte for byte and records every byte it is sent.
#include "tests/common/kl_pty.h"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class KL_FakeIndicator {
public:
    KL_FakeIndicator();
    ~KL_FakeIndicator();
    KL_FakeIndicator(const KL_FakeIndicator&) = delete;
    KL_FakeIndicator& operator=(const KL_FakeIndicator&) = delete;

    // The device path the driver opens.
    const std::string& path() const { return m_pty.path(); }

    // Answers each arrival of the request with the next reply of the list;
    // the last one repeats. An empty reply is silence. Replaces an earlier
    // list for the same request.
    void answer(const std::string& request, std::vector<std::string> replies);
    // Stops answering the request.
    void forget(const std::string& request);
    // Bytes sent as the device, unasked.
    void write(const std::string& bytes);
    // Sends the bytes over and over, unasked, as fast as the line takes
    // them, until called with none: a device whose line never ends.
    void stream(const std::string& bytes);

    // Every byte received so far, and how often a request arrived.
    std::string received() const;
    int count(const std::string& request) const;
    void clearReceived();

    // The device goes away.
    void hangUp();

private:
    void run();
    void handle(std::string& pending);
    // Writes all the bytes unless the device stops first; under m_mutex.
    void send(const std::string& bytes);

    KL_Pty m_pty;
    mutable std::mutex m_mutex;
    std::map<std::string, std::deque<std::string>> m_replies;
    std::map<std::string, int> m_counts;
    std::string m_received;
    std::string m_stream;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
