// SICK cluster: construction, connection with strikes and the automatic
// reboot, the settings written into every camera, and the disconnection.
#include "sensors/sick/kl_sick_cluster.h"

#include "config/kl_config.h"
#include "sensors/kl_cam_view.h"
#include "sensors/kl_lens_fit.h"
#include "utilities/kl_log.h"
#include "utilities/kl_number_text.h"
#include "utilities/kl_text.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

using visionary::CoLaCommand;
using visionary::CoLaParameterWriter;
using visionary::VisionaryControl;
namespace CoLaCommandType = visionary::CoLaCommandType;
namespace CoLaError = visionary::CoLaError;

namespace {

// Limits the opening of a control connection and also the wait for the TCP probe in
// localAddressTowards().
constexpr auto kConnectTimeout = std::chrono::milliseconds(5000);
constexpr auto kFirstFrameTimeout = std::chrono::milliseconds(1000);
constexpr auto kFirstFramePoll = std::chrono::milliseconds(10);
// Waited after a failed strike and also between the polls for a rebooting camera.
constexpr auto kStrikePause = std::chrono::milliseconds(1000);
constexpr int kStrikes = 3;
// Written to the camera as its stream port and used as the target of the local address probe, so
// the two stay in step.
constexpr uint16_t kStreamPort = 2114;
const auto kServiceLevel = visionary::IAuthentication::UserLevel::SERVICE;

std::shared_ptr<VisionaryControl> newControl()
{
    return std::make_shared<VisionaryControl>(visionary::VisionaryType::eVisionaryTMini);
}

bool openControl(VisionaryControl& control, const std::string& ip)
{
    return control.open(ip, VisionaryControl::kSessionTimeout, true, kConnectTimeout);
}

// Writes one variable; a refusal is logged with the value as the caller shows it.
template <typename Show>
bool writeVariable(std::shared_ptr<VisionaryControl>& control, const char* name, CoLaParameterWriter& writer,
                   const Show& shown)
{
    // The senders below all end here. A refusal is logged and returned as false; whether it
    // matters is left to the caller.
    const CoLaCommand reply = control->sendCommand(writer.build());
    if (reply.getError() == CoLaError::OK)
        return true;
    BOOST_LOG_TRIVIAL(warning) << "Failed sending CoLa command " << name << " val " << shown << " returned "
                               << reply.getError();
    return false;
}

// Local address of a TCP connection to ip:port, the address the camera sees
// this host by. False when ip is no numeric address or nothing answers.
bool localAddressTowards(const std::string& ip, uint16_t port, std::string& local)
{
    sockaddr_storage peer{};
    socklen_t peerLength = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&peer);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&peer);
    // Only numeric addresses are parsed and no name is looked up, so a host name in the
    // configuration makes the probe fail.
    if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        peerLength = sizeof *v4;
    } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        peerLength = sizeof *v6;
    } else {
        return false;
    }
    // Non-blocking, so that connect() returns at once and poll() can limit the wait to
    // kConnectTimeout.
    const int fd = ::socket(peer.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), peerLength) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        // A socket also becomes writable when its connection fails, so SO_ERROR has to confirm
        // that the connection stands.
        connected = ::poll(&p, 1, static_cast<int>(kConnectTimeout.count())) == 1 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    sockaddr_storage me{};
    socklen_t meLength = sizeof me;
    char text[INET6_ADDRSTRLEN] = "";
    // On a host with several network interfaces this yields the address of the one that routes to
    // the camera, which no fixed setting could tell for each camera.
    if (connected && ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &meLength) == 0) {
        const void* addr = me.ss_family == AF_INET
                               ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&me)->sin_addr)
                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&me)->sin6_addr);
        ::inet_ntop(me.ss_family, addr, text, sizeof text);
    }
    ::close(fd);
    // Empty when the connection failed, and also when it stands but its address could not be read;
    // configureSensor() therefore tests the text besides the result.
    local = text;
    return connected;
}

}  // namespace

