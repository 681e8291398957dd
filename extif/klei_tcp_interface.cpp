#include "extif/klei_tcp_interface.h"

#include "utilities/kl_log.h"
#include "utilities/kl_utils.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const size_t kBufferSize = 10000;

// Leading decimal digits of the text; -1 when there are none or they lie outside the port range.
int parsePort(const std::string& text)
{
    long value = 0;
    size_t i = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + (text[i] - '0');
        if (value > 65535)
            return -1;
        ++i;
    }
    return i == 0 ? -1 : static_cast<int>(value);
}

}  // namespace

KLEI_tcp_interface::KLEI_tcp_interface(std::string protocolName, std::string port)
    : KLEI_interface(protocolName)
{
    if (m_protocol)
        m_protocol->setSendCallback(
            [this](const std::string& text, void* client) { return tcpSendString(text, client); });
    m_stopRequested = false;
    m_running = false;
    m_port = parsePort(port);
    if (m_port < 0)
        BOOST_LOG_TRIVIAL(error) << "Invalid TCP port: " << port;
}

KLEI_tcp_interface::~KLEI_tcp_interface()
{
    if (m_running)
        stop();
    if (m_listener.joinable())
        m_listener.detach();
    if (!m_running) {
        // Client threads use this object until they end; the listener's exit has woken them.
        std::unique_lock<std::mutex> lock(m_clientsMutex);
        m_clientsDone.wait(lock, [this] { return m_activeClients == 0; });
    }
}

bool KLEI_tcp_interface::start()
{
    if (m_running)
        stop();
    if (!m_protocol) {
        BOOST_LOG_TRIVIAL(error) << "The TCP external interface has no protocol";
        return false;
    }
    if (m_port < 0) {
        BOOST_LOG_TRIVIAL(error) << "The TCP external interface has no valid port";
        return false;
    }
    if (m_listener.joinable())
        m_listener.join();

    BOOST_LOG_TRIVIAL(info) << "Starting the TCP external interface server on port " << m_port;
    m_listenSocket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (m_listenSocket < 0) {
        BOOST_LOG_TRIVIAL(error) << "Failed to create a TCP socket";
        return false;
    }
    int one = 1;
    setsockopt(m_listenSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(m_port));
    if (::bind(m_listenSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) {
        BOOST_LOG_TRIVIAL(error) << "TCP server is unable to bind to port:" << m_port;
        ::close(m_listenSocket);
        m_listenSocket = -1;
        return false;
    }
    socklen_t length = sizeof(address);
    if (::listen(m_listenSocket, 5) < 0 ||
        ::getsockname(m_listenSocket, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
        ::close(m_listenSocket);
        m_listenSocket = -1;
        return false;
    }
    m_port = ntohs(address.sin_port);
    BOOST_LOG_TRIVIAL(info) << "Listening on port:" << m_port;

    m_stopRequested = false;
    try {
        m_listener = std::thread(&KLEI_tcp_interface::listeningDaemon, this);
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "Failed to start the TCP listener thread: " << e.what();
        ::close(m_listenSocket);
        m_listenSocket = -1;
        return false;
    }
    // The listener reports running at once; give it up to 1 s.
    for (int i = 0; i < 100 && !m_running; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return m_running;
}

void KLEI_tcp_interface::listeningDaemon()
{
    BOOST_LOG_TRIVIAL(info) << "TCP server started";
    m_running = true;
    while (!m_stopRequested) {
        const int client = ::accept(m_listenSocket, nullptr, nullptr);
        if (client < 0) {
            BOOST_LOG_TRIVIAL(error) << "TCP interface - accept returned " << client;
            continue;
        }
        if (m_stopRequested) {
            // The wake-up connection of stop().
            ::close(client);
            break;
        }
        std::lock_guard<std::mutex> lock(m_clientsMutex);
        m_clientSockets.insert(client);
        ++m_activeClients;
        try {
            std::thread(&KLEI_tcp_interface::interfaceDaemon, this, client).detach();
        } catch (const std::exception&) {
            m_clientSockets.erase(client);
            --m_activeClients;
            m_unservedSockets.push_back(client);
            BOOST_LOG_TRIVIAL(warning)
                << "Unable to add new thread to process client. No of connected clients:"
                << m_clientSockets.size() + m_unservedSockets.size();
        }
    }
    ::close(m_listenSocket);
    m_listenSocket = -1;
    {
        // Wakes client threads blocked in a receive; each closes its own socket.
        std::lock_guard<std::mutex> lock(m_clientsMutex);
        for (int socket : m_clientSockets)
            ::shutdown(socket, SHUT_RDWR);
        for (int socket : m_unservedSockets)
            ::close(socket);
        m_unservedSockets.clear();
    }
    m_running = false;
    BOOST_LOG_TRIVIAL(info) << "TCP server exited";
}

void KLEI_tcp_interface::clientFinished(int& socket)
{
    // Out of the protocol's hands first, so nothing is sent to a closed or reused descriptor.
    m_protocol->client_gone(&socket);
    std::lock_guard<std::mutex> lock(m_clientsMutex);
    m_clientSockets.erase(socket);
    ::close(socket);
    --m_activeClients;
    m_clientsDone.notify_all();
}

void KLEI_tcp_interface::interfaceDaemon(int socket)
{
    const char terminator = m_protocol->get_cmd_end();
    std::vector<char> buffer(kBufferSize);
    size_t fill = 0;
    while (!m_stopRequested) {
        if (fill == buffer.size())
            break;  // a request longer than the buffer: drop the client
        const ssize_t received = ::recv(socket, buffer.data() + fill, buffer.size() - fill, 0);
        if (received <= 0) {
            if (received < 0 && errno == EINTR)
                continue;
            break;
        }
        const size_t scanFrom = fill;
        fill += static_cast<size_t>(received);
        size_t start = 0;
        // Every complete request of the chunk is handled; a partial one waits for more bytes.
        for (size_t i = scanFrom; i < fill; ++i) {
            if (buffer[i] != terminator)
                continue;
            std::string request(buffer.data() + start, i + 1 - start);
            const size_t nul = request.find('\0');
            if (nul != std::string::npos)
                request.resize(nul);
            start = i + 1;
            if (request.empty())
                continue;
            try {
                if (!m_protocol->handle_request(request, &socket))
                    BOOST_LOG_TRIVIAL(error) << "Cannot handle request: " << request;
            } catch (const std::exception&) {
                BOOST_LOG_TRIVIAL(error) << "Failed to process the TCP client on socket " << socket;
                clientFinished(socket);
                return;
            }
        }
        if (start > 0) {
            std::memmove(buffer.data(), buffer.data() + start, fill - start);
            fill -= start;
        }
    }
    clientFinished(socket);
}

bool KLEI_tcp_interface::tcpSendString(const std::string& text, void* client)
{
    const int socket = *static_cast<int*>(client);
    if (!KL_sendAll(socket, text.data(), text.size())) {
        BOOST_LOG_TRIVIAL(error) << "Failed to send response on socket " << socket;
        return false;
    }
    return true;
}

bool KLEI_tcp_interface::stop()
{
    if (!m_running)
        return false;
    BOOST_LOG_TRIVIAL(info) << "Stopping TCP server";
    m_stopRequested = true;

    if (!KL_pokeLoopback(m_port)) {
        BOOST_LOG_TRIVIAL(error) << "Failed to get the server's attention";
        return false;
    }
    m_listener.join();
    BOOST_LOG_TRIVIAL(info) << "TCP external interface server was stopped";
    return true;
}
