/*
 * Runs a group of ifm O3D3xx cameras through the ifm3d library: searches for them, connects and
 * configures them, triggers grabs and copies the delivered images into the sensors' views.
 * connect() tries the cameras in turn and passes a failed one to recoverSensor(), which may reboot
 * it in a thread of its own; cameras that are OK are then configured in parallel. A grab sets one
 * bit per triggered camera in pendingFrames, and frameReceived(), called by the grabber, fills the
 * frame and clears the bit. m_deviceMutex covers the device and grabber maps and the status codes,
 * frameMutex the frames and the bits. Neither may be held while a grabber is stopped, because its
 * callbacks take both.
 */
#include "sensors/ifm/kl_ifm_o3d3_cluster.h"

#include "sensors/ifm/kl_ifm_discovery.h"
#include "sensors/kl_cam_view.h"
#include "utilities/kl_log.h"
#include "utilities/kl_paths.h"
#include "utilities/kl_ping.h"
#include "utilities/kl_text.h"
#include "utilities/kl_xml.h"

#include <boost/filesystem.hpp>
#include <boost/thread/locks.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

namespace pt = boost::property_tree;
using namespace std::chrono_literals;

namespace {

using FrameLock = boost::unique_lock<boost::shared_mutex>;

// The trailing slash is needed: file names are appended to this text directly.
const char* const kDumpFolder = "/dev/shm/karlon/";
// These must stay equal to the name starts that dumpSensorInfo() writes; files of a kind not
// listed here would never be pruned.
const char* const kDumpPrefixes[] = {"IFMTrace-", "IFMApp-", "IFMTemps-"};

// The camera's MAC address from its parameters; "" when it cannot be read.
std::string macOf(const ifm3d::json& parameters)
{
    const ifm3d::json::json_pointer mac("/ifm3d/Net/MACAddress");
    // at() throws on a path that does not exist and get() on a value that is not text, so both are
    // ruled out first and the callers see "" instead.
    if (!parameters.contains(mac) || !parameters.at(mac).is_string())
        return std::string();
    const std::string text = parameters.at(mac).get<std::string>();
    // 17 characters are six pairs and five separators, as in "00:02:01:40:7C:D1". Shorter text
    // would break the fixed offsets used by macMatchesSerial() and configureSensor().
    return text.size() < 17 ? std::string() : text;
}

// The three groups of a serial written like "O3D303-40-7C-D1" are the last
// three bytes of the camera's MAC address, compared as text.
bool macMatchesSerial(const std::string& mac, const std::string& serial)
{
    // For "00:02:01:40:7C:D1" the offsets 9, 12 and 15 give "40", "7C" and "D1", which
    // "O3D303-40-7C-D1" holds at 7, 10 and 13. The lengths are tested first because compare()
    // throws when its start lies past the end. Upper and lower case differ here: "7c" does not
    // match "7C".
    return mac.size() >= 17 && serial.size() >= 15 && mac.compare(9, 2, serial, 7, 2) == 0 &&
           mac.compare(12, 2, serial, 10, 2) == 0 && mac.compare(15, 2, serial, 13, 2) == 0;
}

// floor(ln(a + 12) * 75 - 185) for every 16-bit amplitude, unclamped.
const std::vector<int16_t>& amplitudeTable()
{
    // A local static is built once, even when callbacks of several grabbers get here together.
    // With one entry for each 16-bit value the pixel loop needs no range check. By the formula
    // above, amplitude 0 gives 1 and 65535 gives 646, so int16_t holds the results.
    static const std::vector<int16_t> table = [] {
        std::vector<int16_t> t(65536);
        for (size_t a = 0; a < t.size(); ++a)
            t[a] = static_cast<int16_t>(std::floor(KL_intensityOf(KL_CameraFamily::ifm, static_cast<double>(a))));
        return t;
    }();
    return table;
}

// Year first and of fixed width, so stamps sort by time when compared as text, as long as the
// local clock is not set back. pruneDumps() relies on this order.
std::string localStamp()
{
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
    return buf;
}

}  // namespace

KL_IfmO3D3Cluster::KL_IfmO3D3Cluster(KL_Config& config, const KL_Clock& clock)
    : KL_SensorCluster(config), m_clock(clock)
{
    // Left empty, this setting makes firmwareAccepted() take any version.
    requiredFwVersion = sensorSharedProperties.get<std::string>("RequiredFwVersion", "");
    m_password = sensorSharedProperties.get<std::string>("Password", ifm3d::DEFAULT_PASSWORD);
    // The same bit that frameReceived() keeps of each confidence value in the flag plane.
    pixelFlagMask = 2;
    // Zeroed entries let getSensorTemperaturesTree() report 0 for a camera that has not delivered
    // a frame yet.
    cameraDiagnostics.assign(static_cast<size_t>(sensorCount), std::array<int32_t, 6>{});
}

KL_IfmO3D3Cluster::~KL_IfmO3D3Cluster()
{
    // The grabbers' callbacks and the reset threads use this object, so they have to end here,
    // while its members still exist.
    KL_IfmO3D3Cluster::disconnect();
}

// --- small helpers ---------------------------------------------------------------

int32_t KL_IfmO3D3Cluster::status(int index)
{
    std::lock_guard<std::mutex> lock(m_deviceMutex);
    // An index out of range reads as not connected, so a caller that tests for KL_SENSOR_OK needs
    // no range check of its own.
    return index >= 0 && index < static_cast<int>(sensorStatus.size()) ? sensorStatus[index] : KL_SENSOR_NOT_CONNECTED;
}

