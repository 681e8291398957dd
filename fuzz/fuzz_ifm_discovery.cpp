// Replies to an ifm discovery request: the discovery takes apart any datagram
// of the reply's size that carries the reply's magic.
#include "fuzz/kl_fuzz.h"
#include "sensors/ifm/kl_ifm_discovery.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kltrk::ifm3d;
    std::vector<uint8_t> reply(data, data + std::min(size, DISCOVERY_REPLY_SIZE));
    reply.resize(DISCOVERY_REPLY_SIZE);
    IFMNetworkDevice device;
    parseDiscoveryReply(reply.data(), device);
    return 0;
}
