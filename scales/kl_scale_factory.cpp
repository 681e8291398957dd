// The scale factory: which drivers a ScaleType probes, and in which order.
#include "config/kl_config.h"
#include "scales/kl_corvale_indicator.h"
#include "scales/kl_dini_indicator.h"
#include "scales/kl_mettler_toledo.h"
#include "scales/kl_mt_sics.h"
#include "scales/kl_scale.h"
#include "scales/kl_usb_hid_scale.h"
#include "utilities/kl_log.h"
#include "utilities/kl_serial.h"

#include <memory>

namespace {

// One row of the probing table: the text compared with the configured type, the log line, and the
// function that creates the driver.
struct Candidate {
    const char* type;
    const char* trying;
    std::unique_ptr<KL_Scale> (*build)(KL_Config*, const KL_Clock&);
};

// Gives every driver the same function signature, so the table can hold plain pointers. Building
// does not open the device; connect does.
template <typename Driver>
std::unique_ptr<KL_Scale> build(KL_Config* config, const KL_Clock& clock)
{
    return std::make_unique<Driver>(config, clock);
}

// In probing order.
const Candidate kCandidates[] = {
    {"USBHID", "Trying USB Scale", build<KL_UsbHidScale>},
    {"CORVALEINDICATOR", "Trying Corvale Indicator", build<KL_CorvaleIndicator>},
    {"DINIINDICATOR", "Trying Dini indicator", build<KL_DiniIndicator>},
    {"METTLERTOLEDO", "Trying Mettler Toledo", build<KL_MettlerToledo>},
    {"MTSICS", "Trying Mettler Toledo MT-SICS", build<KL_MT_SICS>},
};

}  // namespace

std::unique_ptr<KL_Scale> KL_Scale::fetchScale(KL_Config* config, const KL_Clock& clock)
{
    const std::string type = configuredType(config);
    // A null configuration also yields "NONE", so this return protects the uses of config below.
    if (type == "NONE")
        return nullptr;
    BOOST_LOG_TRIVIAL(debug) << "Fetching for a scaleType " << type;

    // The bridge's own USB serial port is never probed.
    KL_Serial::ExcludeUsbSerial.clear();
    const std::string emulation =
        config->m_config.get<std::string>("Configuration.UnprotectedParameters.ExternalInterfaces.SerialEmulation", "");
    const std::string emulationPort = config->m_config.get<std::string>(
        "Configuration.UnprotectedParameters.ExternalInterfaces.SerialEmulationPort", "");
    // Both settings must be present before a port is excluded. The list is shared by the whole
    // process and was emptied above, so repeated fetches do not pile up old ports.
    if (!emulation.empty() && !emulationPort.empty())
        KL_Serial::ExcludeUsbSerial.push_back(emulationPort);

    for (const Candidate& candidate : kCandidates) {
        // "AUTO" tries the rows in order and the first to connect wins. A named type tries its own
        // row alone, and an unknown name matches none and ends in null.
        if (type != "AUTO" && type != candidate.type)
            continue;
        BOOST_LOG_TRIVIAL(debug) << candidate.trying;
        // A candidate that does not connect closes what it opened as it goes.
        std::unique_ptr<KL_Scale> scale = candidate.build(config, clock);
        // A driver that fails is destroyed at the end of this pass, before the next one is built,
        // so the next can open the same port.
        if (scale->connect())
            return scale;
    }
    return nullptr;
}
