// The status document as kleid reads it, and the replies built from it.
#include "extif/klei_cubiscan_protocol.h"
#include "extif/klei_karlon_protocol.h"
#include "fuzz/kl_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KL_fuzzWrite("/dev/shm/karlon/KarlonStatus.xml", KL_fuzzText(data, size));
    int client = 0;
    auto ignore = [](const std::string&, void*) { return true; };
    // Both protocol objects are built anew for each input, so no member state carries over from
    // the previous document.
    KLEI_karlon_protocol karlon;
    karlon.setClock(KL_fuzzClock());
    karlon.setSendCallback(ignore);
    for (const char* request : {"R\r", "d\r", "D\r", "d;\r"})
        karlon.handle_request(request, &client);
    KLEI_cubiscan_protocol cubiscan;
    cubiscan.setClock(KL_fuzzClock());
    cubiscan.setSendCallback(ignore);
    // Each literal is split after the escape because \x takes every hex digit that follows:
    // unsplit, "\x02C" would be the single character 0x2C, a comma, instead of 0x02 and C.
    for (const char* request : {"\x02"
                                "M\x03\r\n",
                                "\x02"
                                "C\x03\r\n",
                                "\x02"
                                "U\x03\r\n"})
        cubiscan.handle_request(request, &client);
    return 0;
}
