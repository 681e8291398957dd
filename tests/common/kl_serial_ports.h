#pragma once
// Serial ports for the scale tests: the devices' lines listed under the test
// root's "/dev/serial/by-path/", and a look at which of them are open.
#include "tests/common/kl_test_root.h"

#include <boost/filesystem.hpp>

#include <string>
#include <vector>

inline void KL_listSerialPorts(const KL_TestRoot& root, const std::vector<std::string>& devicePaths)
{
    namespace fs = boost::filesystem;
    const std::string byPath = root.path("/dev/serial/by-path");
    fs::create_directories(byPath);
    int n = 0;
    for (const std::string& device : devicePaths)
        fs::create_symlink(device, byPath + "/pci-0000:00:14.0-usb-0:" + std::to_string(++n) + ":1.0-port0");
}

// Descriptors of this process open on the device.
inline int KL_openCount(const std::string& devicePath)
{
    namespace fs = boost::filesystem;
    int count = 0;
    boost::system::error_code ec;
    for (fs::directory_iterator it("/proc/self/fd", ec), end; it != end; it.increment(ec)) {
        if (fs::read_symlink(it->path(), ec).string() == devicePath)
            ++count;
    }
    return count;
}
