// The daemon start: refusals, the watchdog, stop, signals and a second start.
// Every start runs in a child process (it installs signal handlers and may end
// by a signal) inside a network namespace of the test's own, with a test
// daemon object built on the real state machine and command server.
#include "app/kl_commands.h"
#include "app/omvar_app.h"
#include "config/kl_config.h"
#include "control/kl_daemon_state.h"
#include "control/kl_state_machine.h"
#include "control/kl_tcp_server.h"
#include "sensors/kl_sensor_cluster.h"
#include "tests/app/kl_discovering_cluster.h"
#include "tests/app/kl_tracker_run.h"
#include "tests/common/kl_child.h"
#include "tests/common/kl_private_net.h"
#include "tests/common/kl_small_fs.h"
#include "tests/common/kl_fake_sudo.h"
#include "tests/common/kl_test_daemon.h"
#include "tests/common/kl_test_root.h"
#include "tests/common/kl_wait.h"
#include "tests/common/kl_xml_text.h"
#include "utilities/kl_log.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <iostream>
#include <memory>
#include <thread>

namespace pt = boost::property_tree;
using namespace std::chrono_literals;

namespace {

const std::string kStatusDoc = "/dev/shm/karlon/KarlonStatus.xml";
const std::string kFirmwareScript = "/usr/protected/bin/fwcrc.sh";

// Time of the start's daemon object: each watchdog pass takes 20 ms of real
// time and moves the clock by its 2 s, so heartbeat limits pass quickly while
// the daemon thread still beats between passes. The hook sees every pass.
class WatchdogClock : public KL_Clock {
public:
    std::chrono::steady_clock::time_point now() const override
    {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(m_ns.load()));
    }
    void sleepFor(std::chrono::nanoseconds d) const override
    {
        if (d < 2s) {  // a start's or stop's wait for the daemon, not a watchdog pass
            // A real moment too, or the wait's time-out passes before the
            // daemon thread has had a turn.
            m_ns += d.count();
            std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(d, 1ms));
            return;
        }
        const int pass = ++m_sleeps;
        if (onSleep)
            onSleep(pass);
        std::this_thread::sleep_for(20ms);
        m_ns += d.count();
    }
    int sleeps() const { return m_sleeps; }

    std::function<void(int)> onSleep;

private:
    mutable std::atomic<long long> m_ns{0};
    mutable std::atomic<int> m_sleeps{0};
};

class TestApp : public OmvarPallet {
public:
    std::unique_ptr<KL_Retriever> newRetriever(std::string) override
    {
        auto made = std::make_unique<KL_TestDaemon>(KL_TcpServer::kCommandPort, clock);
        daemon = made.get();
        daemon->quit = quitAtOnce;
        if (failReady)
            daemon->m_errorCode = 1;
        return made;
    }
    std::unique_ptr<KL_SensorCluster> newSensorCluster(KL_Config& config) override
    {
        return std::make_unique<KL_DiscoveringCluster>(config, found, silent);
    }

    WatchdogClock clock;
    KL_TestDaemon* daemon = nullptr;  // owned by the start
    std::vector<pt::ptree> found;
    std::set<std::string> silent;  // found, but no camera answers there
    bool quitAtOnce = false;
    bool failReady = false;
    std::atomic<int> modeSeen{-1};
};

class StartCommand : public ::testing::Test {
public:
    void SetUp() override
    {
        KL_REQUIRE_PRIVATE_NETWORK();
        firmware("exit 0");
        configure(1, true);
    }

    void firmware(const std::string& body)
    {
        root.write(kFirmwareScript, "#!/bin/sh\n" + body + "\n");
        boost::filesystem::permissions(root.path(kFirmwareScript), boost::filesystem::owner_all);
    }