void KL_IfmO3D3Cluster::setStatus(int index, int32_t code)
{
    std::lock_guard<std::mutex> lock(m_deviceMutex);
    if (index >= 0 && index < static_cast<int>(sensorStatus.size()))
        sensorStatus[index] = code;
}

std::shared_ptr<ifm3d::O3D> KL_IfmO3D3Cluster::device(int index)
{
    // The returned copy keeps the camera object alive after the lock is released, even if
    // disconnectSensor() takes it out of the map meanwhile. Callers must expect null.
    std::lock_guard<std::mutex> lock(m_deviceMutex);
    auto it = o3dDevices.find(index);
    return it == o3dDevices.end() ? nullptr : it->second;
}

std::shared_ptr<ifm3d::FrameGrabber> KL_IfmO3D3Cluster::grabber(int index)
{
    std::lock_guard<std::mutex> lock(m_deviceMutex);
    auto it = frameGrabbers.find(index);
    return it == frameGrabbers.end() ? nullptr : it->second;
}

std::string KL_IfmO3D3Cluster::deviceValue(int index, const std::string& key, const std::string& fallback)
{
    // An index out of range gives the fallback, just like a missing key.
    if (index < 0 || index >= static_cast<int>(deviceConfigs.size()))
        return fallback;
    return deviceConfigs[index].get<std::string>(key, fallback);
}

int32_t KL_IfmO3D3Cluster::sensorId(int index) const
{
    return index >= 0 && index < static_cast<int>(sensorIds.size()) ? sensorIds[index] : -1;
}

bool KL_IfmO3D3Cluster::pause(std::chrono::nanoseconds d)
{
    m_clock.sleepFor(d);
    // Turns an interruption into a return value. Boost clears the request when it throws, so a
    // caller must act on false: a later interruption point would no longer notice it.
    try {
        boost::this_thread::interruption_point();
    } catch (const boost::thread_interrupted&) {
        return false;
    }
    return true;
}

// Polls on the clock, so a test clock decides how long a second is; a
// deferred future never counts as ready.
template <class Future>
bool KL_IfmO3D3Cluster::ready(const Future& future, std::chrono::nanoseconds timeout)
{
    const auto end = m_clock.now() + timeout;
    for (;;) {
        // The future is tested before the time, so a result that arrives during the last sleep
        // still counts and a timeout of zero still tests once. An invalid future waits out the
        // timeout and gives false.
        if (future.valid() && future.wait_for(0s) == std::future_status::ready)
            return true;
        const auto now = m_clock.now();
        if (now >= end)
            return false;
        // The last sleep is cut to the time left: a timeout of 25 ms sleeps 10, 10 and 5 ms.
        m_clock.sleepFor(std::min<std::chrono::nanoseconds>(10ms, end - now));
    }
}

// --- discovery ---------------------------------------------------------------------

std::vector<pt::ptree> KL_IfmO3D3Cluster::discoverSensors()
{
    BOOST_LOG_TRIVIAL(info) << "Searching for IFM devices...";
    kltrk::ifm3d::IFMDeviceDiscovery discovery(m_clock);
    return describeSensors(discovery.NetworkSearch());
}

std::vector<pt::ptree> KL_IfmO3D3Cluster::describeSensors(const std::vector<kltrk::ifm3d::IFMNetworkDevice>& found)
{
    if (found.empty())
        BOOST_LOG_TRIVIAL(warning) << "Didn't find any :-(\nMake sure your network mask is set to 255.255.255.0";
    else
        BOOST_LOG_TRIVIAL(info) << "Found " << found.size() << " device(s)";

    std::vector<pt::ptree> descriptors;
    for (const auto& d : found) {
        // 169.254 is the IPv4 link-local range, from which a device picks an address when it was
        // given none. Such a camera gets no descriptor, although the number logged above includes
        // it.
        if (d.ipAddress.compare(0, 7, "169.254") == 0)
            continue;
        BOOST_LOG_TRIVIAL(info) << d.ipAddress << " (" << d.serialNumber << ")";
        pt::ptree s;
        // Each descriptor carries the same Id, so only the address and the serial number tell the
        // found cameras apart.
        s.put("Id", "0");
        s.put("DeviceConfig.IpHostname", d.ipAddress);
        s.put("DeviceConfig.SerialNo", d.serialNumber);
        s.put("CamView.DataType", "XYZIF");
        s.put("CamView.IsCalibrated", "false");
        s.put("CamView.ImageSize", "352 264");
        // Half of the image size above: 352 / 2 = 176 and 264 / 2 = 132.
        s.put("CamView.ImageCenter", "176 132");
        s.put("CamView.FocLength", "353.5");
        s.put("Found", "true");
        descriptors.push_back(s);
    }
    return descriptors;
}

