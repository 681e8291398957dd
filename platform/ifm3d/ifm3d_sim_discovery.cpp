// The simulated cameras' side of the ifm discovery: one responder thread per
// process listens on UDP 3321 and answers for every announcing camera.
#include "platform/ifm3d/ifm3d_sim.h"
#include "platform/ifm3d/ifm3d_sim_core.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ifm3d {
namespace sim {

namespace {

constexpr std::uint16_t kDiscoveryPort = 3321;
constexpr std::size_t kReplySize = 360;
const std::uint8_t kRequest[8] = {0x10, 0x20, 0xEF, 0xCF, kDiscoveryPort >> 8, kDiscoveryPort & 0xFF, 0, 0};
const std::uint8_t kReplyMagic[4] = {0x19, 0x11, 0x19, 0x81};

// Host order; false for a text that is no IPv4 address.
bool parseAddress(const std::string& text, std::uint32_t& address)
{
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    address = ntohl(a.s_addr);
    return true;
}

bool loopback(std::uint32_t address)
{
    return (address >> 24) == 127;
}

// The network of an address, as the discovery broadcasts to it: its classful
// broadcast address.
std::uint32_t classfulBroadcast(std::uint32_t a)
{
    const std::uint32_t first = a >> 24;
    if (first < 128)
        return a | 0x00FFFFFFu;
    if (first < 192)
        return a | 0x0000FFFFu;
    if (first < 224)
        return a | 0x000000FFu;
    return a;
}

int openSocket(int type, std::uint32_t address, std::uint16_t port, bool shared)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    if (shared)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (type == SOCK_DGRAM)
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// The listening socket and its thread. Sockets belong to the network
// namespace of the thread that opens them: the listener is opened by the
// first announcement and closed with the last withdrawal, so cameras
// announced again later (a test's next network) are heard where they are.
struct Listener {
    int socket = -1;
    int wake[2] = {-1, -1};
    std::thread thread;

    ~Listener()
    {
        if (thread.joinable()) {
            const char stop = 0;
            (void)!::write(wake[1], &stop, 1);
            thread.join();
        }
        closeFd(socket);
        closeFd(wake[0]);
        closeFd(wake[1]);
    }
};

class Responder {
public:
    static Responder& instance()
    {
        static Responder responder;
        return responder;
    }
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    // At exit, before anything the thread uses goes.
    ~Responder()
    {
        m_listener.reset();
        for (auto& entry : m_cameras)
            release(entry.second);
    }

    bool announce(const CameraSpec& spec)
    {
        std::uint32_t address = 0;
        if (!parseAddress(spec.ip, address) || !loopback(address))
            return false;
        std::lock_guard<std::mutex> lock(m_mutex);
        auto old = m_cameras.find(spec.ip);
        if (old != m_cameras.end()) {
            release(old->second);
            m_cameras.erase(old);
        }
        if (!listenLocked())
            return false;
        Entry entry;
        entry.address = address;
        // A real camera holds its process interface port; holding it here
        // tells another program that simulates the same scene that this
        // camera already answers.
        entry.claim = openSocket(SOCK_STREAM, address, DEFAULT_PCIC_PORT, false);
        entry.sender = entry.claim < 0 ? -1 : openSocket(SOCK_DGRAM, address, 0, false);
        if (entry.sender < 0) {
            release(entry);
            return false;
        }
        entry.reply = DiscoveryReply(spec);
        m_cameras[spec.ip] = std::move(entry);
        return true;
    }

    void withdraw(const std::string& ip)
    {
        std::unique_ptr<Listener> idle;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_cameras.find(ip);
            if (it != m_cameras.end()) {
                release(it->second);
                m_cameras.erase(it);
            }
            if (m_cameras.empty())
                idle = std::move(m_listener);
        }
        // Stopped outside the lock: the thread may be waiting for it.
    }

    void withdrawAll()
    {
        std::unique_ptr<Listener> idle;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto& entry : m_cameras)
                release(entry.second);
            m_cameras.clear();
            idle = std::move(m_listener);
        }
    }

    int answers() const { return m_answers; }

