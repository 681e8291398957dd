// kleid's Karlon line protocol: the requests of one client, cut at carriage
// returns as the transport cuts them, against a status document that is
// ready. The one-pass request parser must split every request exactly as the
// pattern it stands for.
#include "extif/klei_karlon_protocol.h"
#include "extif/klei_karlon_request.h"
#include "fuzz/kl_fuzz.h"

#include <boost/regex.hpp>

namespace {

const char* const kStatus =
    "<KLStatus Status=\"REMOVE\" CaptureId=\"42\"><CapturedData><Dimensions DimUnit=\"in\"><Length>47.5</Length>"
    "<Width>40.0</Width><Height>52.5</Height></Dimensions><ScaleData><Weight>1200</Weight>"
    "<ScaleFactor>1</ScaleFactor><WeightUnit>lb</WeightUnit><DisplayWeight>1200 lb</DisplayWeight></ScaleData>"
    "<ExternalData><Barcode><TextData>PAL-0042</TextData></Barcode></ExternalData></CapturedData></KLStatus>";

// The pattern the parser replaces; long texts would only exceed its budget,
// and some shorter ones do too.
void checkAgainstPattern(const std::string& text)
{
    if (text.size() > 512)
        return;
    static const boost::regex pattern("\\s*(\\D+)(\\d*)(\\D*)\\r");
    boost::smatch match;
    bool matched = false;
    try {
        matched = boost::regex_search(text, match, pattern);
    } catch (const std::exception&) {
        return;  // the pattern gave up ("complexity exceeded"); the parser does not
    }
    KLEI_karlon_request request;
    if (KLEI_parseKarlonRequest(text, request) != matched)
        __builtin_trap();
    if (matched && (request.command != match[1] || request.digits != match[2] || request.separator != match[3]))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        KL_fuzzWrite("/dev/shm/karlon/KarlonStatus.xml", kStatus);
        return true;
    }();
    (void)ready;

    const std::string input = KL_fuzzText(data, size);
    KLEI_karlon_protocol protocol;
    protocol.setClock(KL_fuzzClock());
    protocol.setCaptureUrl("kl-fuzz://nowhere");  // a scheme curl refuses at once
    std::mutex sentMutex;
    size_t sent = 0;
    protocol.setSendCallback([&](const std::string& text, void*) {
        std::lock_guard<std::mutex> lock(sentMutex);
        sent += text.size();
        return true;
    });
    int client = 0;
    size_t start = 0;
    for (size_t i = 0; i < input.size(); ++i) {
        if (input[i] != '\r')
            continue;
        const std::string request = input.substr(start, i + 1 - start);
        start = i + 1;
        checkAgainstPattern(request);
        protocol.handle_request(request, &client);
    }
    protocol.client_gone(&client);
    return 0;
}
