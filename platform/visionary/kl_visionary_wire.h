#pragma once
// Bytes on the wire between the layer and the simulated cameras: TCP on
// loopback addresses, telegrams framed as four 0x02 bytes, a 32-bit
// big-endian length and the payload. Shared by both ends, nothing else.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace visionary {
namespace wire {

constexpr uint8_t kStx = 0x02;
constexpr size_t kMaxControlTelegram = 64 * 1024;
constexpr size_t kMaxStreamTelegram = 64 * 1024 * 1024;

// Control payload head: hub counter, number of connections, session id,
// request id; then the command text.
constexpr size_t kControlHead = 1 + 1 + 4 + 2;

// Stream telegram: version, time stamp, camera parameters, then the three
// maps (distance, intensity, state), every value little-endian.
constexpr uint16_t kStreamVersion = 1;
constexpr size_t kStreamParameterCount = 26;  // 16 matrix values, then fx fy cx cy k1 k2 p1 p2 k3 f2rc
constexpr size_t kStreamHead = 2 + 8 + 2 + 2 + kStreamParameterCount * 8;

// True for a numeric IPv4 address in 127.0.0.0/8 (the only addresses the
// simulated cameras live on); addr gets it in network order.
bool parseLoopbackAddress(const std::string& text, uint32_t& addr);

// -1 on failure. connectTcp waits at most timeout for the connection.
int connectTcp(const std::string& host, uint16_t port, std::chrono::milliseconds timeout);
int listenTcp(const std::string& host, uint16_t port);

bool sendTelegram(int fd, const std::vector<uint8_t>& payload);
// Small telegrams leave at once instead of waiting to be merged.
void setNoDelay(int fd);
// False on a closed or broken connection, a time-out, a bad frame start or
// a payload longer than maxSize.
bool receiveTelegram(int fd, std::vector<uint8_t>& payload, size_t maxSize, std::chrono::milliseconds timeout);

void putU16(std::vector<uint8_t>& out, uint16_t v);
void putU32(std::vector<uint8_t>& out, uint32_t v);
uint16_t getU16(const uint8_t* p);
uint32_t getU32(const uint8_t* p);

}  // namespace wire
}  // namespace visionary
