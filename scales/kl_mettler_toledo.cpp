/*
 * Turns the answer to a weight request into the shared reading, fetching the weight unit
 * separately because the answer lacks it. The base class sends the request and passes each reply
 * to parseScaleResponse, which first runs a status exchange while the unit is unknown and then
 * reads the number. The learned unit stays in the object, so later replies skip that exchange.
 * Until a status record has been accepted, each reply fails, and the next one asks again.
 */
#include "scales/kl_mettler_toledo.h"

#include "utilities/kl_log.h"
#include "utilities/kl_text.h"

#include <sstream>

KL_MettlerToledo::KL_MettlerToledo(KL_Config* config, const KL_Clock& clock) : KL_SerialScale(config, clock)
{
    m_name = "Mettler Toledo";
    m_pollRequest = "W";
    m_commsParams = commsParamsOr("9600,E,7,1");
}

KL_MettlerToledo::~KL_MettlerToledo()
{
    // The polling thread calls parseScaleResponse and uses m_unitText, so it must have ended
    // before this class's members are destroyed.
    endPolling();
}

bool KL_MettlerToledo::parseStatus(const std::string& line)
{
    BOOST_LOG_TRIVIAL(debug) << "Mettler parseStatus";
    if (line.size() != 21)
        return false;
    for (int byte : {0, 1, 8, 9, 15, 16})
        BOOST_LOG_TRIVIAL(debug) << "Mettler status " << byte << ": "
                                 << static_cast<int>(static_cast<unsigned char>(line[byte]));
    if (line[9] != '\x02') {
        BOOST_LOG_TRIVIAL(debug) << "Mettler protocol not supported";
        return false;
    }
    // Any value other than 0x02 in this byte counts as kilograms.
    if (line[16] == '\x02') {
        m_scaleUnit = POUND;
        m_unitText = "lb";
        BOOST_LOG_TRIVIAL(debug) << "Mettler pounds";
    } else {
        m_scaleUnit = KILOGRAM;
        m_unitText = "kg";
        BOOST_LOG_TRIVIAL(debug) << "Mettler kilograms";
    }
    return true;
}

bool KL_MettlerToledo::parseScaleResponse(const std::string& reply)
{
    // Blanks may stand between STX and the weight.
    static const boost::regex pattern = replyPattern("^\\s*\\x02?\\s*(\\?.|\\d+\\s*[.]*\\s*\\d*)\\s*");
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_rawData = KL_stringToHex(reply);
    m_errorCode = 0;
    m_errorMessage.clear();
    m_replyRecognised = false;

    if (m_scaleUnit == NO_UNIT) {
        BOOST_LOG_TRIVIAL(debug) << "getMettlerStatus";
        bool accepted = false;
        // The weight reply is already held in a string, so this second exchange on the same port
        // cannot disturb it. "A" follows whenever "S" was sent, even if the record was refused.
        if (m_serial.Send("S\r")) {
            std::string line;
            if (m_serial.ReadLine(line) > 0 && line.size() == 21)
                accepted = parseStatus(line);
            m_serial.Send("A\r");
        }
        if (!accepted) {
            m_errorCode = 1;
            m_errorMessage = "Failed to parse the scale status";
            BOOST_LOG_TRIVIAL(debug) << m_errorMessage;
            return false;
        }
    }

    boost::smatch match;
    const bool matched = searchReply(reply, match, pattern);
    std::ostringstream groups;
    for (std::size_t i = 0; matched && i < match.size(); ++i)
        groups << i << ":" << KL_printable(match[i].str()) << "**";
    BOOST_LOG_TRIVIAL(info) << "Match result for general: " << groups.str();
    if (!matched) {
        m_errorCode = 1;
        m_errorMessage = "Failed to parse the weight string from scale - unexpected length";
        BOOST_LOG_TRIVIAL(debug) << m_errorMessage << match.size();
        return false;
    }
    BOOST_LOG_TRIVIAL(debug) << "ParseSuccess!";

    const std::string weight = match[1].str();
    // Set before the instability check, so a "?" answer counts as recognised although it returns
    // false.
    m_replyRecognised = true;
    if (weight[0] == '?') {
        m_errorCode = 1;
        m_errorMessage = "Scale unstable - no weight value: " + KL_printable(weight.substr(1));
        BOOST_LOG_TRIVIAL(debug) << m_errorMessage;
        m_isStable = false;
        return false;
    }
    BOOST_LOG_TRIVIAL(debug) << "Mettler weight: " << weight;
    m_displayWeight = weight + " " + m_unitText;
    BOOST_LOG_TRIVIAL(debug) << "m_displayWeight: " << m_displayWeight;
    m_isStable = true;
    // The sub-value must be "0", not empty, because both texts are parsed. "1.25" in kilograms
    // becomes 1250 g, stored as 125000 with exponent -2. A failure shows in m_errorCode, which the
    // return tests.
    normalizeWeight(m_scaleUnit, weight, NO_UNIT, "0");
    return m_replyRecognised && m_errorCode == 0;
}
