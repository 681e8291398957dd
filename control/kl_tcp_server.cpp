/*
 * Listens on the loopback address and answers framed text requests. start() binds the socket and
 * launches the accept thread running serverDaemon(), which hands each admitted connection to
 * processClient(); that loops over receive, processCommand() and send until the client leaves, an
 * error occurs or a stop is requested. stopRequested ends both loops, clientSockets lets the
 * accept thread wake idle clients, and m_activeClients lets stop() wait for the detached threads.
 * stop() therefore joins the accept thread first and only then waits for the clients.
 */
#include "control/kl_tcp_server.h"

#include "control/kl_tcp_client.h"
#include "control/kl_thread_error.h"
#include "utilities/kl_socket_io.h"

#include <boost/log/trivial.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

KL_TcpServer::KL_TcpServer(KL_CommandOwner* owner_, const std::string& serialNo_, int port_)
    : owner(owner_), serialNo(serialNo_), port(port_), m_requestedPort(port_)
{
}

KL_TcpServer::~KL_TcpServer()
{
    stop();
}

// A failure is left as error 1 in the calling thread's KL_ThreadError slots. Calling this on a
// running server records the same error but leaves that server untouched.
void KL_TcpServer::start()
{
    BOOST_LOG_TRIVIAL(info) << "Starting the TCP server on port " << m_requestedPort;
    auto fail = [] { KL_ThreadError::dispatchError(1, "Failed to start the TCP server"); };
    if (running) {
        BOOST_LOG_TRIVIAL(warning) << "I can't start the server because it's already running";
        fail();
        return;
    }
    // An earlier start may have overwritten port with the bound one, so a server asked for port 0
    // gets a newly chosen port on each start.
    port = m_requestedPort;
    listenSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (listenSocket < 0) {
        BOOST_LOG_TRIVIAL(error) << "Failed to create a TCP socket";
        fail();
        return;
    }
    // Lets a restart bind the port while connections of the previous run are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(listenSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listenSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenSocket, SOMAXCONN) != 0 ||
        ::getsockname(listenSocket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        BOOST_LOG_TRIVIAL(error) << "TCP server is unable to bind to port:" << m_requestedPort;
        ::close(listenSocket);
        listenSocket = -1;
        fail();
        return;
    }
    // getsockname() has filled addr with the port really bound: asked for port 0, the kernel picks
    // one, say 40213, and getPort() then returns that.
    port = ntohs(addr.sin_port);
    BOOST_LOG_TRIVIAL(info) << "Listening on port:" << port;

    // Both are reset before the thread exists: a stop flag left from an earlier run would end the
    // accept loop at once, and a latch still open would cut the wait below short.
    stopRequested = false;
    m_started.close();
    try {
        serverThread = boost::thread(&KL_TcpServer::serverDaemon, this);
    } catch (const std::exception&) {
        ::close(listenSocket);
        listenSocket = -1;
        fail();
        return;
    }
    // The accept thread reports running within a second.
    m_started.waitFor(std::chrono::seconds(1));
    if (!running)
        fail();
}

void KL_TcpServer::serverDaemon()
{
    BOOST_LOG_TRIVIAL(info) << "TCP server started";
    // Set before the latch opens, so that start(), once woken by it, finds running true.
    running = true;
    m_started.open();
    while (!stopRequested) {
        int client = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (stopRequested)
                break;
            // Out of descriptors and the like: back off instead of spinning.
            if (errno != EINTR && errno != ECONNABORTED)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // stop() may have begun while accept4() was returning this connection; it is then closed
        // unserved.
        if (stopRequested) {
            ::close(client);
            break;
        }
        {
            // The limit check, the reading of m_limits and the counting are one step under the
            // mutex. With maxClients at 128, a 129th simultaneous connection is closed without a
            // reply.
            std::lock_guard<std::mutex> lock(m_clientsMutex);
            if (m_activeClients >= m_limits.maxClients) {
                if (m_refusedLog.allow())
                    BOOST_LOG_TRIVIAL(warning) << "Refused a TCP client: " << m_activeClients
                                               << " clients are connected" << m_refusedLog.heldBack();
                ::close(client);
                continue;
            }
            // A receive that waits longer than the idle time-out ends the
            // connection; so does a reply the client takes too long to read.
            KL_setSocketTimeout(client, SO_RCVTIMEO, m_limits.idleTimeout);
            KL_setSocketTimeout(client, SO_SNDTIMEO, m_limits.sendTimeout);
            // Counted here and not in the client thread: stop() could otherwise see zero while a
            // thread just launched has not run yet.
            ++m_activeClients;
        }
        try {
            boost::thread(&KL_TcpServer::processClient, this, client).detach();
        } catch (const std::exception&) {
            {
                // No processClient() will run for this socket to take its count back. Left in, it
                // would use up a place for good and make stop() wait its full 30 seconds.
                std::lock_guard<std::mutex> lock(m_clientsMutex);
                --m_activeClients;
            }
            size_t count;
            {
                boost::unique_lock<boost::shared_mutex> lock(clientSetMutex);
                count = clientSockets.size();
            }
            BOOST_LOG_TRIVIAL(warning) << "Unable to add new thread to process client. No of connected clients:"
                                       << count;
            ::close(client);
        }
    }
    {
        // Each client thread closes its own socket. Shutting the receive side
        // makes an idle client's receive return, while a client still busy
        // with a request (a Terminate, say) can send its reply.
        boost::unique_lock<boost::shared_mutex> lock(clientSetMutex);
        for (int s : clientSockets)
            ::shutdown(s, SHUT_RD);
        clientSockets.clear();
    }
    running = false;
    BOOST_LOG_TRIVIAL(info) << "TCP server exited";
}

