/*
 * Talks to serial ports, finds them and keeps two users off the same one. KL_Serial makes blocking
 * calls out of asio's asynchronous ones: Send and ReadLine start a deadline timer and a port
 * operation, then run the io_context until both have finished. Bytes that arrive after a line feed
 * wait in the read buffer for the next ReadLine. The free functions below claim and release a port
 * by descriptor, for KL_Serial as well as for code that opens ports directly, and list the ports
 * present.
 */
#include "utilities/kl_serial.h"

#include "utilities/kl_log.h"
#include "utilities/kl_paths.h"
#include "utilities/kl_process.h"
#include "utilities/kl_text.h"

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/filesystem.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace asio = boost::asio;

// Serial numbers of the USB adapters that GetPortNames leaves out; while it is empty, no udevadm
// is run.
std::vector<std::string> KL_Serial::ExcludeUsbSerial;

KL_Serial::KL_Serial(int timeoutMs) : m_port(m_io), m_timer(m_io), m_timeoutMs(timeoutMs)
{
}

KL_Serial::~KL_Serial()
{
    Close();
}

bool KL_Serial::Open(const std::string& device, const KL_SerialLineSettings& settings)
{
    using base = asio::serial_port_base;
    // The earlier port goes first, so an object holds at most one, and refused settings leave it
    // with none.
    Close();
    // asio has no value for 9 data bits and refuses 1.5 stop bits on POSIX.
    if (settings.dataBits < 5 || settings.dataBits > 8)
        return false;
    base::parity::type parity = base::parity::none;
    if (settings.parity == 'O')
        parity = base::parity::odd;
    else if (settings.parity == 'E')
        parity = base::parity::even;
    else if (settings.parity != 'N')
        return false;
    base::stop_bits::type stopBits = base::stop_bits::one;
    if (settings.stopBits == "2")
        stopBits = base::stop_bits::two;
    else if (settings.stopBits == "1.5")
        stopBits = base::stop_bits::onepointfive;
    else if (settings.stopBits != "1")
        return false;

    // asio opens read-write, non-blocking, without a controlling terminal, and
    // puts the line into raw mode with the receiver on and modem lines ignored.
    boost::system::error_code ec;
    m_port.open(device, ec);
    if (ec)
        return false;
    // A port another driver holds (the RFID reader, say) is left alone.
    if (!KL_claimSerialPort(m_port.native_handle())) {
        // m_claimed is still false, so Close only closes the descriptor. Releasing here would lift
        // the exclusive mode that the other holder has set on the device.
        Close();
        return false;
    }
    m_claimed = true;
    // Each option is tried only while the ones before it succeeded, so a single check at the end
    // catches a failure in any of them.
    m_port.set_option(base::baud_rate(settings.baudRate), ec);
    if (!ec)
        m_port.set_option(base::parity(parity), ec);
    if (!ec)
        m_port.set_option(base::character_size(settings.dataBits), ec);
    if (!ec)
        m_port.set_option(base::flow_control(base::flow_control::none), ec);
    if (!ec)
        m_port.set_option(base::stop_bits(stopBits), ec);
    if (ec) {
        Close();
        return false;
    }
    return true;
}

// Does nothing harmful on a closed port, so Open and the destructor call it unconditionally. The
// claim must be released before the close, while the descriptor is still valid.
void KL_Serial::Close()
{
    boost::system::error_code ignored;
    m_timer.cancel();
    if (m_port.is_open()) {
        if (m_claimed)
            KL_releaseSerialPort(m_port.native_handle());
        m_port.close(ignored);
    }
    m_claimed = false;
}

// Returns when no handler is pending, neither the port's nor the timer's, so on success nothing
// refers to the caller's buffer any more.
bool KL_Serial::run()
{
    try {
        m_io.run();
        // An io_context that ran out of work counts as stopped; without the restart the next run()
        // would return at once and do nothing.
        m_io.restart();
        return true;
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "Serial line failure: " << e.what();
        m_io.restart();
        return false;
    }
}

