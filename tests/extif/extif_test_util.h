#pragma once
// Helpers of the bridge's tests: status documents, loopback clients, log capture.
#include "tests/common/kl_log_capture.h"

#include <boost/property_tree/ptree.hpp>
#include <memory>
#include <sstream>
#include <string>

struct StatusDoc {
    std::string status = "REMOVE";
    std::string captureId = "42";
    bool captured = true;
    std::string dimUnit = "mm";
    std::string length = "1200";
    std::string width = "800";
    std::string height = "1500";
    std::string weight = "25000";
    std::string scaleFactor = "0";
    std::string weightUnit = "g";
    std::string displayWeight = "25.000 kg";
    std::string barcode = "ABC123";
};

// True when this test process runs in a network namespace of its own.
bool inPrivateNetwork();

// Writes the status document below KL_ROOT the way the daemon does: whole, by rename.
void writeStatus(const StatusDoc& doc);
void removeStatus();
std::string statusPath();

// How long a test waits for what must come: only a fault takes this long,
// however loaded the machine.
const int kPatienceMs = 30000;

// Loopback TCP client with a receive time-out.
class TestClient {
public:
    // receiveWindow > 0: a receive buffer that small, so a client that does
    // not read fills the server's send buffer soon.
    explicit TestClient(int port, int receiveWindow = 0);
    ~TestClient();
    bool connected() const { return m_fd >= 0; }
    void send(const std::string& bytes);
    // Sends the request over and over without reading until the connection
    // takes no more: the server is then stuck sending to this client.
    // False when the connection failed first.
    bool floodUntilFull(const std::string& request);
    // Reads until the text ends with the suffix or the time-out passes; returns all read.
    std::string readUntil(const std::string& suffix, int timeoutMs = kPatienceMs);
    // Everything that arrives within the time.
    std::string readFor(int timeoutMs);
    // True when the peer closed the connection within the time.
    bool closedWithin(int timeoutMs);
    void close();

private:
    int m_fd = -1;
};

// Collects log records while it exists; looks through them as one text.
class LogCapture {
public:
    std::string text();
    bool contains(const std::string& part) { return text().find(part) != std::string::npos; }
    size_t count(const std::string& part);
    // Waits for a record that is written after the reply the test has already seen.
    bool await(const std::string& part, int timeoutMs = kPatienceMs);

private:
    KL_LogCapture m_capture;
};