bool KL_IfmO3D3Cluster::verifySensor(const pt::ptree& descriptor)
{
    const std::string address = descriptor.get<std::string>("DeviceConfig.IpHostname", "");
    const std::string serial = descriptor.get<std::string>("DeviceConfig.SerialNo", "");
    std::string fault;
    try {
        // This camera object is temporary and never enters o3dDevices, so the check leaves
        // connected sensors alone. Whatever goes wrong ends as text in fault. An unreadable MAC
        // address comes back as "", fails the comparison and so rejects the device too.
        auto o3d = std::make_shared<ifm3d::O3D>(address, ifm3d::DEFAULT_XMLRPC_PORT, m_password);
        const ifm3d::SemVer version = o3d->FirmwareVersion();
        if (!firmwareAccepted(version)) {
            std::ostringstream text;
            text << "it runs firmware " << version << " instead of " << requiredFwVersion;
            fault = text.str();
        } else if (!macMatchesSerial(macOf(o3d->ToJSON()), serial)) {
            fault = "its MAC address does not match the serial number it announced";
        }
    } catch (const std::exception& e) {
        fault = "it does not answer as an O3D3xx camera (" + KL_printable(e.what()) + ")";
    }
    if (fault.empty())
        return true;
    BOOST_LOG_TRIVIAL(warning) << "The device at " << address << " (" << serial << ") is not used: " << fault;
    return false;
}

bool KL_IfmO3D3Cluster::firmwareAccepted(const ifm3d::SemVer& version) const
{
    if (requiredFwVersion.empty())
        return true;
    // A required version that cannot be parsed matches nothing, so each camera is then refused.
    const auto required = ifm3d::SemVer::Parse(requiredFwVersion);
    return required && *required == version;
}

// --- connection --------------------------------------------------------------------

bool KL_IfmO3D3Cluster::connect()
{
    // recoverSensor() tries once more without a reboot before it starts a reset thread. connect()
    // does not wait for that thread, so a camera being rebooted is not among those configured
    // below.
    for (int i = 0; i < sensorCount; ++i)
        if (!connectSensor(i, false))
            recoverSensor(i);

    std::vector<boost::thread> configurers;
    for (int i = 0; i < sensorCount; ++i)
        if (status(i) == KL_SENSOR_OK)
            configurers.emplace_back([this, i] { configureSensor(i); });
    // Every configuring thread is waited for, even by an interrupted caller.
    boost::this_thread::disable_interruption waitForAll;
    // join() is an interruption point: without the guard above it could throw and leave threads
    // running that still use this object.
    for (auto& t : configurers)
        t.join();
    // Read after the joins, because configureSensor() sets a camera it rejects to not connected.
    return (state() & KL_SENSOR_NOT_CONNECTED) == 0;
}

bool KL_IfmO3D3Cluster::disconnect()
{
    // The reset threads go first, since one still running could connect its camera again and
    // refill the maps emptied below. An interrupted thread ends at its next interruption point, so
    // join() can take a moment.
    for (auto& entry : resetThreads) {
        if (entry.second.joinable()) {
            entry.second.interrupt();
            entry.second.join();
        }
    }
    resetThreads.clear();
    for (int i = 0; i < static_cast<int>(sensorStatus.size()); ++i) {
        // The status changes before the grabber is stopped, so frameReceived() ignores frames that
        // still arrive and no new grab picks this camera.
        setStatus(i, KL_SENSOR_NOT_CONNECTED);
        disconnectSensor(i);
    }
    std::map<int, std::shared_ptr<ifm3d::FrameGrabber>> grabbers;
    std::map<int, std::shared_ptr<ifm3d::O3D>> devices;
    {
        // Takes out what may be left under other indexes. The maps are swapped under the lock but
        // destroyed after it: a callback still running may need m_deviceMutex, for instance in
        // status(), and the grabber would wait for it forever.
        std::lock_guard<std::mutex> lock(m_deviceMutex);
        grabbers.swap(frameGrabbers);
        devices.swap(o3dDevices);
    }
    return true;  // the grabbers stop (and their threads end) as they go here
}

bool KL_IfmO3D3Cluster::connectSensor(int index, bool reboot)
{
    if (index < 0 || index >= sensorCount)
        return false;
    bool connected = false;
    // boost::thread_interrupted does not derive from std::exception and needs its own handler;
    // otherwise an interrupted reset thread would leave without disconnectSensor().
    try {
        connected = connectOnce(index, reboot);
    } catch (const boost::thread_interrupted&) {
        disconnectSensor(index);
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "Failed to connect sensor #" << sensorId(index) << ": " << e.what();
        disconnectSensor(index);
    }
    // A camera that could not be connected is never left busy.
    if (!connected)
        setStatus(index, KL_SENSOR_NOT_CONNECTED);
    return connected;
}

bool KL_IfmO3D3Cluster::connectOnce(int index, bool reboot)
{
    const std::string address = deviceValue(index, "IpHostname", "");
    if (address.empty())
        return false;
    if (reboot && !rebootSensor(address))
        return false;

    BOOST_LOG_TRIVIAL(debug) << "Connecting to " << address << "...";
    // Set only after the reboot, so a camera being reset keeps the code KL_SENSOR_RESETTING until
    // it is back.
    setStatus(index, KL_SENSOR_CONNECTING);
    // A strike is an exception or a grabber that did not start in time, each followed by a pause
    // of 1 s. Wrong firmware ends the loop at once, as another try would find the same version.
    // Each way out but success drops the half-made connection.
    for (int strike = 1; strike <= 3; ++strike) {
        Attempt result;
        try {
            result = attemptConnection(index, address);
        } catch (const boost::thread_interrupted&) {
            disconnectSensor(index);
            return false;
        } catch (const std::exception& e) {
            BOOST_LOG_TRIVIAL(error) << "Exception generated by ifm3d - Strike " << strike;
            BOOST_LOG_TRIVIAL(debug) << e.what();
            if (!pause(1s)) {
                disconnectSensor(index);
                return false;
            }
            continue;
        }
        if (result == Attempt::Connected)
            return true;
        if (result == Attempt::WrongFirmware) {
            disconnectSensor(index);
            return false;
        }
        BOOST_LOG_TRIVIAL(error) << "Failed to start the frame grabber - Strike " << strike;
        if (!pause(1s)) {
            disconnectSensor(index);
            return false;
        }
    }
    disconnectSensor(index);
    return false;
}

