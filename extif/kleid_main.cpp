// kleid: serves the appliance's last measurement to outside equipment over
// TCP and/or a serial line and triggers captures.
#include "extif/klei_serial_interface.h"
#include "extif/klei_tcp_interface.h"
#include "utilities/kl_log.h"

#include <boost/program_options.hpp>
#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>

namespace po = boost::program_options;

namespace {

// The handler only records the signal; main logs it and stops the transports.
volatile std::sig_atomic_t gStopSignal = 0;
volatile std::sig_atomic_t gSignalCount = 0;
// Held for the life of the process.
KLEI_tcp_interface* gTcp = nullptr;
KLEI_serial_interface* gSerial = nullptr;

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

    po::options_description options("Options", 80, 40);
    options.add_options()
        ("help,h", "Print help messages")
        ("p", po::value<std::string>(), "TCP port number")
        ("x", po::value<std::string>(), "TCP protocol")
        ("d", po::value<std::string>(), "Serial device")
        ("y", po::value<std::string>(), "Serial protocol");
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

    KL_InitLogging("debug");

    bool startFailed = false;
    if (!tcpPort.empty()) {
        gTcp = new KLEI_tcp_interface(tcpProtocol, tcpPort);
        if (!gTcp->start())
            startFailed = true;
    }
    if (!serialDevice.empty()) {
        gSerial = new KLEI_serial_interface(serialProtocol, serialDevice);
        if (!gSerial->start())
            startFailed = true;
    }

    int reported = 0;
    while (!startFailed && gSignalCount == 0)
        std::this_thread::sleep_for(std::chrono::seconds(1));
    reportSignals(reported);
    if (gTcp)
        gTcp->stop();
    if (gSerial)
        gSerial->stop();
    reportSignals(reported);
    return startFailed ? 1 : 0;
}
