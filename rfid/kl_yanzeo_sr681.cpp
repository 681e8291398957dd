/*
 * Drives a UHF RFID reader over a serial line. connect() pings the candidate ports one by one,
 * keeps the first that answers with one well-formed frame, and then sets the transmit power. An
 * exchange takes one path: sendRequest builds and writes a frame, a fixed sleep gives the reader
 * time to answer, and a single read is cut into checked frames by splitFrames. Tag polling and EPC
 * writing both build on that path and share the descriptor m_fd, which is -1 while no port is
 * open.
 */
#include "rfid/kl_yanzeo_sr681.h"

#include "config/kl_config.h"
#include "utilities/kl_log.h"
#include "utilities/kl_number_text.h"
#include "utilities/kl_serial.h"
#include "utilities/kl_socket_io.h"

#include <cstdio>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr unsigned char kRequestStart = 0x7C;
constexpr unsigned char kReplyStart = 0xCC;
constexpr unsigned char kStatusMore = 2;  // another frame of the same reply follows
constexpr std::size_t kMaxData = 250;
constexpr std::size_t kReadSize = 2048;
constexpr std::size_t kFrameOverhead = 7;  // header 6 bytes, checksum 1

constexpr unsigned char kPing = 0x82;
constexpr unsigned char kPingParameter = 0x32;
constexpr unsigned char kSetPower = 0x51;
constexpr unsigned char kGetPower = 0x50;
constexpr unsigned char kInventory = 0x20;
constexpr unsigned char kSelect = 0x2D;
constexpr unsigned char kWriteEpc = 0x22;
constexpr unsigned char kSelectByEpc = 2;
constexpr unsigned char kEpcBank = 0x01;
constexpr unsigned char kFirstEpcWord = 0x02;  // after the stored CRC and PC words
constexpr std::size_t kMinWriteReply = 13;

constexpr auto kReplyWait = std::chrono::milliseconds(200);
constexpr auto kSettleWait = std::chrono::milliseconds(100);

// The callers print their error line to stderr first; the flush keeps that line ahead of the dump.
void myHexDump(const unsigned char* bytes, std::size_t n)
{
    std::fflush(stderr);
    printAsHex(bytes, n);
}

// Maps 0 to 100 % linearly onto 15 to 26 dBm. The integer division rounds down: 50 % gives 15 +
// 550 / 100 = 20 dBm.
int myPercentToDbm(int percent)
{
    return 15 + (11 * percent) / 100;
}

// Inverse of myPercentToDbm up to rounding: 20 dBm gives 500 / 11 = 45 %, not the 50 % it came
// from. Values outside 15 to 26 dBm land outside 0 to 100 %, which setTransmitPower uses as a
// check.
int myDbmToPercent(int dbm)
{
    return ((dbm - 15) * 100) / 11;
}

}  // namespace

KL_YanzeoSR681::KL_YanzeoSR681(KL_Config* config, const KL_Clock& clock) : KL_RfidReader(config, clock)
{
    // The serial emulation port is kept out of the probing, but only if emulation is set and a
    // port is named for it. Without a config nothing is excluded.
    std::vector<std::string> excluded;
    if (config) {
        const auto& doc = config->m_config;
        if (!doc.get<std::string>("Configuration.UnprotectedParameters.ExternalInterfaces.SerialEmulation", "")
                 .empty()) {
            const std::string serial =
                doc.get<std::string>("Configuration.UnprotectedParameters.ExternalInterfaces.SerialEmulationPort", "");
            if (!serial.empty())
                excluded.push_back(serial);
        }
    }
    // The list is taken once: a port that appears later is not tried by connect() on this object.
    m_ports = getSerialPortNames(excluded);
}

// The shutdown has to happen in this destructor: once the base class destructor runs, m_ports and
// the overrides of this class are already gone.
KL_YanzeoSR681::~KL_YanzeoSR681()
{
    // The tag thread polls the port: it ends before the port closes.
    shutdownDaemon();
    m_connected = false;
    closePort();
}

// Chosen so that a frame's bytes, checksum included, add up to 0 modulo 256. For the ping frame 7C
// FF FF 82 32 00 the sum is 814, its low byte 0x2E, and the checksum 0x100 - 0x2E = 0xD2.
unsigned char KL_YanzeoSR681::checksum(const unsigned char* bytes, std::size_t n)
{
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        sum += bytes[i];
    // The outer mask matters when the low byte of the sum is 0: 0x100 then becomes 0.
    return static_cast<unsigned char>((0x100 - (sum & 0xFF)) & 0xFF);
}