void KL_Serial::armDeadline()
{
    m_timer.expires_after(std::chrono::milliseconds(m_timeoutMs));
    // Cancelling the timer also calls this handler, but with ec set, so an operation that ended in
    // time leaves the port alone.
    m_timer.async_wait([this](const boost::system::error_code& ec) {
        // Past the deadline: the port operation ends with a cancellation.
        if (!ec && m_port.is_open()) {
            boost::system::error_code ignored;
            m_port.cancel(ignored);
        }
    });
}

// Blocks for at most about the time-out. The bytes are not copied, which is enough because run()
// returns only after the write has ended. After a false result some of them may already have gone
// out.
bool KL_Serial::Send(const unsigned char* bytes, std::uint32_t count)
{
    if (!m_port.is_open())
        return false;
    m_writeComplete = false;
    armDeadline();
    asio::async_write(m_port, asio::buffer(bytes, count),
                      [this, count](const boost::system::error_code& ec, std::size_t written) {
                          m_writeComplete = !ec && written == count;
                          m_timer.cancel();
                      });
    return run() && m_writeComplete;
}

bool KL_Serial::Send(const std::string& bytes)
{
    return Send(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
}

// Called when the buffer is full without a line feed. m_dropping stays set while the rest of that
// line arrives, so the warning comes once per line.
void KL_Serial::dropBuffered()
{
    if (!m_dropping)
        BOOST_LOG_TRIVIAL(warning) << "A line from the serial port is longer than " << kMaxLine
                                   << " bytes: dropped up to its end";
    m_dropping = true;
    m_readBuffer.consume(m_readBuffer.size());
}

void KL_Serial::readToLineFeed()
{
    // Completes at once when an earlier read left a line feed in the buffer.
    asio::async_read_until(m_port, m_readBuffer, '\n', [this](const boost::system::error_code& ec, std::size_t n) {
        // async_read_until reports not_found when the buffer has reached its maximum size and
        // holds no line feed.
        const bool full = ec == asio::error::not_found;
        // The deadline covers the whole ReadLine and is not set anew for each round. Once it has
        // passed, its handler may already have run, and a further read would have nothing to end
        // it.
        if ((full || (!ec && m_dropping)) && std::chrono::steady_clock::now() < m_timer.expiry()) {
            if (full) {
                dropBuffered();
            } else {  // the line feed ends the line being dropped
                m_readBuffer.consume(n);
                m_dropping = false;
            }
            readToLineFeed();
            return;
        }
        m_timer.cancel();
    });
}

// Gives the length of the line, or -1 on a closed port, a failure or a time-out without a line
// end. After an overlong line it goes on to the next one if that arrives before the deadline.
int KL_Serial::ReadLine(std::string& line)
{
    line.clear();
    if (!m_port.is_open())
        return -1;
    armDeadline();
    readToLineFeed();
    if (!run())
        return -1;

    const auto data = m_readBuffer.data();
    const char* begin = static_cast<const char*>(data.data());
    const char* end = begin + data.size();
    const char* lf = std::find(begin, end, '\n');
    // The time-out ends a line as a line feed does, one being dropped too.
    const bool dropped = m_dropping;
    m_dropping = false;
    if (dropped) {
        // A line feed can be here when the read finished just as the time ran out; the bytes after
        // it belong to the next line and stay.
        m_readBuffer.consume(lf == end ? data.size() : static_cast<std::size_t>(lf - begin) + 1);
        return -1;
    }
    if (lf != end) {
        // The copy comes before consume(), which makes the pointers invalid. Only the line feed is
        // cut off: "AB\r\n" gives "AB\r" and 3.
        line.assign(begin, lf);
        m_readBuffer.consume(static_cast<std::size_t>(lf - begin) + 1);
        return static_cast<int>(line.size());
    }
    line.assign(begin, end);
    m_readBuffer.consume(data.size());
    // Devices that end lines with a carriage return alone are served by the time-out: "AB\r" gives
    // "AB" and 2. A text without it, such as "AB", is left in line, but the result is -1.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
        return static_cast<int>(line.size());
    }
    return -1;
}

