// Start and stop of the daemon thread, its heartbeat, and what the
// retriever does with capture requests, calibration commands and the work
// area, on a daemon object whose daemon bodies only beat.
#include "config/kl_config.h"
#include "model/kl_dim_result.h"
#include "control/kl_thread_error.h"
#include "sensors/kl_cam_view.h"
#include "sensors/kl_sensor_cluster.h"
#include "tests/common/kl_cert_log_check.h"
#include "tests/common/kl_fake_clock.h"
#include "tests/common/kl_fake_sudo.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_private_net.h"
#include "tests/common/kl_test_root.h"
#include "tests/common/kl_xml_text.h"
#include "tests/retriever/retriever_test_util.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>

namespace pt = boost::property_tree;

namespace {

// The daemon is declared last and therefore destroyed first, while the test root, the fake sudo
// and the clock it was built with still exist. Keep that order when adding members.
class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // If the macro ends SetUp here, daemon stays null, which is why TearDown tests the pointer
        // first.
        KL_REQUIRE_PRIVATE_NETWORK();
        daemon.reset(new KL_TestDaemon(0, clock));
        // Tests share one thread, so a code or message left by an earlier test would otherwise
        // still be in the slots.
        KL_ThreadError::clearError();
    }
    void TearDown() override
    {
        if (daemon) {
            // A test may leave the body deaf to the stop. Without this reset stopDaemon would run
            // into its fifteen-second limit and return with the thread still using the object
            // about to be destroyed.
            daemon->deaf = false;
            daemon->stopDaemon(0, "");
        }
    }

    // The document is read and parsed anew at each call, so two status() calls in a row may see
    // two different states if the daemon writes in between.
    pt::ptree statusDoc() const { return KL_ParseXmlText(root.read("/dev/shm/karlon/KarlonStatus.xml")); }
    // The key is a path below KLStatus, with attributes under <xmlattr>: "Error.<xmlattr>.Code"
    // reads the Code attribute of KLStatus/Error. A missing entry gives an empty string, so a
    // comparison fails instead of get() throwing.
    std::string status(const std::string& key) const { return statusDoc().get<std::string>("KLStatus." + key, ""); }

    KL_TestRoot root;
    KL_FakeSudo sudo;
    KL_FakeClock clock;
    std::unique_ptr<KL_TestDaemon> daemon;
};

}  // namespace

// --- start and stop ---------------------------------------------------------

TEST_F(DaemonTest, AnUncalibratedCameraStartsTheCalibratingDaemonAndIsSaved)
{
    KL_LogCapture log;
    daemon->m_sensorCluster->views[0]->isCalibrated = false;
    ASSERT_TRUE(daemon->startDaemon(0));
    // Mode 0 was asked for, but the uncalibrated camera turns it into mode 1, the calibrating
    // daemon.
    EXPECT_EQ(1, daemon->m_daemonMode.load());
    EXPECT_EQ(KL_DaemonState::configuring, daemon->currentState());

    // The status document said why first: STARTING with code 1.
    const auto lines = log.lines();
    const auto why =
        std::find(lines.begin(), lines.end(),
                  "Error Dispatch: [1] The system needs to be calibrated -> Starting in configuration mode");
    ASSERT_NE(why, lines.end());
    // The search begins at the reason found above, not at the first line, so it also proves the
    // order: the reason first, STARTING after it.
    EXPECT_NE(std::find(why, lines.end(), "State: STARTING"), lines.end());

    // The camera went into the stored configuration, certified.
    KL_Config stored(KL_Config::configPath(), true);
    // The cluster is rebuilt from the file on disk. Looking at the daemon's own cluster would not
    // show that anything was saved.
    KL_SensorCluster cluster(stored);
    ASSERT_EQ(1, cluster.sensorCount);
    EXPECT_FALSE(cluster.views[0]->isCalibrated);
    EXPECT_TRUE(KL_CertLogAgrees(root));
}

TEST_F(DaemonTest, ModeNumbers)
{
    struct Row {
        int opMode;
        const char* logged;
        int daemonMode;
    };
    // Of the modes tried, 1 alone gives the calibrating daemon; 2 and -1 fall to dimensioning just
    // as 0 does, although the log keeps the number that was asked for.
    const Row rows[] = {
        {1, "Starting the retriever daemon in Calibration mode (opMode = 1)", 1},
        {0, "Starting the retriever daemon in Dimensioning mode (opMode = 0)", 0},
        {2, "Starting the retriever daemon in Dimensioning mode (opMode = 2)", 0},
        {-1, "Starting the retriever daemon in Dimensioning mode (opMode = -1)", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.opMode);
        // A capture of its own for each row keeps the count at 1; one shared by the loop would
        // also hold lines from earlier rows.
        KL_LogCapture log;
        ASSERT_TRUE(daemon->startDaemon(row.opMode));
        EXPECT_EQ(1, log.count(row.logged));
        EXPECT_EQ(row.daemonMode, daemon->m_daemonMode.load());
        // The next row needs this stop, because a start is refused while a daemon runs.
        EXPECT_TRUE(daemon->stopDaemon(0, ""));
    }
    // The calibrating daemon is started without looking at the calibration.
    daemon->m_sensorCluster->views[0]->isCalibrated = false;
    KL_LogCapture log;
    ASSERT_TRUE(daemon->startDaemon(1));
    // The same uncalibrated camera produces this message when the start asks for mode 0. With mode
    // 1 the outcome is calibration anyway, so no reason is logged.
    EXPECT_EQ(0, log.count("The system needs to be calibrated -> Starting in configuration mode"));
}