void KL_YanzeoSR681::closePort()
{
    // Resetting m_fd to -1 makes a second call harmless, as when the destructor follows
    // disconnect().
    if (m_fd >= 0) {
        KL_closeSerialPort(m_fd);
        m_fd = -1;
    }
}

bool KL_YanzeoSR681::openPort(const std::string& port)
{
    BOOST_LOG_TRIVIAL(debug) << "Opening port " << port;
    // Claimed exclusively: a port that a scale (or anything else) holds is
    // never pinged.
    m_fd = KL_openSerialExclusive(port);
    if (m_fd < 0) {
        std::fprintf(stderr, "Error opening serial port.\n");
        BOOST_LOG_TRIVIAL(debug) << "Failed to open port " << port;
        return false;
    }
    termios tio{};
    bool ok = ::tcgetattr(m_fd, &tio) == 0;
    if (ok) {
        ::cfsetispeed(&tio, B57600);
        ::cfsetospeed(&tio, B57600);
        // Eight data bits, no parity, one stop bit and no hardware flow control; CLOCAL ignores
        // the modem lines.
        tio.c_cflag = (tio.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS)) | CS8 | CREAD | CLOCAL;
        // Frames are binary. With these translations left on, data bytes that happen to equal CR,
        // XON or XOFF would be changed or swallowed, and the checksum would fail.
        tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                              IXANY | INPCK);
        tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        // Canonical mode must be off: otherwise a read would wait for a line end, and VMIN and
        // VTIME would not apply.
        tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        // With VMIN 0 a blocking read returns as soon as something has arrived, and a silent line
        // gives 0 bytes rather than an error.
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 5;  // a read gives up after 0.5 s
        ::tcflush(m_fd, TCIFLUSH);
        ::tcflush(m_fd, TCIOFLUSH);
        ok = ::tcsetattr(m_fd, TCSANOW, &tio) == 0;
    }
    if (!ok) {
        std::fprintf(stderr, "Error setting serial port state.\n");
        // Releases the claimed port and puts m_fd back to -1, so a failed openPort holds nothing.
        closePort();
        BOOST_LOG_TRIVIAL(debug) << "Failed to open port " << port;
        return false;
    }
    return true;
}

bool KL_YanzeoSR681::sendRequest(unsigned char parameter, unsigned char command, const unsigned char* data,
                                 std::size_t n)
{
    // The one failure this method reports. The limit also keeps n within the single length byte of
    // the frame.
    if (n > kMaxData)
        return false;
    std::string frame;
    frame += static_cast<char>(kRequestStart);
    frame += static_cast<char>(0xFF);
    frame += static_cast<char>(0xFF);
    frame += static_cast<char>(command);
    frame += static_cast<char>(parameter);
    frame += static_cast<char>(n);
    // With a null data pointer and n above 0, zeros are sent in place of the data.
    for (std::size_t i = 0; i < n; ++i)
        frame += static_cast<char>(data ? data[i] : 0);
    // Has to come last: it covers everything from the start byte to the last data byte.
    frame += static_cast<char>(checksum(reinterpret_cast<const unsigned char*>(frame.data()), frame.size()));
    // A lost write shows as a missing reply.
    KL_writeAll(m_fd, frame);
    return true;
}

bool KL_YanzeoSR681::readMultiResponse(std::vector<KL_ByteString>& responses, unsigned char& status)
{
    unsigned char buf[kReadSize];
    // One read has to hold the whole reply; a frame cut off at the end is rejected by splitFrames.
    // A timeout gives 0 bytes, which counts as success with no frames and leaves status as the
    // caller set it.
    const ssize_t got = ::read(m_fd, buf, sizeof buf);
    if (got < 0) {
        std::fprintf(stderr, "Error reading serial port.\n");
        return false;
    }
    return splitFrames(buf, static_cast<std::size_t>(got), responses, status);
}

