// The LLRP decoder on what a reader sends: messages cut out of the stream by
// their length field as the connection cuts them, each decoded and, when it
// decodes, encoded again.
#include "fuzz/kl_fuzz.h"
#include "platform/llrp/llrp_core.h"

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::unique_ptr<LLRP::CTypeRegistry> registry(LLRP::getTheTypeRegistry());
    while (size >= LLRP::CCodec::kHeaderSize) {
        const size_t length = (size_t(data[2]) << 24) | (size_t(data[3]) << 16) | (size_t(data[4]) << 8) | data[5];
        if (length < LLRP::CCodec::kHeaderSize || length > size)
            break;
        LLRP::CErrorDetails error;
        if (auto message = LLRP::CCodec::decode(*registry, data, length, error)) {
            std::vector<uint8_t> out;
            LLRP::CCodec::encode(*message, out, error);
        }
        data += length;
        size -= length;
    }
    return 0;
}
