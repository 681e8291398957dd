// Replies to a SICK AutoIP scan, binary and XML, as the scan takes them apart.
#include "fuzz/kl_fuzz.h"
#include "sensors/sick/kl_visionary_autoip.h"

#include <sstream>

using kltrk::visionary::VisionaryAutoIP;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VisionaryAutoIP::parseAutoIPBinary(std::vector<uint8_t>(data, data + size));
    if (size >= 16) {
        std::stringstream text(std::string(reinterpret_cast<const char*>(data) + 16, size - 16));
        try {
            VisionaryAutoIP::parseAutoIPXml(text);
        } catch (const std::exception&) {
            // A malformed text: the scan drops the reply.
        }
    }
    return 0;
}