// The value is logged as 1 or 0, the form it has on the wire, rather than as a word.
bool sendBoolCoLaCommand(std::shared_ptr<VisionaryControl>& control, const char* name, bool value)
{
    CoLaParameterWriter w(CoLaCommandType::WRITE_VARIABLE, name);
    w.parameterBool(value);
    return writeVariable(control, name, w, value ? 1 : 0);
}

// The value goes out as an unsigned 32-bit number, so -1 would be sent as 4294967295, while a
// refusal is logged with the signed value.
bool sendDIntCoLaCommand(std::shared_ptr<VisionaryControl>& control, const char* name, int value)
{
    CoLaParameterWriter w(CoLaCommandType::WRITE_VARIABLE, name);
    w.parameterUDInt(static_cast<uint32_t>(value));
    return writeVariable(control, name, w, value);
}

// Keeps the low 8 bits: 256 would be sent as 0. The frame rate passes through here, which is why
// the constructor limits it to 255.
bool sendUSIntCoLaCommand(std::shared_ptr<VisionaryControl>& control, const char* name, int value)
{
    CoLaParameterWriter w(CoLaCommandType::WRITE_VARIABLE, name);
    w.parameterUSInt(static_cast<uint8_t>(value));
    return writeVariable(control, name, w, value);
}

// Keeps the low 16 bits, so values have to stay within 0 to 65535; the largest one written here is
// 20000.
bool sendUIntCoLaCommand(std::shared_ptr<VisionaryControl>& control, const char* name, int value)
{
    CoLaParameterWriter w(CoLaCommandType::WRITE_VARIABLE, name);
    w.parameterUInt(static_cast<uint16_t>(value));
    return writeVariable(control, name, w, value);
}

bool sendLRealCoLaCommand(std::shared_ptr<VisionaryControl>& control, const char* name, double value)
{
    CoLaParameterWriter w(CoLaCommandType::WRITE_VARIABLE, name);
    w.parameterLReal(value);
    return writeVariable(control, name, w, value);
}

// The base is constructed first, so the shared properties and the views are used as it left them.
// An unusable frame rate does not fail construction but falls back to 30.
KL_SickCluster::KL_SickCluster(KL_Config& config, const KL_Clock& clock) : KL_SensorCluster(config), m_clock(clock)
{
    // The rate is written to the cameras as 8 bits and divides the period.
    const std::string rateText = sensorSharedProperties.get<std::string>("FrameRate", "30");
    int rate = 0;
    if (!KL_parseInt(rateText, rate) || rate < 1 || rate > 255) {
        BOOST_LOG_TRIVIAL(warning) << "FrameRate " << rateText << " is outside 1 to 255: the cameras run at 30";
        rate = 30;
    }
    frameRate = rate;
    pixelFlagMask = 0x88000;
    // Each grab adds one frame to every ring; keep half a second of them.
    const int ringFrames = std::max(3, frameRate / 2 + 1);
    for (const auto& view : views) {
        // Rings are only ever grown. One of length 0 is left alone, and a ring that cannot grow
        // keeps the cluster usable.
        if (view && view->ringLength() > 0 && view->ringLength() < ringFrames && !view->resizeRing(ringFrames))
            BOOST_LOG_TRIVIAL(error) << "Failed to grow a camera view's frame ring to " << ringFrames << " frames";
    }
}

// disconnect() may return after its time limit while its thread still works on the members, so
// that thread is joined before they are destroyed.
KL_SickCluster::~KL_SickCluster()
{
    disconnect();
    if (m_disconnection.joinable())
        m_disconnection.join();
    stopConverters();
}

// Sleeps on the injected clock, so simulated time is respected. 250 ms is slept as 100, 100 and
// 50, with an interruption check after each slice; an interrupted boost thread leaves by the
// thread_interrupted exception.
void KL_SickCluster::pause(std::chrono::milliseconds d) const
{
    // Slices keep an interrupted reset thread from sleeping on.
    const auto slice = std::chrono::milliseconds(100);
    boost::this_thread::interruption_point();
    for (auto left = d; left.count() > 0; left -= slice) {
        m_clock.sleepFor(std::min(left, slice));
        boost::this_thread::interruption_point();
    }
}

