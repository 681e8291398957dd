#include "scales/kl_scale.h"

#include "config/kl_config.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/log/trivial.hpp>

KL_Scale::KL_Scale(KL_Config* config)
{
    if (config) {
        if (auto params = config->m_config.get_child_optional("Configuration.UnprotectedParameters.ScaleParameters"))
            m_scaleParameters = *params;
    }
}

KL_Scale::~KL_Scale() = default;

bool KL_Scale::notSupported()
{
    m_errorCode = 1;
    m_errorMessage = "This function is not supported for this scale.";
    return false;
}

bool KL_Scale::connect() { return false; }
bool KL_Scale::disconnect() { return false; }
std::string KL_Scale::RecordAlibi() { return std::string(); }
bool KL_Scale::setTare() { return notSupported(); }
bool KL_Scale::setZero() { return notSupported(); }
bool KL_Scale::setDeviceUnit(const std::string&) { return notSupported(); }
bool KL_Scale::setFilterSpeed(const std::string&) { return notSupported(); }
bool KL_Scale::calibrateZero() { return notSupported(); }
bool KL_Scale::calibrateSpan(const std::string&) { return notSupported(); }
bool KL_Scale::finalizeConfiguration() { return notSupported(); }

KL_Scale* KL_Scale::fetchScale(KL_Config* config)
{
    const std::string type = boost::algorithm::to_upper_copy(
        config ? config->m_config.get<std::string>("Configuration.UnprotectedParameters.ScaleParameters.ScaleType",
                                                   "NONE")
               : std::string("NONE"));
    if (type != "NONE")
        BOOST_LOG_TRIVIAL(warning) << "No driver of this build serves the scale type " << type;
    return nullptr;
}