bool KL_IfmO3D3Cluster::rebootSensor(const std::string& address)
{
    if (!KL_Ping(address, 5, m_clock)) {
        BOOST_LOG_TRIVIAL(error) << "Unable to ping an O3D3xx sensor at [" << address << "]";
        return false;
    }
    // The destructor puts the log level back on each way out, exceptions included. It sets Warning
    // whatever the level was before.
    struct LogLevelBack {
        ~LogLevelBack() { ifm3d::Logger::Get().SetLogLevel(ifm3d::LogLevel::Warning); }
    } levelBack;
    bool back = false;
    try {
        auto temporary = std::make_shared<ifm3d::O3D>(address, ifm3d::DEFAULT_XMLRPC_PORT, m_password);
        ifm3d::SWUpdater updater(temporary, ifm3d::SWUpdater::ProgressCallback(), ifm3d::SWUPDATER_RECOVERY_PORT);
        BOOST_LOG_TRIVIAL(info) << "Rebooting sensor " << address;
        updater.RebootToProductive();
        // Polling a camera that is restarting fails again and again, so the library's log is
        // silenced until levelBack goes.
        ifm3d::Logger::Get().SetLogLevel(ifm3d::LogLevel::None);
        BOOST_LOG_TRIVIAL(debug) << "Waiting for it to come back... (this might take a couple of minutes)";
        // Up to 181 polls of at most 1000 ms, about three minutes. The short polls let an
        // interruption from disconnect() be noticed between two of them rather than after the
        // whole wait.
        for (int i = 0; i < 181 && !back; ++i) {
            back = updater.WaitForProductive(1000);
            boost::this_thread::interruption_point();
        }
    } catch (const boost::thread_interrupted&) {
        return false;
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "Failed to reboot the sensor at [" << address << "]: " << e.what();
        return false;
    }
    if (back)
        BOOST_LOG_TRIVIAL(debug) << address << " came back";
    else
        BOOST_LOG_TRIVIAL(error) << "The sensor never came back. Giving up.";
    return back;
}

KL_IfmO3D3Cluster::Attempt KL_IfmO3D3Cluster::attemptConnection(int index, const std::string& address)
{
    // Clears what an earlier strike left behind, so a new grabber never meets an old one of the
    // same camera.
    disconnectSensor(index);
    auto o3d = std::make_shared<ifm3d::O3D>(address, ifm3d::DEFAULT_XMLRPC_PORT, m_password);
    {
        std::lock_guard<std::mutex> lock(m_deviceMutex);
        // Stored before the first query to the camera: if that throws, the caller's
        // disconnectSensor() finds the object and drops it. The grabber below is stored before its
        // start for the same reason.
        o3dDevices[index] = o3d;
    }
    const ifm3d::SemVer version = o3d->FirmwareVersion();
    if (!firmwareAccepted(version)) {
        BOOST_LOG_TRIVIAL(error) << "IFM sensor connected to " << address << " is running FW.ver. " << version
                                 << " instead of required version " << requiredFwVersion
                                 << ". Please install the required FW.";
        return Attempt::WrongFirmware;
    }
    auto fg = std::make_shared<ifm3d::FrameGrabber>(o3d);
    {
        std::lock_guard<std::mutex> lock(m_deviceMutex);
        frameGrabbers[index] = fg;
    }
    // The error handlers are in place before Start(), so errors during the start are reported as
    // well.
    fg->OnError([this, index](const ifm3d::Error& e) { dumpSensorInfo(index, "O3D3XX error", e.code(), e.message()); });
    fg->OnAsyncError([this, index](int code, const std::string& message) {
        dumpSensorInfo(index, "O3D3XX asynchronous error", code, message);
    });
    fg->OnAsyncNotification([](const std::string& id, const std::string& message) {
        BOOST_LOG_TRIVIAL(warning) << "O3D3XX asynchronous notification [" << id << "]:\n" << message;
    });
    // frameReceived() requires all four buffers; with one missing from this list it would drop
    // each frame.
    const ifm3d::BufferList buffers = {ifm3d::buffer_id::NORM_AMPLITUDE_IMAGE, ifm3d::buffer_id::XYZ,
                                       ifm3d::buffer_id::CONFIDENCE_IMAGE, ifm3d::buffer_id::DIAGNOSTIC};
    if (!ready(fg->Start(buffers), 1s))
        return Attempt::NotStarted;
    fg->OnNewFrame([this, index](ifm3d::Frame::Ptr frame) { frameReceived(index, std::move(frame)); });
    BOOST_LOG_TRIVIAL(debug) << "Connected to camera at [" << address << "] - camera fw version is " << version;
    // Comes last, because the grab and frameReceived() pass over a camera whose status is not OK.
    setStatus(index, KL_SENSOR_OK);
    return Attempt::Connected;
}