// Status codes are plain integers shared between the owner's thread, the reset threads and the
// disconnection workers. The release store pairs with the acquire load in status(): whoever reads
// a code also sees what was written before it. The vector must not be resized while such threads
// run.
void KL_SickCluster::setStatus(int index, int32_t code)
{
    __atomic_store_n(&sensorStatus[index], code, __ATOMIC_RELEASE);
}

int32_t KL_SickCluster::status(int index) const
{
    return __atomic_load_n(&sensorStatus[index], __ATOMIC_ACQUIRE);
}

// A missing address comes back as an empty string, which connect(), connectSensor() and
// configureSensor() take as "cannot be reached".
std::string KL_SickCluster::ipOf(int index) const
{
    return deviceConfigs[index].get<std::string>("IpHostname", "");
}

// Looked up anew at each login, so a changed shared property takes effect with the next attempt.
std::string KL_SickCluster::servicePassword() const
{
    return sensorSharedProperties.get<std::string>(kServicePasswordKey, kDefaultServicePassword);
}

// Works on a control object of its own and leaves the cluster's tables and status codes alone,
// which is what lets several checks run side by side.
bool KL_SickCluster::verifySensor(const boost::property_tree::ptree& descriptor)
{
    const std::string ip = descriptor.get<std::string>("DeviceConfig.IpHostname", "");
    const std::string serial = descriptor.get<std::string>("DeviceConfig.SerialNo", "");
    std::shared_ptr<VisionaryControl> control = newControl();
    std::string fault;
    if (!openControl(*control, ip))
        fault = "it does not open a control connection";
    else if (!control->login(kServiceLevel, servicePassword()))
        fault = "it refuses the service login";
    else
        control->logout();
    // Reached on the failure paths too, so the connection is closed whichever check failed.
    control->close();
    if (fault.empty())
        return true;
    BOOST_LOG_TRIVIAL(warning) << "The device at " << ip << " (" << serial << ") is not used: " << fault;
    return false;
}

// Tries the sensors one after the other and leaves the stubborn ones to background threads that
// reboot them. True therefore means that no sensor is marked as lost, not that every one delivers:
// a sensor being reset has code 8, which does not contain the bit tested at the end.
bool KL_SickCluster::connect()
{
    // A disconnection that overran its limit still owns the tables.
    if (m_disconnection.joinable())
        m_disconnection.join();
    // Map entries without a started thread are not joinable and do not count as a connection.
    const auto running =
        std::count_if(captureThreads.begin(), captureThreads.end(), [](const auto& t) { return t.second.joinable(); });
    if (running > 0) {
        BOOST_LOG_TRIVIAL(warning) << "Cluster already connected to " << running
                                   << " sensors! Disconnecting the sensor cluster";
        disconnect();
        if (m_disconnection.joinable())
            m_disconnection.join();
    }
    {
        boost::unique_lock<boost::shared_mutex> lock(frameMutex);
        // Has to be cleared before a capture thread starts, as disconnect() leaves it set.
        stopCapture = false;
        dataHandlers.resize(sensorCount);
        lastFrameIdx.resize(sensorCount, 0);
    }
    // Every sensor's entries exist before any thread starts, so threads only
    // ever change the value of their own sensor's entries.
    for (int i = 0; i < sensorCount; ++i) {
        // Indexing creates the missing entry. attemptConnection() uses at(), which would throw
        // without it, and adding entries later would change the maps under running threads.
        controls[i];
        frameGrabbers[i];
        captureThreads[i];
        for (int k = 0; k < nbDataHandlers; ++k)
            dataHandlers[i][k];
    }

    for (int i = 0; i < sensorCount; ++i) {
        // One call already makes up to three strikes, so a sensor gets up to six before it is
        // rebooted.
        if (connectSensor(i, false))
            continue;
        // The mask 0xa covers connecting (2) and resetting (8) but not the lost state (1), so a
        // plain failure goes on to the second round.
        if (status(i) & KL_SENSOR_BUSY_MASK)
            continue;
        if (connectSensor(i, false))
            continue;
        // Without an address there is nothing to reset: the sensor stays lost.
        if (ipOf(i).empty())
            continue;
        // Set before the thread exists, so that the state() calls below already see the sensor as
        // resetting instead of lost.
        setStatus(i, KL_SENSOR_RESETTING);
        BOOST_LOG_TRIVIAL(info) << "Attempting to reset sensor #" << sensorIds[i];
        auto old = resetThreads.find(i);
        if (old != resetThreads.end() && old->second.joinable())
            old->second.join();  // it has ended: the sensor was not busy
        resetThreads[i] = boost::thread([this, i] { connectSensor(i, true); });
    }

    // Synchronization is judged only when every sensor reports 0. With one still resetting, the
    // check is skipped and the others stay connected.
    if (state() == 0 && getSyncFramesIdx(4000).empty()) {
        BOOST_LOG_TRIVIAL(warning) << "The sensors are not synchronized properly :-(";
        disconnect();
        return false;
    }
    return (state() & KL_SENSOR_NOT_CONNECTED) == 0;
}

