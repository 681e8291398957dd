/*
 * Checks the listing of USB serial ports and the line transport on top of a port. The listing
 * tests build a device tree under a test root and put a scripted udevadm first on PATH, so the
 * answers and the fact of a call can be checked. The transport tests open one end of a
 * pseudo-terminal with KL_Serial and play the device on the other, covering line ends, silence,
 * overlong input, reopening and exclusive use. PATH is shared by the process, so the fixture saves
 * it and puts it back.
 */
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_pty.h"
#include "tests/common/kl_serial_ports.h"
#include "tests/common/kl_test_root.h"
#include "utilities/kl_serial.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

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
        // The folder here and the dangling link below are no ports; the tests expect just the
        // three links that lead to a file.
        fs::create_directories(byPath + "/a-folder");
        // The target is relative to the by-path folder, so two steps up lead to /dev under the
        // root.
        fs::create_symlink("../../ttyUSB0", byPath + "/pci-0000:00:14.0-usb-0:1:1.0-port0");
        fs::create_symlink("../../ttyUSB1", byPath + "/pci-0000:00:14.0-usb-0:2:1.0-port0");
        fs::create_symlink("../../ttyUSB2", byPath + "/pci-0000:00:14.0-usb-0:3:1.0-port0");
        fs::create_symlink("../../ttyUSB9", byPath + "/pci-dangling");

        bin = root.path("/fakebin");
        fs::create_directories(bin);
        std::ofstream script(bin + "/udevadm");
        // The script notes its arguments in "calls" and answers by its second one. ttyUSB0 has
        // blanks and upper case around its number, ttyUSB1 is plain, and ttyUSB2 reports no serial
        // number at all.
        script << "#!/bin/sh\n"
               << "echo \"$*\" >> '" << bin << "/calls'\n"
               << "echo DEVNAME=x\n"
               << "case \"$2\" in\n"
               << "  *ttyUSB0) echo ' ID_SERIAL_SHORT=AB12 ' ;;\n"
               << "  *ttyUSB1) echo 'ID_SERIAL_SHORT=cd34' ;;\n"
               << "esac\n"
               << "echo ID_BUS=usb\n";
        // Closed before use: the text must be on disk, and Linux refuses to run a file still open
        // for writing.
        script.close();
        fs::permissions(bin + "/udevadm", fs::owner_all);
        const char* path = std::getenv("PATH");
        // getenv gives null for an unset variable, and a string must not be built from null.
        oldPath = path ? path : "";
        // The old folders stay behind the new one, because the script itself needs a shell's usual
        // surroundings.
        setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    }
    void TearDown() override { setenv("PATH", oldPath.c_str(), 1); }

    // Resolves links in the whole path, the root's own included, to get the form the listing
    // returns. The file must exist, or canonical throws.
    std::string dev(const std::string& name) const { return fs::canonical(root.path("/dev/" + name)).string(); }
    bool udevadmRan() const { return fs::exists(bin + "/calls"); }

    KL_TestRoot root;
    std::string bin;
    std::string oldPath;
};

// Folder entries come in no fixed order, so both sides are sorted before comparing.
std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

TEST_F(SerialPorts, ExcludedSerialIsSkippedIgnoringCaseAndBlanks)
{
    KL_LogCapture log;
    const auto ports = getSerialPortNames({" ab12 "});
    // ttyUSB2 stays in the list: a port without a known serial number cannot match an exclusion.
    EXPECT_EQ(sorted(ports), sorted({dev("ttyUSB1"), dev("ttyUSB2")}));
    EXPECT_EQ(log.count("Skipping usb serial port " + dev("ttyUSB0") +
                        " with serial no [ab12] set in configuration for External connections"),
              1);
    EXPECT_EQ(log.count("usb serial port " + dev("ttyUSB1") + " with serial no :ID_SERIAL_SHORT=cd34"), 1);
    EXPECT_TRUE(udevadmRan());
}

TEST_F(SerialPorts, OnlyWholeSerialNumbersMatch)
{
    // "ab1" is the start of AB12 and "CD345" goes beyond cd34; neither may exclude a port.
    EXPECT_EQ(getSerialPortNames({"ab1", "CD345"}).size(), 3u);
}

TEST_F(SerialPorts, EmptyExclusionListAsksNothing)
{
    const auto ports = getSerialPortNames({});
    EXPECT_EQ(sorted(ports), sorted({dev("ttyUSB0"), dev("ttyUSB1"), dev("ttyUSB2")}));
    // With nothing to exclude, no process is started.
    EXPECT_FALSE(udevadmRan());
}

