/*
 * Reads weights from a serial indicator and sends it tare, zero, set-up and calibration commands.
 * parseScaleResponse turns each reply to the poll request into weight, unit, stability and zero
 * state. Tare and zero go out while polling runs, whereas set-up commands pass through configure,
 * which stops the polling and waits for acknowledgements; finalizeConfiguration saves and starts
 * it again. The recursive m_mutex guards both the reading and the serial exchanges.
 */
#include "scales/kl_corvale_indicator.h"

#include "utilities/kl_log.h"
#include "utilities/kl_text.h"

#include <algorithm>
#include <cctype>
#include <map>

using namespace std::chrono_literals;

namespace {

struct Unit {
    const char* display;
    KL_Scale::weight_units unit;
};

// Unit letter of a reply: the text shown and the unit of the value.
const std::map<std::string, Unit> kUnits = {
    {"L", {"lb", KL_Scale::POUND}},    {"O", {"oz", KL_Scale::OUNCE}},     {"G", {"g", KL_Scale::GRAM}},
    {"K", {"kg", KL_Scale::KILOGRAM}}, {"T", {"ST", KL_Scale::SHORT_TON}},
};

// An unknown letter gives an empty text and NO_UNIT rather than an error.
Unit unitOf(const std::string& letter)
{
    const auto it = kUnits.find(letter);
    return it == kUnits.end() ? Unit{"", KL_Scale::NO_UNIT} : it->second;
}

// A cycle sleeps 100 ms and an "OK" does not end the cycles early, so each set-up command takes at
// least one second.
const int kAcknowledgeCycles = 10;

// Values a client hands on to the indicator's command line: a short word of
// letters, and a decimal number without sign.
bool isUnitWord(const std::string& text)
{
    // Letters only: a CR, LF or "=" in the value would change the command line it is placed in.
    // The ASCII limit keeps out letters that a locale might add.
    return !text.empty() && text.size() <= 8 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalpha(c) && c < 0x80; });
}

bool isDecimalWeight(const std::string& text)
{
    if (text.empty() || text.size() > 16)
        return false;
    int digits = 0;
    int points = 0;
    for (unsigned char c : text) {
        if (std::isdigit(c))
            ++digits;
        else if (c == '.')
            ++points;
        else
            return false;
    }
    // Accepts "12.5", ".5" and "5."; rejects "." for lack of a digit and "1.2.3" for its second
    // point.
    return digits > 0 && points <= 1;
}

// Overload and underload show as "GO" or "NO" (gross or net, then O) in a
// reply framed by STX.
bool isOutOfRange(const std::string& reply)
{
    return reply.size() > 1 && reply[0] == '\x02' &&
           (reply.find("GO", 1) != std::string::npos || reply.find("NO", 1) != std::string::npos);
}

}  // namespace

KL_CorvaleIndicator::KL_CorvaleIndicator(KL_Config* config, const KL_Clock& clock) : KL_SerialScale(config, clock)
{
    m_name = "Corvale Indicator";
    m_pollRequest = "SF#1\r\n";
    m_commsParams = commsParamsOr("9600,N,8,1");
}

KL_CorvaleIndicator::~KL_CorvaleIndicator()
{
    // Polling ends while this class's parseScaleResponse is still in place.
    endPolling();
}

bool KL_CorvaleIndicator::parseScaleResponse(const std::string& reply)
{
    // The groups are sign, digits, unit letter, one unused character, status and the rest. After
    // STX, "-  12.50LG " gives "-", "12.50", "L", "G" and a blank status: a stable -12.50 lb.
    static const boost::regex pattern = replyPattern("^\\x02([-]*)\\s*([\\d.]+)(.)(.)(.)(.*)");
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_errorCode = 0;
    m_errorMessage.clear();
    m_rawData = KL_stringToHex(reply);

    if (isOutOfRange(reply)) {
        // The weight stays, but no longer as a current one.
        m_errorCode = 1;
        m_errorMessage = "Scale overloaded/underloaded (out of range)";
        m_isStable = false;
        BOOST_LOG_TRIVIAL(debug) << m_errorMessage;
        return true;
    }
    if (!m_connected && reply.find("??") != std::string::npos) {
        m_errorCode = 1;
        m_errorMessage = "Scale might be in configuration mode";
        BOOST_LOG_TRIVIAL(debug) << "Scale might be in configuration mode -> sending KEXIT command...";
        m_serial.Send("KEXIT\r\n");
        m_clock.sleepFor(2s);
        return false;
    }
    boost::smatch match;
    if (!searchReply(reply, match, pattern)) {
        m_errorCode = 1;
        m_errorMessage = "Failed to parse the scale's response";
        BOOST_LOG_TRIVIAL(debug) << "Failed to parse the scale's response: " << KL_printable(reply);
        return false;
    }

    // Joins sign and digits without the blanks that may stand between them in the reply.
    const std::string weight = match[1].str() + match[2].str();
    const Unit unit = unitOf(match[3].str());
    const std::string status = match[5].str();
    // Both flags are set before the weight is normalized, so they change even if that step fails
    // and the displayed weight stays as it was.
    m_isStable = status == " " || status == "Z";
    m_atZero = status == "Z";
    if (!normalizeWeight(unit.unit, weight, NO_UNIT, "0"))
        return false;
    m_displayWeight = weight + " " + unit.display;
    // Replaces the 0 that setZero stores: 1 means at zero, -1 not at zero.
    m_zeroState = (m_atZero || m_weight == 0) ? 1 : -1;
    return true;
}