// Runs on the owner's thread or, with reboot set, on the sensor's reset thread. The status passes
// through connecting and ends as OK or not connected. A sensor that is already busy yields true
// without being touched.
bool KL_SickCluster::connectSensor(int index, bool reboot)
{
    if (index < 0 || index >= sensorCount)
        return false;
    // A reset thread has to pass this test, because connect() marked its own sensor as resetting.
    if (!reboot && (status(index) & KL_SENSOR_BUSY_MASK))
        return true;  // another thread is connecting or resetting it
    const std::string ip = ipOf(index);
    if (ip.empty()) {
        setStatus(index, KL_SENSOR_NOT_CONNECTED);
        return false;
    }
    BOOST_LOG_TRIVIAL(info) << "Connecting to sensor #" << index << " at [" << ip << "] ...";
    setStatus(index, KL_SENSOR_CONNECTING);
    try {
        // A camera that could not be rebooted is given up without any strikes.
        if (reboot && !rebootSensor(ip)) {
            setStatus(index, KL_SENSOR_NOT_CONNECTED);
            return false;
        }
        for (int strike = 1; strike <= kStrikes; ++strike) {
            boost::this_thread::interruption_point();
            try {
                if (attemptConnection(index, ip, strike))
                    return true;
            } catch (const boost::thread_interrupted&) {
                // An interruption must leave the strike loop for good, whereas any standard
                // exception costs just one strike.
                throw;
            } catch (const std::exception& e) {
                BOOST_LOG_TRIVIAL(error)
                    << "Exception generated while trying to open a control connection to device - Strike " << strike;
                BOOST_LOG_TRIVIAL(debug) << e.what();
            }
            pause(kStrikePause);
        }
    } catch (const boost::thread_interrupted&) {
        // disconnect() ends a reset thread this way.
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "rebootSensor(): " << e.what();
    }
    BOOST_LOG_TRIVIAL(error) << "Failed to connect to sensor #" << index << " at [" << ip << "]";
    // Failed strikes, exceptions and interruptions all end here, so the sensor cannot stay marked
    // as busy and later attempts remain possible.
    setStatus(index, KL_SENSOR_NOT_CONNECTED);
    return false;
}

