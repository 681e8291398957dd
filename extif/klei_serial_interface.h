/*
 * Declares the serial transport: a daemon thread reads requests and gives them to the protocol,
 * whose replies return through a mutex-guarded send on the same port.
 */
#pragma once
// One serial line (9600 baud, 8N1, no flow control) served by one daemon thread.
#include "extif/klei_interface.h"
#include "utilities/kl_clock.h"
#include "utilities/kl_log.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>
#include <mutex>
#include <string>
#include <thread>

class KLEI_serial_interface : public KLEI_interface {
public:
    KLEI_serial_interface(std::string protocolName, std::string device);
    ~KLEI_serial_interface() override;

    bool start() override;
    bool stop() override;

    bool isOpen() const { return m_port.is_open(); }
    bool isRunning() const { return m_running; }

private:
    void interfaceDaemon();
    bool serialSendString(const std::string& text, void* client);
    void handle(const std::string& request);

    std::string m_device;
    boost::asio::io_context m_io;
    // Built on m_io, so it must stay declared after it: members are constructed in this order and
    // destroyed in reverse.
    boost::asio::serial_port m_port;
    std::thread m_thread;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_running{false};
    KL_Latch m_started;  // opened by the daemon
    // Held for a whole text, since the daemon's replies and a protocol's own stream thread can
    // send at the same time.
    std::mutex m_sendMutex;
    KL_LogLimiter m_droppedLog{5, std::chrono::seconds(60)};
};
