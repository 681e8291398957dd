/*
 * Presents one camera of a simulated rig as the frame source a simulated SICK camera draws from,
 * and powers on such cameras for a whole rig. Each source works on a private copy of the rig under
 * its own mutex, because the camera's frame thread asks for times and pictures while a control
 * session may change the schedule. The host functions turn each SICK camera with an address into
 * settings and a source, then hand both to the host's start. The scene file named in the
 * environment takes the same path, once per process.
 */
#include "platform/visionary/kl_visionary_rig_source.h"

#include "sim/kl_sim_rig.h"
#include "sim/kl_sim_scene_file.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>

// The rate and phase come through at(), so a camera index out of range throws here, before
// synchronise can use it in unchecked indexing.
KL_RigVisionarySource::KL_RigVisionarySource(const KL_SimRig& rig, int camera)
    : m_rig(new KL_SimRig(rig)),
      m_camera(camera),
      m_ownRate(rig.cameras.at(camera).frameRate),
      m_ownPhaseMs(rig.cameras.at(camera).phaseMs)
{
}

KL_RigVisionarySource::~KL_RigVisionarySource() = default;

int64_t KL_RigVisionarySource::frameAt(double sceneTime) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rig->frameAt(m_camera, sceneTime);
}

double KL_RigVisionarySource::frameTime(int64_t n) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rig->frameTime(m_camera, n).sceneTime;
}

// The schedule in the rig copy is overwritten, so the values saved at construction are the way
// back: 30 sets rate 30 and phase 0, and a later 0 restores both.
void KL_RigVisionarySource::synchronise(int framesPerSecond)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    KL_SimCamera& c = m_rig->cameras[m_camera];
    c.frameRate = framesPerSecond > 0 ? framesPerSecond : m_ownRate;
    c.phaseMs = framesPerSecond > 0 ? 0.0 : m_ownPhaseMs;
}

bool KL_RigVisionarySource::render(int64_t n, KL_VisionarySimFrame& frame)
{
    KL_SimSickFrame sick;
    {
        // Only rendering needs the rig. Its result is a local, so the copying below runs without
        // holding up frameAt or synchronise.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_rig->renderSick(m_camera, n, sick))
            return false;
    }
    const KL_SimSickParameters& p = sick.parameters;
    frame.timeStampMs = sick.timeStampMs;
    frame.params.width = p.width;
    frame.params.height = p.height;
    std::memcpy(frame.params.cam2worldMatrix, p.cameraToWorld, sizeof p.cameraToWorld);
    frame.params.fx = p.fx;
    frame.params.fy = p.fy;
    frame.params.cx = p.cx;
    frame.params.cy = p.cy;
    frame.params.k1 = p.k1;
    frame.params.k2 = p.k2;
    frame.params.p1 = p.p1;
    frame.params.p2 = p.p2;
    frame.params.k3 = p.k3;
    frame.params.f2rc = p.f2rc;
    frame.distance = std::move(sick.distance);
    frame.intensity = std::move(sick.intensity);
    frame.state = std::move(sick.state);
    return true;
}

KL_VisionarySimSettings KL_RigCameraSettings(const KL_SimCamera& camera)
{
    KL_VisionarySimSettings s;
    s.ip = camera.address;
    // An empty serial or MAC in the scene keeps the default from the settings.
    if (!camera.serial.empty())
        s.serialNumber = camera.serial;
    if (!camera.mac.empty())
        s.macAddress = camera.mac;
    return s;
}

int KL_VisionarySimHost::addRigCameras(std::shared_ptr<const KL_SimRig> rig, const KL_Clock& clock)
{
    return addRigCameras(std::move(rig), std::make_shared<KL_SimSceneClock>(clock));
}

int KL_VisionarySimHost::addRigCameras(std::shared_ptr<const KL_SimRig> rig, std::shared_ptr<KL_SimSceneClock> scene)
{
    // The scene begins before the first camera starts, as a running camera's frame thread reads
    // its time.
    scene->begin();
    const KL_Clock& clock = scene->base();
    int started = 0;
    for (int cam = 0; cam < static_cast<int>(rig->cameras.size()); ++cam) {
        const KL_SimCamera& c = rig->cameras[cam];
        if (c.family != KL_SimFamily::Sick || c.address.empty())
            continue;
        // A camera whose address is taken is simulated by another process already.
        if (start(KL_RigCameraSettings(c), std::make_shared<KL_RigVisionarySource>(*rig, cam), clock, scene))
            ++started;
    }
    return started;
}

void KL_VisionarySimHost::powerOnSceneCameras()
{
    // A failed load uses up the one call as well: errors are printed and caught inside, so later
    // calls do nothing.
    static std::once_flag once;
    std::call_once(once, [] {
        const char* path = std::getenv("KL_SIM_SCENE");
        if (!path || !*path)
            return;
        try {
            auto rig = std::make_shared<KL_SimRig>();
            std::string error;
            if (!KL_LoadSimScene(path, *rig, error)) {
                std::cerr << "KL_SIM_SCENE " << path << ": " << error << std::endl;
                return;
            }
            // Exit runs its handlers and destroys statics in the reverse order
            // of their making. The rig's caches (a frame of each camera makes
            // them) and the host (which starts the crypto library) are made
            // before the handler that stops the cameras is registered, so the
            // cameras' threads end before anything they use is destroyed.
            KL_SimSickFrame frame;
            for (int cam = 0; cam < static_cast<int>(rig->cameras.size()); ++cam)
                if (rig->cameras[cam].family == KL_SimFamily::Sick)
                    rig->renderSick(cam, 0, frame);
            instance().addRigCameras(rig, KL_SimSceneClock::process());
            std::atexit([] { instance().clear(); });
        } catch (const std::exception& e) {
            std::cerr << "KL_SIM_SCENE " << path << ": " << e.what() << std::endl;
        }
    });
}
