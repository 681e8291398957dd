/*
 * Plays an RFID reader on the master side of a pseudo-terminal. A thread started by the
 * constructor collects request frames, records them and writes back what answer() makes of the
 * simulated power, tags and selection. Tests set the tags, queue raw replies and read the recorded
 * requests from their own thread, so these lists are guarded by m_lock.
 */
#include "tests/rfid/kl_yanzeo_sim.h"

#include "rfid/kl_yanzeo_sr681.h"
#include "utilities/kl_socket_io.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace {

// Uses the driver's own checksum, so a change to it reaches both sides at once.
unsigned char sum(const std::string& s)
{
    return KL_YanzeoSR681::checksum(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

std::string str(const KL_ByteString& b)
{
    return std::string(b.begin(), b.end());
}

}  // namespace

KL_YanzeoSim::KL_YanzeoSim()
{
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The slave side cannot be opened before grantpt and unlockpt have succeeded.
    if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
        throw std::runtime_error("no pseudo-terminal");
    m_slavePath = ::ptsname(m_master);
    // Raw on the master side too, so replies pass unchanged.
    termios tio{};
    ::tcgetattr(m_master, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(m_master, TCSANOW, &tio);
    // Started last, because run() uses m_master at once and needs it open and raw.
    m_thread = std::thread(&KL_YanzeoSim::run, this);
}

KL_YanzeoSim::~KL_YanzeoSim()
{
    // The thread must end before the descriptor is closed, since it polls and reads it. It sees
    // the flag after at most a poll timeout or a short sleep when idle.
    m_quit = true;
    m_thread.join();
    ::close(m_master);
}

std::string KL_YanzeoSim::bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s += static_cast<char>(v);
    return s;
}

// The checksum covers what stands before it, head included. The length is one byte, so data may
// have at most 255 bytes; two data bytes make a frame of 9.
std::string KL_YanzeoSim::frame(unsigned char command, unsigned char status, const KL_ByteString& data)
{
    std::string f = bytes({0xCC, 0xFF, 0xFF, command, status, static_cast<int>(data.size())}) + str(data);
    return f + static_cast<char>(sum(f));
}

std::string KL_YanzeoSim::request(unsigned char command, unsigned char parameter, const KL_ByteString& data)
{
    std::string f = bytes({0x7C, 0xFF, 0xFF, command, parameter, static_cast<int>(data.size())}) + str(data);
    return f + static_cast<char>(sum(f));
}

// Returns a copy, so the caller can walk it while the thread records more.
std::vector<std::string> KL_YanzeoSim::requests() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_requests;
}

void KL_YanzeoSim::clearRequests()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_requests.clear();
}

void KL_YanzeoSim::setTags(const std::vector<KL_ByteString>& epcs)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_tags = epcs;
}

std::vector<KL_ByteString> KL_YanzeoSim::tags() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_tags;
}

// Each entry serves one request with this command, the oldest first, and is sent as it stands,
// malformed or not. An empty raw makes the reader stay silent once.
void KL_YanzeoSim::setNextReply(unsigned char command, const std::string& raw)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_nextReplies.emplace_back(command, raw);
}

void KL_YanzeoSim::run()
{
    // A read may end inside a request or bring several, so bytes gather here until a request is
    // complete.
    std::string pending;
    while (!m_quit) {
        pollfd p{m_master, POLLIN, 0};
        // The 10 ms timeout lets the loop look at m_quit while no data comes.
        if (::poll(&p, 1, 10) <= 0)
            continue;
        char buf[512];
        const ssize_t n = ::read(m_master, buf, sizeof buf);
        // With the slave side closed, poll can return at once with a hang-up, so the pause keeps
        // the loop from spinning.
        if (n <= 0) {
            // EIO while no one has the slave side open.
            ::usleep(5000);
            continue;
        }
        pending.append(buf, static_cast<std::size_t>(n));
        while (!pending.empty()) {
            // Drops bytes up to the next 7C, which brings the reader back in step after garbage.
            if (static_cast<unsigned char>(pending[0]) != 0x7C) {
                pending.erase(0, 1);
                continue;
            }
            if (pending.size() < 7)
                break;
            // Six head bytes and the checksum make 7, the least that has to be there before the
            // length at index 5 is read. The cast keeps lengths from 128 up from turning negative.
            const std::size_t size = 7 + static_cast<unsigned char>(pending[5]);
            if (pending.size() < size)
                break;
            const std::string req = pending.substr(0, size);
            pending.erase(0, size);
            {
                // Recorded before the checksum is tested, so corrupt requests are listed too. The
                // block releases m_lock before answer() takes it again; a std::mutex held twice by
                // one thread would deadlock.
                std::lock_guard<std::mutex> g(m_lock);
                m_requests.push_back(req);
            }
            if (sum(req.substr(0, size - 1)) != static_cast<unsigned char>(req.back()))
                continue;  // the reader ignores a corrupt request
            const std::string reply = answer(req);
            if (!reply.empty())
                KL_writeAll(m_master, reply);
        }
    }
}

std::string KL_YanzeoSim::answer(const std::string& req)
{
    const auto command = static_cast<unsigned char>(req[3]);
    const KL_ByteString data(reinterpret_cast<const unsigned char*>(req.data()) + 6, req.size() - 7);
    std::lock_guard<std::mutex> g(m_lock);
    // A queued reply bypasses the switch, so the request then changes no power, selection or tag.
    for (auto it = m_nextReplies.begin(); it != m_nextReplies.end(); ++it) {
        if (it->first == command) {
            const std::string raw = it->second;
            m_nextReplies.erase(it);
            return raw;
        }
    }
    switch (command) {
    case 0x82:
        return m_answerPing ? frame(command, 0, {0x01, 0x02}) : std::string();
    // The power is stored whatever status the test has set for the reply.
    case 0x51:
        if (!data.empty())
            m_power = data[0];
        return frame(command, static_cast<unsigned char>(m_setPowerStatus.load()), {});
    case 0x50: {
        // A negative m_powerReadback means no override: the stored power is reported.
        const int readback = m_powerReadback >= 0 ? m_powerReadback.load() : m_power.load();
        return frame(command, 0, {static_cast<unsigned char>(readback)});
    }
    // One frame with status 2 per tag, then a closing frame with status 0 and the tag count;
    // without tags just the closing frame, with count 0.
    case 0x20: {
        std::string reply;
        for (const auto& epc : m_tags) {
            KL_ByteString tagData{0x01, 0x30, 0x00};
            tagData += epc;
            tagData += static_cast<unsigned char>(0xC8);
            reply += frame(command, 2, tagData);
        }
        return reply + frame(command, 0, {static_cast<unsigned char>(m_tags.size())});
    }
    case 0x2D:
        // A zero first byte, or fewer than two bytes, clears the selection; otherwise the EPC
        // starts at index 2.
        m_selected = data.size() >= 2 && data[0] != 0 ? data.substr(2) : KL_ByteString();
        return frame(command, static_cast<unsigned char>(m_selectStatus.load()), {});
    case 0x22: {
        // The new EPC follows seven leading bytes and replaces that of each tag equal to the
        // selection. The selection keeps the old EPC, so another write needs a new select to find
        // the tag. With nothing selected no tag changes, yet the reply is the same.
        if (m_writeStatus == 0 && data.size() >= 7) {
            for (auto& epc : m_tags)
                if (!m_selected.empty() && epc == m_selected)
                    epc = data.substr(7);
        }
        return frame(command, static_cast<unsigned char>(m_writeStatus.load()), KL_ByteString(13, 0x00));
    }
    default:
        return frame(command, 1, {});
    }
}
