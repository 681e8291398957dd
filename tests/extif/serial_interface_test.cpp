/*
 * Checks the serial bridge on a real terminal line: its settings, the splitting of requests,
 * streaming, input that never ends a request, and a line that is missing or vanishes. A test
 * builds an interface on slavePath, starts it, writes request bytes to the master and reads the
 * replies there. The master stays open throughout, because closing it hangs up the line, which one
 * test does on purpose.
 */
#include "extif/klei_serial_interface.h"
#include "extif_test_util.h"
#include "tests/common/kl_test_root.h"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A pseudo-terminal pair: the bridge opens the slave, the test plays the device on the master.
class SerialInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        writeStatus(StatusDoc());
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        // The slave side can be opened only after both grantpt and unlockpt have succeeded.
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        slavePath = ::ptsname(master);
    }
    void TearDown() override
    {
        // It is -1 when opening failed or a test has already closed it.
        if (master >= 0)
            ::close(master);
    }
    void write(const std::string& bytes)
    {
        // A fatal assertion leaves only this helper, so the calling test carries on after a failed
        // write.
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }
    // Returns whatever has arrived on timeout, hang-up or error, so the caller's comparison shows
    // the partial text. The suffix is checked only at the end of the collected bytes: if more
    // follows it within one read, the wait goes on.
    std::string readUntil(const std::string& suffix, int timeoutMs = kPatienceMs)
    {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got.size() < suffix.size() || got.compare(got.size() - suffix.size(), suffix.size(), suffix) != 0) {
            // The remaining time is worked out anew each round, so bytes trickling in cannot
            // stretch the total timeout.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{master, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buffer[256];
            const ssize_t n = ::read(master, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

    KL_TestRoot root;
    int master = -1;
    std::string slavePath;
};

TEST_F(SerialInterfaceTest, LineSettingsAndRequests)
{
    KLEI_serial_interface serial("Karlon", slavePath);
    ASSERT_TRUE(serial.isOpen());

    // Terminal settings belong to the line and not to a descriptor, so a second open of the slave
    // shows what the bridge has set.
    const int fd = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios tio{};
    ASSERT_EQ(::tcgetattr(fd, &tio), 0);
    ::close(fd);
    EXPECT_EQ(::cfgetispeed(&tio), B9600);
    EXPECT_EQ(::cfgetospeed(&tio), B9600);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & PARENB, 0u);
    EXPECT_EQ(tio.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_NE(tio.c_cflag & CREAD, 0u);
    EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
    // In canonical mode the input would be held back until a line feed, but requests end in a
    // carriage return. Echo would send the device its own requests, and output processing could
    // alter the line endings of replies.
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);

    ASSERT_TRUE(serial.start());
    write("R\r");
    EXPECT_EQ(readUntil("\r\n"), "REMOVE\r\n");
    // Requests are split at every terminator, also within one read.
    write("R\rd0;\rD");
    EXPECT_EQ(readUntil("ABC123\r\n"), "REMOVE\r\n42;1200;800;1500;mm;25000;0;g;25.000 kg;ABC123\r\n");
    // This lone terminator completes the "D" left over from the previous write, which shows that
    // an unfinished request is kept between reads.
    write("\r");
    EXPECT_EQ(readUntil("\r\n"), "1200 x 800 x 1500 mm 25.000 kg\r\n");

    // Streaming over the line too.
    write("StON\r");
    EXPECT_EQ(readUntil("\r\n"), "REMOVE,42,1200,800,1500,mm,25000,0,g,25.000 kg,ABC123\r\n");
    write("StOFF\r");

    LogCapture log;
    EXPECT_TRUE(serial.stop());
    EXPECT_FALSE(serial.isRunning());
    EXPECT_TRUE(log.contains("Serial interface daemon was stopped"));
    // Nothing is running any more, so a second stop reports false.
    EXPECT_FALSE(serial.stop());
}

// A device that ends its lines with another character: what it sends is
// dropped 10 KB at a time, logged a few times, and a request that does end
// is still answered.
TEST_F(SerialInterfaceTest, InputWithoutTerminatorIsDroppedInBoundedPieces)
{
    KLEI_serial_interface serial("Karlon", slavePath);
    ASSERT_TRUE(serial.start());
    LogCapture log;
    const std::string chunk(4096, 'x');
    for (int i = 0; i < 256; ++i)  // 1 MB
        write(chunk);
    write("\rR\r");  // the rest of the x's make one invalid request
    EXPECT_EQ(readUntil("REMOVE\r\n"), "?\r\nREMOVE\r\n");
    // The loop sends 256 x 4096 = 1,048,576 bytes, roughly a hundred 10 KB pieces, so at most five
    // records means that the logging is limited as well.
    EXPECT_GE(log.count("bytes without a request terminator"), 1u);
    EXPECT_LE(log.count("bytes without a request terminator"), 5u);
    EXPECT_TRUE(serial.stop());
}

TEST_F(SerialInterfaceTest, CubiscanOverTheLine)
{
    KLEI_serial_interface serial("Cubiscan", slavePath);
    ASSERT_TRUE(serial.start());
    write("\x02T\x03\r\n");
    EXPECT_EQ(readUntil("\n"), "\x02TA00\x03\r\n");
    EXPECT_TRUE(serial.stop());
}

TEST_F(SerialInterfaceTest, DeviceThatCannotBeOpened)
{
    // The capture has to exist before the interface, because the constructor itself opens the port
    // and logs the failure.
    LogCapture log;
    KLEI_serial_interface serial("Karlon", root.path("/dev/ttyNothing"));
    EXPECT_FALSE(serial.isOpen());
    EXPECT_TRUE(log.contains("Failed to open serial port: " + root.path("/dev/ttyNothing")));
    EXPECT_FALSE(serial.start());
    EXPECT_TRUE(log.contains("Stopping Serial interface daemon: Serial port is closed"));
}

TEST_F(SerialInterfaceTest, LineThatGoesAwayEndsTheDaemon)
{
    KLEI_serial_interface serial("Karlon", slavePath);
    ASSERT_TRUE(serial.start());
    ::close(master);
    // Keeps TearDown from closing the same number again, which might by then belong to another
    // open file.
    master = -1;
    // Nobody calls stop() here; the daemon must notice the hang-up by itself, within about a
    // second.
    for (int i = 0; i < 100 && serial.isRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(serial.isRunning());
}

}  // namespace