TEST_F(SerialPorts, MissingUdevadmListsThePort)
{
    setenv("PATH", "/nonexistent", 1);
    // If the serial number cannot be asked for, the port is listed and not dropped.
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
    // Each byte is followed by a blank and each call by a line end, so the call with no bytes
    // leaves an empty line. 171 is 10 * 16 + 11, "ab".
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "01 ab ff \n\n");
}

TEST_F(SerialPorts, DevicePathNeverReachesAShell)
{
    const std::string marker = root.path("/pwned");
    // The name carries a shell command. Were the path pasted into a command line, the touch would
    // create the marker.
    root.write("/dev/tty;touch " + marker, "");
    fs::create_symlink("../../tty;touch " + marker, root.path("/dev/serial/by-path/odd"));
    // The three usual ports and the oddly named one, which is a port like the others.
    EXPECT_EQ(getSerialPortNames({"zz"}).size(), 4u);
    EXPECT_FALSE(fs::exists(marker));
}

namespace {

// The transport on one end of a pseudo-terminal, the test as the device.
class SerialLine : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(serial.Open(pty.path(), KL_SerialLineSettings())); }

    // Declared before serial, so it is destroyed after it and the terminal outlives the transport.
    KL_Pty pty;
    KL_Serial serial{500};
    std::string line;
};

}  // namespace

TEST_F(SerialLine, ALineKeepsItsCarriageReturnAndAnEmptyLineIsZero)
{
    pty.write("1234567\r\n\n");
    // Seven digits and the carriage return; the line feed is neither kept nor counted.
    EXPECT_EQ(serial.ReadLine(line), 8);
    EXPECT_EQ(line, "1234567\r");
    // An empty line gives 0, which callers can tell from the -1 of a failed read.
    EXPECT_EQ(serial.ReadLine(line), 0);
    EXPECT_EQ(line, "");
}

TEST_F(SerialLine, TwoLinesInOneWriteComeOneByOne)
{
    pty.write("ST,GS, 1.0,kg\r\nST,GS, 2.0,kg\r\n");
    EXPECT_EQ(serial.ReadLine(line), 14);
    EXPECT_EQ(line, "ST,GS, 1.0,kg\r");
    EXPECT_EQ(serial.ReadLine(line), 14);
    EXPECT_EQ(line, "ST,GS, 2.0,kg\r");
    // Nothing is left: the read fails and clears the text of the previous line.
    EXPECT_EQ(serial.ReadLine(line), -1);
    EXPECT_EQ(line, "");
}

TEST_F(SerialLine, APartialLineThenSilenceTimesOutAndIsConsumed)
{
    pty.write("abc");
    EXPECT_EQ(serial.ReadLine(line), -1);
    // The return value says failure, yet the partial text is handed over. It is used up by that,
    // so the next read does not begin with "abc".
    EXPECT_EQ(line, "abc");
    EXPECT_EQ(serial.ReadLine(line), -1);
    EXPECT_EQ(line, "");
}

TEST_F(SerialLine, ACarriageReturnBeforeSilenceEndsTheLine)
{
    pty.write("abc\r");
    // Silence after a carriage return ends the line, and here the return is removed. When a line
    // feed follows, it stays in the line.
    EXPECT_EQ(serial.ReadLine(line), 3);
    EXPECT_EQ(line, "abc");
    pty.write("\r");
    EXPECT_EQ(serial.ReadLine(line), 0);
    EXPECT_EQ(line, "");
}

TEST_F(SerialLine, ALinePastTheBoundIsDroppedUpToItsLineFeed)
{
    // With its line feed this line fills the bound of 1024 bytes exactly; one more character is
    // too many.
    const std::string longest(KL_Serial::kMaxLine - 1, 'y');
    KL_LogCapture log;
    pty.write(longest + "\n" + std::string(KL_Serial::kMaxLine, 'x') + "\n" + std::string(3000, 'x') +
              "\r\nS S 1 kg\r\n");
    EXPECT_EQ(serial.ReadLine(line), static_cast<int>(longest.size()));
    EXPECT_EQ(line, longest);
    // One call passes over both overlong lines, of 1024 and 3001 bytes before their line feeds,
    // and returns the next good one.
    EXPECT_EQ(serial.ReadLine(line), 9);
    EXPECT_EQ(line, "S S 1 kg\r");
    EXPECT_EQ(log.count("A line from the serial port is longer than 1024 bytes: dropped up to its end"), 2);
    // Dropping must happen while reading, not after collecting the whole line.
    EXPECT_LE(serial.bufferCapacity(), KL_Serial::kMaxLine);
}

