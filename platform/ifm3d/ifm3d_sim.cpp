/*
 * Keeps the simulated cameras in a registry by address and plays their part: parameters, faults,
 * reboots, trace lines and frames. FindCamera() first has the scene file loaded once, which turns
 * its ifm cameras into entries whose frame source renders the scene at the trigger's time. A
 * camera's state is guarded by its own mutex, while the registry, the scene clock and the count of
 * open events each have a global one. Errors and notifications go as events to the attached
 * grabbers, and Settle() waits until that count is zero.
 */
#include "platform/ifm3d/ifm3d_sim.h"

#include "platform/ifm3d/ifm3d_sim_core.h"
#include "sim/kl_sim_rig.h"
#include "sim/kl_sim_scene_clock.h"
#include "sim/kl_sim_scene_file.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <map>
#include <vector>

namespace ifm3d {
namespace sim {

namespace {

std::mutex g_registryMutex;
std::map<std::string, std::shared_ptr<Camera>> g_cameras;
std::once_flag g_sceneOnce;
// Takes precedence over the scene clock; atomic, so Clock() can test it without a lock.
std::atomic<const KL_Clock*> g_clock{nullptr};
std::mutex g_sceneMutex;
std::shared_ptr<KL_SimSceneClock> g_scene;
// Scene clocks set before: a camera thread may still be waiting on one.
std::vector<std::shared_ptr<KL_SimSceneClock>> g_formerScenes;

std::mutex g_eventsMutex;
std::condition_variable g_eventsChanged;
// Events queued by all grabbers and not yet finished or discarded.
long g_events = 0;

// Objects merge key by key, arrays element by element; anything else replaces.
void merge(json& into, const json& patch)
{
    if (patch.is_object() && into.is_object()) {
        // operator[] creates a missing key as null, which the recursive call then replaces with
        // the patch value. A null in the patch is stored as null; it does not remove the key.
        for (auto it = patch.begin(); it != patch.end(); ++it)
            merge(into[it.key()], it.value());
    } else if (patch.is_array() && into.is_array()) {
        // Elements are matched by position: patching [1, 2, 3] with [9] gives [9, 2, 3]. A patch
        // can thus change one field of the first application and keep the rest, but cannot shorten
        // an array.
        for (std::size_t i = 0; i < patch.size(); ++i) {
            if (i < into.size())
                merge(into[i], patch[i]);
            else
                into.push_back(patch[i]);
        }
    } else {
        into = patch;
    }
}

}  // namespace

void eventQueued()
{
    std::lock_guard<std::mutex> lock(g_eventsMutex);
    ++g_events;
}

void eventDone()
{
    std::lock_guard<std::mutex> lock(g_eventsMutex);
    --g_events;
    g_eventsChanged.notify_all();
}

bool Settle(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(g_eventsMutex);
    return g_eventsChanged.wait_for(lock, limit, [] { return g_events == 0; });
}

// Only the pointer is kept, so the clock must outlive its use by the cameras. Null goes back to
// the scene clock or the real one.
void SetClock(const KL_Clock* clock)
{
    g_clock = clock;
}

const KL_Clock& Clock()
{
    if (const KL_Clock* c = g_clock.load())
        return *c;
    std::lock_guard<std::mutex> lock(g_sceneMutex);
    // The reference is used after the lock is released. It stays valid because SetSceneClock()
    // keeps a replaced clock alive.
    if (g_scene)
        return *g_scene;
    return KL_Clock::real();
}

void SetSceneClock(std::shared_ptr<KL_SimSceneClock> scene)
{
    std::lock_guard<std::mutex> lock(g_sceneMutex);
    if (g_scene)
        g_formerScenes.push_back(g_scene);
    g_scene = std::move(scene);
}

std::shared_ptr<KL_SimSceneClock> SceneClock()
{
    std::lock_guard<std::mutex> lock(g_sceneMutex);
    return g_scene;
}

KL_SimSceneClock::Hold holdScene()
{
    // With a clock set by SetClock(), trigger times do not come from the scene clock, so there is
    // no scene to hold.
    if (g_clock.load())
        return nullptr;
    const std::shared_ptr<KL_SimSceneClock> scene = SceneClock();
    return scene ? scene->holdAt(scene->sceneTime()) : nullptr;
}

Camera::Camera(CameraSpec spec) : m_spec(std::move(spec))
{
    // The argument has been moved from, so values are read from m_spec. Numbers and booleans are
    // stored as strings, and a patch has to use the same form.
    m_parameters = {
        {"ifm3d",
         {{"Device", {{"ArticleNumber", "O3D303"}, {"Name", "New sensor"}}},
          {"Net", {{"MACAddress", m_spec.mac}, {"StaticIPv4Address", m_spec.ip}, {"UseDHCP", "false"}}},
          {"Apps", json::array({{{"Name", "ifm3d App"},
                                 {"TriggerMode", m_spec.triggerMode},
                                 {"Imager",
                                  {{"Type", "under5m_moderate"},
                                   {"ExposureTime", "1000"},
                                   {"EnableRectificationAmplitudeImage", m_spec.rectification ? "true" : "false"},
                                   {"EnableRectificationDistanceImage", "false"}}}}})}}}};
}

void Camera::setFaults(const Faults& faults)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults = faults;
}

Faults Camera::faults() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_faults;
}