// Walks the buffer frame by frame while the status byte announces more. On a failure the frames
// accepted before it stay in responses, so a caller must look at the return value first.
bool KL_YanzeoSR681::splitFrames(const unsigned char* bytes, std::size_t size, std::vector<KL_ByteString>& responses,
                                 unsigned char& status)
{
    std::size_t left = size;
    const unsigned char* frame = bytes;
    for (int k = 1; left > 0; ++k) {
        // Seven bytes are the smallest frame; only with that many present can the length byte be
        // read.
        if (left < kFrameOverhead) {
            std::fprintf(stderr, "Incomplete response[%d]: %zu bytes\n", k, left);
            myHexDump(frame, left);
            return false;
        }
        // The length comes from the reply itself, so it is checked against the bytes left before
        // the checksum position is touched. A length of 5 needs 5 + 7 = 12 bytes.
        const std::size_t n = frame[5];
        if (left < n + kFrameOverhead) {
            std::fprintf(stderr, "Incomplete response[%d]: %zu vs %zu bytes\n", k, left, n + kFrameOverhead);
            myHexDump(frame, left);
            return false;
        }
        if (frame[0] != kReplyStart) {
            std::fprintf(stderr, "Invalid response[%d]: SOI=0x%x\n", k, frame[0]);
            myHexDump(frame, 6);
            return false;
        }
        const unsigned char expected = checksum(frame, n + 6);
        if (expected != frame[n + 6]) {
            std::fprintf(stderr, "Invalid response[%d]: checksum=0x%x Expected: 0x%x\n", k, expected, frame[n + 6]);
            myHexDump(frame, n + kFrameOverhead);
            return false;
        }
        // Set only after the checksum has matched. A frame without data still adds an empty entry,
        // so readResponse counts it as a reply.
        status = frame[4];
        responses.emplace_back(frame + 6, n);
        if (status != kStatusMore)
            break;  // bytes after the last frame are ignored
        frame += n + kFrameOverhead;
        left -= n + kFrameOverhead;
    }
    // Also reached when the bytes run out just after a frame announcing more; status then stays
    // kStatusMore, and awaitTags reports no tags from that round.
    return true;
}

bool KL_YanzeoSR681::readResponse(KL_ByteString& response, unsigned char& status)
{
    std::vector<KL_ByteString> responses;
    if (!readMultiResponse(responses, status))
        return false;
    // Zero frames means that the reader stayed silent, which readMultiResponse does not treat as
    // an error.
    if (responses.size() != 1) {
        std::fprintf(stderr, "Invalid number of responses: %zu\n", responses.size());
        return false;
    }
    response = responses.front();
    return true;
}

// True means only that one well-formed frame came back. Whether the reader carried out the command
// is in status, which the callers compare with 0.
bool KL_YanzeoSR681::rfidCommand(unsigned char parameter, unsigned char command, const KL_ByteString& data,
                                 unsigned char& status, KL_ByteString& response)
{
    if (!sendRequest(parameter, command, data.data(), data.size()))
        return false;
    clock().sleepFor(kReplyWait);
    if (!readResponse(response, status)) {
        std::fprintf(stderr, "Failed to read response for command 0x%x\n", command);
        return false;
    }
    return true;
}

// The data is mode, length, EPC: a 12-byte target in mode 2 gives 02 0C and the 12 bytes. Mode 0
// or an empty target sends a zero length.
bool KL_YanzeoSR681::rfidSetEpcAccess(const KL_ByteString& target, unsigned char mode)
{
    KL_ByteString data{mode};
    if (mode != 0 && !target.empty()) {
        // The mode and length bytes share the data area, which leaves 248 bytes for the target.
        if (target.size() > kMaxData - 2)
            return false;
        data += static_cast<unsigned char>(target.size());
        data += target;
    } else {
        data += static_cast<unsigned char>(0x00);
    }
    unsigned char status = 0xFF;
    KL_ByteString response;
    return rfidCommand(0, kSelect, data, status, response) && status == 0;
}

bool KL_YanzeoSR681::connect()
{
    if (m_connected)
        return true;
    if (m_ports.empty())
        return false;
    std::string connectedPort;
    for (const auto& port : m_ports) {
        if (!openPort(port))
            continue;
        clock().sleepFor(kSettleWait);
        BOOST_LOG_TRIVIAL(debug) << "Pinging on port " << port;
        sendRequest(kPingParameter, kPing, nullptr, 0);
        clock().sleepFor(kReplyWait);
        KL_ByteString response;
        unsigned char status = 0;
        // A single well-formed frame identifies the reader; its status is not looked at.
        if (!readResponse(response, status)) {
            BOOST_LOG_TRIVIAL(debug) << "No valid response" << port;
            // Needed before the next candidate: openPort overwrites m_fd, and the descriptor would
            // be lost.
            closePort();
            continue;
        }
        connectedPort = port;
        break;
    }
    if (connectedPort.empty())
        return false;
    m_connected = true;
    BOOST_LOG_TRIVIAL(debug) << "Connected successfully to the RFID reader on port " << connectedPort;
    // A failure here is only logged; the connection stands.
    setTransmitPower();
    return true;
}