    // Stores a configuration with the given number of calibrated cameras.
    void configure(int cameras, bool autoDiscovery)
    {
        boost::filesystem::remove(KL_Config::configPath());
        KL_Config config(KL_Config::configPath(), false);
        config.m_config.put("Configuration.ProtectedParameters.SensorCluster.AutoDiscovery.Enabled",
                            autoDiscovery ? "true" : "false");
        KL_SensorCluster cluster(config);
        for (int i = 0; i < cameras; ++i)
            cluster.addSensor(KL_TestSensorDescriptor("127.0.0." + std::to_string(2 + i), true));
        cluster.saveToConfig(config);
        ASSERT_TRUE(config.saveToFile(KL_Config::configPath(), false));
    }

    // Runs the start in a child process; its log goes to log().
    void start(const std::string& mode, std::function<void(TestApp&)> prepare = nullptr)
    {
        const std::string resultPath = root.path("/start.result");
        m_child.reset(new KL_Child([=] {
            KL_InitLogging("debug");
            TestApp app;
            if (prepare)
                prepare(app);
            const int code = KL_cmd_start(app, mode);
            std::ofstream(resultPath) << app.clock.sleeps() << ' ' << app.modeSeen.load() << '\n';
            return code;
        }));
        ASSERT_GT(m_child->pid(), 0);
    }

    // Waits for the start to end and gives its wait status; false when it did not end.
    bool finish(int& status)
    {
        const bool ended = m_child->wait();
        status = m_child->status();
        return ended;
    }

    // Stops the daemon on the command port; the start then ends with status 0.
    void stopCleanly()
    {
        OmvarPallet client;
        EXPECT_EQ(0, KL_cmd_stop(client, {}));
        int status = 0;
        ASSERT_TRUE(finish(status)) << log();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
    }

    // Number of watchdog passes that slept, and the daemon's mode at the first.
    void result(int& sleeps, int& mode)
    {
        sleeps = mode = -2;
        std::ifstream(root.path("/start.result")) >> sleeps >> mode;
    }

    std::string log() const { return m_child ? m_child->err() : std::string(); }

    // Prepares a start whose first watchdog pass marks that the daemon runs.
    static std::function<void(TestApp&)> marking(const std::string& marker)
    {
        return [marker](TestApp& app) {
            app.clock.onSleep = [&app, marker](int pass) {
                if (pass == 1) {
                    app.modeSeen.store(app.daemon->m_daemonMode.load());
                    std::ofstream(marker) << "watching\n";
                }
            };
        };
    }

