/*
 * Opens a serial line, cuts its byte stream into requests at the protocol's terminator and passes
 * each to the protocol on one daemon thread. Replies come back through the send callback set in
 * the constructor, with the port's address serving as the client context. start() launches the
 * daemon and waits on a latch for its report; stop() raises a flag that the daemon checks between
 * polls and requests. A failed open does not throw: the object exists, but its daemon ends at
 * once.
 */
#include "extif/klei_serial_interface.h"

#include "utilities/kl_log.h"
#include "utilities/kl_socket_io.h"

#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace asio = boost::asio;

namespace {
// How often the daemon looks at its stop request while the line is quiet.
const int kPollMs = 100;
}  // namespace

KLEI_serial_interface::KLEI_serial_interface(std::string protocolName, std::string device)
    : KLEI_interface(protocolName), m_device(std::move(device)), m_port(m_io)
{
    // The callback captures this object, so the protocol may send through it only while the object
    // lives.
    if (m_protocol)
        m_protocol->setSendCallback(
            [this](const std::string& text, void* client) { return serialSendString(text, client); });
    m_stopRequested = false;
    m_running = false;

    // asio opens the device read-write without a controlling terminal, in raw
    // mode with the receiver on, modem lines and parity errors ignored.
    boost::system::error_code ec;
    // Each later step runs only while ec is clear, so the first failure skips the rest and leads
    // to the close below. A port that opened but refused a setting is therefore not used half
    // configured.
    m_port.open(m_device, ec);
    if (!ec)
        m_port.set_option(asio::serial_port_base::baud_rate(9600), ec);
    if (!ec)
        m_port.set_option(asio::serial_port_base::parity(asio::serial_port_base::parity::none), ec);
    if (!ec)
        m_port.set_option(asio::serial_port_base::character_size(8), ec);
    if (!ec)
        m_port.set_option(asio::serial_port_base::flow_control(asio::serial_port_base::flow_control::none), ec);
    if (!ec)
        m_port.set_option(asio::serial_port_base::stop_bits(asio::serial_port_base::stop_bits::one), ec);
    if (ec) {
        BOOST_LOG_TRIVIAL(error) << "Failed to open serial port: " << m_device;
        boost::system::error_code ignored;
        m_port.close(ignored);
    }
}

KLEI_serial_interface::~KLEI_serial_interface()
{
    if (m_running)
        stop();
    // A daemon that ended by itself, for example after a read error, still leaves a joinable
    // thread, and destroying a joinable std::thread terminates the process.
    if (m_thread.joinable()) {
        if (m_running)
            m_thread.detach();
        else
            m_thread.join();
    }
    // The protocol must let go of the port's address before the port closes, because a stream may
    // still be sending to it.
    if (m_protocol)
        m_protocol->client_gone(&m_port);
    boost::system::error_code ignored;
    if (m_port.is_open())
        m_port.close(ignored);
}

bool KLEI_serial_interface::serialSendString(const std::string& text, void* client)
{
    auto* port = static_cast<asio::serial_port*>(client);
    // Replies and stream records go out whole, one after the other.
    std::lock_guard<std::mutex> lock(m_sendMutex);
    if (!port->is_open())
        return false;
    if (text.empty())
        return true;
    boost::system::error_code ec;
    // asio::write repeats partial writes until the whole text is written or an error occurs, so
    // true means that no tail was left out. The lock is held all that time.
    asio::write(*port, asio::buffer(text), ec);
    return !ec;
}

bool KLEI_serial_interface::start()
{
    if (m_running)
        stop();
    if (!m_protocol) {
        BOOST_LOG_TRIVIAL(error) << "The serial external interface has no protocol";
        return false;
    }
    BOOST_LOG_TRIVIAL(info) << "Starting the serial interface daemon...";
    // Assigning to a std::thread that is still joinable would terminate the process, so a daemon
    // that ended by itself is joined here first.
    if (m_thread.joinable())
        m_thread.join();
    // Shut before the thread exists; otherwise the opening left by an earlier run would end the
    // wait below too soon.
    m_started.close();
    try {
        m_thread = std::thread(&KLEI_serial_interface::interfaceDaemon, this);
    } catch (const std::exception&) {
        BOOST_LOG_TRIVIAL(error) << "Failed to start the serial interface daemon";
        return false;
    }
    // The daemon reports once it serves the line, or once it has ended on a closed one.
    m_started.waitFor(std::chrono::seconds(1));
    return m_running;
}