TEST_F(SerialLine, ALineThatNeverEndsFailsWithinTheBound)
{
    std::atomic<bool> stop{false};
    std::thread device([&] {
        const std::string junk(4096, 'x');
        while (!stop)
            pty.write(junk);
    });
    // The device never falls silent here, so the read has to give up by itself.
    EXPECT_EQ(serial.ReadLine(line), -1);
    EXPECT_EQ(line, "");
    // Set before the next read, which needs the silence to finish.
    stop = true;
    // The rest of it, up to the silence that ends it.
    EXPECT_EQ(serial.ReadLine(line), -1);
    // Joined after the second read, which drains the terminal; a writer facing a full one might
    // otherwise never end.
    device.join();
    EXPECT_LE(serial.bufferCapacity(), KL_Serial::kMaxLine);

    pty.write("S S 1 kg\r\n");
    // The discarded flood leaves nothing behind that could spoil the next line.
    EXPECT_EQ(serial.ReadLine(line), 9);
}

TEST_F(SerialLine, SendWritesEveryByte)
{
    // The length is given because the text holds a zero byte, at which a plain literal would end.
    const std::string request("SF#1\r\n\x00\xff", 8);
    EXPECT_TRUE(serial.Send(request));
    EXPECT_EQ(pty.read(), request);
}

TEST_F(SerialLine, BytesAfterALineWaitAcrossAReopen)
{
    pty.write("one\ntwo\n");
    EXPECT_EQ(serial.ReadLine(line), 3);
    serial.Close();
    ASSERT_TRUE(serial.Open(pty.path(), KL_SerialLineSettings()));
    // "two" arrived together with the first line; closing and reopening must not lose it.
    EXPECT_EQ(serial.ReadLine(line), 3);
    EXPECT_EQ(line, "two");
}

TEST_F(SerialLine, AClosedPortNeitherSendsNorReads)
{
    // A line is already waiting, so the failed read below comes from the closed port and not from
    // silence.
    pty.write("waiting\n");
    serial.Close();
    EXPECT_FALSE(serial.IsOpen());
    EXPECT_FALSE(serial.Send("W"));
    EXPECT_EQ(serial.ReadLine(line), -1);
    EXPECT_EQ(line, "");
}

TEST_F(SerialLine, ADeviceThatHangsUpGivesNoLine)
{
    pty.hangUp();
    EXPECT_EQ(serial.ReadLine(line), -1);
    EXPECT_EQ(line, "");
}