    // Waits until the started daemon is watched.
    bool watching(const std::string& marker)
    {
        const auto deadline = std::chrono::steady_clock::now() + KL_Child::kPatience;
        while (!boost::filesystem::exists(marker)) {
            if (std::chrono::steady_clock::now() > deadline || m_child->wait(0ms))
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    pt::ptree statusDoc() const { return KL_ParseXmlText(root.read(kStatusDoc)); }

    KL_TestRoot root;
    KL_FakeSudo sudo;
    std::unique_ptr<KL_Child> m_child;
};

}  // namespace

TEST_F(StartCommand, StopCommandEndsTheDaemonAndTheStart)
{
    const std::string marker = root.path("/watching");
    start("dimensioning", marking(marker));
    ASSERT_TRUE(watching(marker)) << log();
    EXPECT_EQ("READY", statusDoc().get<std::string>("KLStatus.<xmlattr>.Status"));

    // The web server's client address travels with the request.
    ::setenv("REMOTE_ADDR", "192.168.1.20", 1);
    KL_TrackerRun stop = KL_RunTracker({"-stop", "maintenance", "7"});
    ::unsetenv("REMOTE_ADDR");
    EXPECT_EQ(0, stop.status) << stop.err;
    EXPECT_EQ("", stop.out);

    int status = 0;
    ASSERT_TRUE(finish(status)) << log();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    const std::string text = log();
    EXPECT_NE(std::string::npos, text.find("Goodbye")) << text;
    EXPECT_NE(std::string::npos, text.find("Processing command from 192.168.1.20")) << text;
    // Finding no daemon on the command port is the normal start, not an error.
    EXPECT_EQ(std::string::npos, text.find("Failed to connect to the TCP server")) << text;
    int sleeps, mode;
    result(sleeps, mode);
    EXPECT_EQ(0, mode);

    pt::ptree doc = statusDoc();
    EXPECT_EQ("STOPPED", doc.get<std::string>("KLStatus.<xmlattr>.Status"));
    EXPECT_EQ("7", doc.get<std::string>("KLStatus.Error.<xmlattr>.Code"));
    EXPECT_EQ("maintenance", doc.get<std::string>("KLStatus.Error.<xmlattr>.Message"));
}

// With the storage full, the daemon stops but cannot say so in its status
// document: the stop fails and names the document, with or without a daemon.
TEST_F(StartCommand, AStopThatCannotWriteTheStatusDocumentFails)
{
    KL_SmallFilesystem storage(root.path("/dev/shm/karlon"), 256 * 1024);
    KL_REQUIRE_SMALL_FILESYSTEM(storage);
    const std::string marker = root.path("/watching");
    start("dimensioning", marking(marker));
    ASSERT_TRUE(watching(marker)) << log();
    EXPECT_EQ("READY", statusDoc().get<std::string>("KLStatus.<xmlattr>.Status"));
    ASSERT_TRUE(storage.fill());
    const std::string unwritten = "Failed to save status to " + root.path(kStatusDoc);

    KL_TrackerRun stop = KL_RunTracker({"-stop", "maintenance", "7"});
    EXPECT_EQ(1, stop.status);
    EXPECT_NE(std::string::npos, stop.err.find(unwritten)) << stop.err;
    int status = 0;
    ASSERT_TRUE(finish(status)) << log();  // the daemon is gone all the same
    EXPECT_EQ("READY", statusDoc().get<std::string>("KLStatus.<xmlattr>.Status"));

    stop = KL_RunTracker({"-stop", "maintenance", "7"});
    EXPECT_EQ(1, stop.status);
    EXPECT_NE(std::string::npos, stop.err.find(unwritten)) << stop.err;
    EXPECT_NE(std::string::npos, stop.err.find("Failed to stop")) << stop.err;

    storage.drain();
    stop = KL_RunTracker({"-stop", "maintenance", "7"});
    EXPECT_EQ(0, stop.status) << stop.err;
    EXPECT_EQ("STOPPED", statusDoc().get<std::string>("KLStatus.<xmlattr>.Status"));
}

// The storage fills while the daemon writes a capture's pictures and it does
// not stop within the stop's time: STOPPED is never written, and the stop
// says it failed.
TEST_F(StartCommand, AStopDuringImagingOnAFullDiskFails)
{
    KL_SmallFilesystem storage(root.path("/dev/shm/karlon"), 256 * 1024);
    KL_REQUIRE_SMALL_FILESYSTEM(storage);
    const std::string marker = root.path("/watching");
    start("dimensioning", [marker](TestApp& app) {
        app.clock.onSleep = [&app, marker](int pass) {
            if (pass != 1)
                return;
            app.daemon->updateStateMachine(KL_DaemonState::imaging);
            app.daemon->deaf = true;  // busy with its pictures
            std::ofstream(marker) << "watching\n";
        };
    });
    ASSERT_TRUE(watching(marker)) << log();
    EXPECT_EQ("IMAGING", statusDoc().get<std::string>("KLStatus.<xmlattr>.Status"));
    ASSERT_TRUE(storage.fill());

    KL_TrackerRun stop = KL_RunTracker({"-stop", "maintenance", "7"});
    EXPECT_EQ(1, stop.status) << stop.err;
    EXPECT_NE(std::string::npos, stop.err.find("Failed to stop the retriever daemon")) << stop.err;
    EXPECT_NE(std::string::npos, stop.err.find("Failed to stop\n")) << stop.err;
    EXPECT_EQ("IMAGING", statusDoc().get<std::string>("KLStatus.<xmlattr>.Status"));
    int status = 0;
    ASSERT_TRUE(finish(status)) << log();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
}

TEST_F(StartCommand, SigtermEndsTheProcessAndLeavesTheStatusDocument)
{
    const std::string marker = root.path("/watching");
    start("dimensioning", marking(marker));
    ASSERT_TRUE(watching(marker)) << log();
    const std::string before = root.read(kStatusDoc);

    const pid_t child = m_child->pid();
    ASSERT_EQ(0, ::kill(child, SIGTERM));
    int status = 0;
    ASSERT_TRUE(finish(status)) << log();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGTERM, WTERMSIG(status));

