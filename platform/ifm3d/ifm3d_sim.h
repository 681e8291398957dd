#pragma once
// The simulated ifm O3D cameras behind the ifm3d layer. A camera is known by
// its address: those of the ifm family in the scene file named by
// KL_SIM_SCENE, and any a test registers in-process. Without either, no
// camera answers. A camera's frames come from its frame source, asked for
// the frame of each software trigger at the trigger's time. A camera that
// announces itself also answers the family's discovery on UDP 3321.
#include "platform/ifm3d/ifm3d_device.h"
#include "utilities/kl_clock.h"

class KL_SimRig;
class KL_SimSceneClock;

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ifm3d {
namespace sim {

class GrabberCore;
struct Event;

// One frame in the camera's own form.
struct FrameData {
    int width = 0;
    int height = 0;
    std::vector<std::int16_t> xyz;             // x, y, z per pixel, mm
    std::vector<std::uint16_t> amplitude;      // normalised amplitude
    std::vector<std::uint8_t> confidence;      // bit 0: no valid return
    std::array<std::int32_t, 6> diagnostic{};  // temperatures first
};
// Fills the frame of the trigger at triggerUs (steady clock, microseconds);
// false when the camera has nothing to send.
using FrameSource = std::function<bool(std::uint64_t triggerUs, FrameData& frame)>;

struct CameraSpec {
    std::string ip;
    std::string mac = "00:02:01:40:7C:D1";
    std::string serial;  // empty: the article and the MAC's last three bytes, as shipped
    std::string firmware = "1.23.1522";
    std::string password = DEFAULT_PASSWORD;
    std::string triggerMode = "1";  // as shipped: free run
    bool rectification = true;
    int width = 352;
    int height = 264;
    FrameSource frames;  // none: a frame without any return
    std::vector<std::string> traceLines;
    // Answers discovery requests (below) while it is registered.
    bool announce = false;
};

// The serial number a camera announces.
std::string SerialOf(const CameraSpec& spec);
// The 360-byte discovery reply of a camera.
std::vector<std::uint8_t> DiscoveryReply(const CameraSpec& spec);

// Faults a test can put on a camera; a reboot cures the hangs (start,
// triggers, frames).
struct Faults {
    bool unreachable = false;  // every exchange fails
    bool grabberNeverStarts = false;
    bool ignoresTriggers = false;  // a trigger is never accepted
    bool silent = false;           // accepts triggers, sends no frame
    int rebootWaits = 0;           // failed waits after a reboot; below 0: never back
};

class Camera {
public:
    explicit Camera(CameraSpec spec);

    const std::string& ip() const { return m_spec.ip; }
    void setFaults(const Faults& faults);
    Faults faults() const;
    json parameters() const;
    void setFrameSource(FrameSource source);
    int reboots() const;
    int grabberStarts() const;
    int triggers() const;
    // Reported on the callbacks of every running frame grabber of the camera.
    void raiseError(int code, const std::string& message);
    void raiseAsyncError(int code, const std::string& message);
    void notify(const std::string& id, const std::string& message);

    // Used by the layer.
    void exchange() const;  // throws when the camera does not answer
    SemVer firmware() const;
    void importParameters(const json& patch, const std::string& password);
    std::vector<std::string> traceLogs(int count) const;
    void reboot();
    bool waitForProductive(long timeoutMillis);
    bool render(std::uint64_t triggerUs, FrameData& frame) const;
    void countStart();
    void countTrigger();
    void attach(const std::shared_ptr<GrabberCore>& core);

private:
    void postToGrabbers(const Event& e);

    mutable std::mutex m_mutex;
    CameraSpec m_spec;
    Faults m_faults;
    json m_parameters;
    bool m_rebooting = false;
    int m_waitsLeft = 0;
    int m_reboots = 0;
    int m_starts = 0;
    int m_triggers = 0;
    std::vector<std::weak_ptr<GrabberCore>> m_grabbers;
};

// Registers a camera (replacing one at the same address) and returns it.
std::shared_ptr<Camera> AddCamera(CameraSpec spec);
void RemoveCamera(const std::string& ip);
void ClearCameras();
// The camera at the address, or null.
std::shared_ptr<Camera> FindCamera(const std::string& ip);
// The cameras of the ifm family in the scene file (KL_SIM_SCENE), read once
// before the first camera is looked up.
void LoadScene();
// The scene file's cameras, loaded once: at the layer's first use, a
// connection or a discovery (whichever comes first).
void PowerOnSceneCameras();
// Registers the ifm cameras of a rig, rendered by it at the scene time of
// each trigger: that of the scene clock (SetSceneClock), or the time since
// now on Clock(). Returns the number of cameras.
int AddRigCameras(std::shared_ptr<const KL_SimRig> rig);

// Discovery: every announcing camera answers a request (8 bytes to UDP 3321)
// from its own network with its reply, broadcast from its own address to
// port 3321 of that network, as the cameras do. Only cameras at loopback
// addresses answer, and only requests from loopback, so nothing leaves the
// machine. A camera at an address whose PCIC port another process already
// holds is simulated there: it stays silent here, so a search never hears
// one camera from two programs. Returns the replies sent so far.
int DiscoveryAnswers();

// Clock of the simulated cameras' waits and trigger times: the one set here,
// else the scene clock, else the real one.
void SetClock(const KL_Clock* clock);
const KL_Clock& Clock();
// The scene the cameras show (the process's scene clock for the cameras of
// KL_SIM_SCENE; null: none). A camera shows the scene at the moment it is
// triggered, and the scene stands at that moment until the frame is out, so
// a machine too slow to render in time slows the scene, not the camera.
void SetSceneClock(std::shared_ptr<KL_SimSceneClock> scene);
std::shared_ptr<KL_SimSceneClock> SceneClock();
// Waits (for real, at most the limit) until every trigger, error and
// notification of every camera has reached its callback; true when so.
bool Settle(std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace sim
}  // namespace ifm3d