void KL_TcpServer::processClient(int socket)
{
    {
        // The flag is tested under the lock that the accept thread takes for its final round of
        // shutdowns: either the socket is in the set by then, or this thread sees stopRequested
        // and never starts to receive.
        boost::unique_lock<boost::shared_mutex> lock(clientSetMutex);
        if (!stopRequested)
            clientSockets.insert(socket);
    }
    try {
        while (!stopRequested) {
            std::string text;
            if (kl_channel::receiveFrame(socket, text) != kl_channel::RecvStatus::Ok)
                break;
            const std::string reply = processCommand(socket, text);
            if (!kl_channel::sendFrame(socket, reply)) {
                // Gone, or not reading: part of a frame may have left, so
                // the connection cannot carry another reply.
                if (m_sendLog.allow())
                    BOOST_LOG_TRIVIAL(error) << "Failed to send response on socket " << socket << m_sendLog.heldBack();
                break;
            }
        }
    } catch (const std::exception&) {
        // An exception leaving a thread function would terminate the whole process; caught here,
        // it costs one connection and the clean-up below still runs.
        BOOST_LOG_TRIVIAL(error) << "Failed to process the TCP client on socket " << socket;
    }
    {
        // Taken out of the set before the close: once closed, the number can be reused for another
        // descriptor, which the accept thread would then shut down.
        boost::unique_lock<boost::shared_mutex> lock(clientSetMutex);
        clientSockets.erase(socket);
    }
    ::close(socket);
    // Notifying with the mutex held keeps stop() from returning, and the server from being
    // destroyed, before notify_all() is done.
    std::lock_guard<std::mutex> lock(m_clientsMutex);
    if (--m_activeClients == 0)
        m_clientsDone.notify_all();
}

bool KL_TcpServer::stop()
{
    if (running) {
        BOOST_LOG_TRIVIAL(info) << "Stopping TCP server";
        stopRequested = true;
    }
    // Shutting the listening socket down ends its accept, and needs no free
    // descriptor as a connection to it would; it is closed once the accept
    // thread is gone.
    ::shutdown(listenSocket, SHUT_RDWR);
    if (serverThread.joinable()) {
        serverThread.join();
        BOOST_LOG_TRIVIAL(info) << "TCP server was stopped";
    }
    ::close(listenSocket);
    listenSocket = -1;
    // With the accept thread gone no connection can be added, so the count only falls; at zero the
    // wait returns at once.
    std::unique_lock<std::mutex> lock(m_clientsMutex);
    if (!m_clientsDone.wait_for(lock, std::chrono::seconds(30), [this] { return m_activeClients == 0; })) {
        BOOST_LOG_TRIVIAL(error) << "Client connections are still being served at the server's stop";
        return false;
    }
    return true;
}

// Time-outs are set on a socket when it is accepted, so open connections keep theirs. Lowering
// maxClients below the present count disconnects nobody; new clients are refused until enough have
// left.
void KL_TcpServer::setLimits(const Limits& limits)
{
    std::lock_guard<std::mutex> lock(m_clientsMutex);
    m_limits = limits;
}