void KL_IfmO3D3Cluster::disconnectSensor(int index)
{
    std::shared_ptr<ifm3d::FrameGrabber> fg;
    std::shared_ptr<ifm3d::O3D> o3d;
    {
        // Only the pointers are taken under the lock. Whoever comes next finds no entry, so a
        // grabber is not stopped twice, and the wait of up to 2 s for Stop() does not block
        // status() or device(). The status is left to the caller.
        std::lock_guard<std::mutex> lock(m_deviceMutex);
        auto g = frameGrabbers.find(index);
        if (g != frameGrabbers.end()) {
            fg = std::move(g->second);
            frameGrabbers.erase(g);
        }
        auto d = o3dDevices.find(index);
        if (d != o3dDevices.end()) {
            o3d = std::move(d->second);
            o3dDevices.erase(d);
        }
    }
    if (fg) {
        // A std::exception from Stop() ends here, so callers can use this method inside their own
        // catch blocks.
        try {
            if (!ready(fg->Stop(), 2s))
                BOOST_LOG_TRIVIAL(warning) << "Failed to stop sensor #" << sensorId(index) << "'s frame grabber";
        } catch (const std::exception& e) {
            BOOST_LOG_TRIVIAL(warning) << "Failed to stop sensor #" << sensorId(index) << "'s frame grabber";
            BOOST_LOG_TRIVIAL(debug) << e.what();
        }
    }
    // Dropped outside the lock: a grabber waits for its running callback.
}

void KL_IfmO3D3Cluster::recoverSensor(int index)
{
    if (index < 0 || index >= sensorCount)
        return;
    {
        // The busy test and the change to connecting happen under one lock, so of two callers only
        // one goes on to recover the camera.
        std::lock_guard<std::mutex> lock(m_deviceMutex);
        if (sensorStatus[index] & KL_SENSOR_BUSY_MASK)
            return;
        sensorStatus[index] = KL_SENSOR_CONNECTING;
    }
    if (connectSensor(index, false))
        return;
    // connectSensor() has just set the camera to not connected. This code makes it busy again, so
    // further calls return early while the reboot runs.
    setStatus(index, KL_SENSOR_RESETTING);
    BOOST_LOG_TRIVIAL(info) << "Attempting to reset sensor #" << sensorId(index);
    // An earlier reset thread of this camera has finished its work (the
    // camera left the busy codes); it ends before the new one starts.
    auto old = resetThreads.find(index);
    if (old != resetThreads.end() && old->second.joinable())
        old->second.join();
    // A reboot can take minutes; in a thread of its own it does not hold up grabs from the other
    // cameras.
    resetThreads[index] = boost::thread([this, index] { connectSensor(index, true); });
}

// --- configuration -----------------------------------------------------------------

