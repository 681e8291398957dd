#pragma once
// Helpers of the bridge's tests: status documents, log capture.
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_loopback_client.h"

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
const int kPatienceMs = KL_LoopbackClient::kPatienceMs;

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