// One strike: open, stop the stream, log in, configure, log out, then create the grabber and the
// handlers, start the stream and wait for a frame. A failed step leaves its objects in the tables,
// where the next strike replaces them.
bool KL_SickCluster::attemptConnection(int index, const std::string& ip, int strike)
{
    std::shared_ptr<VisionaryControl> control = newControl();
    controls.at(index) = control;  // the previous connection is closed with its object
    if (!openControl(*control, ip)) {
        BOOST_LOG_TRIVIAL(error) << "Failed to open a control connection to device - Strike " << strike;
        return false;
    }
    if (!control->stopAcquisition()) {
        BOOST_LOG_TRIVIAL(error) << "Failed to stop acquisition - Strike " << strike;
        return false;
    }
    if (!control->login(kServiceLevel, servicePassword())) {
        BOOST_LOG_TRIVIAL(error) << "Failed to log in to S#" << index << " ip:" << ip << " - Strike " << strike;
        return false;
    }
    // Both failures end the strike in the same way and differ just in the message.
    switch (configureSensor(index)) {
    case Configured::Yes:
        break;
    case Configured::Refused:
        BOOST_LOG_TRIVIAL(error) << "Failed to configure sensor S#" << index << " ip:" << ip << " - Strike " << strike;
        return false;
    case Configured::ProbeFailed:
        BOOST_LOG_TRIVIAL(error) << "Exception generated while trying to open a control connection to device - Strike "
                                 << strike;
        return false;
    }
    if (!control->logout()) {
        BOOST_LOG_TRIVIAL(error) << "Failed to log out of S#" << index << " ip:" << ip << " - Strike " << strike;
        return false;
    }
    // A reference into the table, so the assignment replaces the grabber of an earlier strike.
    std::unique_ptr<visionary::FrameGrabberBase>& grabber = frameGrabbers.at(index);
    grabber = control->createFrameGrabber();
    BOOST_LOG_TRIVIAL(debug) << "Creating " << nbDataHandlers << " data handlers";
    auto& ring = dataHandlers.at(index);
    for (int k = 0; k < nbDataHandlers; ++k) {
        auto handler = control->createDataHandler();
        // The handler is created outside the lock; frameMutex is held just for the exchange, so
        // readers of the rings hardly wait.
        boost::unique_lock<boost::shared_mutex> lock(frameMutex);
        ring.at(k) = handler;
    }
    if (!control->startAcquisition()) {
        BOOST_LOG_TRIVIAL(error) << "Failed to start acquisition S#" << index << " ip:" << ip << " - Strike " << strike;
        return false;
    }
    pause(std::chrono::milliseconds(200));
    // The first frame is waited for on the clock, which may be the cameras'
    // own: a simulated scene runs slower on a slow machine, not the cameras.
    std::shared_ptr<visionary::VisionaryData> first;
    // The grabber is asked with zero timeouts, so the waiting happens in pause(), on the same
    // clock as the deadline and open to interruption. At 10 ms a poll this makes about 100 tries.
    const auto firstFrameBy = m_clock.now() + kFirstFrameTimeout;
    bool received = grabber->genGetNextFrame(first, false, std::chrono::milliseconds(0));
    while (!received && m_clock.now() < firstFrameBy) {
        pause(kFirstFramePoll);
        received = grabber->genGetNextFrame(first, true, std::chrono::milliseconds(0));
    }
    if (!received) {
        BOOST_LOG_TRIVIAL(error) << "failed genGetNextFrame() S#" << index << " - Strike " << strike;
        return false;
    }
    // The view's camera model comes from this frame: one that cannot give points fails the attempt.
    const std::string fault = KL_SickLensFault(first->getCameraParameters());
    if (!fault.empty()) {
        BOOST_LOG_TRIVIAL(error) << "Unusable camera model from S#" << index << " (" << fault << ") - Strike "
                                 << strike;
        return false;
    }
    {
        // The frame and the index naming its slot change under one lock, so a reader holding
        // frameMutex finds them matching.
        boost::unique_lock<boost::shared_mutex> lock(frameMutex);
        lastFrameIdx.at(index) = 0;
        ring.at(0) = first;
    }
    // Refers into the frame, which the local pointer first keeps alive until the lens is set.
    const visionary::CameraParameters& p = first->getCameraParameters();
    // The camera converts its distances with the lens it reports (the ray of
    // a pixel from k1, k2); the view keeps the same lens as its forward model.
    KL_SetLensFromRayModel(*views[index], p.fx, p.fy, p.cx, p.cy, p.k1, p.k2);
    // No capture thread of this sensor runs here: connect() disconnects a
    // connected cluster first, and a reset thread starts only after failures.
    captureThreads.at(index) = boost::thread([this, index] { frameCaptureDaemon(index); });
    BOOST_LOG_TRIVIAL(debug) << "Connected to sensor #" << index << " at [" << ip << "] ";
    // Set last: whoever sees this code can count on the first frame, the lens and the capture
    // thread being in place.
    setStatus(index, KL_SENSOR_OK);
    return true;
}