json Camera::parameters() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_parameters;
}

void Camera::setFrameSource(FrameSource source)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_spec.frames = std::move(source);
}

int Camera::reboots() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reboots;
}

int Camera::grabberStarts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_starts;
}

int Camera::triggers() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_triggers;
}

void Camera::countStart()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_starts;
}

void Camera::countTrigger()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_triggers;
}

void Camera::attach(const std::shared_ptr<GrabberCore>& core)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Held weakly, so the camera does not keep a grabber alive after its owner has dropped it.
    m_grabbers.push_back(core);
}

void Camera::postToGrabbers(const Event& e)
{
    std::vector<std::weak_ptr<GrabberCore>> grabbers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The list is copied so that post(), which takes the grabber's mutex, runs without the
        // camera's mutex held.
        grabbers = m_grabbers;
    }
    for (auto& weak : grabbers)
        if (auto core = weak.lock())
            core->post(e);
}

void Camera::raiseError(int code, const std::string& message)
{
    Event e;
    e.kind = Event::Error;
    e.code = code;
    e.message = message;
    postToGrabbers(e);
}

void Camera::raiseAsyncError(int code, const std::string& message)
{
    Event e;
    e.kind = Event::AsyncError;
    e.code = code;
    e.message = message;
    postToGrabbers(e);
}

void Camera::notify(const std::string& id, const std::string& message)
{
    Event e;
    e.kind = Event::Notification;
    e.id = id;
    e.message = message;
    postToGrabbers(e);
}

// Takes m_mutex itself, and that mutex is not recursive: callers must call this before they lock,
// as firmware(), importParameters() and reboot() do.
void Camera::exchange() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_faults.unreachable || m_rebooting)
        throw Error(IFM3D_XMLRPC_TIMEOUT, "no answer from " + m_spec.ip);
}

SemVer Camera::firmware() const
{
    exchange();
    std::lock_guard<std::mutex> lock(m_mutex);
    auto v = SemVer::Parse(m_spec.firmware);
    if (!v)
        throw Error(IFM3D_XMLRPC_FAILURE, "unreadable firmware version");
    return *v;
}

void Camera::importParameters(const json& patch, const std::string& password)
{
    exchange();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Checked before the merge, so a refused import leaves the parameters unchanged.
    if (password != m_spec.password)
        throw Error(IFM3D_INVALID_PASSWORD, "the camera refused the password");
    merge(m_parameters, patch);
}

std::vector<std::string> Camera::traceLogs(int count) const
{
    exchange();
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto& lines = m_spec.traceLines;
    // A negative count becomes 0 and one that is too large becomes the number of lines. With ten
    // lines and a count of 3, the last three are returned in their stored order.
    const std::size_t n = std::min(lines.size(), static_cast<std::size_t>(std::max(count, 0)));
    return std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(n), lines.end());
}

void Camera::reboot()
{
    exchange();
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_reboots;
    // Cleared only by waitForProductive(). Until a wait succeeds, exchange() keeps failing however
    // much time passes, and a second reboot() throws without being counted.
    m_rebooting = true;
    m_waitsLeft = m_faults.rebootWaits;
    // A reboot cures a hung camera.
    m_faults.grabberNeverStarts = false;
    m_faults.ignoresTriggers = false;
    m_faults.silent = false;
}

bool Camera::waitForProductive(long timeoutMillis)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_rebooting)
            return true;
        // With rebootWaits at 2, the first two waits sleep for their whole timeout and return
        // false, and the third returns true at once. A negative value is never counted down, so
        // the camera stays away.
        if (m_waitsLeft == 0) {
            m_rebooting = false;
            return true;
        }
        if (m_waitsLeft > 0)
            --m_waitsLeft;
    }
    // Sleeps without the mutex, so other threads can still query the camera meanwhile.
    Clock().sleepFor(std::chrono::milliseconds(timeoutMillis));
    return false;
}

bool Camera::render(std::uint64_t triggerUs, FrameData& frame) const
{
    FrameSource source;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The source is copied and called without the mutex, so a slow rendering does not block
        // the camera's other calls. The size set here is a default that the source may overwrite.
        source = m_spec.frames;
        frame.width = m_spec.width;
        frame.height = m_spec.height;
    }
    if (source)
        return source(triggerUs, frame);
    // Nothing in front of the camera: no pixel has a valid return.
    const std::size_t n = static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height);
    // At 352 x 264 this makes 278,784 zero coordinates and 92,928 confidence bytes with bit 0 set.
    frame.xyz.assign(3 * n, 0);
    frame.amplitude.assign(n, 0);
    frame.confidence.assign(n, 1);
    return true;
}