    const std::string text = log();
    const boost::regex record("Caught system signal 15 \\(si_signo = 15; si_code = 0; si_errno = 0; si_pid = " +
                              std::to_string(::getpid()) + "; si_uid = 0; si_status = -?\\d+; si_band = -?\\d+\\)\n");
    EXPECT_TRUE(boost::regex_search(text, record)) << text;
    EXPECT_EQ(std::string::npos, text.find("Goodbye"));
    EXPECT_EQ(before, root.read(kStatusDoc));
    EXPECT_NE(0, ::kill(child, 0));
}

TEST_F(StartCommand, SecondStartLeavesTheRunningDaemonAlone)
{
    const std::string marker = root.path("/watching");
    start("dimensioning", marking(marker));
    ASSERT_TRUE(watching(marker)) << log();
    const std::string before = root.read(kStatusDoc);

    KL_TrackerRun second = KL_RunTracker({"-start"});
    EXPECT_EQ(1, second.status) << second.err;
    EXPECT_EQ(before, root.read(kStatusDoc));

    // The first daemon still answers and still stops normally.
    OmvarPallet client;
    testing::internal::CaptureStdout();
    const int statusCode = KL_cmd_status(client, {});
    std::cout.flush();
    const std::string reply = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, statusCode);
    EXPECT_EQ("READY", KL_ParseXmlText(reply).get<std::string>("KLStatus.<xmlattr>.Status", ""));
    EXPECT_EQ(0, KL_cmd_stop(client, {}));

    int status = 0;
    ASSERT_TRUE(finish(status)) << log();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(StartCommand, DiscoveredCamerasAreSavedAndCalibratedFirst)
{
    configure(0, true);
    const std::string marker = root.path("/watching");
    start("dimensioning", [marker](TestApp& app) {
        app.found = {KL_TestSensorDescriptor("127.0.0.7", false), KL_TestSensorDescriptor("127.0.0.8", false)};
        marking(marker)(app);
    });
    ASSERT_TRUE(watching(marker)) << log();
    EXPECT_EQ("CONFIGURING", statusDoc().get<std::string>("KLStatus.<xmlattr>.Status"));
    ASSERT_NO_FATAL_FAILURE(stopCleanly());

    int sleeps, mode;
    result(sleeps, mode);
    EXPECT_EQ(1, mode) << "new cameras start in calibrating mode";
    const std::string text = log();
    EXPECT_NE(std::string::npos, text.find("No sensor are currently configured - let's look for compatible hardware"));
    EXPECT_NE(std::string::npos, text.find("Adding 2 sensor(s) to the system's configuration"));
    KL_Config stored(KL_Config::configPath(), true);
    KL_SensorCluster cluster(stored);
    EXPECT_EQ(2, cluster.sensorCount);
}

