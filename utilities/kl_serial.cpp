#include "utilities/kl_serial.h"

#include "utilities/kl_log.h"
#include "utilities/kl_paths.h"
#include "utilities/kl_utils.h"

#include <boost/filesystem.hpp>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

std::vector<std::string> KL_Serial::ExcludeUsbSerial;

namespace {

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

} // namespace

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
                const std::string serial = trimLower(line.substr(pos + key.size()));
                for (const auto& e : excludedNorm) {
                    if (serial == e) {
                        BOOST_LOG_TRIVIAL(info) << "Skipping usb serial port " << path << " with serial no ["
                                                << serial << "] set in configuration for External connections";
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
        ports.clear();
    }
    return ports;
}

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

int KL_openSerialExclusive(const std::string& path)
{
    // Non-blocking so a modem line that never rises cannot hang the open.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const int flags = ::fcntl(fd, F_GETFL);
    if (!KL_claimSerialPort(fd) || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

void printAsHex(const unsigned char* bytes, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        std::printf("%02x ", bytes[i]);
    std::printf("\n");
    std::fflush(stdout);
}
