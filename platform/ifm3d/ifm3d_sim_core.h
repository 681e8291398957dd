#pragma once
// Inside of the simulated frame grabber (not part of the layer's interface).
#include "platform/ifm3d/ifm3d_framegrabber.h"
#include "platform/ifm3d/ifm3d_sim.h"
#include "sim/kl_sim_scene_clock.h"

#include <condition_variable>
#include <deque>
#include <thread>

namespace ifm3d {
namespace sim {

// Events on their way to a grabber's callbacks; Settle() waits for them.
void eventQueued();
void eventDone();
// A hold of the scene at this moment, while a triggered frame is under way.
KL_SimSceneClock::Hold holdScene();

// The discovery answers of the registered cameras (ifm3d_sim_discovery.cpp).
// False when the camera will not answer (no loopback address, simulated by
// another process, or the discovery port cannot be opened).
bool announceCamera(const CameraSpec& spec);
void withdrawCamera(const std::string& ip);
void withdrawAllCameras();

struct Event {
    enum Kind { Trigger, Error, AsyncError, Notification } kind = Trigger;
    std::uint64_t triggerUs = 0;
    int code = 0;
    std::string id;
    std::string message;
    KL_SimSceneClock::Hold hold;  // a trigger's: released once its frame is out
};

class GrabberCore {
public:
    explicit GrabberCore(std::shared_ptr<Camera> camera);
    ~GrabberCore();

    void onFrame(FrameGrabber::NewFrameCallback cb);
    void onError(FrameGrabber::ErrorCallback cb);
    void onAsyncError(FrameGrabber::AsyncErrorCallback cb);
    void onNotification(FrameGrabber::AsyncNotificationCallback cb);
    std::shared_future<void> start(const std::shared_ptr<GrabberCore>& self, const BufferList& buffers);
    std::shared_future<void> stop();
    std::shared_future<void> trigger();
    // Queued for the callbacks while the grabber runs; dropped otherwise.
    void post(Event event);

private:
    void run();
    void deliver(const Event& event);
    std::shared_future<void> pending();  // a future that never becomes ready
    static std::shared_future<void> ready();

    std::shared_ptr<Camera> m_camera;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Event> m_queue;
    bool m_running = false;
    bool m_stopping = false;
    std::thread m_thread;
    std::vector<buffer_id> m_buffers;
    std::vector<std::promise<void>> m_neverKept;
    FrameGrabber::NewFrameCallback m_onFrame;
    FrameGrabber::ErrorCallback m_onError;
    FrameGrabber::AsyncErrorCallback m_onAsyncError;
    FrameGrabber::AsyncNotificationCallback m_onNotification;
};

}  // namespace sim
}  // namespace ifm3d