bool KL_IfmO3D3Cluster::configureSensor(int index)
{
    std::string failure;
    try {
        auto o3d = device(index);
        // A camera that is already gone has nothing to configure. This does not count as a
        // failure, and its status stays as it is.
        if (!o3d)
            return true;
        ifm3d::json j = o3d->ToJSON();
        using ptr = ifm3d::json::json_pointer;
        const ptr triggerMode("/ifm3d/Apps/0/TriggerMode");
        const ptr rectification("/ifm3d/Apps/0/Imager/EnableRectificationAmplitudeImage");
        if (!j.contains(triggerMode) || j.at(triggerMode) != "2") {
            BOOST_LOG_TRIVIAL(warning) << "This sensor was not set to use the proper trigger mode! -> Forcing O3D3 #"
                                       << index << " to \"Process Interface\" trigger mode";
            // With a JSON pointer, operator[] creates the entry when it was missing. The whole
            // Apps branch is then sent back, so the other application settings return as they were
            // read.
            j[triggerMode] = "2";
            o3d->FromJSON({{"ifm3d", {{"Apps", j.at(ptr("/ifm3d/Apps"))}}}});
        }
        if (j.contains(rectification) && j.at(rectification) == "true") {
            BOOST_LOG_TRIVIAL(info)
                << "Amplitude image rectification appears to be enabled -> Disabling image rectification for O3D3 #"
                << index;
            // Changes the same document as above, so this second write repeats the trigger mode
            // instead of undoing it.
            j[rectification] = "false";
            o3d->FromJSON({{"ifm3d", {{"Apps", j.at(ptr("/ifm3d/Apps"))}}}});
        }

        const std::string mac = macOf(j);
        if (mac.empty()) {
            failure = "its MAC address cannot be read";
        } else {
            // The fallback with zero groups lets a sensor without a recorded serial run into the
            // mismatch below, where its groups are filled in from the MAC address.
            const std::string serial = deviceValue(index, "SerialNo", "O3D303-00-00-00");
            if (!macMatchesSerial(mac, serial)) {
                BOOST_LOG_TRIVIAL(warning) << "MAC Address for sensor #" << index << " is: " << mac
                                           << " while the recorded serial number is: " << serial
                                           << ". These are not consistent -> marking this sensor as not calibrated";
                // Example: "O3D303-11-22-33" with MAC "00:02:01:40:7C:D1" becomes
                // "O3D303-40-7C-D1". Pairs replace pairs, so the later offsets stay right. A
                // serial under 15 characters is swapped for the default first, because replace()
                // throws when it starts past the end.
                std::string fixed = serial.size() >= 15 ? serial : std::string("O3D303-00-00-00");
                fixed.replace(7, 2, mac, 9, 2);
                fixed.replace(10, 2, mac, 12, 2);
                fixed.replace(13, 2, mac, 15, 2);
                deviceConfigs[index].put("SerialNo", fixed);
                // Here the camera stays in use and loses only its calibration, unlike in the
                // failure case below, which also disconnects it.
                views[index]->isCalibrated = false;
                views[index]->calibrationScore = 0.f;
            }
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure.empty())
        return true;
    // A camera left in another trigger mode would never answer a grab, and
    // one whose identity went unchecked may be another camera than the one
    // calibrated here: it is not used, and its calibration not trusted.
    BOOST_LOG_TRIVIAL(error) << "Failed to configure O3D3 #" << index << ": " << failure;
    setStatus(index, KL_SENSOR_NOT_CONNECTED);
    disconnectSensor(index);
    views[index]->isCalibrated = false;
    views[index]->calibrationScore = 0.f;
    return false;
}

// --- frames ------------------------------------------------------------------------

void KL_IfmO3D3Cluster::zeroNewestFrame(int index)
{
    // Callers hold frameMutex. Frame 0 is the one grabDataFrame() has just rotated in.
    views[index]->writableFrame(0).clear();
}

bool KL_IfmO3D3Cluster::grabDataFrame(int, int id)
{
    if (sensorCount <= 0)
        return true;
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(m_clock.now().time_since_epoch()).count();
    // An unknown id falls back to index 0.
    auto indexOf = [&](int sensor) {
        auto it = idToIndex.find(sensor);
        return it == idToIndex.end() ? 0 : it->second;
    };
    std::vector<int> chosen;
    // Id 0 asks for all sensors. A positive id grabs one sensor only while the last full grab is
    // recent: with an interval of 5 s, a request 4 s after it triggers that sensor alone, while
    // one after 6 s triggers all and starts the interval anew. A lastFullGrabTime of 0 means there
    // was no full grab yet.
    if (id < 0 || (id > 0 && lastFullGrabTime != 0 && now - lastFullGrabTime <= fullGrabInterval)) {
        chosen.push_back(indexOf(id));
    } else {
        for (int i = 0; i < sensorCount; ++i)
            chosen.push_back(i);
        lastFullGrabTime = now;
    }

    std::vector<int> triggered;
    {
        FrameLock lock(frameMutex);
        // The bits are set before the first trigger, so even a quick answer finds its bit. Sensors
        // 0 and 2 give 1 + 4 = 5; a 32-bit mask limits a grab to indexes 0 to 31.
        pendingFrames = 0;
        obstructionBits = 0;
        for (int i : chosen)
            if (i >= 0 && i < 32 && status(i) == KL_SENSOR_OK) {
                pendingFrames |= 1u << i;
                triggered.push_back(i);
            }
    }
    // One stamp in microseconds for the whole grab, so its frames carry the same time whatever the
    // delay between triggers.
    const uint64_t stampUs = static_cast<uint64_t>(now / 1000);
    const auto pauseAfterTrigger = std::chrono::milliseconds(triggerPauseMs);

    for (int i : triggered) {
        {
            // The new slot must be in place before the trigger, as frameReceived() writes to frame
            // 0. The lock ends with this block because that callback needs it while the trigger is
            // being awaited.
            FrameLock lock(frameMutex);
            views[i]->rotateRing(stampUs);
        }
        bool accepted = false;
        try {
            auto fg = grabber(i);
            accepted = fg && ready(fg->SWTrigger(), 1s);
        } catch (const std::exception& e) {
            BOOST_LOG_TRIVIAL(error) << "Exception generated by ifm3d";
            BOOST_LOG_TRIVIAL(debug) << e.what();
        }
        if (!accepted) {
            {
                // With its bit cleared, the wait below does not spend time on a camera that took
                // no trigger.
                FrameLock lock(frameMutex);
                pendingFrames &= ~(1u << i);
            }
            // Called without frameMutex: recovery stops the grabber, which waits for its running
            // callback, and that callback may be waiting for this mutex.
            recoverSensor(i);
            FrameLock lock(frameMutex);
            zeroNewestFrame(i);
        }
        m_clock.sleepFor(pauseAfterTrigger);
    }

    // Waits at most 10 x 100 ms = 1 s, and not at all when the frames are already in.
    for (int check = 0; check < 10; ++check) {
        if (pendingFrames == 0)
            return true;
        m_clock.sleepFor(100ms);
    }
    std::ostringstream text;
    text << "Failed to receive a new frame from sensor(s)";
    {
        FrameLock lock(frameMutex);
        for (int i = 0; i < sensorCount && i < 32; ++i) {
            if (!(pendingFrames & (1u << i)))
                continue;
            zeroNewestFrame(i);
            text << " #" << sensorId(i) << " (" << deviceValue(i, "IpHostname", "unknown") << ")";
            // After this a late frame counts as unexpected in frameReceived(), so it cannot fill
            // the frame cleared here.
            pendingFrames &= ~(1u << i);
        }
    }
    BOOST_LOG_TRIVIAL(warning) << text.str();
    return true;
}

bool KL_IfmO3D3Cluster::bufferMatches(int index, const ifm3d::Frame::Ptr& frame, ifm3d::buffer_id id,
                                      ifm3d::pixel_format format, std::size_t channels)
{
    if (!frame->HasBuffer(id))
        return false;
    const ifm3d::Buffer& b = frame->GetBuffer(id);
    // The diagnostic buffer is no image, so its size is checked instead of its dimensions:
    // frameReceived() copies six 32-bit values, 24 bytes. The channels argument is not used for
    // it.
    if (id == ifm3d::buffer_id::DIAGNOSTIC)
        return b.dataFormat() == format && b.size() >= 6 * sizeof(int32_t);
    const KL_CamView* view = views[index].get();
    return b.dataFormat() == format && b.nchannels() == channels && static_cast<int>(b.width()) == view->width &&
           static_cast<int>(b.height()) == view->height;
}

void KL_IfmO3D3Cluster::frameReceived(int index, ifm3d::Frame::Ptr frame)
{
    if (index < 0 || index >= sensorCount || !frame || status(index) != KL_SENSOR_OK)
        return;
    FrameLock lock(frameMutex);
    // The bit is missing when this camera was not triggered or its frame came after the grab had
    // given up.
    if (!(pendingFrames & (1u << index))) {
        BOOST_LOG_TRIVIAL(warning) << "Received an unexpected frame from sensor #" << sensorId(index)
                                   << "! -> Probable sensor interference.";
        return;
    }
    KL_CamView* view = views[index].get();
    const KL_Frame newest = view->writableFrame(0);
    using ifm3d::buffer_id;
    using ifm3d::pixel_format;
    // These checks keep the pixel loop inside its source buffers and the five planes. A dropped
    // frame leaves its bit set, so grabDataFrame() clears the image when its wait ends.
    if (newest.empty() || newest.size.channels != 5 || newest.size.width != view->width ||
        newest.size.height != view->height ||
        !bufferMatches(index, frame, buffer_id::XYZ, pixel_format::FORMAT_16S, 3) ||
        !bufferMatches(index, frame, buffer_id::NORM_AMPLITUDE_IMAGE, pixel_format::FORMAT_16U, 1) ||
        !bufferMatches(index, frame, buffer_id::CONFIDENCE_IMAGE, pixel_format::FORMAT_8U, 1) ||
        !bufferMatches(index, frame, buffer_id::DIAGNOSTIC, pixel_format::FORMAT_32S, 1)) {
        BOOST_LOG_TRIVIAL(warning) << "Dropped a frame of sensor #" << sensorId(index)
                                   << ": its buffers do not match the view of " << view->width << " x " << view->height
                                   << " pixels";
        return;
    }
    const int W = view->width;
    const int H = view->height;
    const size_t N = static_cast<size_t>(W) * H;
    const int16_t* xyz = frame->GetBuffer(buffer_id::XYZ).ptr<int16_t>(0);
    const uint16_t* amplitude = frame->GetBuffer(buffer_id::NORM_AMPLITUDE_IMAGE).ptr<uint16_t>(0);
    const uint8_t* confidence = frame->GetBuffer(buffer_id::CONFIDENCE_IMAGE).ptr<uint8_t>(0);
    const int32_t* diagnostic = frame->GetBuffer(buffer_id::DIAGNOSTIC).ptr<int32_t>(0);
    const std::vector<int16_t>& logAmplitude = amplitudeTable();

    int32_t* X = newest.plane(0);
    int32_t* Y = newest.plane(1);
    int32_t* Z = newest.plane(2);
    int32_t* I = newest.plane(3);
    int32_t* F = newest.plane(4);
    size_t bad = 0;
    for (size_t p = 0; p < N; ++p) {
        // The source holds X, Y and Z side by side, so pixel 10 is read from elements 30, 31 and
        // 32; the view keeps them in separate planes.
        X[p] = xyz[3 * p];
        Y[p] = xyz[3 * p + 1];
        Z[p] = xyz[3 * p + 2];
        F[p] = confidence[p] & 2;
        // v is not clamped yet. By the table's formula, amplitude 341 gives 254 and 342 gives 255,
        // so from 342 on a pixel counts as too bright below.
        const int v = logAmplitude[amplitude[p]];
        I[p] = std::min(255, std::max(0, v));
        if (F[p] != 0 || v > 254 || Z[p] < depthMin) {
            const int row = static_cast<int>(p / W);
            const int col = static_cast<int>(p % W);
            // Only the middle of the image counts. At 352 x 264 these are columns 89 to 263 and
            // rows 67 to 197, 175 x 131 = 22925 pixels.
            if (std::abs(col - W / 2) < W / 4 && std::abs(row - H / 2) < H / 4)
                ++bad;
        }
    }
    if (static_cast<size_t>(index) >= cameraDiagnostics.size())
        cameraDiagnostics.resize(static_cast<size_t>(index) + 1, std::array<int32_t, 6>{});
    std::copy(diagnostic, diagnostic + 6, cameraDiagnostics[index].begin());
    // The limit is an eighth of the whole image: at 352 x 264 that is 11616, so about half of the
    // middle pixels must be bad before the camera is marked as obstructed.
    if (bad > N / 8)
        obstructionBits |= 1 << index;
    // Comes last, because grabDataFrame() returns once no bit is left and the frame must be
    // complete by then.
    pendingFrames &= ~(1u << index);
}

// --- temperatures and dumps -------------------------------------------------------------

pt::ptree KL_IfmO3D3Cluster::getSensorTemperaturesTree(bool grabFirst)
{
    // Id 0 grabs from all sensors. Without a grab the values are those of the last accepted frame.
    if (grabFirst)
        grabDataFrame(0, 0);
    std::vector<std::array<int32_t, 6>> diagnostics;
    {
        FrameLock lock(frameMutex);
        // Copied under the lock that frameReceived() writes under, so the tree can be built
        // without holding up new frames.
        diagnostics = cameraDiagnostics;
    }
    pt::ptree tree;
    for (int i = 0; i < sensorCount; ++i) {
        const std::array<int32_t, 6> d =
            static_cast<size_t>(i) < diagnostics.size() ? diagnostics[i] : std::array<int32_t, 6>{};
        pt::ptree sensor;
        // "<xmlattr>" is the key under which Boost's property tree keeps XML attributes, so Id
        // becomes an attribute of Sensor.
        sensor.put("<xmlattr>.Id", sensorId(i));
        sensor.put("IlluminationTemp", d[0]);
        sensor.put("FrontEnd1Temp", d[1]);
        sensor.put("FrontEnd2Temp", d[2]);
        sensor.put("Imx6Temp", d[3]);
        tree.add_child("Sensor", sensor);
    }
    return tree;
}

bool KL_IfmO3D3Cluster::dumpDue(int index)
{
    // Test and update share one lock, so errors arriving together lead to one dump. The time is
    // noted before the dump is made, so a failed dump also holds back the next one.
    std::lock_guard<std::mutex> lock(m_dumpMutex);
    const auto now = m_clock.now();
    auto it = m_lastDump.find(index);
    if (it != m_lastDump.end() && now - it->second < kDumpInterval)
        return false;
    m_lastDump[index] = now;
    return true;
}

void KL_IfmO3D3Cluster::pruneDumps(int32_t id)
{
    namespace fs = boost::filesystem;
    // With an error code a folder that does not exist ends the loop instead of throwing.
    boost::system::error_code ec;
    std::map<std::string, std::set<std::string>> byPrefix;
    for (fs::directory_iterator it(KL_Path(kDumpFolder), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        for (const char* prefix : kDumpPrefixes) {
            // The closing "-" keeps sensor 1 from matching the files of sensor 12.
            const std::string mine = std::string(prefix) + "Id" + std::to_string(id) + "-";
            if (name.compare(0, mine.size(), mine) == 0)
                byPrefix[mine].insert(name);
        }
    }
    for (auto& entry : byPrefix) {
        auto& names = entry.second;  // oldest first: the names end in their time stamps
        while (names.size() > static_cast<size_t>(kDumpsKept)) {
            // The name is erased from the set whether or not the file could be removed; otherwise
            // the loop would never end.
            fs::remove(fs::path(KL_Path(kDumpFolder)) / *names.begin(), ec);
            names.erase(names.begin());
        }
    }
}

void KL_IfmO3D3Cluster::dumpSensorInfo(int index, const std::string& context, int code, const std::string& message)
{
    if (index < 0 || index >= sensorCount)
        return;
    const std::string address = deviceValue(index, "IpHostname", "?\?-?\?-?\?-??");
    const std::string serial = deviceValue(index, "SerialNo", "O3D303-?\?-?\?-??");
    if (code != 0)
        BOOST_LOG_TRIVIAL(error) << context << " [" << code << "] from " << serial << " (at " << address << "):\n"
                                 << message;
    else
        BOOST_LOG_TRIVIAL(error) << "Dumping info for sensor " << serial << " (at " << address << ")...";
    // The error is logged before this test, so it is seen even when no new files are written.
    if (!dumpDue(index)) {
        BOOST_LOG_TRIVIAL(debug) << "Sensor #" << sensorId(index) << " was dumped less than " << kDumpInterval.count()
                                 << " s ago; no new dump";
        return;
    }

    // The three files of a dump share this suffix. pruneDumps() finds them by the id and sorts
    // them by the stamp, so this order must stay.
    const std::string suffix = "Id" + std::to_string(sensorId(index)) + "-" + localStamp();
    try {
        auto o3d = device(index);
        if (!o3d)
            throw std::runtime_error("the sensor is not connected");
        boost::system::error_code ec;
        boost::filesystem::create_directories(KL_Path(kDumpFolder), ec);

        const std::string trace = "IFMTrace-" + suffix + ".log";
        {
            // The lines are fetched before the file is opened, so a failed request leaves no empty
            // file. The application document below is handled the same way.
            const auto lines = o3d->TraceLogs(1000);
            std::ofstream out(KL_Path(kDumpFolder + trace), std::ios::trunc);
            for (const auto& line : lines)
                out << line << '\n';
        }
        BOOST_LOG_TRIVIAL(info) << "Saved sensor trace to " << trace;

        const std::string app = "IFMApp-" + suffix + ".json";
        {
            const std::string document = o3d->ToJSON().dump();
            std::ofstream out(KL_Path(kDumpFolder + app), std::ios::trunc);
            out << document;
        }
        BOOST_LOG_TRIVIAL(info) << "Saved sensor application to " << app;

        const std::string temps = "IFMTemps-" + suffix + ".xml";
        // No grab here: this method can run inside a grabber's callback, and a grab could lead to
        // stopping that grabber, which waits for its callbacks to end.
        KL_writeXml(KL_Path(kDumpFolder + temps), getSensorTemperaturesTree(false));
        BOOST_LOG_TRIVIAL(info) << "Saved sensor temperatures to " << temps;
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "Failed to dump all the sensor's info to file :-(";
        BOOST_LOG_TRIVIAL(debug) << e.what();
    }
    // Runs after a failed dump too, since some of its files may have been written before the
    // exception.
    pruneDumps(sensorId(index));
}
