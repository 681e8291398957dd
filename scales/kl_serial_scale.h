#pragma once
// The common driver of weight indicators on a USB serial port: finds the
// indicator by probing the listed ports and does one poll exchange per
// reading. What a reply means is up to the indicator classes.
#include "scales/kl_scale.h"
#include "utilities/kl_serial.h"

#include <boost/regex.hpp>

#include <string>

class KL_SerialScale : public KL_Scale {
public:
    KL_SerialScale(KL_Config* config, const KL_Clock& clock = KL_Clock::real());
    ~KL_SerialScale() override;

    // Tries every listed serial port with the comms settings, three attempts
    // each, until a reply to the poll request parses. False at once when a
    // port is already open.
    bool connect() override;
    // Closes the port; always true.
    bool disconnect() override;

    // Turns one reply line into the current reading under the scale's lock;
    // true when accepted. The indicator classes supply it; here it accepts
    // nothing.
    virtual bool parseScaleResponse(const std::string& reply);

    const std::string& pollRequest() const { return m_pollRequest; }
    // The line, for its time-out and state.
    KL_Serial& serial() { return m_serial; }

protected:
    // One poll exchange, then the parse. A silent indicator fails with an error.
    bool getScaleData() override;
    // Sends the poll request and reads lines until the line is quiet; the
    // last line that is not an echo of the request is the reply.
    bool getScaleResponse(std::string& reply);

    // Searches the reply with a pattern anchored at its start; false when it
    // does not match or the search fails.
    static bool searchReply(const std::string& reply, boost::smatch& match, const boost::regex& pattern);
    // Patterns of device replies: Perl syntax, "^" only at the start of the
    // reply, "." matching line ends too.
    static boost::regex replyPattern(const char* expression);

    std::string m_pollRequest;
    // Set by parsers that recognise the form of a reply even when it carries
    // no weight; cleared before every probing attempt.
    bool m_replyRecognised = false;
    KL_Serial m_serial{500};

private:
    bool isEcho(const std::string& line) const;
};
