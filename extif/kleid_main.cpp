// kleid: serves the appliance's last measurement to outside equipment over
// TCP and/or a serial line and triggers captures.
#include "extif/klei_serial_interface.h"
#include "extif/klei_tcp_interface.h"
#include "utilities/kl_log.h"

#include <boost/program_options.hpp>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <iostream>
#include <memory>
#include <string>

namespace po = boost::program_options;

namespace {

// The handler only records the signal; main logs it and stops the transports.
volatile std::sig_atomic_t gStopSignal = 0;
volatile std::sig_atomic_t gSignalCount = 0;

void signal_handler(int signal)
{
    gStopSignal = signal;
    gSignalCount = gSignalCount + 1;
}

// Logs every signal received since the last call.
void reportSignals(int& reported)
{
    while (reported < gSignalCount) {
        ++reported;
        BOOST_LOG_TRIVIAL(info) << "Stopping due to signal " << gStopSignal;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::signal(SIGINT, signal_handler);
    std::signal(SIGTERM, signal_handler);

    std::string tcpPort;
    std::string tcpProtocol = "Karlon";
    std::string serialDevice;
    std::string serialProtocol = "Karlon";

    KLEI_tcp_interface::Limits limits;
    po::options_description options("Options", 80, 40);
    options.add_options()("help,h", "Print help messages")("p", po::value<std::string>(), "TCP port number")(
        "x", po::value<std::string>(), "TCP protocol")("d", po::value<std::string>(), "Serial device")(
        "y", po::value<std::string>(), "Serial protocol")(
        "max-clients", po::value<int>()->default_value(limits.maxClients), "TCP clients served at once")(
        "idle-timeout", po::value<int>()->default_value(static_cast<int>(limits.idleTimeout.count() / 1000)),
        "Seconds after which a silent TCP client is closed (0: never)")(
        "send-timeout", po::value<int>()->default_value(static_cast<int>(limits.sendTimeout.count() / 1000)),
        "Seconds a TCP client may take to read a reply before it is dropped");
    po::variables_map vm;
    try {
        const int style = (po::command_line_style::unix_style | po::command_line_style::case_insensitive |
                           po::command_line_style::allow_long_disguise) &
                          ~po::command_line_style::allow_slash_for_short;
        po::store(po::command_line_parser(argc, argv).options(options).style(style).run(), vm);
        po::notify(vm);
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        return 1;
    }
    if (vm.count("help")) {
        std::cout << options << std::endl;
        return 0;
    }
    if (vm.count("p"))
        tcpPort = vm["p"].as<std::string>();
    if (vm.count("x"))
        tcpProtocol = vm["x"].as<std::string>();
    if (vm.count("d"))
        serialDevice = vm["d"].as<std::string>();
    if (vm.count("y"))
        serialProtocol = vm["y"].as<std::string>();
    limits.maxClients = std::max(1, vm["max-clients"].as<int>());
    limits.idleTimeout = std::chrono::seconds(std::max(0, vm["idle-timeout"].as<int>()));
    limits.sendTimeout = std::chrono::seconds(std::max(1, vm["send-timeout"].as<int>()));

    KL_InitLogging("debug");

    sigset_t stopSignals;
    sigset_t waitMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);

    // Destroyed before main returns, which joins a daemon that ended by itself.
    std::unique_ptr<KLEI_tcp_interface> tcp;
    std::unique_ptr<KLEI_serial_interface> serial;
    bool startFailed = false;
    if (!tcpPort.empty()) {
        tcp = std::make_unique<KLEI_tcp_interface>(tcpProtocol, tcpPort);
        tcp->setLimits(limits);
        if (!tcp->start())
            startFailed = true;
    }
    if (!serialDevice.empty()) {
        serial = std::make_unique<KLEI_serial_interface>(serialProtocol, serialDevice);
        if (!serial->start())
            startFailed = true;
    }

    // Sleeps until a stop signal arrives. The transports' threads start with
    // the stop signals blocked, so the signals reach this thread alone, and
    // only inside the wait, so none slips in between the test and the wait.
    int reported = 0;
    while (!startFailed && gSignalCount == 0)
        sigsuspend(&waitMask);
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    reportSignals(reported);
    if (tcp)
        tcp->stop();
    if (serial)
        serial->stop();
    reportSignals(reported);
    return startFailed ? 1 : 0;
}