// Uses a control connection of its own, not the one in the tables. True means the camera accepted
// the reboot and later opened a control connection again; the configuration is left to the strikes
// that follow.
bool KL_SickCluster::rebootSensor(const std::string& ip)
{
    BOOST_LOG_TRIVIAL(info) << "rebootSensor(): Rebooting SICK sensor " << ip;
    std::shared_ptr<VisionaryControl> control = newControl();
    bool opened = false;
    for (int strike = 1; strike <= kStrikes && !opened; ++strike) {
        opened = openControl(*control, ip);
        if (!opened) {
            BOOST_LOG_TRIVIAL(error) << "rebootSensor(): Failed to open control connection to device - Strike "
                                     << strike;
            pause(kStrikePause);
        }
    }
    if (!opened) {
        BOOST_LOG_TRIVIAL(error) << "rebootSensor(): Failed to open control connection to device";
        return false;
    }
    if (!control->login(kServiceLevel, servicePassword())) {
        BOOST_LOG_TRIVIAL(error) << "rebootSensor(): Failed to log in to SICK sensor ip" << ip;
        return false;
    }
    const CoLaCommand reply =
        control->sendCommand(CoLaParameterWriter(CoLaCommandType::METHOD_INVOCATION, "mSCreboot").build());
    if (reply.getError() != CoLaError::OK) {
        BOOST_LOG_TRIVIAL(warning) << "rebootSensor(): Failed sending CoLa command mSCreboot returned "
                                   << reply.getError();
        return false;
    }
    // Without this wait the first poll could still reach the camera before it goes down and take
    // it for already restarted.
    pause(std::chrono::milliseconds(5000));
    control->close();
    BOOST_LOG_TRIVIAL(debug) << "Waiting for it to come back... (this might take a few seconds)";
    // An attempt may take the 5 s connection limit plus the 1 s pause, so 60 of them can last
    // about six minutes. An interruption ends the wait in pause().
    for (int t = 1; t <= 60; ++t) {
        if (openControl(*control, ip)) {
            // Opening was just the sign of life; attemptConnection() builds its own connection.
            control->close();
            BOOST_LOG_TRIVIAL(debug) << ip << " came back";
            return true;
        }
        BOOST_LOG_TRIVIAL(debug) << t;
        pause(kStrikePause);
    }
    BOOST_LOG_TRIVIAL(error) << "The sensor never came back. Giving up.";
    return false;
}

