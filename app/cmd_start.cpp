// The daemon start: checks, the daemon object, the watchdog and the teardown.
#include "app/kl_commands.h"

#include "app/omvar_app.h"
#include "config/kl_config.h"
#include "control/kl_state_machine.h"
#include "control/kl_tcp_server.h"
#include "control/kl_thread_error.h"
#include "retriever/kl_retriever.h"
#include "sensors/kl_sensor_cluster.h"
#include "utilities/kl_paths.h"
#include "utilities/kl_process.h"

#include <boost/filesystem.hpp>
#include <boost/log/trivial.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace {

// Formats without allocating: only async-signal-safe calls in the handler.
struct SignalLine {
    char text[512];
    size_t len = 0;
    void add(const char* s)
    {
        while (*s && len < sizeof text - 1)
            text[len++] = *s++;
    }
    void add(long long v)
    {
        char digits[24];
        int n = 0;
        unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        do {
            digits[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u && n < 24);
        if (v < 0)
            add("-");
        while (n > 0 && len < sizeof text - 1)
            text[len++] = digits[--n];
    }
};

}  // namespace

void signalHandler(int signal, siginfo_t* info, void*)
{
    SignalLine line;
    line.add("<error> Caught system signal ");
    line.add(signal);
    line.add(" (si_signo = ");
    line.add(info ? info->si_signo : 0);
    line.add("; si_code = ");
    line.add(info ? info->si_code : 0);
    line.add("; si_errno = ");
    line.add(info ? info->si_errno : 0);
    line.add("; si_pid = ");
    line.add(info ? info->si_pid : 0);
    line.add("; si_uid = ");
    line.add(info ? static_cast<long long>(info->si_uid) : 0);
    line.add("; si_status = ");
    line.add(info ? info->si_status : 0);
    line.add("; si_band = ");
    line.add(info ? static_cast<long long>(info->si_band) : 0);
    line.add(")\n");
    ssize_t ignored = ::write(2, line.text, line.len);
    (void)ignored;
    std::signal(signal, SIG_DFL);
    ::raise(signal);
}

namespace {

void installSignalHandler()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = signalHandler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGILL, SIGFPE, SIGSEGV, SIGTERM, SIGABRT})
        ::sigaction(s, &action, nullptr);
}

int refuse(const std::string& message)
{
    KL_StateMachine::dumpStopStatus(1, message);
    return 1;
}

// The one daemon of the appliance: an exclusive lock on a file, held by the
// process until it ends (the kernel drops it with the process, however it
// ends). -1 when another process holds it.
int claimSingleInstance()
{
    const std::string folder = KL_Path("/run/lock");
    boost::system::error_code ec;
    boost::filesystem::create_directories(folder, ec);
    const std::string path = folder + "/kltracker.lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        BOOST_LOG_TRIVIAL(error) << "Failed to open " << path;
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The cameras found that answer the family's connection and identity checks,
// in the order found: anything on the network can answer a discovery, and
// what is stored here is what every later start connects to. Checked a few
// at a time; each check ends by the family's own time-outs.
std::vector<boost::property_tree::ptree> answeringCameras(KL_SensorCluster& cluster,
                                                          const std::vector<boost::property_tree::ptree>& found)
{
    constexpr size_t kAtOnce = 16;
    std::vector<char> answered(found.size(), 0);
    for (size_t begin = 0; begin < found.size(); begin += kAtOnce) {
        std::vector<std::thread> checks;
        for (size_t i = begin; i < std::min(found.size(), begin + kAtOnce); ++i)
            checks.emplace_back([&cluster, &found, &answered, i] { answered[i] = cluster.verifySensor(found[i]); });
        for (auto& check : checks)
            check.join();
    }
    std::vector<boost::property_tree::ptree> cameras;
    for (size_t i = 0; i < found.size(); ++i)
        if (answered[i])
            cameras.push_back(found[i]);
    if (cameras.size() < found.size())
        BOOST_LOG_TRIVIAL(warning) << found.size() - cameras.size() << " of the " << found.size()
                                   << " device(s) found did not answer as cameras and are left out";
    return cameras;
}

}  // namespace

