#pragma once
// Lengths of the ifm discovery datagrams, keyed by their magic (first four
// bytes, big-endian). Each function gives the bytes the packet lacks, on 32
// bits, so only the exact length gives 0.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

namespace kltrk {
namespace ifm3d {

constexpr std::uint32_t DISCOVERY_REQUEST_MAGIC = 0x1020EFCF;
constexpr std::uint32_t DISCOVERY_REPLY_MAGIC = 0x19111981;

extern const std::map<std::uint32_t, std::function<std::uint64_t(std::size_t)>> package_validation;

}  // namespace ifm3d
}  // namespace kltrk
