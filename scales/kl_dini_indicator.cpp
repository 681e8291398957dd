/*
 * Reads weights from a serial indicator and fetches alibi records from it. parseScaleResponse
 * splits a comma-separated reply into status, weight and unit; RecordAlibi sends its own request,
 * rebuilds the answer in that same layout and passes it to parseScaleResponse, so both routes
 * update the reading alike. Each holds the recursive m_mutex, which is what lets one call the
 * other.
 */
#include "scales/kl_dini_indicator.h"

#include "utilities/kl_log.h"
#include "utilities/kl_text.h"

#include <map>

using namespace std::chrono_literals;

namespace {

// Matches lower-case texts exactly; anything else, an empty text included, gives NO_UNIT.
KL_Scale::weight_units unitOf(const std::string& text)
{
    static const std::map<std::string, KL_Scale::weight_units> units = {
        {"lb", KL_Scale::POUND},
        {"g", KL_Scale::GRAM},
        {"kg", KL_Scale::KILOGRAM},
        {"t", KL_Scale::METRIC_TONNE},
    };
    const auto it = units.find(text);
    return it == units.end() ? KL_Scale::NO_UNIT : it->second;
}

}  // namespace

KL_DiniIndicator::KL_DiniIndicator(KL_Config* config, const KL_Clock& clock) : KL_SerialScale(config, clock)
{
    m_name = "Dini Indicator";
    m_pollRequest = "READ\r\n";
    m_commsParams = commsParamsOr("9600,N,8,1");
}

KL_DiniIndicator::~KL_DiniIndicator()
{
    endPolling();
}

bool KL_DiniIndicator::parseScaleResponse(const std::string& reply)
{
    // "ST,GS,  12.5,kg" gives status "ST", weight "12.5" and unit "kg"; the second field is
    // matched but not used.
    static const boost::regex pattern = replyPattern("^\\s*(..),(..),\\s*([-]*\\d+\\s*[.]*\\s*\\d*)\\s*,\\s*([a-z]*)");
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_rawData = KL_stringToHex(reply);
    m_errorCode = 0;
    m_errorMessage.clear();

    boost::smatch match;
    if (!searchReply(reply, match, pattern)) {
        m_errorCode = 1;
        m_errorMessage = "Failed to parse the data from scale.";
        BOOST_LOG_TRIVIAL(debug) << "Failed to parse the weight string from scale - parsing error";
        return false;
    }
    const std::string status = match[1].str();
    const std::string weight = match[3].str();
    const std::string unit = match[4].str();
    // Set before the status is judged, so an overload reply still updates the text shown, although
    // its weight is never normalized.
    m_displayWeight = weight + " " + unit;
    m_atZero = status == "ZR";
    m_isStable = status == "ST" || status == "ZR";

    static const std::map<std::string, std::string> outOfRange = {
        {"OL", "Scale overloaded (out of range)"},
        {"UL", "Scale underloaded (out of range)"},
        {"TL", "Scale not level"},
    };
    const auto error = outOfRange.find(status);
    if (error != outOfRange.end()) {
        m_errorCode = 1;
        m_errorMessage = error->second;
        return false;
    }
    return normalizeWeight(unitOf(unit), weight, NO_UNIT, "0");
}

std::string KL_DiniIndicator::RecordAlibi()
{
    static const boost::regex pattern =
        replyPattern("^PID(..),1,\\s*([-|\\d|.]+)\\s*([a-z]+),(..)\\s*([-|\\d|.]+)\\s*([a-z]+),\\s*([-|\\d|N|O]+)\\s*");
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // The error is set in advance, so that the early returns below leave one behind; a successful
    // parseScaleResponse clears it.
    m_errorCode = 1;
    m_errorMessage = "Failed to get an alibi ID";
    if (!m_serial.Send("PID\r\n")) {
        m_errorMessage = "Failed to send PID command to the scale";
        return std::string();
    }
    m_clock.sleepFor(100ms);
    std::string line;
    if (m_serial.ReadLine(line) <= 0)
        return std::string();
    BOOST_LOG_TRIVIAL(debug) << "Scale response to PID is: " << KL_printable(line);

    boost::smatch match;
    if (!searchReply(line, match, pattern)) {
        m_errorMessage = "Failed to parse PID response";
        return std::string();
    }
    // "PIDST,1,10.5kg,PT0.0kg,12-345" gives the alibi number "12-345" and is parsed again as
    // "ST,GS,10.5,kg". With "NO" in the last field the reading is still refreshed, but the result
    // is empty.
    const std::string alibi = match[7] == "NO" ? std::string() : match[7].str();
    // The record carries the weight it was taken with: that becomes the reading.
    if (!parseScaleResponse(match[1].str() + ",GS," + match[2].str() + "," + match[3].str()))
        return std::string();
    return alibi;
}
