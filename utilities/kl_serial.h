#pragma once
// Serial lines: the USB serial port listing shared by the scale and RFID
// drivers, and the line transport of the serial scale indicators.
#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Line settings of a serial port, as the comms settings text gives them.
struct KL_SerialLineSettings {
    unsigned baudRate = 9600;
    char parity = 'N';           // 'N' none, 'O' odd, 'E' even
    unsigned dataBits = 8;       // 5 to 9; only 5 to 8 can be applied
    std::string stopBits = "1";  // "1", "1.5" or "2"; only "1" and "2" can be applied
};

// One serial port driven through its own I/O context on the caller's thread:
// every Send and ReadLine blocks for at most the time-out. Not thread safe:
// its owner lets one thread at a time use it.
class KL_Serial {
public:
    explicit KL_Serial(int timeoutMs = 500);
    ~KL_Serial();
    KL_Serial(const KL_Serial&) = delete;
    KL_Serial& operator=(const KL_Serial&) = delete;

    // Opens the device read-write, without becoming its controlling terminal,
    // claims it (KL_claimSerialPort), puts it in raw mode with the receiver
    // on and the modem lines ignored, and applies the settings with no flow
    // control. False, with the port closed, when opening, the claim or any
    // setting fails. Bytes still buffered from before are kept.
    bool Open(const std::string& device, const KL_SerialLineSettings& settings);
    // Closes the port (nothing happens when it is closed), releasing the
    // claim first.
    void Close();
    bool IsOpen() const { return m_port.is_open(); }

    // True when all bytes were written within the time-out; false at once on
    // a closed port.
    bool Send(const unsigned char* bytes, std::uint32_t count);
    bool Send(const std::string& bytes);

    // The next line, without its line feed (a CR before it stays), and its
    // length; 0 for an empty line. When no line feed comes within the
    // time-out, what arrived is taken: without a final CR the result is -1
    // (the characters stay in line and are gone from the buffer), with one it
    // is dropped and the remaining length returned. Bytes after the first line
    // feed wait for the next call. A closed port gives -1 and an empty line.
    // A line longer than kMaxLine bytes is dropped up to its line feed (or
    // the time-out) and logged; reading goes on with the next line.
    int ReadLine(std::string& line);

    // The most bytes a line may take, its line feed included, and the most
    // the transport buffers.
    static constexpr std::size_t kMaxLine = 1024;
    // What the read buffer has grown to: never past kMaxLine.
    std::size_t bufferCapacity() const { return m_readBuffer.capacity(); }

    int timeoutMs() const { return m_timeoutMs; }
    void setTimeoutMs(int ms) { m_timeoutMs = ms; }

    // The serial ports a scale may use: getSerialPortNames(ExcludeUsbSerial).
    static std::vector<std::string> GetPortNames();

    // Reads a comms settings text: four fields (baud rate, parity letter in
    // either case, data bits, stop bits) separated by any run of commas and
    // blanks, such as "9600,N,8,1". False when the text is not exactly four
    // fields or a field is outside the accepted values.
    static bool ParseLineSettings(const std::string& text, KL_SerialLineSettings& settings);

    // USB serial numbers of ports no scale driver may probe (the port of the
    // external-interface bridge). Filled by the scale factory.
    static std::vector<std::string> ExcludeUsbSerial;

private:
    // Runs the armed operations to their end on this thread; false when the
    // context itself failed.
    bool run();
    void armDeadline();
    // Reads into the buffer until it holds a line feed that ends a line kept
    // whole, dropping any line that fills the buffer, or until the deadline.
    void readToLineFeed();
    void dropBuffered();

    boost::asio::io_context m_io;
    boost::asio::serial_port m_port;
    boost::asio::steady_timer m_timer;
    int m_timeoutMs;
    bool m_claimed = false;  // the open port is claimed by this object
    bool m_writeComplete = false;
    boost::asio::streambuf m_readBuffer{kMaxLine};
    bool m_dropping = false;  // the buffered bytes belong to a line too long to keep
};

// Device paths of the ports under "/dev/serial/by-path/", in folder order,
// without those whose USB serial number is in `excluded` (letter case and
// surrounding blanks ignored). An empty list asks udev nothing.
// A folder that cannot be read is logged and gives an empty list.
std::vector<std::string> getSerialPortNames(const std::vector<std::string>& excluded);

// Opens a serial port for reading and writing, not as the controlling
// terminal, and claims it for this open file alone: an advisory exclusive
// lock (held against every other open of the port, in this process or
// another, that claims it the same way) and the terminal's exclusive mode.
// Returns the blocking descriptor, or -1 with errno set (EWOULDBLOCK: the
// port is claimed by someone else). Close it with KL_closeSerialPort.
int KL_openSerialExclusive(const std::string& path);

// Claims an already open port the same way (for ports opened by a library).
// False, with errno set, when another open of the port holds it.
bool KL_claimSerialPort(int fd);

// Gives up a claim before the descriptor is closed. The terminal's exclusive
// mode belongs to the device, not to the open file: left set, it outlives
// the close while anything else holds the device open, and refuses every
// later open but root's.
void KL_releaseSerialPort(int fd);

// Releases and closes a port opened with KL_openSerialExclusive; errno is
// kept.
void KL_closeSerialPort(int fd);

// Writes the bytes as "xx " each, then a line break, to standard output.
void printAsHex(const unsigned char* bytes, std::size_t count);