TEST_F(DaemonTest, RefusedStarts)
{
    // No camera: STOPPED with the reason, and nothing runs.
    daemon->m_sensorCluster->clear();
    EXPECT_FALSE(daemon->startDaemon(0));
    EXPECT_EQ("STOPPED", status("<xmlattr>.Status"));
    EXPECT_EQ("1", status("Error.<xmlattr>.Code"));
    EXPECT_EQ("Failed to start the retriever daemon because there are no known sensors to connect to",
              status("Error.<xmlattr>.Message"));
    // A refused start must not leave a heartbeat behind, or a watcher would see it age with no
    // thread to renew it.
    EXPECT_FALSE(daemon->heartbeat());
    EXPECT_FALSE(daemon->m_running);
}

TEST_F(DaemonTest, ASecondStartIsAFailure)
{
    ASSERT_TRUE(daemon->startDaemon(0));
    EXPECT_FALSE(daemon->startDaemon(0));
    // The refusal is written to the status document although the first daemon goes on running, so
    // an error code there does not mean that the daemon is down.
    EXPECT_EQ("1", status("Error.<xmlattr>.Code"));
    EXPECT_EQ("I can't start the retriever daemon because it's already running", status("Error.<xmlattr>.Message"));
    EXPECT_TRUE(daemon->m_running);
}

TEST_F(DaemonTest, ADaemonThatEndsAtOnceLeavesNothingRunning)
{
    // Set before the start, so the body returns straight away and startDaemon has to notice that
    // the thread is gone rather than report success.
    daemon->quit = true;
    EXPECT_FALSE(daemon->startDaemon(0));
    EXPECT_FALSE(daemon->m_running);
    EXPECT_FALSE(daemon->heartbeat());
    // With no thread left on the object, shutdown() agrees to the teardown; compare the daemon
    // that does not stop, where it refuses.
    EXPECT_TRUE(daemon->shutdown());
}

TEST_F(DaemonTest, StopWithoutADaemonChangesNothing)
{
    KL_LogCapture log;
    // The whole text is kept, so rewriting the document with the same state but any other
    // difference would show up too.
    const std::string before = root.read("/dev/shm/karlon/KarlonStatus.xml");
    EXPECT_TRUE(daemon->stopDaemon(0, ""));
    EXPECT_EQ(0, log.count("Stopping the retriever daemon"));
    EXPECT_EQ(before, root.read("/dev/shm/karlon/KarlonStatus.xml"));
}

TEST_F(DaemonTest, StopEndsTheDaemonAndSaysSo)
{
    ASSERT_TRUE(daemon->startDaemon(0));
    ASSERT_TRUE(daemon->heartbeat());
    // Capturing starts after the daemon is up, so the counts below cover the stop alone.
    KL_LogCapture log;
    EXPECT_TRUE(daemon->stopDaemon(0, ""));
    EXPECT_EQ(1, log.count("Stopping the retriever daemon"));
    EXPECT_EQ(1, log.count("State: STOPPING"));
    EXPECT_EQ("STOPPED", status("<xmlattr>.Status"));
    // Success also goes through the Error element: code 0 with a message. A reader has to look at
    // the code, not at whether a message is present.
    EXPECT_EQ("0", status("Error.<xmlattr>.Code"));
    EXPECT_EQ("Successfully stopped the retriever daemon", status("Error.<xmlattr>.Message"));
    EXPECT_FALSE(daemon->heartbeat());
    // A stop already under way (or done) is not repeated.
    daemon->m_stop = true;
    EXPECT_TRUE(daemon->stopDaemon(0, ""));
    EXPECT_EQ(1, log.count("Stopping the retriever daemon"));
}

