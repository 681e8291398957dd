// Connecting the cameras and riding out their resets, on cameras whose status
// words the test scripts.
#include "control/kl_thread_error.h"
#include "tests/common/kl_fake_clock.h"
#include "tests/common/kl_fake_sudo.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_private_net.h"
#include "tests/common/kl_test_root.h"
#include "tests/retriever/retriever_test_util.h"

#include <gtest/gtest.h>

namespace {

// Compared in full, as the message of a health check and as the tail of an "Error Dispatch" log
// line, so a change of one character in the daemon's text shows up here.
const char* const kRecovering =
    "Recovering - Attempting to reset a sensor - This could take up to a couple of minutes, please wait";

// A daemon whose body connects the cameras and then idles until stopped.
class ScriptedRetriever : public KL_Retriever {
public:
    // m_sensorCluster owns the cluster; the raw pointer, taken before the move empties made, keeps
    // the scripted type within reach of the tests. It is valid until m_sensorCluster is given
    // another cluster.
    explicit ScriptedRetriever(const KL_Clock& clock) : KL_Retriever(KL_Config::configPath(), 0, clock)
    {
        auto made = std::make_unique<KL_ScriptedCluster>(*m_config);
        cluster = made.get();
        cluster->addSensor(KL_TestSensorDescriptor("127.0.0.2", true));
        cluster->addSensor(KL_TestSensorDescriptor("127.0.0.3", true));
        m_sensorCluster = std::move(made);
    }
    bool dimensioningDaemon() override
    {
        daemonStarted(0);
        // Set before connecting, because the tests' sleep hooks compare against it to pick out the
        // daemon's own waits.
        daemonThread = std::this_thread::get_id();
        connected = connectToSensors();
        connectError = KL_ThreadError::errorMessage();
        // Set after connectError, which is a plain string: a test that has seen done may read it
        // without a race.
        done = true;
        // A real sleep, not one on the fake clock, so idling neither moves the simulated time nor
        // runs a test's sleep hook.
        while (!m_stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }

    KL_ScriptedCluster* cluster;
    std::atomic<std::thread::id> daemonThread{};
    std::atomic<bool> connected{false}, done{false};
    std::string connectError;
};

class SensorRecovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        KL_REQUIRE_PRIVATE_NETWORK();
        retriever.reset(new ScriptedRetriever(clock));
        cluster = retriever->cluster;
        // Drops an error left from before, so that a test starts from code 0 and an empty message.
        KL_ThreadError::clearError();
    }

    KL_DaemonState state() { return retriever->currentState(); }

    KL_TestRoot root;
    KL_FakeSudo sudo;
    // Declared before the retriever, which holds on to nothing that dies first: members go in
    // reverse order, so the retriever is destroyed before the clock it was built with.
    KL_FakeClock clock;
    std::unique_ptr<ScriptedRetriever> retriever;
    KL_ScriptedCluster* cluster = nullptr;
};

}  // namespace

