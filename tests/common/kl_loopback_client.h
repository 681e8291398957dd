#pragma once
// A client of a server under test on a loopback TCP port, as careless or
// hostile peers treat it: raw bytes out, replies read with a time-out, and
// ways to stop reading.
#include <cstddef>
#include <string>

class KL_LoopbackClient {
public:
    // How long a client waits for what must come: only a fault takes this
    // long, however loaded the machine.
    static constexpr int kPatienceMs = 30000;

    // receiveWindow > 0: a receive buffer that small, so a client that does
    // not read fills the server's send buffer soon.
    explicit KL_LoopbackClient(int port, int receiveWindow = 0);
    ~KL_LoopbackClient();
    KL_LoopbackClient(const KL_LoopbackClient&) = delete;
    KL_LoopbackClient& operator=(const KL_LoopbackClient&) = delete;

    bool connected() const { return m_fd >= 0; }
    void send(const std::string& bytes);
    // Sends the request over and over without reading until the connection
    // takes no more: the server is then stuck sending to this client.
    // False when the connection failed first.
    bool floodUntilFull(const std::string& request);
    // Reads until the text ends with the suffix or the time-out passes; returns all read.
    std::string readUntil(const std::string& suffix, int timeoutMs = kPatienceMs);
    // Reads until this many bytes have come, the peer closed or the time-out passed.
    std::string read(size_t bytes, int timeoutMs = kPatienceMs);
    // Everything that arrives within the time.
    std::string readFor(int timeoutMs);
    // Bytes received and not read yet.
    size_t waiting() const;
    // True when the peer closed the connection within the time.
    bool closedWithin(int timeoutMs);
    void close();

private:
    int m_fd = -1;
};