int KL_cmd_start(OmvarApp& app, const std::string& modeText)
{
    installSignalHandler();

    int mode;
    if (modeText == "dimensioning")
        mode = 0;
    else if (modeText == "calibrating")
        mode = 1;
    else {
        BOOST_LOG_TRIVIAL(error) << "Invalid argument for -start: " << modeText;
        return 1;
    }

    // A daemon already running keeps its devices and its status document:
    // refuse before anything is probed or written.
    const int instance = claimSingleInstance();
    if (instance < 0) {
        BOOST_LOG_TRIVIAL(error) << "Another daemon is already running";
        return 1;
    }
    struct Release {
        int fd;
        ~Release() { ::close(fd); }
    } release{instance};

    BOOST_LOG_TRIVIAL(debug) << "Verifying the firmware's signature";
    if (KL_Run({KL_Path("/usr/protected/bin/fwcrc.sh"), "verify"}) != 0) {
        BOOST_LOG_TRIVIAL(warning) << "Firmware signature does not match!";
        return refuse("Firmware signature does not match");
    }

    BOOST_LOG_TRIVIAL(debug) << "Checking sensor configuration";
    const std::string configPath = KL_Config::configPath();
    KL_Config config(configPath, false);
    auto cluster = std::make_unique<KL_SensorCluster>(config);
    if (cluster->sensorCount < 1) {
        if (!cluster->autoDiscovery)
            return refuse(
                "Failed to start the system - No sensor are currently configured and auto-discovery is disabled");
        BOOST_LOG_TRIVIAL(info) << "No sensor are currently configured - let's look for compatible hardware";
        cluster = app.newSensorCluster(config);
        std::vector<boost::property_tree::ptree> found = answeringCameras(*cluster, cluster->discoverSensors());
        if (found.empty())
            return refuse("Failed to start the system - No compatible sensors were found");
        BOOST_LOG_TRIVIAL(info) << "Adding " << found.size() << " sensor(s) to the system's configuration";
        for (auto& descriptor : found)
            cluster->addSensor(descriptor);
        cluster->saveToConfig(config);
        config.saveToFile(configPath, false);
        mode = 1;  // newly found cameras are not calibrated
    }
    cluster.reset();

    if (!boost::filesystem::exists(configPath)) {
        BOOST_LOG_TRIVIAL(warning) << "No configuration found! -> using factory defaults.";
        if (!KL_Config::restoreDefault())
            return refuse("No configuration was found and restoring factory default failed");
    }

    BOOST_LOG_TRIVIAL(debug) << "Instantiating the retriever";
    app.m_retriever = app.newRetriever(configPath);
    KL_Retriever* retriever = app.m_retriever.get();
    int builtWith = 1;
    if (retriever) {
        boost::unique_lock<boost::shared_mutex> lock(retriever->m_smMutex);
        builtWith = retriever->m_errorCode;
    }
    if (!retriever || !retriever->commandServer() || !retriever->commandServer()->isRunning() || builtWith != 0) {
        app.m_retriever.reset();
        return refuse("Failed to start the system");
    }

    const int exitCode = retriever->startDaemon(mode) ? 0 : 1;
    for (;;) {
        if (!retriever->commandServer()->isRunning() || !retriever->m_running)
            break;
        std::shared_ptr<KL_Heartbeat> heartbeat = retriever->heartbeat();
        if (!heartbeat || heartbeat->age() >= heartbeat->limit)
            break;
        retriever->clock().sleepFor(std::chrono::seconds(2));
    }

    // A supervisor restarts a process that ends with a status other than 0:
    // only a stop that was asked for (and done: see below) is a clean end.
    const bool clean = retriever->stopAsked();
    retriever->stopDaemon(0, "");
    if (!retriever->shutdown()) {
        // A thread that could not be stopped still uses the daemon object:
        // the process ends around it instead of freeing it.
        BOOST_LOG_TRIVIAL(error) << "A thread of the daemon did not stop: ending the process";
        KL_StateMachine::dumpStopStatus(KL_ThreadError::errorCode(), KL_ThreadError::errorMessage());
        BOOST_LOG_TRIVIAL(debug) << "Goodbye";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    app.m_retriever.reset();
    BOOST_LOG_TRIVIAL(debug) << "Goodbye";
    return clean ? exitCode : 1;
}
