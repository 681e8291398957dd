#pragma once
// A stand-in for ifm cameras on the discovery port: answers every discovery
// request it hears on UDP 3321 with one 360-byte reply per camera, broadcast
// back from the camera's own address (which must exist in the test's private
// network). Also sends raw datagrams to the discovery port.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct IfmResponderCamera {
    IfmResponderCamera(std::string ip_, std::string announced = "")
        : ip(std::move(ip_)), announcedIp(std::move(announced))
    {
    }
    std::string ip;           // announced and sent from
    std::string announcedIp;  // when set, announced instead of ip
    std::string mac = "00:02:01:40:7c:d1";
    std::string serial = "O3D303-40-7C-D1";
    bool answerEveryNetwork = false;  // also requests from other networks
};

// The 360-byte reply a camera sends.
std::vector<uint8_t> KL_IfmReply(const IfmResponderCamera& camera);

class IfmResponder {
public:
    explicit IfmResponder(std::vector<IfmResponderCamera> cameras);
    ~IfmResponder();
    // Requests heard so far.
    int requests() const { return m_requests; }
    // Broadcasts a datagram to the discovery port of the loopback network,
    // from the given source address.
    static void broadcast(const std::vector<uint8_t>& datagram, const std::string& from = "127.0.0.1");

private:
    void run();
    std::vector<IfmResponderCamera> m_cameras;
    int m_socket = -1;
    int m_wake[2] = {-1, -1};
    std::atomic<int> m_requests{0};
    std::thread m_thread;
};

// A hostile peer on the discovery port, from its own address: until it goes
// it sends replies announcing that address, each with a new MAC address and
// a serial number full of control bytes and markup, about 6,000 a second;
// and it sends every discovery request it hears back to the network ten
// times (each echo makes every camera answer again).
class IfmFlood {
public:
    explicit IfmFlood(std::string from);
    ~IfmFlood();
    long sent() const { return m_sent; }
    // A serial number the flood sends.
    static std::string serial(long n);

private:
    void run();
    std::string m_from;
    int m_listen = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_sent{0};
    std::thread m_thread;
};