// Needs the open, logged-in control that attemptConnection() stored in the table. The time
// settings are mandatory and the first refusal ends the attempt, while refused transport or filter
// settings do not.
KL_SickCluster::Configured KL_SickCluster::configureSensor(int index)
{
    std::shared_ptr<VisionaryControl>& control = controls.at(index);
    // The stream goes over TCP to port 2114; a refusal here is only reported.
    CoLaCommand reply = control->sendCommand(
        CoLaParameterWriter(CoLaCommandType::WRITE_VARIABLE, "BlobTransportProtocolAPI").parameterUSInt(0).build());
    if (reply.getError() != CoLaError::OK)
        std::fprintf(stderr, "Failure writing BlobTransportProtocolAPI: %d\n", static_cast<int>(reply.getError()));
    reply = control->sendCommand(
        CoLaParameterWriter(CoLaCommandType::WRITE_VARIABLE, "BlobTcpPortAPI").parameterUInt(kStreamPort).build());
    if (reply.getError() != CoLaError::OK)
        std::fprintf(stderr, "Failure writing BlobTcpPortAPI: %d\n", static_cast<int>(reply.getError()));

    // The cameras take their time from this host, by the address they reach it at.
    const std::string ip = ipOf(index);
    if (ip.empty())
        return Configured::Refused;
    std::string host;
    // The probe needs the camera to accept a TCP connection on the stream port, so it also fails
    // for a camera whose stream port does not answer.
    if (!localAddressTowards(ip, kStreamPort, host))
        return Configured::ProbeFailed;
    BOOST_LOG_TRIVIAL(debug) << "Local endpoint for the connection to " << ip << "  is: " << host;
    if (host.empty())
        return Configured::Refused;

    // The chain stops at the first refusal and leaves the later variables unwritten; the next
    // strike starts again from the beginning.
    if (!sendBoolCoLaCommand(control, "timeSynchronizationEnabled", true) ||
        !sendDIntCoLaCommand(control, "timeSynchronizationOffset", 0) ||
        !sendUSIntCoLaCommand(control, "timeSynchronizationFPS", frameRate) ||
        !sendUSIntCoLaCommand(control, "timeSyncMode", 1))
        return Configured::Refused;
    CoLaParameterWriter ntp(CoLaCommandType::WRITE_VARIABLE, "ntpClientServerAddress");
    ntp.parameterFlexString(host);
    if (!writeVariable(control, "ntpClientServerAddress", ntp, host))
        return Configured::Refused;
    // 123 is the standard NTP port.
    if (!sendUIntCoLaCommand(control, "ntpClientServerPort", 123) ||
        !sendDIntCoLaCommand(control, "ntpClientTimeout", 10000))
        return Configured::Refused;

    // Filters: a camera that refuses one still measures.
    sendBoolCoLaCommand(control, "enEdgeCorr",
                        KL_strToBool(sensorSharedProperties.get<std::string>("EdgeCorr.Enabled", "false")));
    // From here on the results are dropped on purpose; writeVariable() has already logged a
    // refusal. The values are fixed, and of the filter settings just the edge correction switch
    // above comes from the configuration.
    sendLRealCoLaCommand(control, "lowerEdgeCorrThresh", 0.25);
    sendLRealCoLaCommand(control, "upperEdgeCorrThresh", 125.0);
    sendBoolCoLaCommand(control, "enDepthMask", false);
    sendBoolCoLaCommand(control, "enDistFilter", true);
    sendUIntCoLaCommand(control, "minDistThresh", 100);
    sendUIntCoLaCommand(control, "maxDistThresh", 9000);
    sendBoolCoLaCommand(control, "enIntFilter", true);
    sendUIntCoLaCommand(control, "minIntThresh", 5);
    sendUIntCoLaCommand(control, "maxIntThresh", 20000);
    sendBoolCoLaCommand(control, "enIsoPixFilter", true);
    sendUIntCoLaCommand(control, "isoPixelDistThres", 300);
    sendBoolCoLaCommand(control, "enAmbFilter", true);
    sendLRealCoLaCommand(control, "scaleAmbFilter", 0.55);
    sendBoolCoLaCommand(control, "enRemFilter", true);
    sendLRealCoLaCommand(control, "lowerRemFilterThresh", 0.1);
    sendLRealCoLaCommand(control, "upperRemFilterThresh", 1.0);

    pause(std::chrono::milliseconds(1000));
    return Configured::Yes;
}

// May be called again or without a connection. It returns true even when the time limit passes, in
// which case the remaining work goes on in m_disconnection.
bool KL_SickCluster::disconnect()
{
    // No grab runs now (both run on the owner's thread): the conversion
    // threads are idle and end with the capture.
    stopConverters();
    // Then the reset threads, whether or not anything is acquiring.
    for (auto& r : resetThreads) {
        if (r.second.joinable()) {
            // The interruption takes effect at the next check in pause() or the strike loop. These
            // threads have to end before the capture threads are looked at, because a successful
            // reset starts a new one.
            r.second.interrupt();
            r.second.join();
        }
    }
    resetThreads.clear();
    const bool capturing =
        std::any_of(captureThreads.begin(), captureThreads.end(), [](const auto& t) { return t.second.joinable(); });
    // A set stopCapture means a disconnection was already started, so a second one is not launched
    // over it.
    if (stopCapture || !capturing)
        return true;
    {
        boost::unique_lock<boost::shared_mutex> lock(frameMutex);
        stopCapture = true;
    }
    // Runs on a thread of its own so that the caller waits 15 seconds at most. Whatever is left is
    // joined by connect() or the destructor before the tables are used again or freed.
    m_disconnection = boost::thread([this] { disconnectionThread(); });
    if (!m_disconnection.try_join_for(boost::chrono::seconds(15)))
        BOOST_LOG_TRIVIAL(warning) << "Giving up on the sensors after 15 sec :-(";
    return true;
}