// Anything on the network may answer a discovery: only the cameras that
// answer the family's checks are stored, and the start goes on with them.
TEST_F(StartCommand, OnlyFoundCamerasThatAnswerAreStored)
{
    configure(0, true);
    const std::string marker = root.path("/watching");
    start("dimensioning", [marker](TestApp& app) {
        app.found = {KL_TestSensorDescriptor("127.0.0.7", false), KL_TestSensorDescriptor("127.0.0.66", false),
                     KL_TestSensorDescriptor("127.0.0.8", false)};
        app.silent = {"127.0.0.66"};
        marking(marker)(app);
    });
    ASSERT_TRUE(watching(marker)) << log();
    EXPECT_EQ("CONFIGURING", statusDoc().get<std::string>("KLStatus.<xmlattr>.Status"));
    ASSERT_NO_FATAL_FAILURE(stopCleanly());
    const std::string text = log();
    EXPECT_NE(std::string::npos, text.find("1 of the 3 device(s) found did not answer as cameras and are left out"))
        << text;
    EXPECT_NE(std::string::npos, text.find("Adding 2 sensor(s) to the system's configuration")) << text;
    KL_Config stored(KL_Config::configPath(), true);
    KL_SensorCluster cluster(stored);
    ASSERT_EQ(2, cluster.sensorCount);
    EXPECT_EQ("127.0.0.7", cluster.deviceConfigs[0].get<std::string>("IpHostname"));
    EXPECT_EQ("127.0.0.8", cluster.deviceConfigs[1].get<std::string>("IpHostname"));
}

// Writers killed in the middle of a capture leave their temporary files in
// the live folder and the result slots: the start removes them, and only them.
TEST_F(StartCommand, StartRemovesTheLeftoversOfKilledWriters)
{
    const std::vector<std::string> leftovers = {"/dev/shm/karlon/KarlonStatus.xml-tmp-a1b2c3d4e5f6",
                                                "/dev/shm/karlon/3/KLRemoteImage2.jpg-tmp-0123456789ab",
                                                "/dev/shm/karlon/4/KarlonStatus.xml-tmp-ffffffffffff"};
    const std::vector<std::string> kept = {"/dev/shm/karlon/3/KLRemoteImage2.jpg", "/dev/shm/karlon/calReport.csv"};
    for (const auto& file : leftovers)
        root.write(file, std::string(80 * 1024, 'x'));
    for (const auto& file : kept)
        root.write(file, "kept");
    const std::string marker = root.path("/watching");
    start("dimensioning", marking(marker));
    ASSERT_TRUE(watching(marker)) << log();
    for (const auto& file : leftovers)
        EXPECT_FALSE(root.exists(file)) << file;
    for (const auto& file : kept)
        EXPECT_EQ("kept", root.read(file)) << file;
    OmvarPallet client;
    EXPECT_EQ(0, KL_cmd_stop(client, {}));
    int status = 0;
    ASSERT_TRUE(finish(status)) << log();
}

TEST_F(StartCommand, WithoutStoredConfigurationTheFactoryDefaultsAreRestored)
{
    // A preset that already holds a camera: the sensor check passes on the
    // preset alone, so the start must write the stored document itself.
    root.write("/var/karlon/configuration_presets/KLPD-100_default_config.xml",
               root.read("/var/protected/karlon/config.xml"));
    boost::filesystem::remove(KL_Config::configPath());
    start("dimensioning", [](TestApp& app) {
        app.clock.onSleep = [&app](int pass) {
            if (pass == 1)
                app.daemon->quit = true;
        };
    });
    int status = 0;
    ASSERT_TRUE(finish(status)) << log();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status)) << "the daemon ended by itself\n" << log();
    const std::string text = log();
    const size_t restored = text.find("No configuration found! -> using factory defaults.");
    EXPECT_NE(std::string::npos, restored) << text;
    EXPECT_LT(restored, text.find("Instantiating the retriever")) << text;
    EXPECT_TRUE(boost::filesystem::exists(KL_Config::configPath()));
}

// How the watchdog ends a start: the exit status (not 0: a daemon that ends
// without being asked to has failed) and the number of 2 s passes it slept
// before it noticed.
struct WatchdogCase {
    const char* name;
    const char* mode;
    std::function<void(TestApp&, int pass)> atPass;  // called at every pass
    bool quitAtOnce;
    int exitStatus;
    int minSleeps, maxSleeps;
    int daemonMode;
};