TEST_F(SerialLine, OpenAppliesTheLineSettings)
{
    KL_SerialLineSettings settings;
    // Pseudo-terminals keep 8 data bits without parity bit whatever they are
    // told; the parity check of the input side shows the parity setting.
    ASSERT_TRUE(KL_Serial::ParseLineSettings("19200,o,8,2", settings));
    // The fixture has the port open already, so this also covers opening again with other
    // settings.
    ASSERT_TRUE(serial.Open(pty.path(), settings));
    termios tio{};
    // Both descriptors share the settings of the one terminal, so they can be read back from the
    // test's side.
    ASSERT_EQ(::tcgetattr(pty.slave(), &tio), 0);
    EXPECT_EQ(::cfgetospeed(&tio), B19200);
    EXPECT_NE(tio.c_iflag & INPCK, 0u);
    EXPECT_NE(tio.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
    EXPECT_NE(tio.c_cflag & (CREAD | CLOCAL), 0u);
    // No line editing and no echo: bytes arrive as sent, and the device does not get its own text
    // back.
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
}

TEST_F(SerialLine, APortClaimedElsewhereIsNotOpened)
{
    KL_Serial other;
    // The claim holds within one process too, not just between processes.
    EXPECT_FALSE(other.Open(pty.path(), KL_SerialLineSettings()));
    serial.Close();
    EXPECT_TRUE(other.Open(pty.path(), KL_SerialLineSettings()));
}

// The claim ends with the close: while the device stays open elsewhere (here
// the test's own end of the line), a daemon started later still opens it.
TEST_F(SerialLine, AClosedPortOpensInAnotherProcess)
{
    EXPECT_EQ(KL_openErrorOfAnotherProcess(pty.path()), EBUSY) << "claimed while open";
    serial.Close();
    EXPECT_EQ(KL_openErrorOfAnotherProcess(pty.path()), 0);

    // A claim refused to a second opener leaves the first one's in force.
    ASSERT_TRUE(serial.Open(pty.path(), KL_SerialLineSettings()));
    KL_Serial other;
    EXPECT_FALSE(other.Open(pty.path(), KL_SerialLineSettings()));
    // The refused opener gives up its own descriptor, and that must not lift the claim of the
    // first.
    EXPECT_EQ(KL_openErrorOfAnotherProcess(pty.path()), EBUSY);
    serial.Close();

    // The plain functions keep the same rule without a KL_Serial: claimed from open to close.
    const int fd = KL_openSerialExclusive(pty.path());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(KL_openErrorOfAnotherProcess(pty.path()), EBUSY);
    KL_closeSerialPort(fd);
    EXPECT_EQ(KL_openErrorOfAnotherProcess(pty.path()), 0);
}

TEST_F(SerialLine, SettingsThatPassTheTextButCannotBeAppliedFailToOpen)
{
    // The parser takes 9 data bits, 1.5 stop bits and 14400 baud, but termios offers 5 to 8 data
    // bits, one or two stop bits and no constant for that speed.
    for (const char* text : {"9600,N,9,1", "9600,N,8,1.5", "14400,N,8,1"}) {
        KL_SerialLineSettings settings;
        ASSERT_TRUE(KL_Serial::ParseLineSettings(text, settings)) << text;
        EXPECT_FALSE(serial.Open(pty.path(), settings)) << text;
        // The port was open before the call; a failed Open leaves it closed and does not fall back
        // to the earlier settings.
        EXPECT_FALSE(serial.IsOpen()) << text;
    }
}

TEST(SerialLineSettings, CommsTexts)
{
    // Commas and blanks both separate, and several in a row count as one. Parity comes out in
    // upper case, and letters after a number are passed over, as in "9600baud". Exactly four
    // fields are needed, and stop bits must be spelled as listed: "1.5" passes, "1.0" does not.
    const struct {
        const char* text;
        bool valid;
        unsigned baud;
        char parity;
        unsigned dataBits;
        const char* stopBits;
    } cases[] = {
        {"9600,N,8,1", true, 9600, 'N', 8, "1"},     {"9600 N 8 1", true, 9600, 'N', 8, "1"},
        {"9600,,N,,8,1", true, 9600, 'N', 8, "1"},   {" 9600, e ,7 ,1 ", true, 9600, 'E', 7, "1"},
        {"115200,o,5,2", true, 115200, 'O', 5, "2"}, {"9600baud,N,8bits,1.5", true, 9600, 'N', 8, "1.5"},
        {"9600,N,9,1", true, 9600, 'N', 9, "1"},     {"9600,N,8", false, 0, 0, 0, ""},
        {"9600,N,8,1,1", false, 0, 0, 0, ""},        {"", false, 0, 0, 0, ""},
        {"300,N,8,1", false, 0, 0, 0, ""},           {"fast,N,8,1", false, 0, 0, 0, ""},
        {"9600,X,8,1", false, 0, 0, 0, ""},          {"9600,NO,8,1", false, 0, 0, 0, ""},
        {"9600,N,4,1", false, 0, 0, 0, ""},          {"9600,N,10,1", false, 0, 0, 0, ""},
        {"9600,N,8,3", false, 0, 0, 0, ""},          {"9600,N,8,1.0", false, 0, 0, 0, ""},
        {"9600;N;8;1", false, 0, 0, 0, ""},
    };
    for (const auto& c : cases) {
        KL_SerialLineSettings s;
        ASSERT_EQ(KL_Serial::ParseLineSettings(c.text, s), c.valid) << '"' << c.text << '"';
        // A refused text promises nothing about the settings, so they are not compared.
        if (!c.valid)
            continue;
        EXPECT_EQ(s.baudRate, c.baud) << c.text;
        EXPECT_EQ(s.parity, c.parity) << c.text;
        EXPECT_EQ(s.dataBits, c.dataBits) << c.text;
        EXPECT_EQ(s.stopBits, c.stopBits) << c.text;
    }
}
