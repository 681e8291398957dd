#include "extif/klei_karlon_protocol.h"
#include "extif_test_util.h"
#include "tests/common/kl_test_root.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class StatusReaderTest : public ::testing::Test {
protected:
    KL_TestRoot root;
    KLEI_karlon_protocol protocol;  // any protocol: the reader lives in the base
};

TEST_F(StatusReaderTest, SingleReadReturnsDocumentWhateverItsStatus)
{
    StatusDoc doc;
    doc.status = "READY";
    writeStatus(doc);
    const auto start = Clock::now();
    const auto tree = protocol.getStatusTree(0, "REMOVE");
    EXPECT_LT(msSince(start), 500);  // far below the time-out
    EXPECT_EQ(tree.get<std::string>("KLStatus.<xmlattr>.Status"), "READY");
    EXPECT_EQ(tree.get<std::string>("KLStatus.CapturedData.Dimensions.Length"), "1200");
}

TEST_F(StatusReaderTest, AwaitedStatusAlreadyShownReturnsAtOnce)
{
    writeStatus(StatusDoc());
    const auto start = Clock::now();
    const auto tree = protocol.getStatusTree(5000, "REMOVE");
    EXPECT_LT(msSince(start), 500);
    EXPECT_EQ(tree.get<std::string>("KLStatus.<xmlattr>.Status"), "REMOVE");
}

TEST_F(StatusReaderTest, WaitRunsOutAfterFourReadsAndReturnsLastTree)
{
    StatusDoc doc;
    doc.status = "DIMENSIONING";
    writeStatus(doc);
    const auto start = Clock::now();
    const auto tree = protocol.getStatusTree(250, "REMOVE");
    const long long took = msSince(start);
    EXPECT_GE(took, 290);  // reads after 0, 100, 200 and 300 ms
    EXPECT_LT(took, 700);
    EXPECT_EQ(tree.get<std::string>("KLStatus.<xmlattr>.Status"), "DIMENSIONING");
}

TEST_F(StatusReaderTest, WaitSeesStatusChangeWrittenMeanwhile)
{
    StatusDoc doc;
    doc.status = "DIMENSIONING";
    writeStatus(doc);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        StatusDoc done;
        done.captureId = "43";
        writeStatus(done);
    });
    const auto tree = protocol.getStatusTree(3000, "REMOVE");
    writer.join();
    EXPECT_EQ(tree.get<std::string>("KLStatus.<xmlattr>.CaptureId"), "43");
}

TEST_F(StatusReaderTest, MissingOrBrokenDocumentGivesEmptyTreeAndOneRecord)
{
    for (const bool broken : {false, true}) {
        if (broken) {
            std::ofstream(statusPath()) << "<KLStatus Status=\"READY\"><Captured";
        } else {
            removeStatus();
        }
        LogCapture log;
        const auto start = Clock::now();
        const auto tree = protocol.getStatusTree(2000, "REMOVE");
        EXPECT_LT(msSince(start), 500);  // far below the time-out
        EXPECT_TRUE(tree.empty());
        EXPECT_EQ(log.count("Failed to load and parse status from " + statusPath()), 1u) << broken;
    }
}

TEST_F(StatusReaderTest, DocumentWithoutStatusCountsAsStopped)
{
    root.write("/dev/shm/karlon/KarlonStatus.xml", "<KLStatus CaptureId=\"3\"/>");
    const auto start = Clock::now();
    const auto tree = protocol.getStatusTree(2000, "STOPPED");
    EXPECT_LT(msSince(start), 500);  // far below the time-out
    EXPECT_FALSE(tree.empty());
}

}  // namespace
