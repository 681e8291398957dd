#pragma once
// Server end of the command channel on 127.0.0.1: an accept thread and one
// detached thread per client connection.
#include "utilities/kl_clock.h"
#include "utilities/kl_log.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

class KL_CommandOwner;

class KL_TcpServer {
public:
    static constexpr int kCommandPort = 54321;

    // What local clients may hold of the server.
    struct Limits {
        int maxClients = 128;                            // further connections are closed at once
        std::chrono::milliseconds idleTimeout{3600000};  // a client silent this long is closed (0: never)
        std::chrono::milliseconds sendTimeout{5000};     // a client that takes no reply this long is dropped
    };

    // Serves owner's requests, replying with the appliance's serial number;
    // port 0 binds an ephemeral port (tests), the daemon uses the command port.
    KL_TcpServer(KL_CommandOwner* owner, const std::string& serialNo, int port = kCommandPort);
    ~KL_TcpServer();
    KL_TcpServer(const KL_TcpServer&) = delete;
    KL_TcpServer& operator=(const KL_TcpServer&) = delete;

    void start();
    // Stops accepting and waits for the client threads; false when one of
    // them is still serving a request at the end of the wait. Needs no free
    // descriptor.
    bool stop();
    // For connections accepted afterwards.
    void setLimits(const Limits& limits);
    void serverDaemon();
    void processClient(int socket);

    // Request processing: the text of one frame in, the reply text out.
    std::string processCommand(int socket, const std::string& request);
    std::string processCommand_Legacy(boost::property_tree::ptree request);

    bool isRunning() const { return running; }
    int getPort() const { return port; }

    KL_CommandOwner* owner;
    std::string serialNo;
    int port;
    int listenSocket = -1;
    std::set<int> clientSockets;
    boost::shared_mutex clientSetMutex;
    boost::thread serverThread;
    std::atomic<bool> running{false};
    std::atomic<bool> stopRequested{false};

private:
    int m_requestedPort;
    KL_Latch m_started;  // opened by the accept thread
    // Detached client threads call into the owner: the server waits for them
    // to leave before it (and the owner) goes away.
    std::mutex m_clientsMutex;
    std::condition_variable m_clientsDone;
    int m_activeClients = 0;
    Limits m_limits;  // guarded by m_clientsMutex
    KL_LogLimiter m_refusedLog{5, std::chrono::seconds(60)};
    KL_LogLimiter m_sendLog{5, std::chrono::seconds(60)};
};