void PrintTo(const WatchdogCase& c, std::ostream* os)
{
    *os << c.name;
}

class StartWatchdog : public StartCommand, public ::testing::WithParamInterface<WatchdogCase> {};

TEST_P(StartWatchdog, EndsTheStart)
{
    const WatchdogCase& c = GetParam();
    start(c.mode, [&c](TestApp& app) {
        app.quitAtOnce = c.quitAtOnce;
        app.clock.onSleep = [&app, &c](int pass) {
            if (pass == 1)
                app.modeSeen.store(app.daemon->m_daemonMode.load());
            if (c.atPass)
                c.atPass(app, pass);
        };
    });
    int status = 0;
    ASSERT_TRUE(finish(status)) << log();
    ASSERT_TRUE(WIFEXITED(status)) << log();
    EXPECT_EQ(c.exitStatus, WEXITSTATUS(status)) << log();
    int sleeps, mode;
    result(sleeps, mode);
    EXPECT_LE(c.minSleeps, sleeps);
    EXPECT_GE(c.maxSleeps, sleeps);
    EXPECT_EQ(c.daemonMode, mode);
    const std::string text = log();
    EXPECT_NE(std::string::npos, text.find("Goodbye")) << text;
    EXPECT_EQ("STOPPED", statusDoc().get<std::string>("KLStatus.<xmlattr>.Status"));
}

INSTANTIATE_TEST_SUITE_P(Cases, StartWatchdog,
                         ::testing::Values(
                             // The beat stops after the first pass: noticed 30 to 32 s later.
                             WatchdogCase{"HeartbeatStops", "dimensioning",
                                          [](TestApp& app, int pass) {
                                              if (pass == 1) {
                                                  app.daemon->hang = true;
                                                  std::this_thread::sleep_for(30ms);  // a beat under way lands first
                                              }
                                          },
                                          false, 1, 15, 16, 0},
                             // The daemon ends by itself: the next pass notices.
                             WatchdogCase{"DaemonEnds", "calibrating",
                                          [](TestApp& app, int pass) {
                                              if (pass != 1)
                                                  return;
                                              app.daemon->quit = true;
                                              for (int i = 0; i < 500 && app.daemon->m_running; ++i)
                                                  std::this_thread::sleep_for(10ms);
                                          },
                                          false, 1, 1, 1, 1},
                             // The daemon never reports running: one pass, teardown, exit 1.
                             WatchdogCase{"DaemonNeverRuns", "dimensioning", nullptr, true, 1, 0, 0, -1}),
                         [](const ::testing::TestParamInfo<WatchdogCase>& info) {
                             return std::string(info.param.name);
                         });

// The daemon hangs and then ignores the stop: the process writes STOPPED and
// ends without freeing what that thread still uses.
TEST_F(StartCommand, ADaemonThatDoesNotStopEndsTheProcessWithoutTeardown)
{
    start("dimensioning", [](TestApp& app) {
        app.clock.onSleep = [&app](int pass) {
            if (pass == 1) {
                app.daemon->deaf = true;
                app.daemon->hang = true;
                // A beat under way lands first: the round that may have read
                // hang before it was set ends after its beat.
                const long round = app.daemon->rounds;
                KL_waitFor([&app, round] { return app.daemon->rounds > round; }, KL_Child::kPatience);
            }
        };
    });
    int status = 0;
    ASSERT_TRUE(finish(status)) << log();
    ASSERT_TRUE(WIFEXITED(status)) << log();
    EXPECT_EQ(1, WEXITSTATUS(status)) << log();
    const std::string text = log();
    EXPECT_NE(std::string::npos, text.find("A thread of the daemon did not stop: ending the process")) << text;
    EXPECT_NE(std::string::npos, text.find("Goodbye")) << text;
    pt::ptree doc = statusDoc();
    EXPECT_EQ("STOPPED", doc.get<std::string>("KLStatus.<xmlattr>.Status"));
    EXPECT_EQ("1", doc.get<std::string>("KLStatus.Error.<xmlattr>.Code"));
    EXPECT_EQ("Failed to stop the retriever daemon", doc.get<std::string>("KLStatus.Error.<xmlattr>.Message"));
}

