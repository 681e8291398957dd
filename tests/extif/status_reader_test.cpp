/*
 * Tests getStatusTree() directly on a protocol object, without a server. Its arguments are the
 * longest wait in milliseconds and the status to wait for. A fake clock takes the place of real
 * sleeping, so the number of 100 ms sleeps tells how often the document was read again.
 */
#include "extif/klei_karlon_protocol.h"
#include "extif_test_util.h"
#include "tests/common/kl_fake_clock.h"
#include "tests/common/kl_test_root.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <vector>

namespace {

class StatusReaderTest : public ::testing::Test {
protected:
    void SetUp() override { protocol.setClock(clock); }
    int waits() const { return clock.count(std::chrono::milliseconds(100)); }

    KL_TestRoot root;
    // Declared before the protocol, so the clock is still there when the protocol is destroyed.
    KL_FakeClock clock{std::chrono::nanoseconds(0)};
    KLEI_karlon_protocol protocol;  // any protocol: the reader lives in the base
};

TEST_F(StatusReaderTest, SingleReadReturnsDocumentWhateverItsStatus)
{
    StatusDoc doc;
    doc.status = "READY";
    writeStatus(doc);
    // With a wait of 0 the awaited status does not matter: READY comes back although REMOVE was
    // asked for.
    const auto tree = protocol.getStatusTree(0, "REMOVE");
    EXPECT_EQ(waits(), 0);
    EXPECT_EQ(tree.get<std::string>("KLStatus.<xmlattr>.Status"), "READY");
    EXPECT_EQ(tree.get<std::string>("KLStatus.CapturedData.Dimensions.Length"), "1200");
}

TEST_F(StatusReaderTest, AwaitedStatusAlreadyShownReturnsAtOnce)
{
    writeStatus(StatusDoc());
    const auto tree = protocol.getStatusTree(5000, "REMOVE");
    EXPECT_EQ(waits(), 0);
    EXPECT_EQ(tree.get<std::string>("KLStatus.<xmlattr>.Status"), "REMOVE");
}

TEST_F(StatusReaderTest, WaitRunsOutAfterFourReadsAndReturnsLastTree)
{
    StatusDoc doc;
    doc.status = "DIMENSIONING";
    writeStatus(doc);
    // The wait is not a multiple of the 100 ms step, so it ends on the first step past 250.
    const auto tree = protocol.getStatusTree(250, "REMOVE");
    EXPECT_EQ(waits(), 3);  // reads after 0, 100, 200 and 300 ms
    EXPECT_EQ(tree.get<std::string>("KLStatus.<xmlattr>.Status"), "DIMENSIONING");
}

TEST_F(StatusReaderTest, WaitSeesStatusChangeWrittenMeanwhile)
{
    StatusDoc doc;
    doc.status = "DIMENSIONING";
    writeStatus(doc);
    int sleeps = 0;
    // The hook plays the daemon from within the reader's own sleeps: the new document appears
    // during the second one, so the third read finds it.
    clock.onSleep([&sleeps](KL_FakeClock::Sleep) {
        if (++sleeps == 2) {
            StatusDoc done;
            done.captureId = "43";
            writeStatus(done);
        }
    });
    const auto tree = protocol.getStatusTree(3000, "REMOVE");
    EXPECT_EQ(waits(), 2);
    EXPECT_EQ(tree.get<std::string>("KLStatus.<xmlattr>.CaptureId"), "43");
}

TEST_F(StatusReaderTest, MissingOrBrokenDocumentGivesEmptyTreeAndOneRecord)
{
    for (const bool broken : {false, true}) {
        if (broken) {
            // The temporary stream closes at the end of this statement, so the cut-off text is in
            // the file before it is read.
            std::ofstream(statusPath()) << "<KLStatus Status=\"READY\"><Captured";
        } else {
            removeStatus();
        }
        LogCapture log;
        const auto tree = protocol.getStatusTree(2000, "REMOVE");
        // The count runs on across both rounds, so 0 in the second covers the first too.
        EXPECT_EQ(waits(), 0);  // no waiting for a document that cannot be read
        EXPECT_TRUE(tree.empty());
        EXPECT_EQ(log.count("Failed to load and parse status from " + statusPath()), 1u) << broken;
    }
}

TEST_F(StatusReaderTest, DocumentWithoutStatusCountsAsStopped)
{
    // Written by hand because writeStatus() always sets a Status attribute. Its absence reads as
    // STOPPED, so the wait for that status ends at once.
    root.write("/dev/shm/karlon/KarlonStatus.xml", "<KLStatus CaptureId=\"3\"/>");
    const auto tree = protocol.getStatusTree(2000, "STOPPED");
    EXPECT_EQ(waits(), 0);
    EXPECT_FALSE(tree.empty());
}

}  // namespace
