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

// Writes the bytes as "xx " each, then a line break, to standard output.
void printAsHex(const unsigned char* bytes, std::size_t count);
