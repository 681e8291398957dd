/*
 * Checks that the last error is kept per thread: a dispatch stores code, message and optional
 * details in the calling thread's slots, and the accessors and the error tree read them back
 * there. The slots do not exist until a thread first uses them, and they outlive a single test.
 * Tests that dispatch on the main thread therefore end with clearError, so the next one starts
 * from code 0.
 */
#include "control/kl_thread_error.h"
#include "tests/common/kl_log_capture.h"

#include <gtest/gtest.h>

#include <thread>

namespace pt = boost::property_tree;

TEST(ThreadError, FreshThreadHasEmptyError)
{
    // Needs a new thread, because an earlier test may already have created the main thread's
    // slots. The null checks must precede getErrorTree, which creates them.
    std::thread([] {
        EXPECT_FALSE(KL_ThreadError::hasSlots());
        EXPECT_EQ(KL_ThreadError::m_errorCodePerThread.get(), nullptr);
        EXPECT_EQ(KL_ThreadError::m_errorStringPerThread.get(), nullptr);
        EXPECT_EQ(KL_ThreadError::m_errorDetailsPerThread.get(), nullptr);
        const pt::ptree tree = KL_ThreadError::getErrorTree();
        EXPECT_TRUE(KL_ThreadError::hasSlots());
        EXPECT_EQ(tree.get<std::string>("<xmlattr>.Code"), "0");
        EXPECT_EQ(tree.get<std::string>("<xmlattr>.Message"), "");
        EXPECT_EQ(tree.size(), 1u);  // only the attributes
    }).join();
}

TEST(ThreadError, DispatchLogsUnlessEmpty)
{
    struct {
        int code;
        const char* message;
        const char* logged;  // nullptr: nothing
    } cases[] = {
        {0, "", nullptr},
        {0, "note", "Error Dispatch: [0] note"},
        {404, "", "Error Dispatch: [404] "},
        {-1, "Capture timed out", "Error Dispatch: [-1] Capture timed out"},
    };
    for (const auto& tc : cases) {
        // A new capture for each case, so the count of one line covers this dispatch alone.
        KL_LogCapture log;
        KL_ThreadError::dispatchError(tc.code, tc.message);
        EXPECT_EQ(KL_ThreadError::errorCode(), tc.code);
        EXPECT_EQ(KL_ThreadError::errorMessage(), tc.message);
        if (tc.logged) {
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_EQ(log.lines()[0], tc.logged);
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
    }
    KL_ThreadError::clearError();
}

TEST(ThreadError, DetailsAreReplacedAndAttributesWin)
{
    pt::ptree details;
    details.put("Sensor.Id", "2");
    // Clashes with the dispatched code on purpose: the tree must show 16, not 999, while Sensor.Id
    // survives.
    details.put("<xmlattr>.Code", "999");
    KL_ThreadError::dispatchError(16, "Bad definition", details);
    pt::ptree tree = KL_ThreadError::getErrorTree();
    EXPECT_EQ(tree.get<std::string>("Sensor.Id"), "2");
    EXPECT_EQ(tree.get<std::string>("<xmlattr>.Code"), "16");
    EXPECT_EQ(tree.get<std::string>("<xmlattr>.Message"), "Bad definition");

    KL_ThreadError::dispatchError(1, "Other");
    tree = KL_ThreadError::getErrorTree();
    EXPECT_FALSE(tree.get_child_optional("Sensor"));

    KL_ThreadError::clearError();
    EXPECT_EQ(KL_ThreadError::errorCode(), 0);
    EXPECT_EQ(KL_ThreadError::errorMessage(), "");
    // The dereference relies on the slot existing: clearError empties the details but keeps their
    // slot.
    EXPECT_TRUE(KL_ThreadError::m_errorDetailsPerThread->empty());
}

TEST(ThreadError, SlotsAreIsolatedBetweenThreads)
{
    KL_ThreadError::dispatchError(7, "main thread");
    // Start values that an empty slot cannot give, so 0 and "" prove the thread really read its
    // own.
    int otherCode = -100;
    std::string otherMessage = "unset";
    std::thread other([&] {
        otherCode = KL_ThreadError::errorCode();
        otherMessage = KL_ThreadError::errorMessage();
        KL_ThreadError::dispatchError(1, "client thread");
    });
    other.join();
    EXPECT_EQ(otherCode, 0);
    EXPECT_EQ(otherMessage, "");
    EXPECT_EQ(KL_ThreadError::errorCode(), 7);
    EXPECT_EQ(KL_ThreadError::errorMessage(), "main thread");

    // Two threads reporting at once each keep their own.
    auto worker = [](int code, bool* same) {
        for (int i = 0; i < 1000; ++i) {
            KL_ThreadError::dispatchError(code, std::to_string(code));
            if (KL_ThreadError::errorCode() != code || KL_ThreadError::errorMessage() != std::to_string(code))
                *same = false;
        }
    };
    // One flag per worker, read only after both joins, so the threads share no unsynchronised
    // variable.
    bool sameA = true, sameB = true;
    {
        KL_LogCapture log;  // keeps the dispatch lines off the console
        std::thread a(worker, 11, &sameA), b(worker, 22, &sameB);
        a.join();
        b.join();
    }
    EXPECT_TRUE(sameA);
    EXPECT_TRUE(sameB);
    KL_ThreadError::clearError();
}
