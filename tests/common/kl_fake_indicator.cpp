/*
 * Plays the device end of a pseudo-terminal. One thread polls the master side and passes what
 * arrives to handle(), which looks it up in the reply table and sends the answer. The test's calls
 * and the thread share the table, counts, received bytes and stream text under m_mutex. m_stop is
 * atomic and read without the lock, so that hangUp() can end a send that is waiting for room while
 * holding it.
 */
#include "tests/common/kl_fake_indicator.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

KL_FakeIndicator::KL_FakeIndicator()
{
    // A stream writes what the line takes; replies wait for room.
    ::fcntl(m_pty.master(), F_SETFL, ::fcntl(m_pty.master(), F_GETFL) | O_NONBLOCK);
    // Started last, when the master no longer blocks and the members the thread uses are in place.
    m_thread = std::thread(&KL_FakeIndicator::run, this);
}

KL_FakeIndicator::~KL_FakeIndicator()
{
    hangUp();
}

void KL_FakeIndicator::answer(const std::string& request, std::vector<std::string> replies)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // An empty list still makes the request known: it is counted and gets no answer.
    m_replies[request] = std::deque<std::string>(replies.begin(), replies.end());
}

void KL_FakeIndicator::forget(const std::string& request)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replies.erase(request);
}

void KL_FakeIndicator::write(const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The lock is held for the whole send, so these bytes can't land in the middle of a reply from
    // the thread.
    send(bytes);
}

void KL_FakeIndicator::stream(const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stream = bytes;
}

void KL_FakeIndicator::send(const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size() && !m_stop) {
        const ssize_t n = ::write(m_pty.master(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN)
            return;  // hung up
        // Waits at most 10 ms for room, then looks at m_stop again.
        pollfd p{m_pty.master(), POLLOUT, 0};
        ::poll(&p, 1, 10);
    }
}

std::string KL_FakeIndicator::received() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

int KL_FakeIndicator::count(const std::string& request) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_counts.find(request);
    return it == m_counts.end() ? 0 : it->second;
}

void KL_FakeIndicator::clearReceived()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.clear();
    m_counts.clear();
}

void KL_FakeIndicator::hangUp()
{
    // The flag comes first, to end a send in progress, and the join comes before the lock, since
    // the thread takes the same mutex and would otherwise never finish. A second call, as from the
    // destructor, finds nothing to join.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pty.hangUp();
}

void KL_FakeIndicator::run()
{
    std::string pending;
    while (!m_stop) {
        bool streaming = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            streaming = !m_stream.empty();
        }
        // Room to write is asked for only while streaming; otherwise poll would return at once
        // each time and the loop would spin.
        pollfd p{m_pty.master(), static_cast<short>(POLLIN | (streaming ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 10) <= 0)
            continue;
        if (p.revents & POLLOUT) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (::write(m_pty.master(), m_stream.data(), m_stream.size()) < 0 && errno != EAGAIN)
                continue;  // hung up
        }
        if (!(p.revents & POLLIN))
            continue;
        char buffer[256];
        const ssize_t n = ::read(m_pty.master(), buffer, sizeof(buffer));
        if (n <= 0)
            continue;
        // A request may be split over several reads, so its beginning stays in pending until the
        // rest comes.
        pending.append(buffer, static_cast<size_t>(n));
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.append(buffer, static_cast<size_t>(n));
        handle(pending);
    }
}

// Takes whole requests off the front of the pending bytes and answers them.
// Bytes that begin no known request are dropped up to their line end (CR,
// LF or both).
void KL_FakeIndicator::handle(std::string& pending)
{
    while (!pending.empty()) {
        bool matched = false;
        bool partial = false;
        // Requests are tried in sorted order, so if one is the beginning of another, the shorter
        // one matches.
        for (auto& entry : m_replies) {
            const std::string& request = entry.first;
            if (pending.compare(0, request.size(), request) == 0) {
                pending.erase(0, request.size());
                ++m_counts[request];
                std::deque<std::string>& replies = entry.second;
                if (!replies.empty()) {
                    send(replies.front());
                    // The last reply stays in the list: with A and B, three requests get A, B and
                    // B.
                    if (replies.size() > 1)
                        replies.pop_front();
                }
                matched = true;
                break;
            }
            // The test the other way round: with "SI\r\n" in the table, a pending "SI" may still
            // become that request and is kept.
            if (request.compare(0, pending.size(), pending) == 0)
                partial = true;
        }
        if (matched)
            continue;
        if (partial)
            return;
        // For "XY\r\nSI" end moves from 2 to 3, so four bytes are dropped and counted as "XY\r\n",
        // and "SI" is looked at next. Without a line end, all of pending goes.
        auto end = pending.find_first_of("\r\n");
        if (end != std::string::npos && pending.compare(end, 2, "\r\n") == 0)
            ++end;
        const std::string unknown = pending.substr(0, end == std::string::npos ? pending.size() : end + 1);
        ++m_counts[unknown];
        pending.erase(0, unknown.size());
    }
}
