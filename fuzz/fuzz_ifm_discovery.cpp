// Datagrams on the ifm discovery's listening port: the search judges any
// datagram (short, oversized, a request coming back, a reply announcing
// another address than its sender's) and takes apart those of the reply's
// size that carry the reply's magic.
#include "fuzz/kl_fuzz.h"
#include "sensors/ifm/kl_ifm_discovery.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kltrk::ifm3d;
    // The seeds' replies announce 192.168.0.69.
    IFMNetworkDevice judged;
    judgeDatagram(data, size, "192.168.0.69", judged);

    std::vector<uint8_t> reply(data, data + std::min(size, DISCOVERY_REPLY_SIZE));
    reply.resize(DISCOVERY_REPLY_SIZE);
    IFMNetworkDevice device;
    parseDiscoveryReply(reply.data(), device);
    return 0;
}