TEST_F(DaemonTest, ADaemonThatDoesNotStopIsGivenUpAfterFifteenSeconds)
{
    ASSERT_TRUE(daemon->startDaemon(0));
    // From here on the body ignores the stop request, so stopDaemon can end only by its time
    // limit.
    daemon->deaf = true;
    const auto before = clock.now();
    EXPECT_FALSE(daemon->stopDaemon(0, ""));
    // Both times come from the fake clock given to the daemon, so the limit is measured in that
    // clock's seconds and not in real ones.
    EXPECT_GE(clock.now() - before, std::chrono::seconds(15));
    // This failure is reported in the caller's error slots, where a successful stop is reported in
    // the status document.
    EXPECT_EQ(1, KL_ThreadError::errorCode());
    EXPECT_EQ("Failed to stop the retriever daemon", KL_ThreadError::errorMessage());
    // The state stays at stopping and does not reach STOPPED, since the thread has not ended. The
    // heartbeat is withdrawn all the same.
    EXPECT_EQ(KL_DaemonState::stopping, daemon->currentState());
    EXPECT_FALSE(daemon->heartbeat());
    // Its thread still uses the object: it must not be torn down yet.
    EXPECT_FALSE(daemon->shutdown());
    // quit ends the body even while it is deaf. The loop then polls in real time for at most 5000
    // sleeps of 1 ms, so a stuck thread fails the shutdown check below instead of blocking the
    // test here.
    daemon->quit = true;
    for (int i = 0; i < 5000 && daemon->m_running; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(daemon->shutdown());
}

TEST_F(DaemonTest, TheHeartbeatAgesOnTheClockAndABeatRenewsIt)
{
    ASSERT_TRUE(daemon->startDaemon(0));
    // Holds the body back from beating while its thread stays alive, which is the condition a
    // heartbeat is there to reveal.
    daemon->hang = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a beat under way lands first
    auto heartbeat = daemon->heartbeat();
    ASSERT_TRUE(heartbeat);
    EXPECT_EQ(std::chrono::seconds(30), heartbeat->limit);
    // Moves the fake clock 31 seconds on, one past the limit of 30, so the age crosses the limit
    // with no beat in between.
    clock.sleepFor(std::chrono::seconds(31));
    EXPECT_GE(heartbeat->age(), heartbeat->limit);
    daemon->hang = false;
    // Real sleeps give the daemon's thread time to run. The age falls as soon as it beats again,
    // because the beat takes over the fake clock's present time.
    for (int i = 0; i < 5000 && heartbeat->age() >= heartbeat->limit; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_LT(heartbeat->age(), heartbeat->limit);
}

// --- capture requests -------------------------------------------------------

namespace {

// The daemon's side of a request, driven by the test.
class ServingDaemon : public KL_TestDaemon {
public:
    using KL_Retriever::applyCaptureRequest;
    using KL_Retriever::endCaptureRequest;
    using KL_TestDaemon::KL_TestDaemon;
};

// The daemon's body takes up no requests here, so a test decides when one is applied and when it
// ends, through the two calls ServingDaemon makes public. That makes the moments between arrival,
// application and end reachable without timing.
class CaptureTest : public DaemonTest {
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        // A skip in the base SetUp returns from that function alone, so it has to be checked again
        // before a daemon is built and started.
        if (IsSkipped())
            return;
        // The base fixture's daemon is destroyed before the next one is constructed. With the line
        // below alone, both objects would exist for a moment.
        daemon.reset();
        daemon.reset(serving = new ServingDaemon(0, clock));
        ASSERT_TRUE(daemon->startDaemon(0));
        // Requests below depend on the state, so each test begins from a daemon known to be ready.
        ASSERT_EQ(KL_DaemonState::ready, daemon->currentState());
    }
    // Sends a request without Wait, so it returns at once with the decision. The slots are cleared
    // first so that a code read afterwards belongs to this request.
    bool capture(const std::string& xml, const std::string& source = "10.0.0.9")
    {
        pt::ptree request = KL_ParseXmlText(xml);
        KL_ThreadError::clearError();
        return daemon->triggerCapture(source, request);
    }
    // A client's Capture request with Wait, on a thread of its own: its
    // outcome is the code and message of its error slots and the captured data.
    struct Reply {
        // Tells whether the request was taken, not whether the capture succeeded: a request
        // replaced or timed out later has accepted true and code -1.
        bool accepted;
        // 0 for a served capture and -1 for one that ended otherwise; 99 is set by answer() when
        // no reply came in time.
        int code;
        std::string message;
        pt::ptree captured;
    };
    // Returns as soon as a request is pending, so the caller can act on it at once. Whatever is
    // already pending satisfies the poll too, so an older request has to be ended or dropped
    // before this is called.
    std::future<Reply> waitingClient(const std::string& xml)
    {
        // The async policy matters: a deferred call would not run until get(), and the poll below
        // would wait for a request nobody had sent.
        auto reply = std::async(std::launch::async, [this, xml] {
            pt::ptree request = KL_ParseXmlText("<Wait/>" + xml);
            KL_ThreadError::clearError();
            Reply r;
            r.accepted = daemon->captureRequest("10.0.0.7", request, r.captured);
            // The slots belong to the thread that made the request, so they are copied into the
            // reply here. Read from the test's thread they would hold that thread's own errors.
            r.code = KL_ThreadError::errorCode();
            r.message = KL_ThreadError::errorMessage();
            return r;
        });
        KL_CaptureRequest request;
        for (int i = 0; i < 5000 && !pending(request); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return reply;
    }
    // Waits ten seconds at most, so a request that is never ended shows up as code 99 and "no
    // answer" in the checks that follow.
    static Reply answer(std::future<Reply>& reply)
    {
        if (reply.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            return Reply{false, 99, "no answer", pt::ptree()};
        return reply.get();
    }
    // The pending request, copied under the mutex.
    bool pending(KL_CaptureRequest& out)
    {
        // The daemon's thread and the waiting client use the same request, so the test looks at a
        // copy and never at the live one. When nothing is pending, out keeps its old value.
        std::unique_lock<boost::shared_mutex> lock(daemon->m_smMutex);
        if (!daemon->m_captureRequest)
            return false;
        out = *daemon->m_captureRequest;
        return true;
    }
    // May be called with nothing pending, as the first row of Refusals does. The last argument is
    // false where a waiting client gets no data and true where it gets the captured data.
    void dropPending() { serving->endCaptureRequest(-1, "dropped", false); }
    std::string configValue(const std::string& key)
    {
        // The lock is taken inside and std::mutex is not recursive, so do not call this while
        // holding m_configMutex. The key is a full path that starts with "Configuration.".
        std::lock_guard<std::mutex> config(daemon->m_configMutex);
        return daemon->m_config->m_config.get<std::string>(key, "");
    }

    // Points to the object that daemon owns, under its derived type. Do not delete it, and do not
    // use it after daemon is reset.
    ServingDaemon* serving = nullptr;
};

}  // namespace

TEST_F(CaptureTest, Refusals)
{
    struct Row {
        const char* name;
        KL_DaemonState state;
        const char* pendingPriority;  // nullptr: none pending
        const char* request;
        int code;
        const char* message;
    };
    const char* const notReady = "Ignoring the incoming capture request because the system is not in the READY state";
    // A pending request gives way only to a higher number: 1 against 1 and 2 against 3 are both
    // refused. In the started state priority 1 is not enough; PriorityTwoIsTakenWhileStarted shows
    // the other side of that limit.
    const Row rows[] = {
        {"target of another appliance", KL_DaemonState::ready, nullptr, "<Target>elsewhere</Target>", 404,
         "Ignoring the incoming capture request because its target was not found"},
        {"recovering", KL_DaemonState::recovering, nullptr, "<Priority>5</Priority>", 1,
         "Ignoring the incoming capture request because the system is in the RECOVERING state"},
        {"usual priority while started", KL_DaemonState::started, nullptr, "<Name>x</Name>", 1, notReady},
        {"priority 1 while started", KL_DaemonState::started, nullptr, "<Priority>1</Priority>", 1, notReady},
        {"stopping", KL_DaemonState::stopping, nullptr, "<Priority>5</Priority>", 1, notReady},
        {"starting", KL_DaemonState::starting, nullptr, "<Priority>5</Priority>", 1, notReady},
        {"equal priority pending", KL_DaemonState::ready, "1", "<Priority>1</Priority>", 1,
         "Ignoring the incoming capture request because another one is already pending"},
        {"higher priority pending", KL_DaemonState::ready, "3", "<Priority>2</Priority>", 1,
         "Ignoring the incoming capture request because another one is already pending"},
        {"priority that is no number", KL_DaemonState::ready, nullptr, "<Priority>high</Priority>", 1,
         "Ignoring the incoming capture request because its priority is not a number"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        dropPending();
        // The state goes back to ready before the pending request is sent, since the previous
        // row's state might refuse it. The row's own state is set only afterwards.
        daemon->updateStateMachine(KL_DaemonState::ready);
        if (row.pendingPriority) {
            ASSERT_TRUE(capture(std::string("<Priority>") + row.pendingPriority + "</Priority>"));
        }
        daemon->updateStateMachine(row.state);
        EXPECT_FALSE(capture(row.request));
        EXPECT_EQ(row.code, KL_ThreadError::errorCode());
        EXPECT_EQ(row.message, KL_ThreadError::errorMessage());
        KL_CaptureRequest still;
        // A refusal must leave things as they were: nothing pending stays nothing, and a pending
        // request is still there with its own priority.
        EXPECT_EQ(row.pendingPriority != nullptr, pending(still));
        if (row.pendingPriority) {
            EXPECT_EQ(std::atoi(row.pendingPriority), still.priority);
        }
    }
}

TEST_F(CaptureTest, TheDaemonMustBeDimensioning)
{
    ASSERT_TRUE(daemon->stopDaemon(0, ""));
    EXPECT_FALSE(capture("<Priority>5</Priority>"));
    const std::string notRunning = "Ignoring the incoming capture request because the retriever's daemon is not "
                                   "running in dimensioning mode";
    EXPECT_EQ(notRunning, KL_ThreadError::errorMessage());
    // A daemon is running now, but a calibrating one, and the answer is the same as with none at
    // all.
    ASSERT_TRUE(daemon->startDaemon(1));
    EXPECT_FALSE(capture("<Priority>5</Priority>"));
    EXPECT_EQ(notRunning, KL_ThreadError::errorMessage());
}

TEST_F(CaptureTest, AnAcceptedRequestIsThePendingOne)
{
    const auto acceptedAt = clock.now();
    ASSERT_TRUE(capture("<Name>parcel</Name><Target>KL1234567</Target><ExternalData><Barcode><TextData>B7</TextData>"
                        "</Barcode></ExternalData>"));
    KL_CaptureRequest request;
    ASSERT_TRUE(pending(request));
    EXPECT_EQ("10.0.0.9", request.triggerSource);
    EXPECT_EQ("parcel", request.captureDefinitionName);
    EXPECT_EQ("KL1234567", request.target);
    // The request gave no priority, so this is the default.
    EXPECT_EQ(1, request.priority);
    EXPECT_TRUE(request.isNew);
    // The two bounds put the deadline five seconds after arrival and leave under a second for any
    // movement of the clock between reading it and accepting the request.
    EXPECT_GE(request.deadline - acceptedAt, std::chrono::seconds(5));
    EXPECT_LT(request.deadline - acceptedAt, std::chrono::seconds(6));
    EXPECT_EQ("B7", request.externalData.get<std::string>("Barcode.TextData", ""));
    // The serial number and the client: a client request has no source.
    std::vector<std::string> tags;
    // Each tag becomes Name=Value/Source, so one comparison covers number, order and content. The
    // text ends in a bare slash when a tag has no source.
    for (const auto& tag : request.tags)
        tags.push_back(tag.second.get<std::string>("<xmlattr>.Name") + "=" +
                       tag.second.get<std::string>("<xmlattr>.Value") + "/" +
                       tag.second.get<std::string>("<xmlattr>.Source", ""));
    EXPECT_EQ((std::vector<std::string>{"SerialNo=KL1234567/system", "TriggerSource=10.0.0.9/"}), tags);
}

// The capture trees belong to the capture being served: a request brings
// its own only when the daemon takes it up.
TEST_F(CaptureTest, ARequestWritesItsCaptureTreesWhenTakenUp)
{
    {
        // The block ends the lock before the next call. This mutex is not recursive, so a call
        // that takes it while the test still holds it would not return.
        std::unique_lock<boost::shared_mutex> lock(daemon->m_smMutex);
        daemon->m_externalData.put("Barcode.TextData", "of the last capture");
    }
    ASSERT_TRUE(capture("<ExternalData><Barcode><TextData>B8</TextData></Barcode></ExternalData>"));
    {
        std::unique_lock<boost::shared_mutex> lock(daemon->m_smMutex);
        EXPECT_EQ("of the last capture", daemon->m_externalData.get<std::string>("Barcode.TextData", ""));
    }
    ASSERT_TRUE(serving->applyCaptureRequest());
    EXPECT_FALSE(serving->applyCaptureRequest()) << "a request is applied once";
    std::unique_lock<boost::shared_mutex> lock(daemon->m_smMutex);
    EXPECT_EQ("B8", daemon->m_externalData.get<std::string>("Barcode.TextData", ""));
    // Exactly the request's own two tags, SerialNo and TriggerSource.
    EXPECT_EQ(2u, daemon->m_tags.size());
}

TEST_F(CaptureTest, RequestForms)
{
    // CapturedParms is the request, with the outer Name and Priority.
    ASSERT_TRUE(capture("<Name>outer</Name><Priority>2</Priority><ExternalData><Barcode><TextData>outside"
                        "</TextData></Barcode></ExternalData><CapturedParms><Name>inner</Name><Priority>9</Priority>"
                        "<Target>karlon-test</Target><ExternalData><Barcode><TextData>inside</TextData></Barcode>"
                        "</ExternalData></CapturedParms>"));
    KL_CaptureRequest request;
    ASSERT_TRUE(pending(request));
    // For name and priority the outer values win over "inner" and 9, while the external data comes
    // from inside CapturedParms and the outer "outside" is ignored.
    EXPECT_EQ("outer", request.captureDefinitionName);
    EXPECT_EQ(2, request.priority);
    EXPECT_EQ("karlon-test", request.target);
    EXPECT_EQ("inside", request.externalData.get<std::string>("Barcode.TextData", ""));

    // A higher priority replaces it; an empty name is the default definition.
    ASSERT_TRUE(capture("<Name></Name><Priority>3</Priority>"));
    ASSERT_TRUE(pending(request));
    EXPECT_EQ("default", request.captureDefinitionName);
    EXPECT_EQ(3, request.priority);
    // The replacing request starts from nothing: the barcode of the request it pushed out is not
    // carried over.
    EXPECT_TRUE(request.externalData.empty());

    // The daemon's own trigger is marked automatic.
    dropPending();
    ASSERT_TRUE(capture("<Priority>0</Priority>", "TRUCK7"));
    ASSERT_TRUE(pending(request));
    EXPECT_EQ("auto", request.tags.back().second.get<std::string>("<xmlattr>.Source", ""));
    EXPECT_EQ("TRUCK7", request.tags.back().second.get<std::string>("<xmlattr>.Value", ""));
}

TEST_F(CaptureTest, PriorityTwoIsTakenWhileStarted)
{
    daemon->updateStateMachine(KL_DaemonState::started);
    EXPECT_TRUE(capture("<Priority>2</Priority>"));
}

TEST_F(CaptureTest, WaitReportsTheRequestsOwnOutcome)
{
    // Served: the capture's own data with its code.
    auto reply = waitingClient("<Priority>2</Priority>");
    ASSERT_TRUE(serving->applyCaptureRequest());
    {
        // The captured data is filled in between applying and ending the request, as a real
        // capture would do it; ending it with true then hands this data to the client.
        std::unique_lock<boost::shared_mutex> lock(daemon->m_smMutex);
        daemon->m_capturedData.put("Dimensions.Length", "48");
    }
    serving->endCaptureRequest(0, "", true);
    Reply r = answer(reply);
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("48", r.captured.get<std::string>("Dimensions.Length", ""));

    // Replaced while pending: a failure at once, without anyone's data.
    reply = waitingClient("<Priority>1</Priority>");
    // Priority 4 beats 1, so the waiting client is answered by this call alone; the test ends
    // nothing for it.
    ASSERT_TRUE(capture("<Priority>4</Priority>"));
    r = answer(reply);
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(-1, r.code);
    EXPECT_EQ("Capture request replaced by one of a higher priority", r.message);
    EXPECT_TRUE(r.captured.empty());

    // Dropped at its deadline without a capture.
    dropPending();
    // Without a priority the request counts as 1 and would be refused while the replacing one of
    // priority 4 was pending, hence the drop just above.
    reply = waitingClient("");
    serving->endCaptureRequest(-1, "Capture timed out", false);
    r = answer(reply);
    EXPECT_EQ(-1, r.code);
    EXPECT_EQ("Capture timed out", r.message);
    EXPECT_TRUE(r.captured.empty());

    // The daemon goes: the request ends with it.
    reply = waitingClient("");
    // Deaf and told to quit, the body ends by itself and not through stopDaemon. The client must
    // be released on that path as well, or it would wait on a daemon that is gone.
    daemon->deaf = true;
    daemon->quit = true;
    r = answer(reply);
    EXPECT_EQ(-1, r.code);
    EXPECT_EQ("Capture abandoned because the retriever's daemon stopped", r.message);
    KL_CaptureRequest request;
    EXPECT_FALSE(pending(request)) << "the daemon's end drops the request";
}

TEST_F(CaptureTest, ACancelledCaptureIsStoredAndReportedToItsClient)
{
    auto reply = waitingClient("<Priority>2</Priority>");
    {
        std::unique_lock<boost::shared_mutex> lock(daemon->m_smMutex);
        // 0x12 is 18 in decimal, the text expected in OutOfBounds further down.
        daemon->m_dimResult->m_outOfBounds = 0x12;
        daemon->m_dimResult->m_length = 800;
    }
    int idBefore = 0;
    {
        std::unique_lock<boost::shared_mutex> lock(daemon->m_smMutex);
        idBefore = daemon->m_captureId;
    }
    // Cancelled before the daemon applied it: taken up all the same.
    daemon->cancelCaptureRequest("Capture timed out (nothing in sight)");

    Reply r = answer(reply);
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(-1, r.code);
    EXPECT_EQ("Capture timed out (nothing in sight)", r.message);
    // The length of 800 left from the last result must not pass for this capture's size, so the
    // dimensions are marked unknown and carry the reason.
    EXPECT_EQ("true", r.captured.get<std::string>("Dimensions.<xmlattr>.UnknownDimensions", ""));
    EXPECT_EQ("Capture timed out (nothing in sight)",
              r.captured.get<std::string>("Dimensions.<xmlattr>.UnknownDimensionsReason", ""));
    EXPECT_EQ("18", r.captured.get<std::string>("Dimensions.<xmlattr>.OutOfBounds", ""))
        << "the last result's out-of-bounds flags stay";
    EXPECT_EQ(KL_DaemonState::remove, daemon->currentState());
    KL_CaptureRequest request;
    EXPECT_FALSE(pending(request));

    std::unique_lock<boost::shared_mutex> lock(daemon->m_smMutex);
    // A cancelled capture still uses up exactly one id and leaves its files in its slot.
    EXPECT_EQ(idBefore + 1, daemon->m_captureId);
    // The folder name is joined directly to the file name, so m_slotFolder has to bring its own
    // trailing separator.
    EXPECT_TRUE(root.exists("/dev/shm/karlon/" + daemon->m_slotFolder + "config.xml"));
    // This is the address waitingClient sends from. The test never applied the request itself, so
    // its tags can be here only because the cancel did.
    EXPECT_EQ("10.0.0.7", daemon->m_tags.back().second.get<std::string>("<xmlattr>.Value", ""));
}

TEST_F(CaptureTest, AnAppliedRequestIsNeverReplaced)
{
    ASSERT_TRUE(capture("<Priority>1</Priority>"));
    ASSERT_TRUE(serving->applyCaptureRequest());
    // Priority 9 would replace a pending 1, but not once that request has been applied: its trees
    // and overrides are already in use.
    EXPECT_FALSE(capture("<Priority>9</Priority>"));
    EXPECT_EQ("Ignoring the incoming capture request because another one is already pending",
              KL_ThreadError::errorMessage());
    KL_CaptureRequest request;
    // Applying does not clear the pending request; it holds the place until endCaptureRequest.
    ASSERT_TRUE(pending(request));
    EXPECT_EQ(1, request.priority);

    serving->endCaptureRequest(0, "", true);
    EXPECT_TRUE(capture("<Priority>1</Priority>")) << "the next one is taken once it is served";
}

// A request's override is in force only for its capture; what a client
// changes or saves meanwhile is neither stored with the override nor undone
// with it.
TEST_F(CaptureTest, ClientChangesDuringACaptureOutliveItsOverrides)
{
    const std::string tareMode = "Configuration.ProtectedParameters.TareParameters.TareMode";
    const std::string before = configValue(tareMode);
    // Were this already the configured value, the checks below could not tell the override from
    // the original.
    ASSERT_NE("Forktruck", before);
    // The override names its parameters without the leading "Configuration", since
    // ConfigurationOverride stands in that place.
    ASSERT_TRUE(capture("<ConfigurationOverride><ProtectedParameters><TareParameters><TareMode>Forktruck"
                        "</TareMode></TareParameters></ProtectedParameters></ConfigurationOverride>"));
    ASSERT_TRUE(serving->applyCaptureRequest());
    ASSERT_EQ("Forktruck", configValue(tareMode));

    KL_ThreadError::clearError();
    // The definition is saved while the override is in force in memory, the moment at which the
    // override could slip into the file.
    ASSERT_TRUE(daemon->setCaptureDefinition(
        KL_ParseXmlText("<CaptureDefinitionDetail Name=\"pallets\"><LowResImages/></CaptureDefinitionDetail>")))
        << KL_ThreadError::errorMessage();
    const KL_Config stored(KL_Config::configPath(), true);
    EXPECT_EQ(before, stored.m_config.get<std::string>(tareMode, "")) << "the override is not stored";

    serving->endCaptureRequest(0, "", true);
    EXPECT_EQ(before, configValue(tareMode));
    pt::ptree definition;
    EXPECT_TRUE(daemon->getCaptureDefinition("pallets", definition)) << "the client's change stays";
    // Taken after the last configValue() and getCaptureDefinition() calls, because the document is
    // walked directly from here and configValue() takes the same mutex.
    std::lock_guard<std::mutex> config(daemon->m_configMutex);
    bool kept = false;
    const pt::ptree none;  // outlives the loop, unlike a temporary default
    for (const auto& d :
         daemon->m_config->m_config.get_child("Configuration.UnprotectedParameters.CaptureDefinitions", none))
        kept = kept || d.second.get<std::string>("<xmlattr>.Name", "") == "pallets";
    EXPECT_TRUE(kept) << "the pop keeps the client's change in the document";
}

// --- calibration commands ---------------------------------------------------

namespace {

// A calibrating daemon that carries out each posted command with the
// result the test chose, once the test lets it.
class AnsweringDaemon : public KL_TestDaemon {
public:
    explicit AnsweringDaemon(const KL_Clock& clock) : KL_TestDaemon(0, clock) {}
    bool calibratingDaemon() override
    {
        updateStateMachine(KL_DaemonState::configuring);
        daemonStarted(1);
        while (!m_stop) {
            beat();
            const int command = calibrationCommand();
            // Commands 0 to 2 are for the daemon; 3, the save, is carried out without it. With
            // answering off the command stays posted and so keeps blocking others.
            if (command >= 0 && command <= 2 && answering) {
                lastCommand = command;
                // The result has to be in place before the command goes back to -1. That value
                // marks the command as done, and a caller seeing it first could read the previous
                // command's result.
                m_calibrationResult = result.load();
                std::unique_lock<boost::shared_mutex> lock(m_smMutex);
                m_calibrationCommand = -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // The test writes these flags while the daemon's thread reads them, and lastCommand goes the
    // other way, hence the atomics. A lastCommand of -1 means that none has been carried out.
    std::atomic<bool> answering{true};
    std::atomic<bool> result{true};
    std::atomic<int> lastCommand{-1};
};

class CalibrationCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        KL_REQUIRE_PRIVATE_NETWORK();
        daemon.reset(new AnsweringDaemon(clock));
        // Mode 1 selects calibratingDaemon(), the body overridden above; a start with 0 on a
        // calibrated camera would not reach it.
        ASSERT_TRUE(daemon->startDaemon(1));
        KL_ThreadError::clearError();
    }
    void TearDown() override
    {
        if (daemon)
            daemon->stopDaemon(0, "");
    }

    KL_TestRoot root;
    KL_FakeSudo sudo;
    KL_FakeClock clock;
    std::unique_ptr<AnsweringDaemon> daemon;
};

}  // namespace

TEST_F(CalibrationCommands, EachCommandReportsItsOwnFailure)
{
    // Indexed by the command: 0 resets, 1 adds a frame, 2 calibrates.
    const char* const failures[] = {"Failed to reset the calibration process", "Failed to add calibration frame",
                                    "Calibration failed"};
    for (int command = 0; command <= 2; ++command) {
        SCOPED_TRACE(command);
        daemon->result = true;
        KL_ThreadError::clearError();
        daemon->triggerCalibration(command);
        // Can be checked straight away because triggerCalibration returns only after the daemon
        // has answered.
        EXPECT_EQ(command, daemon->lastCommand.load());
        EXPECT_EQ(0, KL_ThreadError::errorCode());
        daemon->result = false;
        daemon->triggerCalibration(command);
        EXPECT_EQ(1, KL_ThreadError::errorCode());
        EXPECT_EQ(failures[command], KL_ThreadError::errorMessage());
    }
}

TEST_F(CalibrationCommands, OneCommandAtATime)
{
    daemon->answering = false;
    // The first command blocks until it is answered, so it needs a thread of its own, and its code
    // is read there because the error slots are per thread.
    auto first = std::async(std::launch::async, [this] {
        daemon->triggerCalibration(1);
        return KL_ThreadError::errorCode();
    });
    for (int i = 0; i < 5000 && daemon->m_calibrationCommand < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The save, command 3, is refused as well, although the daemon has no part in it.
    for (int command = 0; command <= 3; ++command) {
        KL_ThreadError::clearError();
        daemon->triggerCalibration(command);
        EXPECT_EQ("Ignoring the incoming calibration request because another one is already pending",
                  KL_ThreadError::errorMessage());
    }
    daemon->answering = true;
    ASSERT_EQ(std::future_status::ready, first.wait_for(std::chrono::seconds(10)));
    // The refusals went to the slots of the test's thread, so the first caller still sees its own
    // success.
    EXPECT_EQ(0, first.get());
}

TEST_F(CalibrationCommands, SaveWritesTheCertifiedConfigurationAndReportsAFailure)
{
    // Changes the document in memory; the file gets the value only through the save that follows.
    daemon->m_config->m_config.put("Configuration.ProtectedParameters.DepthMin", "812");
    daemon->triggerCalibration(3);
    EXPECT_EQ(0, KL_ThreadError::errorCode());
    EXPECT_EQ(-1, daemon->lastCommand.load()) << "a save is not the daemon's";
    KL_Config stored(KL_Config::configPath(), true);
    EXPECT_EQ("812", stored.m_config.get<std::string>("Configuration.ProtectedParameters.DepthMin", ""));
    EXPECT_TRUE(KL_CertLogAgrees(root));

    sudo.failOn("rw");
    daemon->m_config->m_config.put("Configuration.ProtectedParameters.DepthMin", "813");
    daemon->triggerCalibration(3);
    EXPECT_EQ(1, KL_ThreadError::errorCode());
    EXPECT_EQ("Failed to save the calibration", KL_ThreadError::errorMessage());
    std::unique_lock<boost::shared_mutex> lock(daemon->m_smMutex);
    // A failed save must give the command slot back, or every later command would be refused as
    // already pending.
    EXPECT_EQ(-1, daemon->m_calibrationCommand);
}

// --- work area ---------------------------------------------------------------

namespace {

class WorkArea : public DaemonTest {
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        reference()->isCalibrated = true;
        // Row by row this is the matrix with 1, -1, -1 on its diagonal, which reads as heading 0.
        // The tests below rely on that starting value.
        const float down[9] = {1, 0, 0, 0, -1, 0, 0, 0, -1};
        std::copy(down, down + 9, reference()->orientation);
    }
    KL_CamView* reference() { return daemon->m_sensorCluster->referenceView.get(); }
    // Builds a request with easily recognised numbers such as 300 and 4000. Leaving out the work
    // area makes one that setWazoi refuses.
    pt::ptree detail(const std::string& theta, bool withWorkArea = true)
    {
        std::string xml = "<ZoneOfInterestMM><Cx>10</Cx><Cy>20</Cy><W>300</W><H>400</H></ZoneOfInterestMM>";
        if (withWorkArea)
            xml += "<WorkAreaMM><Cx>1</Cx><Cy>2</Cy><W>3000</W><H>4000</H></WorkAreaMM>";
        return KL_ParseXmlText(xml + "<ThetaDEG>" + theta + "</ThetaDEG>");
    }
    // Reads the daemon's document in memory, not the file; what was saved is checked through a
    // fresh KL_Config instead.
    std::string stored(const std::string& key) const
    {
        return daemon->m_config->m_config.get<std::string>("Configuration.UnprotectedParameters." + key, "");
    }
};

}  // namespace

TEST_F(WorkArea, GetGivesBothRectanglesAndTheHeading)
{
    pt::ptree tree = daemon->getWazoi(false);
    ASSERT_FALSE(tree.empty());
    std::vector<std::string> children;
    for (const auto& child : tree)
        children.push_back(child.first);
    // The vector comparison fixes the order of the children as well as their names.
    EXPECT_EQ((std::vector<std::string>{"ZoneOfInterestMM", "WorkAreaMM", "ThetaDEG"}), children);
    EXPECT_EQ("0", tree.get<std::string>("ThetaDEG"));
    EXPECT_EQ(daemon->m_config->m_config.get_child("Configuration.UnprotectedParameters.WorkAreaMM"),
              tree.get_child("WorkAreaMM"));
}

TEST_F(WorkArea, HeadingGoesThereAndBackInWholeDegrees)
{
    // A full turn comes back as 0 and a fraction is cut off, not rounded: 12.7 gives 12.
    const std::pair<const char*, const char*> rows[] = {
        {"90", "90"}, {"-45", "-45"}, {"180", "180"}, {"-179", "-179"}, {"1", "1"}, {"360", "0"}, {"12.7", "12"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        pt::ptree d = detail(row.first);
        ASSERT_TRUE(daemon->setWazoi(d));
        EXPECT_EQ(row.second, daemon->getWazoi(false).get<std::string>("ThetaDEG"));
    }
    pt::ptree d = detail("90");
    ASSERT_TRUE(daemon->setWazoi(d));
    const float* R = reference()->orientation;
    // A heading t fills these four entries with cos t, sin t, sin t and -cos t. For 0 that is 1,
    // 0, 0, -1, the matrix from SetUp, and for 90 it is 0, 1, 1, 0.
    EXPECT_NEAR(0.f, R[0], 1e-3);
    EXPECT_NEAR(1.f, R[1], 1e-3);
    EXPECT_NEAR(1.f, R[3], 1e-3);
    EXPECT_NEAR(0.f, R[4], 1e-3);
    EXPECT_EQ(-1.f, R[8]) << "the other entries keep their values";
    EXPECT_EQ("300", stored("ZoneOfInterestMM.W"));
    EXPECT_EQ("4000", stored("WorkAreaMM.H"));
}

TEST_F(WorkArea, Failures)
{
    const std::string areaBefore = stored("WorkAreaMM.W");
    pt::ptree zoneOnly = detail("5", false);
    EXPECT_FALSE(daemon->setWazoi(zoneOnly));
    EXPECT_EQ("Failed to set the work area and the zone of interest", KL_ThreadError::errorMessage());
    // Setting is not all or nothing: the zone is written before the missing work area is noticed,
    // so a caller told of a failure may still find a changed zone.
    EXPECT_EQ("300", stored("ZoneOfInterestMM.W")) << "the zone set before the failure stays";
    EXPECT_EQ(areaBefore, stored("WorkAreaMM.W"));

    pt::ptree noNumber = detail("north");
    EXPECT_FALSE(daemon->setWazoi(noNumber));

    reference()->isCalibrated = false;
    // The failed calls above left their error in the slots; cleared here, the code below can come
    // only from getWazoi.
    KL_ThreadError::clearError();
    EXPECT_TRUE(daemon->getWazoi(false).empty());
    EXPECT_EQ(1, KL_ThreadError::errorCode());
    EXPECT_EQ("Failed to get the work area and the zone of interest becasue the system is not calibrated",
              KL_ThreadError::errorMessage());
    pt::ptree d = detail("5");
    EXPECT_FALSE(daemon->setWazoi(d));
    EXPECT_EQ("Failed to set the work area and the zone of interest", KL_ThreadError::errorMessage());
}

TEST_F(WorkArea, ReloadGoesBackToTheSavedOnesAndSaveStoresThem)
{
    // Puts heading 0 and the calibrated camera into the file, so that the reload below has a known
    // state to return to.
    ASSERT_TRUE(daemon->saveWazoi());
    pt::ptree d = detail("30");
    ASSERT_TRUE(daemon->setWazoi(d));
    pt::ptree reloaded = daemon->getWazoi(true);
    EXPECT_EQ("0", reloaded.get<std::string>("ThetaDEG"));
    EXPECT_NE("300", reloaded.get<std::string>("ZoneOfInterestMM.W"));

    // Set a second time because the reload has just thrown the first setting away.
    ASSERT_TRUE(daemon->setWazoi(d));
    ASSERT_TRUE(daemon->saveWazoi());
    KL_Config file(KL_Config::configPath(), true);
    EXPECT_EQ("300", file.m_config.get<std::string>("Configuration.UnprotectedParameters.ZoneOfInterestMM.W"));
    KL_CamView saved(file.m_config.get_child("Configuration.CalibrationData.ReferenceCamView"), 0);
    // The heading is stored inside the reference camera's orientation: the first entry for 30
    // degrees is cos(30 * 0.01745), about 0.8661.
    EXPECT_NEAR(std::cos(30 * 0.01745f), saved.orientation[0], 1e-4);
    // Reloading now gives 30 where the earlier reload gave 0, so the value comes from the file
    // just written.
    EXPECT_EQ("30", daemon->getWazoi(true).get<std::string>("ThetaDEG"));
    EXPECT_TRUE(KL_CertLogAgrees(root));

    sudo.failOn("rw");
    KL_ThreadError::clearError();
    pt::ptree d2 = detail("40");
    // Setting still succeeds with sudo failing, since it changes memory only; the failure appears
    // at the save.
    ASSERT_TRUE(daemon->setWazoi(d2));
    EXPECT_FALSE(daemon->saveWazoi());
    EXPECT_EQ("Failed to save the work area and the zone of interest to disk", KL_ThreadError::errorMessage());
}
