#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_test_root.h"
#include "utilities/kl_serial.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace fs = boost::filesystem;

namespace {

// A tree of by-path links to stand-in device nodes and a stand-in udevadm
// first on PATH that answers from a table and records each call.
class SerialPorts : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.write("/dev/ttyUSB0", "");
        root.write("/dev/ttyUSB1", "");
        root.write("/dev/ttyUSB2", "");
        const std::string byPath = root.path("/dev/serial/by-path");
        fs::create_directories(byPath + "/a-folder");
        fs::create_symlink("../../ttyUSB0", byPath + "/pci-0000:00:14.0-usb-0:1:1.0-port0");
        fs::create_symlink("../../ttyUSB1", byPath + "/pci-0000:00:14.0-usb-0:2:1.0-port0");
        fs::create_symlink("../../ttyUSB2", byPath + "/pci-0000:00:14.0-usb-0:3:1.0-port0");
        fs::create_symlink("../../ttyUSB9", byPath + "/pci-dangling");

        bin = root.path("/fakebin");
        fs::create_directories(bin);
        std::ofstream script(bin + "/udevadm");
        script << "#!/bin/sh\n"
               << "echo \"$*\" >> '" << bin << "/calls'\n"
               << "echo DEVNAME=x\n"
               << "case \"$2\" in\n"
               << "  *ttyUSB0) echo ' ID_SERIAL_SHORT=AB12 ' ;;\n"
               << "  *ttyUSB1) echo 'ID_SERIAL_SHORT=cd34' ;;\n"
               << "esac\n"
               << "echo ID_BUS=usb\n";
        script.close();
        fs::permissions(bin + "/udevadm", fs::owner_all);
        const char* path = std::getenv("PATH");
        oldPath = path ? path : "";
        setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    }
    void TearDown() override { setenv("PATH", oldPath.c_str(), 1); }

    std::string dev(const std::string& name) const { return fs::canonical(root.path("/dev/" + name)).string(); }
    bool udevadmRan() const { return fs::exists(bin + "/calls"); }

    KL_TestRoot root;
    std::string bin;
    std::string oldPath;
};

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

TEST_F(SerialPorts, ExcludedSerialIsSkippedIgnoringCaseAndBlanks)
{
    KL_LogCapture log;
    const auto ports = getSerialPortNames({" ab12 "});
    EXPECT_EQ(sorted(ports), sorted({dev("ttyUSB1"), dev("ttyUSB2")}));
    EXPECT_EQ(log.count("Skipping usb serial port " + dev("ttyUSB0") +
                        " with serial no [ab12] set in configuration for External connections"),
              1);
    EXPECT_EQ(log.count("usb serial port " + dev("ttyUSB1") + " with serial no :ID_SERIAL_SHORT=cd34"), 1);
    EXPECT_TRUE(udevadmRan());
}

TEST_F(SerialPorts, OnlyWholeSerialNumbersMatch)
{
    EXPECT_EQ(getSerialPortNames({"ab1", "CD345"}).size(), 3u);
}

TEST_F(SerialPorts, EmptyExclusionListAsksNothing)
{
    const auto ports = getSerialPortNames({});
    EXPECT_EQ(sorted(ports), sorted({dev("ttyUSB0"), dev("ttyUSB1"), dev("ttyUSB2")}));
    EXPECT_FALSE(udevadmRan());
}

TEST_F(SerialPorts, MissingUdevadmListsThePort)
{
    setenv("PATH", "/nonexistent", 1);
    EXPECT_EQ(getSerialPortNames({"ab12"}).size(), 3u);
}

TEST(SerialPortsNoFolder, MissingFolderGivesEmptyList)
{
    KL_TestRoot root;
    EXPECT_TRUE(getSerialPortNames({}).empty());
    EXPECT_TRUE(getSerialPortNames({"x"}).empty());
}

TEST(SerialPortsHex, PrintsTwoLowerCaseDigitsEach)
{
    const unsigned char bytes[] = {1, 171, 255};
    testing::internal::CaptureStdout();
    printAsHex(bytes, 3);
    printAsHex(bytes, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "01 ab ff \n\n");
}

TEST_F(SerialPorts, DevicePathNeverReachesAShell)
{
    const std::string marker = root.path("/pwned");
    root.write("/dev/tty;touch " + marker, "");
    fs::create_symlink("../../tty;touch " + marker, root.path("/dev/serial/by-path/odd"));
    EXPECT_EQ(getSerialPortNames({"zz"}).size(), 4u);
    EXPECT_FALSE(fs::exists(marker));
}