std::vector<std::string> KL_Serial::GetPortNames()
{
    return getSerialPortNames(ExcludeUsbSerial);
}

namespace {

// The number that the field's leading digits give; false when it has none.
bool leadingNumber(const std::string& field, unsigned& value)
{
    // strtoul would also take blanks and a sign, and turn "-1" into a huge number, so the first
    // character must be a digit.
    if (field.empty() || !std::isdigit(static_cast<unsigned char>(field[0])))
        return false;
    const unsigned long v = std::strtoul(field.c_str(), nullptr, 10);
    // Checked before the cast, which could otherwise cut a large value down to one that looks
    // valid.
    if (v > 1000000)
        return false;
    value = static_cast<unsigned>(v);
    return true;
}

}  // namespace

// Reads baud rate, parity, data bits and stop bits in that order: "9600,n,8,1" gives 9600, 'N', 8
// and "1". Nine data bits pass here, although Open refuses them.
bool KL_Serial::ParseLineSettings(const std::string& text, KL_SerialLineSettings& settings)
{
    std::vector<std::string> fields;
    std::string field;
    // The added comma ends the last field. Empty fields are skipped, so "9600, n, 8, 1" also gives
    // four.
    for (char c : text + ",") {
        if (c == ',' || c == ' ') {
            if (!field.empty())
                fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    if (fields.size() != 4)
        return false;

    static const unsigned bauds[] = {1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600, 115200};
    KL_SerialLineSettings s;
    if (!leadingNumber(fields[0], s.baudRate) ||
        std::find(std::begin(bauds), std::end(bauds), s.baudRate) == std::end(bauds))
        return false;
    if (fields[1].size() != 1)
        return false;
    s.parity = static_cast<char>(std::toupper(static_cast<unsigned char>(fields[1][0])));
    if (s.parity != 'N' && s.parity != 'O' && s.parity != 'E')
        return false;
    if (!leadingNumber(fields[2], s.dataBits) || s.dataBits < 5 || s.dataBits > 9)
        return false;
    if (fields[3] != "1" && fields[3] != "1.5" && fields[3] != "2")
        return false;
    s.stopBits = fields[3];
    // Assigned only after the last check, so a refused text leaves the caller's settings as they
    // were.
    settings = s;
    return true;
}

namespace {

// Configured and reported serial numbers both pass through here, so blanks and letter case do not
// matter when they are compared.
std::string trimLower(const std::string& s)
{
    std::string t = KL_ltrim(KL_rtrim(s));
    for (auto& c : t)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
}

// The ID_SERIAL_SHORT line of udev's properties for the device node, trimmed;
// empty when udev knows none or udevadm cannot be run. The path goes in as
// one argument, never through a shell.
std::string udevSerialLine(const std::string& devicePath)
{
    std::string output;
    // KL_Run gives 127 when udevadm is not found and -1 when a signal ended it; both count as no
    // serial number.
    if (KL_Run({"udevadm", "info", "--name=" + devicePath, "--query=property"}, &output) != 0)
        return std::string();
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("ID_SERIAL_SHORT") != std::string::npos)
            return KL_ltrim(KL_rtrim(line));
    }
    return std::string();
}

}  // namespace

