/*
 * Reads a weight reply that carries its own status and unit, either as one number or as a main and
 * a sub value. parseScaleResponse clears the old error and matches the reply; takeReading then
 * judges the status, builds the display text and hands the numbers to normalizeWeight. Both run
 * under the scale's lock, so a record never mixes two replies. A status that reports a fault is
 * recognised but yields no weight.
 */
#include "scales/kl_mt_sics.h"

#include "utilities/kl_log.h"
#include "utilities/kl_text.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace {

// A unit by its first letter in lower case.
KL_Scale::weight_units unitOf(const std::string& unit)
{
    static const std::map<char, KL_Scale::weight_units> units = {
        {'l', KL_Scale::POUND},
        {'o', KL_Scale::OUNCE},
        {'g', KL_Scale::GRAM},
        {'k', KL_Scale::KILOGRAM},
    };
    if (unit.empty())
        return KL_Scale::NO_UNIT;
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    const auto it = units.find(static_cast<char>(std::tolower(static_cast<unsigned char>(unit[0]))));
    return it == units.end() ? KL_Scale::NO_UNIT : it->second;
}

// The weight is the end of the reply: only blanks may follow the match.
// "S S 1e308 kg" matches as far as its "1", which is not its weight.
bool endsTheReply(const boost::smatch& match)
{
    const std::string rest = match.suffix().str();
    return std::all_of(rest.begin(), rest.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

KL_MT_SICS::KL_MT_SICS(KL_Config* config, const KL_Clock& clock) : KL_SerialScale(config, clock)
{
    m_name = "Mettler Toledo MT-SICS";
    m_pollRequest = "SI\r\n";
    m_commsParams = commsParamsOr("9600,E,7,1");
}

KL_MT_SICS::~KL_MT_SICS()
{
    // Polling calls this class's parser, so the thread has to end while the object is still a
    // complete KL_MT_SICS.
    endPolling();
}

bool KL_MT_SICS::parseScaleResponse(const std::string& reply)
{
    static const boost::regex pattern =
        replyPattern("^\\s*S\\s+(S|D|I|L|[+]|[-])\\s*([-]*\\d+[.]*\\d*)?:?(\\d+[.]*\\d*)?"
                     "\\s*(lb|LB|kg|KG)?:?(oz|OZ|gm|GM|g|G)?");
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_errorCode = 0;
    m_errorMessage.clear();
    m_replyRecognised = false;
    m_rawData = KL_stringToHex(reply);

    boost::smatch match;
    std::string status;
    // A reply that does not match leaves the error code at 0; while polling, pollOnce then
    // supplies a general error.
    if (searchReply(reply, match, pattern)) {
        status = match[1].str();
        if (takeReading(match))
            return true;
    }
    BOOST_LOG_TRIVIAL(debug) << "Scale status:" << status;
    BOOST_LOG_TRIVIAL(debug) << "Scale errorCode:" << m_errorCode;
    BOOST_LOG_TRIVIAL(debug) << "Scale errorString:" << m_errorMessage;
    return false;
}

bool KL_MT_SICS::takeReading(const boost::smatch& match)
{
    const std::string status = match[1].str();
    // Checked just for the two statuses that carry a weight, so trailing text cannot hide an
    // overload or busy report.
    if ((status == "S" || status == "D") && !endsTheReply(match)) {
        m_errorCode = 1;
        m_errorMessage = "Not a weight value";
        return false;
    }
    const std::string value = match[2].str();
    std::string subValue = match[3].str();
    std::string unit = match[4].str();
    std::string subUnit = match[5].str();
    // A weight in grams or ounces alone shows its unit where a sub-unit
    // would stand.
    if (unit.empty() && subValue.empty() && !subUnit.empty())
        std::swap(unit, subUnit);
    m_displayWeight = value + " " + unit;
    if (!subUnit.empty())
        m_displayWeight += " " + subValue + " " + subUnit;

    static const std::map<std::string, std::string> errors = {
        {"I", "Scale is busy"},
        {"L", "Bad command parameter"},
        {"+", "Overloaded"},
        {"-", "Underloaded"},
    };
    const auto error = errors.find(status);
    if (error != errors.end()) {
        m_errorCode = 1;
        m_errorMessage = error->second;
    } else {
        // "D" carries a weight that is still moving: it is taken, but marked unstable.
        m_isStable = status == "S";
    }
    m_replyRecognised = true;
    if (m_errorCode != 0)
        return false;
    const bool split = !subValue.empty();
    // "S S 1:2.5 lb:oz" gives 1 and 2.5, so 1 * 16 + 2.5 = 18.5 oz, stored as 1850 with exponent
    // -2.
    normalizeWeight(unitOf(unit), value, split ? unitOf(subUnit) : NO_UNIT, split ? subValue : "0");
    return m_errorCode == 0;
}
