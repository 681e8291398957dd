#pragma once
// Client end of the command channel: one object, one request, one reply.
#include <boost/optional.hpp>
#include <string>

class KL_TcpClient {
public:
    explicit KL_TcpClient(int port);
    ~KL_TcpClient();
    KL_TcpClient(const KL_TcpClient&) = delete;
    KL_TcpClient& operator=(const KL_TcpClient&) = delete;

    boost::optional<std::string> sendRequest(const std::string& request);
    boost::optional<std::string> recvString(int socket);

    bool isConnected() const { return connected; }

    int port;
    int sock = -1;
    bool connected = false;
};

// Framing shared by both ends: 4-byte host-order length, then at most 9999
// bytes of text.
namespace kl_channel {
constexpr unsigned kMaxText = 9999;
constexpr size_t kBufferSize = 10000;
enum class RecvStatus { Ok, Closed, Refused };
// Receives one frame and filters it to printable ASCII. Logs the refusals.
RecvStatus receiveFrame(int socket, std::string& text);
// Sends one frame; false when a send fails.
bool sendFrame(int socket, const std::string& text);
// Keeps only the bytes 0x20 to 0x7E.
std::string printableOnly(const char* data, size_t n);
}  // namespace kl_channel
