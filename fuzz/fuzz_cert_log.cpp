// The certification log after a save was cut off: the journal of the group in
// flight is settled (the log cut back or the counter made sure) when the log
// is next taken. A record of any texts is written as one line of the log.
#include "config/kl_config.h"
#include "fuzz/kl_fuzz.h"

#include <boost/filesystem.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    KL_fuzzWrite("/var/protected/karlon/COUNTER", std::to_string(input.ConsumeIntegralInRange<int>(0, 1000000)));
    KL_fuzzWrite("/var/protected/karlon/CERTLOG", input.ConsumeRandomLengthString(256));
    KL_fuzzWrite("/var/protected/karlon/config.xml", input.ConsumeRandomLengthString(256));
    KL_fuzzWrite("/var/protected/karlon/CERTLOG.journal", input.ConsumeRandomLengthString(1024));
    {
        KL_CertLogLock hold(std::chrono::milliseconds(0));
    }
    KL_Config::getCertLogCounter();

    boost::property_tree::ptree record;
    while (input.remaining_bytes() > 0) {
        const std::string name = input.ConsumeRandomLengthString(16);
        record.put(boost::property_tree::ptree::path_type(name.empty() ? "n" : name, '\0'),
                   input.ConsumeRandomLengthString(64));
    }
    const std::string line = KL_Config::certLogLine(record);
    if (line.find_first_of("\r\n") != std::string::npos)
        __builtin_trap();
    return 0;
}