// Each row forces a state and a status word, makes one health check and looks at what it changed.
// The rows share one retriever, so state, error and status are set afresh each time.
TEST_F(SensorRecovery, HealthCheckOfAPass)
{
    struct Row {
        const char* name;
        KL_DaemonState stateBefore;
        int32_t status;
        bool reconnectHealthy;
        bool result;
        KL_DaemonState stateAfter;
        int code;
        const char* message;
        int reconnects;
    };
    // The not-connected bit outranks the reset bit: with both set the check fails and the state
    // stays ready. A reset is reported on entry to recovering, so the same status gives code 1
    // from ready and code 0 from recovering. Note that the first of these returns true although it
    // leaves an error.
    const Row rows[] = {
        {"healthy", KL_DaemonState::ready, 0, true, true, KL_DaemonState::ready, 0, "", 0},
        {"not responding", KL_DaemonState::ready, KL_SENSOR_NOT_CONNECTED, true, false, KL_DaemonState::ready, 1,
         "A sensor is not responding", 0},
        {"not responding while reset", KL_DaemonState::ready, KL_SENSOR_NOT_CONNECTED | KL_SENSOR_RESETTING, true,
         false, KL_DaemonState::ready, 1, "A sensor is not responding", 0},
        {"a reset begins", KL_DaemonState::ready, KL_SENSOR_RESETTING, true, true, KL_DaemonState::recovering, 1,
         kRecovering, 0},
        {"a connection under way", KL_DaemonState::ready, KL_SENSOR_CONNECTING, true, true, KL_DaemonState::ready, 0,
         "", 0},
        {"still recovering", KL_DaemonState::recovering, KL_SENSOR_RESETTING, true, true, KL_DaemonState::recovering, 0,
         "", 0},
        {"back from the reset", KL_DaemonState::recovering, 0, true, true, KL_DaemonState::started, 0, "", 1},
        {"back but the reconnection fails", KL_DaemonState::recovering, 0, false, false, KL_DaemonState::recovering, 1,
         "Failed to connect to the sensors after a recovery attempt", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        retriever->updateStateMachine(row.stateBefore);
        KL_ThreadError::clearError();
        cluster->setAll(row.status);
        // The status the cameras take once reconnected. In the last row they look healthy, which
        // triggers the reconnection, and then stop responding, so the check fails and the state
        // stays recovering.
        cluster->afterConnect = row.reconnectHealthy ? 0 : KL_SENSOR_NOT_CONNECTED;
        // The counter runs on from row to row, so the difference is what this row caused.
        const int connectsBefore = cluster->connects;
        EXPECT_EQ(row.result, retriever->sensorsAreConnected());
        EXPECT_EQ(row.stateAfter, state());
        EXPECT_EQ(row.code, KL_ThreadError::errorCode());
        EXPECT_EQ(row.message, KL_ThreadError::errorMessage());
        EXPECT_EQ(row.reconnects, cluster->connects - connectsBefore);
    }
}

// An empty cluster counts as not responding, not as healthy for want of a bad camera. The
// fixture's cluster pointer is stale once m_sensorCluster is replaced, so this test goes through
// the retriever alone.
TEST_F(SensorRecovery, NoCameraIsNotResponding)
{
    KL_Config config(KL_Config::configPath(), false);
    retriever->m_sensorCluster = std::make_unique<KL_SensorCluster>(config);
    EXPECT_FALSE(retriever->sensorsAreConnected());
    EXPECT_EQ("A sensor is not responding", KL_ThreadError::errorMessage());
    EXPECT_FALSE(retriever->connectToSensors());
}

TEST_F(SensorRecovery, ConnectionWaitsThroughAResetWithAFreshHeartbeat)
{
    KL_LogCapture log;
    // A camera reset for five minutes: the wait beats every second, so the
    // watchdog never sees the daemon silent for its limit.
    cluster->afterConnect = KL_SENSOR_RESETTING;
    std::atomic<long long> longestSilence{0};
    std::atomic<int> waits{0};
    // The hook can run on whichever thread sleeps on the clock; counting the daemon's sleeps alone
    // makes 300 waits of a second stand for the five minutes.
    clock.onSleep([&](KL_FakeClock::Sleep) {
        if (std::this_thread::get_id() != retriever->daemonThread.load())
            return;
        if (auto heartbeat = retriever->heartbeat())
            longestSilence = std::max<long long>(longestSilence, heartbeat->age().count());
        if (++waits == 300) {
            // Both are needed: setAll ends the wait under way, and afterConnect keeps the
            // refreshed connection from reporting a reset again.
            cluster->afterConnect = 0;
            cluster->setAll(0);
        }
    });
    ASSERT_TRUE(retriever->startDaemon(0));
    // The limit is real time, at least 20 s; the five minutes pass on the fake clock.
    for (int i = 0; i < 20000 && !retriever->done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(retriever->done);
    EXPECT_TRUE(retriever->connected);
    EXPECT_EQ("", retriever->connectError);
    EXPECT_EQ(300, waits.load());
    EXPECT_LT(longestSilence.load(), std::chrono::nanoseconds(KL_Heartbeat(clock).limit).count());
    // RECOVERING was entered once, with the reason; the comeback refreshed
    // every connection.
    EXPECT_EQ(1, log.count("State: RECOVERING"));
    EXPECT_EQ(1, log.count(std::string("Error Dispatch: [1] ") + kRecovering));
    EXPECT_EQ(1, log.count("The sensor came back, refreshing all connections"));
    // The first connection and the refresh, with one disconnect for the refresh.
    EXPECT_EQ(2, cluster->connects.load());
    EXPECT_EQ(1, cluster->disconnects.load());
    EXPECT_TRUE(retriever->stopDaemon(0, ""));
}

// Cameras that never answer take their strikes on the connection: a minute
// of them, and the daemon's heartbeat stays fresh throughout.
TEST_F(SensorRecovery, ALongConnectionKeepsTheHeartbeatFresh)
{
    std::atomic<long long> longestSilence{0};
    // 600 steps of 100 ms make the minute, with the heartbeat's age sampled after each. The loop
    // itself does not beat, so a fresh heartbeat has to come from elsewhere.
    cluster->whileConnecting = [&] {
        for (int i = 0; i < 600; ++i) {
            clock.sleepFor(std::chrono::milliseconds(100));
            if (auto heartbeat = retriever->heartbeat())
                longestSilence = std::max<long long>(longestSilence, heartbeat->age().count());
        }
    };
    ASSERT_TRUE(retriever->startDaemon(0));
    for (int i = 0; i < 30000 && !retriever->done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(retriever->done);
    EXPECT_TRUE(retriever->connected);
    // Shows that ages were really sampled; the initial 0 would pass the upper limit by itself.
    EXPECT_GT(longestSilence.load(), 0);
    EXPECT_LT(longestSilence.load(), std::chrono::nanoseconds(KL_Heartbeat::kLimit).count());
    EXPECT_TRUE(retriever->stopDaemon(0, ""));
}

// A camera that stays connecting holds connectToSensors in its wait, with the state at recovering.
// The check of a pass differs: there the same bit leaves a ready daemon ready.
TEST_F(SensorRecovery, StopEndsTheConnectionWaitWithinASecond)
{
    cluster->afterConnect = KL_SENSOR_CONNECTING;
    std::atomic<int> waitsAfterStop{0};
    // Sleeps of other threads, such as one made while stopping the daemon, must not count.
    clock.onSleep([&](KL_FakeClock::Sleep) {
        if (std::this_thread::get_id() == retriever->daemonThread.load() && retriever->m_stop)
            ++waitsAfterStop;
    });
    ASSERT_TRUE(retriever->startDaemon(0));
    // The stop has to land inside the wait, so the test first sees the daemon enter it.
    for (int i = 0; i < 5000 && retriever->currentState() != KL_DaemonState::recovering; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(KL_DaemonState::recovering, retriever->currentState());
    EXPECT_TRUE(retriever->stopDaemon(0, ""));
    EXPECT_TRUE(retriever->done);
    EXPECT_FALSE(retriever->connected);
    // At most the one-second wait under way when the stop came.
    EXPECT_LE(waitsAfterStop.load(), 1);
    EXPECT_EQ(KL_DaemonState::stopped, retriever->currentState());
}

// Calls connectToSensors on the test's own thread, without a daemon.
TEST_F(SensorRecovery, UnhealthyAfterTheWaitIsAFailure)
{
    // Bits other than the connection and reset bits end the wait at once.
    cluster->afterConnect = 0x10;
    EXPECT_FALSE(retriever->connectToSensors());
    cluster->afterConnect = 0;
    // The status is healthy here, so the failure comes from the connect call's own result.
    cluster->connectResult = false;
    EXPECT_FALSE(retriever->connectToSensors());
    cluster->connectResult = true;
    // A connection that succeeds also clears an error raised before it.
    KL_ThreadError::dispatchError(1, "earlier");
    EXPECT_TRUE(retriever->connectToSensors());
    EXPECT_EQ(0, KL_ThreadError::errorCode());
    EXPECT_EQ("", KL_ThreadError::errorMessage());
}
