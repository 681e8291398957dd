#pragma once
// The CubiScan dimensioner's protocol: STX command ... ETX CR LF frames,
// answered from the appliance's current status document.
#include "extif/klei_protocol.h"

#include <string>

class KLEI_cubiscan_protocol : public KLEI_protocol {
public:
    KLEI_cubiscan_protocol() = default;
    ~KLEI_cubiscan_protocol() override = default;

    char get_cmd_end() override;
    bool handle_request(std::string request, void* client) override;

    // Builds the 62-byte measure reply; false when the document cannot be read
    // or holds a value that is not a number.
    bool handle_continuous_measure(std::string& reply);

private:
    std::string unitsReply();
};
