#pragma once
// TCP server on all local IPv4 addresses, one thread per client connection.
#include "extif/klei_interface.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class KLEI_tcp_interface : public KLEI_interface {
public:
    // port: decimal text; 0 lets the system choose.
    KLEI_tcp_interface(std::string protocolName, std::string port);
    ~KLEI_tcp_interface() override;

    bool start() override;
    bool stop() override;

    // The requested port, or the bound one once listening.
    int port() const { return m_port; }
    bool isRunning() const { return m_running; }

private:
    void listeningDaemon();
    void interfaceDaemon(int socket);
    bool tcpSendString(const std::string& text, void* client);
    void clientFinished(int& socket);

    std::atomic<int> m_port{-1};
    int m_listenSocket = -1;
    std::thread m_listener;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_running{false};

    // Sockets of running client threads. A client thread removes its socket
    // here before closing it, so the listener only ever shuts down sockets
    // that are still open.
    std::mutex m_clientsMutex;
    std::condition_variable m_clientsDone;
    std::set<int> m_clientSockets;
    int m_activeClients = 0;
    std::vector<int> m_unservedSockets;  // listener's own, closed when it exits
};
