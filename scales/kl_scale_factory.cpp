// The scale factory: which drivers a ScaleType probes, and in which order.
#include "config/kl_config.h"
#include "scales/kl_corvale_indicator.h"
#include "scales/kl_scale.h"
#include "utilities/kl_log.h"
#include "utilities/kl_serial.h"

#include <functional>

namespace {

struct Candidate {
    const char* type;
    const char* trying;
    std::function<KL_Scale*(KL_Config*, const KL_Clock&)> build;
};

// In probing order.
const Candidate kCandidates[] = {
    {"CORVALEINDICATOR", "Trying Corvale Indicator",
     [](KL_Config* c, const KL_Clock& clock) -> KL_Scale* { return new KL_CorvaleIndicator(c, clock); }},
};

} // namespace

KL_Scale* KL_Scale::fetchScale(KL_Config* config, const KL_Clock& clock)
{
    const std::string type = configuredType(config);
    if (type == "NONE")
        return nullptr;
    BOOST_LOG_TRIVIAL(debug) << "Fetching for a scaleType " << type;

    // The bridge's own USB serial port is never probed.
    KL_Serial::ExcludeUsbSerial.clear();
    const std::string emulation =
        config->m_config.get<std::string>("Configuration.UnprotectedParameters.ExternalInterfaces.SerialEmulation", "");
    const std::string emulationPort = config->m_config.get<std::string>(
        "Configuration.UnprotectedParameters.ExternalInterfaces.SerialEmulationPort", "");
    if (!emulation.empty() && !emulationPort.empty())
        KL_Serial::ExcludeUsbSerial.push_back(emulationPort);

    for (const Candidate& candidate : kCandidates) {
        if (type != "AUTO" && type != candidate.type)
            continue;
        BOOST_LOG_TRIVIAL(debug) << candidate.trying;
        KL_Scale* scale = candidate.build(config, clock);
        if (scale->connect())
            return scale;
        delete scale;
    }
    return nullptr;
}