bool KL_CorvaleIndicator::send(const std::string& bytes)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_serial.Send(bytes);
}

// The lock is held through all cycles, so no other exchange that takes m_mutex can consume the
// acknowledgement.
KL_Scale::Outcome KL_CorvaleIndicator::sendCmdAndAcknowledge(const std::string& command, int cycles)
{
    static const boost::regex acknowledgement = replyPattern("^.*(OK|\\?\\?)(.*)");
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_serial.Send(command))
        return {1, "Failed to send serial command to the scale"};
    Outcome outcome{1, "Failed to receive any acknowledgement"};
    for (int cycle = 0; cycle < cycles; ++cycle) {
        m_clock.sleepFor(100ms);
        std::string line;
        while (m_serial.ReadLine(line) > 0) {
            boost::smatch match;
            if (searchReply(line, match, acknowledgement)) {
                std::string text = match[2].str();
                if (!text.empty() && text.back() == '\r')
                    text.pop_back();
                outcome = {match[1] == "OK" ? 0 : 1, KL_printable(text)};
                // Leaves only the inner loop: lines still waiting are read in the next cycle and
                // may replace this outcome.
                break;
            }
        }
    }
    return outcome;
}

bool KL_CorvaleIndicator::configure(const std::vector<std::string>& commands)
{
    // Comes first, since a running poll would read the acknowledgements and mix its own requests
    // with the commands.
    stopDaemon();
    Outcome outcome;
    for (const std::string& command : commands) {
        outcome = sendCmdAndAcknowledge(command, kAcknowledgeCycles);
        // The remaining commands are not sent, and the message of the refused one is reported.
        if (outcome.code != 0)
            break;
    }
    return outcome.code == 0 ? succeed(outcome.message) : fail(outcome.message);
}

bool KL_CorvaleIndicator::setTare()
{
    return send("KTARE\r\n") ? succeed() : fail("Failed to send TARE command");
}

bool KL_CorvaleIndicator::setZero()
{
    {
        // Sending and resetting m_zeroState share one lock, so no reading can be parsed between
        // them. The lock is released before awaitZero, because parseScaleResponse needs it to
        // store the new zero state.
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (!m_serial.Send("KZERO\r\n"))
            return fail("Failed to send ZERO command");
        m_zeroState = 0;
    }
    return awaitZero();
}

bool KL_CorvaleIndicator::setDeviceUnit(const std::string& unit)
{
    if (!isUnitWord(unit))
        return fail("Not a valid scale unit");
    return configure({"SC.PRI.UNITS#1=" + unit + "\r\n"});
}

bool KL_CorvaleIndicator::setFilterSpeed(const std::string& speed)
{
    // Any word other than "slow" or "fast" selects 4. All three filter settings get the same
    // value.
    const std::string n = speed == "slow" ? "8" : speed == "fast" ? "2" : "4";
    return configure({"SC.DIGFLTR1#1=" + n + "\r\n", "SC.DIGFLTR2#1=" + n + "\r\n", "SC.DIGFLTR3#1=" + n + "\r\n"});
}

bool KL_CorvaleIndicator::calibrateZero()
{
    return configure({"SC.WZERO#1\r\n"});
}

bool KL_CorvaleIndicator::calibrateSpan(const std::string& weight)
{
    if (!isDecimalWeight(weight))
        return fail("Not a valid calibration weight");
    // The order matters: the span command follows only once the test weight has been acknowledged.
    return configure({"SC.WVAL#1=" + weight + "\r\n", "SC.WSPAN#1\r\n"});
}

bool KL_CorvaleIndicator::finalizeConfiguration()
{
    // Unlike the set-up commands, this one is not checked for an acknowledgement; success means
    // that it was sent and polling restarted.
    if (!send("KSAVEEXIT\r\n"))
        return fail("Failed to send SAVE and EXIT command");
    // The indicator is back to weighing; a polling that cannot restart is a failure.
    if (!startDaemon())
        return fail("Failed to start the scale daemon");
    return succeed();
}