// Lists device nodes by following the links in the by-path folder. A port is left out only when
// udev reports a serial number that is on the list; one without a number stays in.
std::vector<std::string> getSerialPortNames(const std::vector<std::string>& excluded)
{
    namespace fs = boost::filesystem;
    std::vector<std::string> ports;
    const fs::path folder(KL_Path("/dev/serial/by-path/"));
    boost::system::error_code ec;
    if (!fs::exists(folder, ec))
        return ports;

    std::vector<std::string> excludedNorm;
    for (const auto& e : excluded)
        excludedNorm.push_back(trimLower(e));

    try {
        for (fs::directory_iterator it(folder), end; it != end; ++it) {
            if (fs::is_directory(it->path(), ec))
                continue;
            // Turns the link into the node it points to; a link whose device has just gone is
            // skipped.
            const fs::path device = fs::canonical(it->path(), ec);
            if (ec)
                continue;
            const std::string path = device.string();
            if (excludedNorm.empty()) {
                ports.push_back(path);
                continue;
            }

            const std::string line = udevSerialLine(path);
            BOOST_LOG_TRIVIAL(debug) << "usb serial port " << path << " with serial no :" << line;
            static const std::string key = "ID_SERIAL_SHORT=";
            const auto pos = line.find(key);
            bool skip = false;
            if (pos != std::string::npos) {
                // "ID_SERIAL_SHORT=AB12" has the key at 0, so the text from 16 on, in lower case
                // "ab12", is compared.
                const std::string serial = trimLower(line.substr(pos + key.size()));
                for (const auto& e : excludedNorm) {
                    if (serial == e) {
                        BOOST_LOG_TRIVIAL(info) << "Skipping usb serial port " << path << " with serial no [" << serial
                                                << "] set in configuration for External connections";
                        skip = true;
                        break;
                    }
                }
            }
            if (!skip)
                ports.push_back(path);
        }
    } catch (const fs::filesystem_error& e) {
        // A folder that cannot be read lists nothing rather than ending the caller.
        BOOST_LOG_TRIVIAL(error) << "Unable to list the serial ports: " << e.what();
        // The iterator can throw halfway through, and a partial list would pass for a complete
        // one.
        ports.clear();
    }
    return ports;
}

// False leaves errno from flock and nothing to release. The lock alone decides; the result of the
// ioctl is not looked at.
bool KL_claimSerialPort(int fd)
{
    // flock binds to this open file, so a second open of the same port (a
    // scale probe, another reader) fails here even within one process.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return false;
    // Refuses later opens of the device outright, root excepted.
    ::ioctl(fd, TIOCEXCL);
    return true;
}

// Gives a claimed descriptor in blocking mode, or -1. The caller owns it and hands it back through
// KL_closeSerialPort.
int KL_openSerialExclusive(const std::string& path)
{
    // Non-blocking so a modem line that never rises cannot hang the open.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const int flags = ::fcntl(fd, F_GETFL);
    if (!KL_claimSerialPort(fd)) {
        // close can change errno, and the caller should see why the claim failed.
        const int saved = errno;
        ::close(fd);  // someone else's claim stays as it is
        errno = saved;
        return -1;
    }
    // Non-blocking mode was needed only for the open; from here on reads and writes wait. The
    // claim is held by now, so a failure must release it too.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        KL_closeSerialPort(fd);
        return -1;
    }
    return fd;
}

// The exclusive mode goes first, while the lock is still held. The other way round, a new holder
// could claim the port in between and lose the mode it had just set.
void KL_releaseSerialPort(int fd)
{
    ::ioctl(fd, TIOCNXCL);
    ::flock(fd, LOCK_UN);
}

// Takes a negative descriptor, so a failed open needs no check, and keeps errno for callers that
// close on an error path.
void KL_closeSerialPort(int fd)
{
    if (fd < 0)
        return;
    const int saved = errno;
    KL_releaseSerialPort(fd);
    ::close(fd);
    errno = saved;
}

// The bytes 2 and 27 print as "02 1b " and a line end; the flush shows them at once even when
// standard output is a pipe.
void printAsHex(const unsigned char* bytes, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        std::printf("%02x ", bytes[i]);
    std::printf("\n");
    std::fflush(stdout);
}