std::shared_ptr<Camera> AddCamera(CameraSpec spec)
{
    auto camera = std::make_shared<Camera>(spec);
    {
        std::lock_guard<std::mutex> lock(g_registryMutex);
        // Registered before it is announced, so a camera found by discovery can already be looked
        // up. Grabbers built on a replaced camera keep using the old object.
        g_cameras[spec.ip] = camera;
    }
    // A camera that replaces another at its address answers in its place.
    withdrawCamera(spec.ip);
    if (spec.announce)
        announceCamera(spec);
    return camera;
}

void RemoveCamera(const std::string& ip)
{
    withdrawCamera(ip);
    std::lock_guard<std::mutex> lock(g_registryMutex);
    g_cameras.erase(ip);
}

void ClearCameras()
{
    withdrawAllCameras();
    std::lock_guard<std::mutex> lock(g_registryMutex);
    g_cameras.clear();
}

std::shared_ptr<Camera> FindCamera(const std::string& ip)
{
    // Must come before the lock: loading the scene registers cameras through AddCamera(), which
    // takes the same mutex.
    PowerOnSceneCameras();
    std::lock_guard<std::mutex> lock(g_registryMutex);
    auto it = g_cameras.find(ip);
    return it == g_cameras.end() ? nullptr : it->second;
}

void PowerOnSceneCameras()
{
    // Nothing that LoadScene() calls may look up a camera, because FindCamera() would enter this
    // call_once again and wait for itself.
    std::call_once(g_sceneOnce, LoadScene);
}

void LoadScene()
{
    const char* path = std::getenv("KL_SIM_SCENE");
    if (!path || !*path)
        return;
    auto rig = std::make_shared<KL_SimRig>();
    std::string error;
    if (!KL_LoadSimScene(path, *rig, error)) {
        std::cerr << "KL_SIM_SCENE " << path << ": " << error << '\n';
        return;
    }
    // The scene begins now, on the clock the daemon's waits go by.
    SetSceneClock(KL_SimSceneClock::process());
    KL_SimSceneClock::process()->begin();
    // Comes after the scene clock is set, because the frame sources capture that clock on
    // registration.
    AddRigCameras(rig);
}

int AddRigCameras(std::shared_ptr<const KL_SimRig> rig)
{
    const auto startUs =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock().now().time_since_epoch()).count();
    // Fixed at registration: a clock set later does not change how these cameras turn trigger
    // times into scene times.
    const std::shared_ptr<KL_SimSceneClock> scene = g_clock.load() ? nullptr : SceneClock();
    int added = 0;
    for (int cam = 0; cam < static_cast<int>(rig->cameras.size()); ++cam) {
        const KL_SimCamera& c = rig->cameras[cam];
        // Skipped cameras still advance cam, which must stay the rig's own index for renderIfm().
        if (c.family != KL_SimFamily::Ifm)
            continue;
        CameraSpec spec;
        spec.ip = c.address;
        spec.serial = c.serial;
        spec.announce = true;
        // An empty MAC or firmware in the rig keeps the default of CameraSpec.
        if (!c.mac.empty())
            spec.mac = c.mac;
        if (!c.firmware.empty())
            spec.firmware = c.firmware;
        spec.width = c.width;
        spec.height = c.height;
        // Shared through a pointer because Camera::render() copies the source for each frame; a
        // counter held by value would give every copy the same number.
        auto triggers = std::make_shared<std::atomic<std::uint64_t>>(0);
        spec.frames = [rig, cam, startUs, scene, triggers](std::uint64_t triggerUs, FrameData& frame) {
            const auto zeroUs =
                scene
                    ? std::chrono::duration_cast<std::chrono::microseconds>(scene->timeOf(0).time_since_epoch()).count()
                    : startUs;
            // Both times are converted before subtracting, so a trigger ahead of the zero point
            // gives negative seconds instead of a wrapped unsigned value. A trigger at 12,500,000
            // with zero at 10,000,000 is scene time 2.5.
            const double sceneTime = (static_cast<double>(triggerUs) - static_cast<double>(zeroUs)) / 1e6;
            KL_SimIfmFrame f;
            // On false, deliver() sends no frame, though the trigger number has been used up.
            if (!rig->renderIfm(cam, sceneTime, (*triggers)++, f))
                return false;
            frame.width = f.width;
            frame.height = f.height;
            frame.xyz = std::move(f.xyz);
            frame.amplitude = std::move(f.amplitude);
            frame.confidence = std::move(f.confidence);
            std::copy(std::begin(f.diagnostic), std::end(f.diagnostic), frame.diagnostic.begin());
            return true;
        };
        AddCamera(spec);
        ++added;
    }
    return added;
}

}  // namespace sim
}  // namespace ifm3d
