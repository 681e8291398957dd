// A sequence of datagrams heard by one search of each camera family: the ifm
// search and the SICK scan keep at most their limit of cameras, each once,
// with printable texts of bounded length, and report what they dropped in
// one line. Each datagram comes from one of a few senders, among them the
// address the datagram itself announces, so that replies get accepted.
#include "fuzz/kl_fuzz.h"
#include "sensors/ifm/kl_ifm_discovery.h"
#include "sensors/sick/kl_visionary_autoip.h"

#include <set>
#include <sstream>
#include <vector>

namespace {

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

bool printable(const std::string& text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c >= 0x7f)
            return false;
    return true;
}

// The address a datagram announces, as either family reads it.
std::string announced(const std::vector<uint8_t>& d, bool ifm)
{
    using kltrk::visionary::VisionaryAutoIP;
    if (ifm)
        return d.size() >= 8 ? std::to_string(d[4]) + "." + std::to_string(d[5]) + "." + std::to_string(d[6]) + "." +
                                   std::to_string(d[7])
                             : std::string();
    if (!d.empty() && d[0] == 0x95)
        return VisionaryAutoIP::parseAutoIPBinary(d).ipAddress;
    if (d.size() <= 16)
        return std::string();
    try {
        std::stringstream text(std::string(d.begin() + 16, d.end()));
        return VisionaryAutoIP::parseAutoIPXml(text).ipAddress;
    } catch (const std::exception&) {
        return std::string();
    }
}

std::string sender(FuzzedDataProvider& in, const std::vector<uint8_t>& d, bool ifm)
{
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
        return "127.0.0.1";
    case 1:
        return "192.168.0.69";
    case 2:
        return "10.0.0." + std::to_string(in.ConsumeIntegral<uint8_t>());
    default:
        return announced(d, ifm);
    }
}

void checkIfm(const kltrk::ifm3d::DiscoveryRecords& records)
{
    const auto devices = records.devices();
    require(devices.size() <= KL_DiscoveryTally::kMaxCameras);
    std::set<std::string> addresses;
    for (const auto& d : devices) {
        require(addresses.insert(d.ipAddress).second);
        require(printable(d.serialNumber) && d.serialNumber.size() <= 64);
        require(printable(d.textAt104) && d.textAt104.size() <= 256);
    }
    require(records.report().find('\n') == std::string::npos);
}

void checkSick(const kltrk::visionary::ScanRecords& records)
{
    require(records.kept().size() <= KL_DiscoveryTally::kMaxCameras);
    std::set<std::string> addresses;
    for (const auto& d : records.kept()) {
        require(addresses.insert(d.ipAddress).second);
        for (const std::string* text : {&d.serialNumber, &d.deviceType, &d.orderNumber, &d.macAddress, &d.ipAddress})
            require(printable(*text) && text->size() <= KL_DiscoveryTally::kMaxText);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    kltrk::ifm3d::DiscoveryRecords ifm;
    kltrk::visionary::ScanRecords sick(in.ConsumeIntegral<uint32_t>());
    while (in.remaining_bytes() > 0) {
        const bool toIfm = in.ConsumeBool();
        const size_t length = in.ConsumeIntegralInRange<size_t>(0, 1500);
        const std::vector<uint8_t> datagram = in.ConsumeBytes<uint8_t>(length);
        const std::string from = sender(in, datagram, toIfm);
        if (toIfm) {
            const size_t before = ifm.size();
            const bool added = ifm.take(datagram.data(), datagram.size(), from, "0.0.0.0");
            require(ifm.size() == before + (added ? 1 : 0));
        } else {
            sick.take(datagram, from);
        }
    }
    checkIfm(ifm);
    checkSick(sick);
    return 0;
}
