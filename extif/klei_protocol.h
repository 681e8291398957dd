#pragma once
// Base of the bridge's protocols: the send callback through which a protocol
// answers its client, and the reader of the appliance's status document.
#include "utilities/kl_clock.h"

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <functional>
#include <string>

// Sends a text to the client named by the opaque context; true when all of it
// went out. The transport writes each text whole, never interleaved with
// another to the same client, and gives up on a client that does not read.
using KLEI_send_callback = std::function<bool(const std::string& text, void* client)>;

class KLEI_protocol {
public:
    KLEI_protocol() = default;
    virtual ~KLEI_protocol() = default;
    KLEI_protocol(const KLEI_protocol&) = delete;
    KLEI_protocol& operator=(const KLEI_protocol&) = delete;

    // Character that ends every request.
    virtual char get_cmd_end() = 0;
    // Handles one request (terminator included); false when it was not handled.
    virtual bool handle_request(std::string request, void* client) = 0;
    // The transport calls this before the client's context becomes invalid, so
    // nothing is sent through it afterwards.
    virtual void client_gone(void* client);
    // True while the protocol serves the client without its asking (a stream),
    // so a silent client is not idle.
    virtual bool keepsClient(void* client);
    // Ends the status reader's waits at once, now and from now on: the
    // transport is stopping.
    void cancelWaits() { m_cancelled = true; }

    void setSendCallback(KLEI_send_callback callback);
    // The clock of the status reader's waits (tests make them pass at once).
    void setClock(const KL_Clock& clock) { m_clock = &clock; }

    // Reads "/dev/shm/karlon/KarlonStatus.xml". With timeout (ms) >= 1 it reads
    // again every 100 ms until the document's Status equals status or the time
    // is used up. An empty tree means the document could not be read.
    boost::property_tree::ptree getStatusTree(int timeout, std::string status);

protected:
    bool sendString(const std::string& text, void* client);

private:
    KLEI_send_callback m_sendCallback;
    const KL_Clock* m_clock = &KL_Clock::real();
    std::atomic<bool> m_cancelled{false};
};