// Shuts the sensors down side by side, one worker for each, so a slow camera does not delay the
// others. The order is fixed: workers, capture threads, status codes and finally the tables.
void KL_SickCluster::disconnectionThread()
{
    // One moment shared by all the joins: the warnings come 4 seconds after the start, not 4
    // seconds per sensor.
    const auto deadline = boost::chrono::steady_clock::now() + boost::chrono::seconds(4);
    // Declared outside the try block so that workers already started are still joined if starting
    // another one throws.
    std::vector<boost::thread> workers;
    try {
        for (int i = 0; i < sensorCount; ++i)
            workers.emplace_back([this, i] { disconnectSensor(i); });
        for (size_t i = 0; i < workers.size(); ++i)
            if (!workers[i].try_join_until(deadline))
                BOOST_LOG_TRIVIAL(warning) << "Gave up on disconnecting sensor #" << i << " :-(";
    } catch (const std::exception&) {
        BOOST_LOG_TRIVIAL(error) << "Sensor disconnection failed";
    }
    // Nothing a thread uses is freed before it has ended.
    for (auto& w : workers)
        if (w.joinable())
            w.join();
    // Catches the capture threads of sensors whose status was not OK, which disconnectSensor()
    // passes over.
    for (auto& t : captureThreads)
        if (t.second.joinable())
            t.second.join();
    for (int i = 0; i < sensorCount; ++i)
        setStatus(i, KL_SENSOR_NOT_CONNECTED);
    // Readers of the rings hold the same mutex, so they see the tables either complete or empty.
    boost::unique_lock<boost::shared_mutex> lock(frameMutex);
    dataHandlers.clear();
    frameGrabbers.clear();
    controls.clear();
    captureThreads.clear();
    lastFrameIdx.clear();
}

// Works on its own sensor's entries and changes their values without removing them, since other
// workers use the same maps at the same time.
void KL_SickCluster::disconnectSensor(int index)
{
    if (status(index) != KL_SENSOR_OK)
        return;
    auto capture = captureThreads.find(index);
    if (capture != captureThreads.end() && capture->second.joinable()) {
        // The first join only decides whether the delay gets logged; the second one waits without
        // a limit.
        if (!capture->second.try_join_for(boost::chrono::seconds(1))) {
            BOOST_LOG_TRIVIAL(error) << "Sensor# " << index << ": Failed to stop the grabber thread";
            capture->second.join();  // its grabber and ring must outlive it
        }
    }
    auto control = controls.find(index);
    if (control != controls.end() && control->second) {
        BOOST_LOG_TRIVIAL(debug) << "Sensor# " << index << ": Stopping acquisition...";
        // The stream is stopped while the control connection is still open, as the request travels
        // over it.
        control->second->stopAcquisition();
        BOOST_LOG_TRIVIAL(debug) << "Sensor# " << index << ": Closing control...";
        control->second->close();
        control->second.reset();
    }
    auto grabber = frameGrabbers.find(index);
    if (grabber != frameGrabbers.end() && grabber->second) {
        BOOST_LOG_TRIVIAL(debug) << "Sensor# " << index << ": Resetting frame grabber...";
        // Possible just now, because the capture thread that reads from the grabber has ended
        // above.
        grabber->second.reset();
    }
    setStatus(index, KL_SENSOR_NOT_CONNECTED);
}
