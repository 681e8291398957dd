/*
 * Chooses the RFID reader from the ReaderType setting: it builds the candidates one at a time,
 * lets each try to connect, and gives the caller the first that succeeds.
 */
#include "config/kl_config.h"
#include "rfid/kl_llrp_reader.h"
#include "rfid/kl_yanzeo_sr681.h"
#include "utilities/kl_log.h"

#include <cctype>
#include <functional>
#include <map>
#include <memory>

std::unique_ptr<KL_RfidReader> KL_RfidReader::fetchRfidReader(KL_Config* config, const KL_Clock& clock)
{
    std::string type =
        config
            ? config->m_config.get<std::string>("Configuration.UnprotectedParameters.RfidParameters.ReaderType", "AUTO")
            : std::string("AUTO");
    // Upper case lets a setting of "llrp" match the key "LLRP".
    for (auto& c : type)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (type == "NONE")
        return nullptr;

    // Tried in name order: LLRP first, then YANZEO.
    const std::map<std::string, std::function<std::unique_ptr<KL_RfidReader>()>> readers = {
        {"LLRP", [config, &clock] { return std::make_unique<KL_LlrpReader>(config, clock); }},
        {"YANZEO", [config, &clock] { return std::make_unique<KL_YanzeoSR681>(config, clock); }},
    };
    // Without this check an unknown type would match no entry and end in the same null, but with
    // no error logged.
    if (type != "AUTO" && readers.find(type) == readers.end()) {
        BOOST_LOG_TRIVIAL(error) << "Unknown RFID reader type: " << type;
        return nullptr;
    }
    for (const auto& entry : readers) {
        if (type != "AUTO" && entry.first != type)
            continue;
        BOOST_LOG_TRIVIAL(debug) << "Trying " << entry.first << " RFID Reader";
        // A reader is built only at its turn, and one that fails to connect is destroyed before
        // the next is built.
        std::unique_ptr<KL_RfidReader> reader = entry.second();
        if (reader->connect())
            return reader;
    }
    return nullptr;
}
