/*
 * Carries command text over TCP as frames, a 4-byte length followed by that many bytes, and
 * implements the client end on the loopback address. A client object connects in its constructor,
 * and the connected flag then gates sending, receiving and the close in the destructor.
 * sendRequest writes one frame and waits for the answering one; a failure at either step yields
 * none, which a caller can tell apart from an empty reply.
 */
#include "control/kl_tcp_client.h"

#include "utilities/kl_socket_io.h"

#include <boost/log/trivial.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace kl_channel {

std::string printableOnly(const char* data, size_t n)
{
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        // Other bytes are dropped, not replaced, so the result can be shorter than n: a, tab, b,
        // newline, c comes out as "abc", and UTF-8 letters outside ASCII vanish.
        if (c >= 0x20 && c <= 0x7e)
            out += static_cast<char>(c);
    }
    return out;
}

RecvStatus receiveFrame(int socket, std::string& text)
{
    uint32_t length = 0;
    ssize_t n = ::recv(socket, &length, sizeof length, 0);
    if (n != static_cast<ssize_t>(sizeof length))
        return RecvStatus::Closed;
    if (length > kMaxText) {
        BOOST_LOG_TRIVIAL(warning) << "Declared command length (" << length << " bytes) is too large.";
        return RecvStatus::Refused;
    }
    // The read below asks for the whole buffer, not for length bytes, so surplus data is noticed:
    // with 5 bytes declared and 8 waiting, n is 8 and the frame is refused.
    std::vector<char> buffer(kBufferSize);
    n = ::recv(socket, buffer.data(), kBufferSize, 0);
    if (n != static_cast<ssize_t>(length)) {
        BOOST_LOG_TRIVIAL(warning) << "Unexpected TCP command length: " << n << " bytes were received while expecting "
                                   << length << " bytes.";
        return RecvStatus::Refused;
    }
    text = printableOnly(buffer.data(), static_cast<size_t>(n));
    return RecvStatus::Ok;
}

bool sendFrame(int socket, const std::string& text)
{
    // Length and text in one send: sent apart, a kept-open connection waits
    // on the peer's delayed acknowledgement for every frame.
    const uint32_t length = static_cast<uint32_t>(text.size());
    // The length counts the text alone, not its own 4 bytes: "abc" is sent as 7 bytes with a
    // length of 3.
    std::string frame(reinterpret_cast<const char*>(&length), sizeof length);
    frame += text;
    return KL_sendAll(socket, frame.data(), frame.size());
}

}  // namespace kl_channel

KL_TcpClient::KL_TcpClient(int port_) : port(port_)
{
    sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (sock < 0) {
        BOOST_LOG_TRIVIAL(error) << "Failed to create a TCP socket";
        return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        BOOST_LOG_TRIVIAL(error) << "Failed to connect to the TCP server";
        ::close(sock);
        // The descriptor is already closed here; connected stays false, so the destructor does not
        // close it a second time.
        sock = -1;
        return;
    }
    connected = true;
}

KL_TcpClient::~KL_TcpClient()
{
    if (connected)
        ::close(sock);
}

boost::optional<std::string> KL_TcpClient::sendRequest(const std::string& request)
{
    if (!connected)
        return boost::none;
    if (!kl_channel::sendFrame(sock, request)) {
        BOOST_LOG_TRIVIAL(error) << "Failed to send request on socket " << sock;
        return boost::none;
    }
    return recvString(sock);
}

// Replies (a long tag list, say) can exceed one segment and the 9999-byte
// request bound, so the client reads until the declared length has arrived.
boost::optional<std::string> KL_TcpClient::recvString(int socket)
{
    if (!connected)
        return boost::none;
    uint32_t length = 0;
    size_t got = 0;
    if (!KL_readAll(socket, &length, sizeof length, &got))
        return boost::none;
    // Checked before the allocation, since a garbled 32-bit length could otherwise ask for almost
    // 4 GiB.
    constexpr uint32_t kMaxReply = 16u * 1024u * 1024u;
    if (length > kMaxReply) {
        BOOST_LOG_TRIVIAL(warning) << "Declared command length (" << length << " bytes) is too large.";
        return boost::none;
    }
    std::vector<char> buffer(length);
    if (!KL_readAll(socket, buffer.data(), length, &got)) {
        BOOST_LOG_TRIVIAL(warning) << "Unexpected TCP command length: " << got
                                   << " bytes were received while expecting " << length << " bytes.";
        return boost::none;
    }
    // The filter runs after the length check, so the returned text may be shorter than the
    // declared length.
    return kl_channel::printableOnly(buffer.data(), buffer.size());
}
