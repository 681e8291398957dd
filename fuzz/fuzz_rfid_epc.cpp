// The EPC of a tag in view: a truck tag of the system's own layout is decoded
// into its identity and fork-marker geometry, any other is a foreign tag.
#include "fuzz/kl_fuzz.h"
#include "rfid/kl_rfid_tag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const KL_ByteString epc(data, size);
    KL_RfidTag tag(epc, KL_ByteString(), KL_ByteString(), KL_ByteString(), -60);
    tag.id();
    KL_RfidTag::hexStr(epc, ":", 2);
    return 0;
}
