// What a Yanzeo reader answers to an inventory: the read split into frames
// (start byte, length, status, checksum), the EPC taken out of each tag's
// frame as the inventory does and decoded.
#include "fuzz/kl_fuzz.h"
#include "rfid/kl_rfid_tag.h"
#include "rfid/kl_yanzeo_sr681.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<KL_ByteString> frames;
    unsigned char status = 0;
    if (!KL_YanzeoSR681::splitFrames(data, size, frames, status) || frames.empty())
        return 0;
    frames.pop_back();
    for (const auto& frame : frames) {
        if (frame.size() < 5)
            continue;
        KL_RfidTag tag(frame.substr(3, frame.size() - 4), KL_ByteString(), KL_ByteString(), KL_ByteString(), -60);
    }
    return 0;
}