private:
    struct Entry {
        std::uint32_t address = 0;
        int claim = -1;
        int sender = -1;
        std::vector<std::uint8_t> reply;
    };

    Responder() = default;

    static void release(Entry& entry)
    {
        closeFd(entry.claim);
        closeFd(entry.sender);
    }

    bool listenLocked()
    {
        if (m_listener)
            return true;
        std::unique_ptr<Listener> listener(new Listener());
        // Shared with the discovery's own listening socket, which may live in
        // this very process.
        listener->socket = openSocket(SOCK_DGRAM, INADDR_ANY, kDiscoveryPort, true);
        if (listener->socket < 0) {
            std::cerr << "simulated ifm cameras: cannot listen on UDP " << kDiscoveryPort << ": "
                      << std::strerror(errno) << '\n';
            return false;
        }
        if (::pipe2(listener->wake, O_CLOEXEC) != 0)
            return false;
        const int socket = listener->socket;
        const int wake = listener->wake[0];
        listener->thread = std::thread([this, socket, wake] { run(socket, wake); });
        m_listener = std::move(listener);
        return true;
    }

    void run(int socket, int wake)
    {
        for (;;) {
            pollfd fds[2] = {{socket, POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents & POLLIN)
                return;
            if (fds[0].revents & POLLIN)
                answer(socket);
        }
    }

    void answer(int socket)
    {
        std::uint8_t buf[1500];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(socket, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        // Replies (ours and other cameras') arrive here as well.
        if (n != static_cast<ssize_t>(sizeof kRequest) || std::memcmp(buf, kRequest, 4) != 0)
            return;
        const std::uint32_t sender = ntohl(from.sin_addr.s_addr);
        if (!loopback(sender))
            return;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kDiscoveryPort);
        to.sin_addr.s_addr = htonl(classfulBroadcast(sender));
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& entry : m_cameras) {
            const Entry& camera = entry.second;
            if (classfulBroadcast(camera.address) != classfulBroadcast(sender))
                continue;
            if (::sendto(camera.sender, camera.reply.data(), camera.reply.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0)
                ++m_answers;
        }
    }

    std::mutex m_mutex;  // m_cameras and m_listener
    std::map<std::string, Entry> m_cameras;
    std::unique_ptr<Listener> m_listener;
    std::atomic<int> m_answers{0};
};

}  // namespace

std::string SerialOf(const CameraSpec& spec)
{
    if (!spec.serial.empty() || spec.mac.size() != 17)
        return spec.serial;
    return "O3D303-" + spec.mac.substr(9, 2) + "-" + spec.mac.substr(12, 2) + "-" + spec.mac.substr(15, 2);
}

std::vector<std::uint8_t> DiscoveryReply(const CameraSpec& spec)
{
    std::vector<std::uint8_t> reply(kReplySize, 0);
    std::memcpy(reply.data(), kReplyMagic, sizeof kReplyMagic);
    std::uint32_t address = 0;
    parseAddress(spec.ip, address);
    for (int i = 0; i < 4; ++i)
        reply[4 + i] = static_cast<std::uint8_t>(address >> (24 - 8 * i));
    unsigned mac[6] = {0, 0, 0, 0, 0, 0};
    std::sscanf(spec.mac.c_str(), "%x:%x:%x:%x:%x:%x", &mac[0], &mac[1], &mac[2], &mac[3], &mac[4], &mac[5]);
    for (int i = 0; i < 6; ++i)
        reply[32 + i] = static_cast<std::uint8_t>(mac[i]);
    // The serial number's field holds 64 bytes; the camera ends it with a NUL.
    const std::string serial = SerialOf(spec).substr(0, 63);
    std::memcpy(reply.data() + 40, serial.data(), serial.size());
    return reply;
}

int DiscoveryAnswers()
{
    return Responder::instance().answers();
}

bool announceCamera(const CameraSpec& spec)
{
    return Responder::instance().announce(spec);
}

void withdrawCamera(const std::string& ip)
{
    Responder::instance().withdraw(ip);
}

void withdrawAllCameras()
{
    Responder::instance().withdrawAll();
}

}  // namespace sim
}  // namespace ifm3d