void KLEI_serial_interface::handle(const std::string& request)
{
    // An exception leaving the thread function would terminate the process. Caught here, it costs
    // one request and the daemon goes on with the next.
    try {
        if (!m_protocol->handle_request(request, &m_port))
            BOOST_LOG_TRIVIAL(error) << "Cannot handle request: " << shown(request);
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "Failed to process a serial request: " << e.what();
    }
}

void KLEI_serial_interface::interfaceDaemon()
{
    m_stopRequested = false;
    m_running = true;
    const char terminator = m_protocol->get_cmd_end();
    BOOST_LOG_TRIVIAL(info) << "Serial interface daemon was started on port: " << m_device;
    // With a closed port the latch stays shut until the daemon has ended, so start() does not take
    // the brief m_running = true for success.
    if (m_port.is_open())
        m_started.open();

    std::string pending;
    // With CR as the terminator: "AB" is searched and scanned becomes 2. When "C", CR, "D" arrive,
    // the search resumes at index 2 and finds the CR at 3. "ABC" with its CR is handled, "D" stays
    // in pending, and scanned returns to 0 because "D" has not been searched yet.
    size_t scanned = 0;  // bytes of pending known to hold no terminator
    while (!m_stopRequested) {
        if (!m_port.is_open()) {
            BOOST_LOG_TRIVIAL(info) << "Stopping Serial interface daemon: Serial port is closed";
            break;
        }
        // Each request ends at its terminator; bytes after it start the next one.
        const size_t end = pending.find(terminator, scanned);
        if (end != std::string::npos) {
            const std::string request = pending.substr(0, end + 1);
            pending.erase(0, end + 1);
            scanned = 0;
            handle(request);
            // Back to the search before polling: a second request already in pending would
            // otherwise wait until the line delivers more bytes.
            continue;
        }
        scanned = pending.size();
        if (pending.size() > kMaxRequest) {
            // A line that never ends (another terminator, noise): drop it rather than grow.
            if (m_droppedLog.allow())
                BOOST_LOG_TRIVIAL(warning) << "Serial interface daemon: dropped " << pending.size()
                                           << " bytes without a request terminator" << m_droppedLog.heldBack();
            pending.clear();
            scanned = 0;
        }
        pollfd descriptor{};
        descriptor.fd = m_port.native_handle();
        descriptor.events = POLLIN;
        const int ready = ::poll(&descriptor, 1, kPollMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            BOOST_LOG_TRIVIAL(error) << "Serial interface daemon: waiting on " << m_device
                                     << " failed: " << std::strerror(errno);
            break;
        }
        if (ready == 0)
            continue;
        char chunk[512];
        const ssize_t n = KL_readSome(descriptor.fd, chunk, sizeof(chunk));
        if (n > 0) {
            pending.append(chunk, static_cast<size_t>(n));
            continue;
        }
        // The readiness reported by poll can be gone by the time of the read; that is no device
        // failure, so the loop waits again.
        if (n < 0 && errno == EAGAIN)
            continue;
        // The device went away or failed: end the loop, the process goes on.
        BOOST_LOG_TRIVIAL(error) << "Serial interface daemon: reading " << m_device
                                 << " failed: " << (n == 0 ? "end of file" : std::strerror(errno));
        break;
    }
    BOOST_LOG_TRIVIAL(info) << "Serial interface daemon was stopped";
    m_stopRequested = false;
    // Cleared before the latch opens, so a start() woken by a daemon that has already ended
    // returns false.
    m_running = false;
    m_started.open();
}

bool KLEI_serial_interface::stop()
{
    BOOST_LOG_TRIVIAL(info) << "Stopping the serial interface daemon";
    // False means that there was nothing to stop or that another stop is already under way.
    if (!m_running || m_stopRequested)
        return false;
    // A request being handled may be waiting for a status. Ending that wait lets the daemon get
    // back to its loop and see the stop flag.
    m_protocol->cancelWaits();
    m_stopRequested = true;
    // Waits at most about 200 * 10 ms = 2 s. A quiet daemon needs about one poll period of 100 ms;
    // a request in progress can take longer.
    for (int i = 0; i < 200 && m_running; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!m_running) {
        if (m_thread.joinable())
            m_thread.join();
        return true;
    }
    BOOST_LOG_TRIVIAL(info) << "Serial interface daemon was interrupted";
    m_thread.detach();
    m_stopRequested = false;
    m_running = false;
    return true;
}
