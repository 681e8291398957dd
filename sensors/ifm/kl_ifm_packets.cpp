/*
 * Maps each discovery magic to a check of the datagram length.
 */
#include "sensors/ifm/kl_ifm_packets.h"

namespace kltrk {
namespace ifm3d {

namespace {
std::uint64_t lacking(std::uint32_t expected, std::size_t received)
{
    // Too long a packet wraps round: 10 bytes where 8 are expected give 4294967294, not a small
    // negative number.
    return static_cast<std::uint32_t>(expected - static_cast<std::uint32_t>(received));
}
}  // namespace

const std::map<std::uint32_t, std::function<std::uint64_t(std::size_t)>> package_validation = {
    {DISCOVERY_REQUEST_MAGIC, [](std::size_t n) { return lacking(8, n); }},
    {DISCOVERY_REPLY_MAGIC, [](std::size_t n) { return lacking(360, n); }},
};

}  // namespace ifm3d
}  // namespace kltrk
