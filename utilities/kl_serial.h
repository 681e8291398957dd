#pragma once
// USB serial port listing shared by the scale and RFID drivers.
#include <cstddef>
#include <string>
#include <vector>

class KL_Serial {
public:
    // USB serial numbers of ports no scale driver may probe (the port of the
    // external-interface bridge). Filled by the scale factory.
    static std::vector<std::string> ExcludeUsbSerial;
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
// port is claimed by someone else). Close it with ::close.
int KL_openSerialExclusive(const std::string& path);

// Claims an already open port the same way (for ports opened by a library).
// False, with errno set, when another open of the port holds it.
bool KL_claimSerialPort(int fd);

// Writes the bytes as "xx " each, then a line break, to standard output.
void printAsHex(const unsigned char* bytes, std::size_t count);
