// kleid's Cubiscan protocol: the requests of one client, cut at line feeds as
// the transport cuts them, against a status document that is ready.
#include "extif/klei_cubiscan_protocol.h"
#include "fuzz/kl_fuzz.h"

namespace {

const char* const kStatus =
    "<KLStatus Status=\"REMOVE\" CaptureId=\"7\"><CapturedData><Dimensions DimUnit=\"cm\"><Length>120.0</Length>"
    "<Width>80.0</Width><Height>95.5</Height></Dimensions><ScaleData><Weight>310.5</Weight>"
    "<WeightUnit>kg</WeightUnit></ScaleData></CapturedData></KLStatus>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        KL_fuzzWrite("/dev/shm/karlon/KarlonStatus.xml", kStatus);
        return true;
    }();
    (void)ready;

    const std::string input = KL_fuzzText(data, size);
    KLEI_cubiscan_protocol protocol;
    protocol.setClock(KL_fuzzClock());
    protocol.setSendCallback([](const std::string&, void*) { return true; });
    int client = 0;
    size_t start = 0;
    for (size_t i = 0; i < input.size(); ++i) {
        if (input[i] != '\n')
            continue;
        protocol.handle_request(input.substr(start, i + 1 - start), &client);
        start = i + 1;
    }
    protocol.client_gone(&client);
    return 0;
}
