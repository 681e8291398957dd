// A reply line of a weight indicator, read by every scale protocol: the
// serial indicators' lines and the USB scale's input reports.
#include "fuzz/kl_fuzz.h"
#include "scales/kl_corvale_indicator.h"
#include "scales/kl_dini_indicator.h"
#include "scales/kl_mettler_toledo.h"
#include "scales/kl_mt_sics.h"
#include "scales/kl_usb_hid_scale.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KL_CorvaleIndicator corvale(nullptr, KL_fuzzClock());
    KL_DiniIndicator dini(nullptr, KL_fuzzClock());
    KL_MettlerToledo mettler(nullptr, KL_fuzzClock());
    KL_MT_SICS sics(nullptr, KL_fuzzClock());
    KL_UsbHidScale hid(nullptr, KL_fuzzClock());
    const std::string reply = KL_fuzzText(data, size);
    corvale.parseScaleResponse(reply);
    dini.parseScaleResponse(reply);
    mettler.parseScaleResponse(reply);
    mettler.parseStatus(reply);
    sics.parseScaleResponse(reply);
    hid.parseScaleResponse(reply);
    return 0;
}
