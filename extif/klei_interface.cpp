#include "extif/klei_interface.h"

#include "extif/klei_cubiscan_protocol.h"
#include "extif/klei_karlon_protocol.h"
#include "utilities/kl_log.h"

KLEI_interface::KLEI_interface(std::string protocolName)
{
    if (protocolName == "Cubiscan")
        m_protocol = new KLEI_cubiscan_protocol();
    else if (protocolName == "Karlon")
        m_protocol = new KLEI_karlon_protocol();
    else
        BOOST_LOG_TRIVIAL(error) << "Uknown external interface protocol: " << protocolName;
}

KLEI_interface::~KLEI_interface()
{
    delete m_protocol;
}

bool KLEI_interface::start()
{
    return false;
}

bool KLEI_interface::stop()
{
    return false;
}
