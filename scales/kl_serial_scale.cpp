/*
 * Finds a request-and-reply scale on the serial ports and reads it, leaving the meaning of a reply
 * to the derived class. connect tries the ports in turn and accepts one when parseScaleResponse
 * takes its answer. Afterwards polling enters through getScaleData, which uses the same
 * getScaleResponse and parser. A failed send closes the port and clears m_connected, which also
 * ends the polling loop.
 */
#include "scales/kl_serial_scale.h"

#include "utilities/kl_log.h"

using namespace std::chrono_literals;

namespace {

// An indicator left sending on its own would otherwise keep one exchange,
// and the scale's lock, for ever.
constexpr int kMaxReplyLines = 16;

}  // namespace

KL_SerialScale::KL_SerialScale(KL_Config* config, const KL_Clock& clock) : KL_Scale(config, clock)
{
}

KL_SerialScale::~KL_SerialScale()
{
    // The thread must be gone before the port it reads from is closed.
    endPolling();
    m_serial.Close();
}

boost::regex KL_SerialScale::replyPattern(const char* expression)
{
    // With these flags "^" matches just at the start of the reply, not after a line break inside
    // it, and "." also matches a line break.
    return boost::regex(expression, boost::regex::perl | boost::regex::no_mod_m | boost::regex::mod_s);
}

bool KL_SerialScale::searchReply(const std::string& reply, boost::smatch& match, const boost::regex& pattern)
{
    // Boost throws when a match becomes too complex; that counts as no match, so the exception
    // cannot end the polling thread.
    try {
        return boost::regex_search(reply, match, pattern);
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(debug) << "Failed to search the scale's reply: " << e.what();
        return false;
    }
}

bool KL_SerialScale::parseScaleResponse(const std::string&)
{
    return false;
}

bool KL_SerialScale::connect()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_serial.IsOpen())
        return false;
    m_connected = false;
    const std::vector<std::string> ports = KL_Serial::GetPortNames();
    KL_SerialLineSettings settings;
    if (ports.empty() || !KL_Serial::ParseLineSettings(m_commsParams, settings))
        return false;

    for (const std::string& port : ports) {
        if (m_serial.Open(port, settings)) {
            // A port gets three tries because an answer without a usable weight, such as the
            // Mettler "?", also fails the parser.
            for (int attempt = 0; attempt < 3; ++attempt) {
                BOOST_LOG_TRIVIAL(debug) << m_name << ": trying to connect on port" << port;
                m_errorCode = 0;
                m_replyRecognised = false;
                std::string reply;
                if (getScaleResponse(reply) && parseScaleResponse(reply)) {
                    m_connected = true;
                    BOOST_LOG_TRIVIAL(debug) << m_name << ": connected successfully to scale.";
                    return true;
                }
                BOOST_LOG_TRIVIAL(debug) << "Scale connection parsing failed.";
                m_clock.sleepFor(100ms);
            }
        }
        // Reached when the port did not open or no try succeeded; it releases the port before the
        // next one is opened.
        disconnect();
    }
    return false;
}

bool KL_SerialScale::disconnect()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_serial.Close();
    m_connected = false;
    return true;
}

bool KL_SerialScale::isEcho(const std::string& line) const
{
    // Lines come without their line feed, a CR kept.
    std::string request = m_pollRequest;
    if (!request.empty() && request.back() == '\n')
        request.pop_back();
    // For the request "SI\r\n" both "SI\r" and "SI" count as an echo; for "W" it is "W" alone.
    if (line == request)
        return true;
    if (!request.empty() && request.back() == '\r')
        request.pop_back();
    return line == request;
}

bool KL_SerialScale::getScaleResponse(std::string& reply)
{
    reply.clear();
    if (!m_serial.Send(m_pollRequest)) {
        disconnect();
        return false;
    }
    m_clock.sleepFor(100ms);
    bool replied = false;
    std::string line;
    // Reads on until ReadLine gives a negative result, so the last line that is not an echo
    // becomes the reply. Echoes count towards the line limit too.
    for (int lines = 0; lines < kMaxReplyLines && m_serial.ReadLine(line) >= 0; ++lines) {
        if (isEcho(line))
            continue;
        reply = line;
        replied = true;
    }
    return replied;
}

bool KL_SerialScale::getScaleData()
{
    std::string reply;
    if (!getScaleResponse(reply)) {
        m_errorCode = 1;
        // While polling, a failed send has just cleared m_connected, which tells it apart from a
        // scale that stayed silent.
        m_errorMessage = m_connected ? "No response from the scale" : "Failed to send the request to the scale";
        return false;
    }
    return parseScaleResponse(reply);
}