TEST_F(StartCommand, Refusals)
{
    struct Row {
        const char* name;
        const char* mode;
        std::function<void(StartCommand&)> setUp;
        std::function<void(TestApp&)> prepare;
        const char* logged;
        const char* message;  // nullptr: the status document is left as it was
    };
    const Row rows[] = {
        {"mode in another letter case", "Calibrating", nullptr, nullptr, "Invalid argument for -start: Calibrating",
         nullptr},
        {"firmware mismatch", "dimensioning", [](StartCommand& t) { t.firmware("exit 1"); }, nullptr,
         "Firmware signature does not match!", "Firmware signature does not match"},
        {"firmware script missing", "dimensioning",
         [](StartCommand& t) { boost::filesystem::remove(t.root.path(kFirmwareScript)); }, nullptr,
         "Firmware signature does not match!", "Firmware signature does not match"},
        {"firmware script killed", "dimensioning", [](StartCommand& t) { t.firmware("kill -9 $$"); }, nullptr,
         "Firmware signature does not match!", "Firmware signature does not match"},
        {"no camera, discovery off", "dimensioning", [](StartCommand& t) { t.configure(0, false); }, nullptr,
         "Checking sensor configuration",
         "Failed to start the system - No sensor are currently configured and auto-discovery is disabled"},
        {"no camera found", "dimensioning", [](StartCommand& t) { t.configure(0, true); }, nullptr,
         "No sensor are currently configured - let's look for compatible hardware",
         "Failed to start the system - No compatible sensors were found"},
        {"no found device answers", "dimensioning", [](StartCommand& t) { t.configure(0, true); },
         [](TestApp& app) {
             app.found = {KL_TestSensorDescriptor("127.0.0.66", false)};
             app.silent = {"127.0.0.66"};
         },
         "1 of the 1 device(s) found did not answer as cameras",
         "Failed to start the system - No compatible sensors were found"},
        {"daemon object with an error", "dimensioning", nullptr, [](TestApp& app) { app.failReady = true; },
         "Instantiating the retriever", "Failed to start the system"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        firmware("exit 0");
        configure(1, true);
        ASSERT_TRUE(KL_StateMachine::dumpStopStatus(9, "earlier"));
        const std::string before = root.read(kStatusDoc);
        if (row.setUp)
            row.setUp(*this);
        start(row.mode, row.prepare);
        int status = 0;
        ASSERT_TRUE(finish(status)) << log();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(1, WEXITSTATUS(status));
        const std::string text = log();
        EXPECT_NE(std::string::npos, text.find(row.logged)) << text;
        EXPECT_EQ(std::string::npos, text.find("Starting the retriever daemon")) << text;
        if (!row.message) {
            EXPECT_EQ(before, root.read(kStatusDoc));
            continue;
        }
        pt::ptree doc = statusDoc();
        EXPECT_EQ("STOPPED", doc.get<std::string>("KLStatus.<xmlattr>.Status"));
        EXPECT_EQ("1", doc.get<std::string>("KLStatus.Error.<xmlattr>.Code"));
        EXPECT_EQ(row.message, doc.get<std::string>("KLStatus.Error.<xmlattr>.Message"));
    }
}

TEST_F(StartCommand, ProgramRefusesAMismatchedFirmware)
{
    firmware("exit 3");
    KL_TrackerRun run = KL_RunTracker({"-start", "calibrating"});
    EXPECT_EQ(1, run.status);
    EXPECT_NE(std::string::npos, run.err.find("Firmware signature does not match!")) << run.err;
    EXPECT_EQ("Firmware signature does not match",
              statusDoc().get<std::string>("KLStatus.Error.<xmlattr>.Message", ""));
}