void KL_YanzeoSR681::setTransmitPower()
{
    int percent = 0;
    // A power outside 0 to 100 % would not fit the reader's dBm byte.
    if (!KL_parseInt(m_parameters.get<std::string>("TxPower", "100"), percent) || percent < 0 || percent > 100) {
        BOOST_LOG_TRIVIAL(info) << "Failed to set the transmitter power";
        return;
    }
    const int dbm = myPercentToDbm(percent);
    BOOST_LOG_TRIVIAL(debug) << "Setting TX power to " << percent << "% (i.e. " << dbm << "dBm)";
    unsigned char status = 0xFF;
    KL_ByteString response;
    bool ok =
        rfidCommand(0, kSetPower, KL_ByteString{static_cast<unsigned char>(dbm)}, status, response) && status == 0;
    if (ok) {
        // The power is read back for the log, not compared with the request. Because of the
        // rounding, a setting of 50 % is logged as 45 %.
        status = 0xFF;
        ok = rfidCommand(0, kGetPower, KL_ByteString(), status, response) && status == 0 && response.size() == 1;
        // response[0] is read only when the reply is known to hold exactly one byte.
        const int current = ok ? myDbmToPercent(response[0]) : -1;
        ok = ok && current >= 0 && current <= 100;
        if (ok)
            BOOST_LOG_TRIVIAL(info) << "Current TX power: " << current << "%";
    }
    if (!ok)
        BOOST_LOG_TRIVIAL(info) << "Failed to set the transmitter power";
}

bool KL_YanzeoSR681::disconnect()
{
    // The tag thread polls the port: it ends before the port closes.
    shutdownDaemon();
    m_connected = false;
    closePort();
    return true;
}

// Runs inventory rounds until stop() returns false: despite its name, a true result continues the
// loop. Without a stop function exactly one round is made. A failed round is passed to onError and
// does not end the loop.
bool KL_YanzeoSR681::awaitTags(StopFn stop, TagFn onTag, ErrorFn onError)
{
    if (!m_connected || !onTag)
        return false;
    do {
        sendRequest(0, kInventory, nullptr, 0);
        clock().sleepFor(kReplyWait);
        std::vector<KL_ByteString> frames;
        unsigned char status = 0;
        if (!readMultiResponse(frames, status)) {
            std::fprintf(stderr, "Failed to read response for command 0x%x\n", kInventory);
            if (onError)
                onError("Failed to list tags");
        } else if (status == 0 && !frames.empty()) {
            // The last frame closes the reply and carries no tag.
            frames.pop_back();
            for (const auto& data : frames) {
                // Data: three bytes before the EPC, one after it.
                if (data.size() < 5)
                    continue;
                KL_TagReport report;
                // The second argument is a count: a 16-byte entry gives 16 - 4 = 12 EPC bytes
                // starting at offset 3.
                report["epc"] = data.substr(3, data.size() - 4);
                onTag(std::move(report));
            }
        }
    } while (stop && stop());
    return true;
}

bool KL_YanzeoSR681::writeTag(const KL_ByteString& target, const KL_ByteString& /*pc*/, const KL_ByteString& newEpc,
                              int mode)
{
    if (target.empty() || newEpc.empty() || mode != 0)
        return false;
    std::uint32_t password = 0;
    if (!accessPassword(password))
        return false;
    // The EPC is written in 16-bit words, so an odd length gets a zero byte at its end: 5 bytes
    // become 6, sent as 3 words.
    KL_ByteString epc = newEpc;
    if (epc.size() % 2 != 0)
        epc += static_cast<unsigned char>(0x00);
    // Seven bytes precede the EPC in the data: four of password, then bank, first word and word
    // count.
    if (epc.size() + 7 > kMaxData)
        return false;
    if (!rfidSetEpcAccess(target, kSelectByEpc))
        return false;

    // The password goes out with its highest byte first: 0x01020304 is sent as 01 02 03 04.
    KL_ByteString data{static_cast<unsigned char>(password >> 24),
                       static_cast<unsigned char>(password >> 16),
                       static_cast<unsigned char>(password >> 8),
                       static_cast<unsigned char>(password),
                       kEpcBank,
                       kFirstEpcWord,
                       static_cast<unsigned char>(epc.size() / 2)};
    data += epc;
    unsigned char status = 0xFF;
    KL_ByteString response;
    const bool written =
        rfidCommand(0, kWriteEpc, data, status, response) && status == 0 && response.size() >= kMinWriteReply;
    if (!written)
        std::fprintf(stderr, "writeTagData failed\n");
    // The selection is cleared whether or not the write worked, so that it does not carry over to
    // later commands. The result returned is that of the write alone.
    rfidSetEpcAccess(KL_ByteString(), 0);
    return written;
}
