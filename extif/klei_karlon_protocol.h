#pragma once
// The appliance's own line protocol: requests end in CR, replies in CR LF.
#include "extif/klei_protocol.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

class KLEI_karlon_protocol : public KLEI_protocol {
public:
    KLEI_karlon_protocol();
    ~KLEI_karlon_protocol() override;

    char get_cmd_end() override;
    bool handle_request(std::string request, void* client) override;
    void client_gone(void* client) override;
    bool keepsClient(void* client) override;

    // Address of the capture trigger; the appliance's web server on loopback port 80 by default.
    void setCaptureUrl(const std::string& url);
    bool isStreaming() const { return m_streaming; }

private:
    bool handle_stream_on_command(void* client);
    void streamDaemon();
    bool handle_invalid_command(std::string request, void* client);
    bool triggerCapture();
    // Every reply and record goes through here, so two of them never mix on one client.
    bool sendWhole(const std::string& text, void* client);

    std::set<void*> m_streamingClients;  // guarded by m_clientsMutex
    std::thread m_streamThread;          // started and joined under m_clientsMutex
    std::atomic<bool> m_stopStreaming{false};
    std::atomic<bool> m_streaming{false};

    std::mutex m_clientsMutex;
    std::set<void*> m_sending;       // the stream thread's clients while it sends; guarded by m_clientsMutex
    std::condition_variable m_sent;  // m_sending emptied
    std::string m_captureUrl;
};
