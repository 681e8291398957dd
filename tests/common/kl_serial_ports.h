#pragma once
// Serial ports for the scale tests: the devices' lines listed under the test
// root's "/dev/serial/by-path/", a look at which of them are open, and an open
// by another process as an ordinary user would make it.
#include "tests/common/kl_child.h"
#include "tests/common/kl_test_root.h"

#include <boost/filesystem.hpp>

#include <cerrno>
#include <fcntl.h>
#include <linux/capability.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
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

// Opens the device in a process of its own that lacks the one capability a
// terminal's exclusive mode lets through (root's CAP_SYS_ADMIN), as a daemon
// started later by an ordinary user would. 0 when it opened, else the errno
// of the open (EBUSY: the terminal was left exclusive); -1 when the child
// could not give up the capability.
inline int KL_openErrorOfAnotherProcess(const std::string& devicePath)
{
    KL_Child child([devicePath] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        if (::syscall(SYS_capget, &header, data) != 0)
            return 255;
        const unsigned bit = 1u << (CAP_SYS_ADMIN % 32);
        data[CAP_SYS_ADMIN / 32].effective &= ~bit;
        data[CAP_SYS_ADMIN / 32].permitted &= ~bit;
        if (::syscall(SYS_capset, &header, data) != 0)
            return 255;
        const int fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return errno;
        ::close(fd);
        return 0;
    });
    child.wait();
    const int status = child.exitStatus();
    return status == 255 ? -1 : status;
}
