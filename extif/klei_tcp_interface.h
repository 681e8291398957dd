#pragma once
// TCP server on all local IPv4 addresses, one thread per client connection.
#include "extif/klei_interface.h"
#include "utilities/kl_log.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class KLEI_tcp_interface : public KLEI_interface {
public:
    // What one peer may hold of the bridge.
    struct Limits {
        int maxClients = 64;                             // further connections are closed at once
        std::chrono::milliseconds idleTimeout{3600000};  // a client silent this long is closed (0: never)
        std::chrono::milliseconds sendTimeout{5000};     // a client that has not taken a whole reply by then is dropped
    };

    // port: decimal text; 0 lets the system choose.
    KLEI_tcp_interface(std::string protocolName, std::string port);
    ~KLEI_tcp_interface() override;

    // Before start.
    void setLimits(const Limits& limits) { m_limits = limits; }
    // The clock the send time-out runs on; before start.
    void setClock(const KL_Clock& clock) { m_clock = &clock; }
    bool start() override;
    // Stops accepting, ends every connection and waits for the client threads.
    bool stop() override;

    // The requested port, or the bound one once listening.
    int port() const { return m_port; }
    bool isRunning() const { return m_running; }
    int clientCount();

private:
    // One connection; its address is the protocol's client context.
    struct Client {
        explicit Client(int s) : socket(s) {}
        const int socket;
        std::mutex sendMutex;  // one text at a time, each whole
        bool dropped = false;  // guarded by sendMutex
    };

    void listeningDaemon();
    void interfaceDaemon(Client* client);
    bool tcpSendString(const std::string& text, void* client);
    void clientFinished(Client* client);
    // Waits, unless a stop comes first.
    void pause(std::chrono::milliseconds time);

    Limits m_limits;
    const KL_Clock* m_clock = &KL_Clock::real();
    std::atomic<int> m_port{-1};
    int m_listenSocket = -1;
    std::thread m_listener;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_running{false};
    KL_Latch m_started;  // opened by the listener

    // Connections of running client threads, owned here and found by the
    // protocol's client context. A client thread removes its connection
    // here before closing it, so the listener only ever shuts down sockets
    // that are still open.
    std::mutex m_clientsMutex;
    std::condition_variable m_clientsChanged;  // a client left, or a stop began
    std::map<Client*, std::unique_ptr<Client>> m_clients;
    int m_activeClients = 0;

    KL_LogLimiter m_acceptLog{5, std::chrono::seconds(60)};
    KL_LogLimiter m_refusedLog{5, std::chrono::seconds(60)};
    KL_LogLimiter m_sendLog{5, std::chrono::seconds(60)};
};
