/*
 * Accepts TCP clients on one listener thread and serves each on a detached thread of its own,
 * which cuts the received bytes into requests for the protocol. Replies and streamed data return
 * through a send callback that locks per client and drops a client that fails to take a text in
 * time. m_clientsMutex guards the client map and the count of active clients, and the condition
 * variable beside it reports both finished clients and a stop. Stopping runs in a fixed order:
 * raise the flag, wake and join the listener, which wakes the clients, then wait for their count
 * to reach zero.
 */
#include "extif/klei_tcp_interface.h"

#include "utilities/kl_log.h"
#include "utilities/kl_socket_io.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Leading decimal digits of the text; -1 when there are none or they lie outside the port range.
int parsePort(const std::string& text)
{
    // "8080x" gives 8080, "0" gives 0, while "" and "x80" give -1.
    long value = 0;
    size_t i = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + (text[i] - '0');
        // Checked after each digit, so a long row of digits cannot overflow value: "70000" is
        // refused at its fifth digit.
        if (value > 65535)
            return -1;
        ++i;
    }
    return i == 0 ? -1 : static_cast<int>(value);
}

long long millisecondsOf(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

KLEI_tcp_interface::KLEI_tcp_interface(std::string protocolName, std::string port) : KLEI_interface(protocolName)
{
    if (m_protocol)
        m_protocol->setSendCallback(
            [this](const std::string& text, void* client) { return tcpSendString(text, client); });
    m_stopRequested = false;
    m_running = false;
    m_port = parsePort(port);
    // The object is still built; start() refuses to run with the negative port.
    if (m_port < 0)
        BOOST_LOG_TRIVIAL(error) << "Invalid TCP port: " << port;
}

KLEI_tcp_interface::~KLEI_tcp_interface()
{
    if (m_running)
        stop();
    if (m_listener.joinable())
        m_listener.join();
    // Client threads use this object until they end; the listener's exit has woken them.
    std::unique_lock<std::mutex> lock(m_clientsMutex);
    // There is no time limit here, unlike in stop(): the detached threads use members of this
    // object, so it must outlive the last of them.
    m_clientsChanged.wait(lock, [this] { return m_activeClients == 0; });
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
    m_listenSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (m_listenSocket < 0) {
        BOOST_LOG_TRIVIAL(error) << "Failed to create a TCP socket";
        return false;
    }
    int one = 1;
    // Lets a restart bind the port while connections of the previous run still linger in
    // TIME_WAIT.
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
    // The system's backlog: a burst of connections waits there instead of being retried.
    if (::listen(m_listenSocket, SOMAXCONN) < 0 ||
        ::getsockname(m_listenSocket, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
        ::close(m_listenSocket);
        m_listenSocket = -1;
        return false;
    }
    // Port 0 lets the system choose a free port. The number it chose is stored, so the log shows
    // it and a later start() asks for the same one.
    m_port = ntohs(address.sin_port);
    BOOST_LOG_TRIVIAL(info) << "Listening on port:" << m_port;

    // Both resets must precede the thread: a stop flag left from the last run would end the
    // listener at once, and an open latch would end the wait below before the listener runs.
    m_stopRequested = false;
    m_started.close();
    try {
        m_listener = std::thread(&KLEI_tcp_interface::listeningDaemon, this);
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "Failed to start the TCP listener thread: " << e.what();
        ::close(m_listenSocket);
        m_listenSocket = -1;
        return false;
    }
    // The listener reports running within a second.
    m_started.waitFor(std::chrono::seconds(1));
    return m_running;
}

void KLEI_tcp_interface::pause(std::chrono::milliseconds time)
{
    // Waits on the condition variable instead of sleeping, so stop() can cut the pause short. A
    // finishing client notifies it too, but the predicate then resumes the wait.
    std::unique_lock<std::mutex> lock(m_clientsMutex);
    m_clientsChanged.wait_for(lock, time, [this] { return m_stopRequested.load(); });
}

void KLEI_tcp_interface::listeningDaemon()
{
    BOOST_LOG_TRIVIAL(info) << "TCP server started";
    m_running = true;
    m_started.open();
    std::chrono::milliseconds backOff(0);
    while (!m_stopRequested) {
        const int socket = ::accept4(m_listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            // Saved at once, because later calls such as logging may change errno.
            const int error = errno;
            // stop() wakes the accept by making it fail, so the flag is looked at before the
            // failure counts as an error.
            if (m_stopRequested)
                break;
            if (error == EINTR || error == ECONNABORTED)
                continue;
            // Out of descriptors and the like: what waits in the backlog is
            // taken once some are free. Back off rather than spin, log rarely.
            if (m_acceptLog.allow())
                BOOST_LOG_TRIVIAL(error) << "TCP interface - accept failed: " << std::strerror(error)
                                         << m_acceptLog.heldBack();
            // Consecutive failures wait 10, 20, 40 and so on up to 640 ms, then 1000 ms each time.
            // The lower bound is needed because doubling the initial 0 would stay 0.
            backOff = std::min(std::max(2 * backOff, std::chrono::milliseconds(10)), std::chrono::milliseconds(1000));
            pause(backOff);
            continue;
        }
        backOff = std::chrono::milliseconds(0);
        if (m_stopRequested) {
            ::close(socket);
            break;
        }
        // Held until the thread is started, so the limit check, the map entry and the count change
        // as one step for clients that finish meanwhile.
        std::lock_guard<std::mutex> lock(m_clientsMutex);
        if (m_activeClients >= m_limits.maxClients) {
            if (m_refusedLog.allow())
                BOOST_LOG_TRIVIAL(warning) << "Refused a TCP client: " << m_activeClients << " clients are connected"
                                           << m_refusedLog.heldBack();
            ::close(socket);
            continue;
        }
        // A peer that vanished from the network is found by keep-alive
        // probes; one that takes no data, by the send time-out.
        int one = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        auto owned = std::make_unique<Client>(socket);
        Client* client = owned.get();
        // The map owns the Client and the thread borrows the pointer, so the entry must exist
        // before the thread starts.
        m_clients.emplace(client, std::move(owned));
        ++m_activeClients;
        try {
            std::thread(&KLEI_tcp_interface::interfaceDaemon, this, client).detach();
        } catch (const std::exception&) {
            // No thread will call clientFinished() for this client, so its entry and its count are
            // taken back here. A count left too high would keep the destructor waiting forever.
            m_clients.erase(client);
            --m_activeClients;
            BOOST_LOG_TRIVIAL(warning) << "Unable to add new thread to process client. No of connected clients:"
                                       << m_clients.size();
            ::close(socket);
        }
    }
    {
        // Wakes client threads blocked in a wait or a receive; each closes its own socket.
        std::lock_guard<std::mutex> lock(m_clientsMutex);
        // clientFinished() closes sockets under the same lock, so each descriptor in the map is
        // still open here and its number cannot have passed to another connection.
        for (const auto& entry : m_clients)
            ::shutdown(entry.first->socket, SHUT_RDWR);
    }
    m_running = false;  // the listening socket is closed by stop, after the join
    BOOST_LOG_TRIVIAL(info) << "TCP server exited";
}

void KLEI_tcp_interface::clientFinished(Client* client)
{
    // Out of the protocol's hands first, so nothing is sent to a closed or reused descriptor.
    m_protocol->client_gone(client);
    // Taken after client_gone() has returned, so a protocol that waits in that call does not hold
    // up the listener or the other clients.
    std::lock_guard<std::mutex> lock(m_clientsMutex);
    // Copied first, because erasing the entry destroys the Client.
    const int socket = client->socket;
    m_clients.erase(client);
    ::close(socket);
    --m_activeClients;
    // Notified with the lock still held: the destructor could otherwise see the zero count and
    // destroy the condition variable while this call is using it.
    m_clientsChanged.notify_all();
}

void KLEI_tcp_interface::interfaceDaemon(Client* client)
{
    const int socket = client->socket;
    const char terminator = m_protocol->get_cmd_end();
    std::vector<char> buffer(kMaxRequest);
    size_t fill = 0;
    auto lastHeard = std::chrono::steady_clock::now();
    while (!m_stopRequested) {
        if (fill == buffer.size())
            break;  // a request longer than the buffer: drop the client
        const auto idle = m_limits.idleTimeout;
        // Makes poll wait without limit, used when the idle time-out is zero or negative. Such a
        // client is still woken at a stop, by the listener's shutdown of its socket.
        int waitMs = -1;
        if (idle.count() > 0) {
            const long long silent = millisecondsOf(std::chrono::steady_clock::now() - lastHeard);
            // With a limit of 60000 ms and 45000 ms of silence, 15000 ms remain. Past the limit
            // the result is held at 0, since a negative value would make poll wait forever.
            waitMs = static_cast<int>(std::max(0LL, idle.count() - silent));
        }
        pollfd descriptor{socket, POLLIN, 0};
        const int ready = ::poll(&descriptor, 1, waitMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            // A client that merely listens to a stream gets another full idle period.
            if (m_protocol->keepsClient(client)) {
                lastHeard = std::chrono::steady_clock::now();
                continue;
            }
            BOOST_LOG_TRIVIAL(info) << "Closing the TCP client on socket " << socket << ": silent for "
                                    << idle.count() / 1000 << " s";
            break;
        }
        const ssize_t received = KL_readSome(socket, buffer.data() + fill, buffer.size() - fill);
        // The peer closed, the read failed, or the socket was shut down by the listener or by a
        // failed send; each of these ends the client.
        if (received <= 0)
            break;
        lastHeard = std::chrono::steady_clock::now();
        // Bytes before this index were searched in an earlier round. Example with CR: the buffer
        // holds "AB" and "C", CR, "DE", CR, "F" arrive. The scan runs from 2 to 8, hands over
        // "ABC" and "DE" with their CRs, and leaves start at 7, so "F" moves to the front and fill
        // becomes 1.
        const size_t scanFrom = fill;
        fill += static_cast<size_t>(received);
        size_t start = 0;
        // Every complete request of the chunk is handled; a partial one waits for more bytes.
        for (size_t i = scanFrom; i < fill; ++i) {
            if (buffer[i] != terminator)
                continue;
            std::string request(buffer.data() + start, i + 1 - start);
            // A request ends at its first NUL, which also cuts off the terminator. One that begins
            // with a NUL becomes empty and is skipped.
            const size_t nul = request.find('\0');
            if (nul != std::string::npos)
                request.resize(nul);
            start = i + 1;
            if (request.empty())
                continue;
            try {
                if (!m_protocol->handle_request(request, client))
                    BOOST_LOG_TRIVIAL(error) << "Cannot handle request: " << shown(request);
            } catch (const std::exception&) {
                BOOST_LOG_TRIVIAL(error) << "Failed to process the TCP client on socket " << socket;
                // This destroys the Client, so the function must return at once; leaving by break
                // would touch it again and finish it twice.
                clientFinished(client);
                return;
            }
            // Locked only after handle_request() has returned: a reply sent from within that call
            // locks the same mutex in tcpSendString().
            std::lock_guard<std::mutex> lock(client->sendMutex);
            if (client->dropped)
                break;  // the rest would only fail to send
        }
        if (start > 0) {
            // Source and target may overlap, hence memmove. Moving the partial request to the
            // front gives it the whole buffer to grow in.
            std::memmove(buffer.data(), buffer.data() + start, fill - start);
            fill -= start;
        }
        std::lock_guard<std::mutex> lock(client->sendMutex);
        if (client->dropped)
            break;
    }
    clientFinished(client);
}

bool KLEI_tcp_interface::tcpSendString(const std::string& text, void* context)
{
    Client* client = static_cast<Client*>(context);
    std::lock_guard<std::mutex> lock(client->sendMutex);
    // Checked under the lock, so a sender that queued behind a failed send gives up at once
    // instead of waiting out its own time-out.
    if (client->dropped)
        return false;
    // One deadline covers the whole text, so a client reading a few bytes at a time cannot extend
    // it. It is set once the lock is held, so waiting for another sender does not use it up.
    if (!KL_sendAllBy(client->socket, text.data(), text.size(), m_clock->now() + m_limits.sendTimeout, *m_clock)) {
        // Gone, or not taking the whole reply within the send time-out: drop
        // it, so its thread ends and nothing more queues up for it.
        if (m_sendLog.allow())
            BOOST_LOG_TRIVIAL(error) << "Failed to send response on socket " << client->socket << m_sendLog.heldBack();
        // The socket is shut down but not closed here: the client's thread still polls it, wakes
        // up and closes it in clientFinished(). The flag and the shutdown happen under one lock,
        // so no other text goes out after a broken one.
        client->dropped = true;
        ::shutdown(client->socket, SHUT_RDWR);
        return false;
    }
    return true;
}

int KLEI_tcp_interface::clientCount()
{
    std::lock_guard<std::mutex> lock(m_clientsMutex);
    return m_activeClients;
}

bool KLEI_tcp_interface::stop()
{
    if (!m_running)
        return false;
    BOOST_LOG_TRIVIAL(info) << "Stopping TCP server";
    m_protocol->cancelWaits();
    {
        std::lock_guard<std::mutex> lock(m_clientsMutex);
        // Set under the mutex that pause() waits with; otherwise the flag could change between its
        // check and its sleep, and the notification would be missed.
        m_stopRequested = true;
        m_clientsChanged.notify_all();
    }
    // Shutting the listening socket down wakes the accept; unlike a wake-up
    // connection it needs no free descriptor.
    if (::shutdown(m_listenSocket, SHUT_RDWR) != 0 && errno != ENOTCONN) {
        BOOST_LOG_TRIVIAL(error) << "Failed to get the server's attention";
        return false;
    }
    // The descriptor is closed after the join, because the listener may use it until it ends and a
    // closed number could be given to another file. The listener also shuts the client sockets
    // down before it ends, so the wait below has something to wait for.
    m_listener.join();
    ::close(m_listenSocket);
    m_listenSocket = -1;
    {
        std::unique_lock<std::mutex> lock(m_clientsMutex);
        // Clients still busy after 30 s are logged and the stop still returns true; the destructor
        // is what waits for them to the end.
        if (!m_clientsChanged.wait_for(lock, std::chrono::seconds(30), [this] { return m_activeClients == 0; }))
            BOOST_LOG_TRIVIAL(error) << "TCP clients are still being served at the stop";
    }
    BOOST_LOG_TRIVIAL(info) << "TCP external interface server was stopped";
    return true;
}
