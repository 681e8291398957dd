/*
 * Creates the protocol object that matches a name and supplies defaults for transports: start and
 * stop report failure unless overridden, and an unknown name is only logged, so protocol() then
 * returns null.
 */
#include "extif/klei_interface.h"

#include "extif/klei_cubiscan_protocol.h"
#include "extif/klei_karlon_protocol.h"
#include "utilities/kl_log.h"

KLEI_interface::KLEI_interface(std::string protocolName)
{
    if (protocolName == "Cubiscan")
        m_protocol = std::make_unique<KLEI_cubiscan_protocol>();
    else if (protocolName == "Karlon")
        m_protocol = std::make_unique<KLEI_karlon_protocol>();
    else
        BOOST_LOG_TRIVIAL(error) << "Uknown external interface protocol: " << protocolName;
}

KLEI_interface::~KLEI_interface() = default;

bool KLEI_interface::start()
{
    return false;
}

bool KLEI_interface::stop()
{
    return false;
}

std::string KLEI_interface::shown(const std::string& request)
{
    const size_t kShown = 64;
    // A request of 65 bytes is shown as its first 64 followed by its size.
    if (request.size() <= kShown)
        return request;
    return request.substr(0, kShown) + "... (" + std::to_string(request.size()) + " bytes)";
}
