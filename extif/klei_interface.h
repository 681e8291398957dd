#pragma once
// Base of the bridge's transports. Its constructor is the protocol factory:
// every transport owns exactly one protocol object.
#include "extif/klei_protocol.h"

#include <memory>
#include <string>

class KLEI_interface {
public:
    // "Karlon" or "Cubiscan" (exact); any other name leaves the transport without a protocol.
    explicit KLEI_interface(std::string protocolName);
    virtual ~KLEI_interface();
    KLEI_interface(const KLEI_interface&) = delete;
    KLEI_interface& operator=(const KLEI_interface&) = delete;

    virtual bool start();
    virtual bool stop();

    KLEI_protocol* protocol() const { return m_protocol.get(); }

    // Longest request a transport keeps while waiting for its terminator.
    static const size_t kMaxRequest = 10000;

protected:
    // A request as logs show it: its start, and its length when it is long.
    static std::string shown(const std::string& request);

    std::unique_ptr<KLEI_protocol> m_protocol;
};
