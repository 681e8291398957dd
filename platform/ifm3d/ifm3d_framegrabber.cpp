/*
 * Streams the frames and messages of a simulated camera to callbacks. FrameGrabber passes its
 * calls to a shared GrabberCore, which queues events under its mutex and delivers them one by one
 * on a worker thread: post() adds an event, run() takes it out and deliver() picks the callback,
 * rendering the image first for a trigger. Callbacks run without the mutex held, so they can
 * trigger again or replace a callback. An event that enters the queue is counted with
 * eventQueued() and needs exactly one eventDone(), because Settle() waits for that count to reach
 * zero.
 */
#include "platform/ifm3d/ifm3d_framegrabber.h"

#include "platform/ifm3d/ifm3d_sim_core.h"

#include <cstring>

namespace ifm3d {

std::size_t bytesPerValue(pixel_format format)
{
    switch (format) {
    case pixel_format::FORMAT_8U:
    case pixel_format::FORMAT_8S:
        return 1;
    case pixel_format::FORMAT_16U:
    case pixel_format::FORMAT_16S:
        return 2;
    case pixel_format::FORMAT_32U:
    case pixel_format::FORMAT_32S:
    case pixel_format::FORMAT_32F:
        return 4;
    }
    return 1;
}

Buffer::Buffer(std::size_t width, std::size_t height, std::size_t nchannels, pixel_format format)
    : m_width(width),
      m_height(height),
      m_nchannels(nchannels),
      m_format(format),
      m_data(width * height * nchannels * bytesPerValue(format), 0)
{
}

Buffer& Frame::GetBuffer(buffer_id id)
{
    auto it = m_buffers.find(id);
    if (it == m_buffers.end())
        throw Error(IFM3D_BUFFER_ID_NOT_AVAILABLE, "buffer " + std::to_string(static_cast<std::uint64_t>(id)));
    return it->second;
}

// The camera is looked up once, here. A null device or an address without a camera leaves the core
// without one, and its start() then returns a future that never becomes ready.
FrameGrabber::FrameGrabber(Device::Ptr device, std::optional<std::uint16_t>)
    : m_device(std::move(device)),
      m_core(std::make_shared<sim::GrabberCore>(m_device ? sim::FindCamera(m_device->IP()) : nullptr))
{
}

FrameGrabber::~FrameGrabber()
{
    // Stopped explicitly, not left to the core's destructor: a camera that is posting an event can
    // hold the core a little longer than this object lives.
    m_core->stop();
}

void FrameGrabber::OnNewFrame(NewFrameCallback callback)
{
    m_core->onFrame(std::move(callback));
}
void FrameGrabber::OnError(ErrorCallback callback)
{
    m_core->onError(std::move(callback));
}
void FrameGrabber::OnAsyncError(AsyncErrorCallback callback)
{
    m_core->onAsyncError(std::move(callback));
}
void FrameGrabber::OnAsyncNotification(AsyncNotificationCallback callback)
{
    m_core->onNotification(std::move(callback));
}

std::shared_future<void> FrameGrabber::Start(const BufferList& buffers, const std::optional<json>&)
{
    return m_core->start(m_core, buffers);
}

std::shared_future<void> FrameGrabber::Stop()
{
    return m_core->stop();
}

std::shared_future<void> FrameGrabber::SWTrigger()
{
    return m_core->trigger();
}

namespace sim {

namespace {

// Brings the three ways to name a buffer to one type, so the int 300 and CONFIDENCE_IMAGE select
// the same image. Values are not checked here; deliver() passes over ids it has no image for.
buffer_id idOf(const std::variant<std::uint64_t, int, buffer_id>& v)
{
    if (const auto* id = std::get_if<buffer_id>(&v))
        return *id;
    if (const auto* n = std::get_if<std::uint64_t>(&v))
        return static_cast<buffer_id>(*n);
    return static_cast<buffer_id>(static_cast<std::uint64_t>(std::get<int>(v)));
}

template <class T>
Buffer bufferOf(const std::vector<T>& values, int width, int height, std::size_t channels, pixel_format format)
{
    Buffer b(static_cast<std::size_t>(width), static_cast<std::size_t>(height), channels, format);
    // Copies only when the byte counts agree exactly; otherwise the image keeps its size and stays
    // zero. For 352 x 264 points of three 16-bit values both sides must be 557,568 bytes.
    if (values.size() * sizeof(T) == b.size())
        std::memcpy(b.ptr<std::uint8_t>(0), values.data(), b.size());
    return b;
}

}  // namespace

GrabberCore::GrabberCore(std::shared_ptr<Camera> camera) : m_camera(std::move(camera))
{
}

GrabberCore::~GrabberCore()
{
    stop();
}

void GrabberCore::onFrame(FrameGrabber::NewFrameCallback cb)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_onFrame = std::move(cb);
}
void GrabberCore::onError(FrameGrabber::ErrorCallback cb)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_onError = std::move(cb);
}
void GrabberCore::onAsyncError(FrameGrabber::AsyncErrorCallback cb)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_onAsyncError = std::move(cb);
}
void GrabberCore::onNotification(FrameGrabber::AsyncNotificationCallback cb)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_onNotification = std::move(cb);
}

std::shared_future<void> GrabberCore::ready()
{
    std::promise<void> p;
    p.set_value();
    return p.get_future().share();
}

std::shared_future<void> GrabberCore::pending()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The promise is kept because destroying it would make its future ready with a broken_promise
    // error. Kept, it lets the caller's wait run into its own timeout, as with a camera that does
    // not answer.
    m_neverKept.emplace_back();
    return m_neverKept.back().get_future().share();
}

std::shared_future<void> GrabberCore::start(const std::shared_ptr<GrabberCore>& self, const BufferList& buffers)
{
    if (!m_camera)
        return pending();
    // Counted before the exchange, so attempts that fail are included.
    m_camera->countStart();
    const Faults f = m_camera->faults();
    try {
        m_camera->exchange();
    } catch (const ifm3d::Error&) {
        return pending();
    }
    if (f.grabberNeverStarts)
        return pending();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A start while running succeeds but changes nothing: the thread and the buffer list of
        // the first start stay in use.
        if (m_running)
            return ready();
        m_buffers.clear();
        for (const auto& b : buffers)
            m_buffers.push_back(idOf(b));
        m_running = true;
        m_stopping = false;
        m_thread = std::thread([this] { run(); });
    }
    m_camera->attach(self);
    return ready();
}

std::shared_future<void> GrabberCore::stop()
{
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_wake.notify_all();
        // The thread is moved out under the lock but joined after it is released, since run()
        // needs the mutex to see m_stopping. Of two concurrent stops, only one gets a joinable
        // thread.
        thread = std::move(m_thread);
    }
    if (thread.joinable()) {
        // A callback that calls Stop() is on the worker thread itself, which cannot join itself.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running = false;
    // Events still queued will not be delivered but were counted; three left over need three
    // eventDone() calls, or Settle() would wait until its limit.
    for (std::size_t i = 0; i < m_queue.size(); ++i)
        eventDone();
    m_queue.clear();
    return ready();
}

std::shared_future<void> GrabberCore::trigger()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running)
            throw ifm3d::Error(IFM3D_PCIC_BAD_REPLY, "the frame grabber is not running");
    }
    // m_running is set only after start() has found a camera, so m_camera is not null here.
    const Faults f = m_camera->faults();
    try {
        m_camera->exchange();
    } catch (const ifm3d::Error&) {
        return pending();
    }
    if (f.ignoresTriggers)
        return pending();
    m_camera->countTrigger();
    // A silent camera accepts and counts the trigger, and the future is ready, but no event and so
    // no frame follows.
    if (!f.silent) {
        Event e;
        e.kind = Event::Trigger;
        // The hold is taken before the time is read, so the scene already stands still when the
        // trigger is stamped. It travels in the event to keep the scene there until delivery.
        e.hold = holdScene();
        e.triggerUs = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock().now().time_since_epoch()).count());
        post(e);
    }
    return ready();
}

void GrabberCore::post(Event event)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Dropped before it is counted, so a refused event needs no eventDone().
    if (!m_running || m_stopping)
        return;
    eventQueued();
    m_queue.push_back(std::move(event));
    m_wake.notify_all();
}

void GrabberCore::run()
{
    for (;;) {
        Event e;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
            // Stopping is checked before the queue, so a stop does not wait for the backlog;
            // stop() clears what is left.
            if (m_stopping)
                return;
            e = std::move(m_queue.front());
            m_queue.pop_front();
        }
        deliver(e);
        // Only after the callback has returned, so that Settle() also covers the callback's work.
        eventDone();
    }
}

void GrabberCore::deliver(const Event& e)
{
    FrameGrabber::NewFrameCallback onFrame;
    FrameGrabber::ErrorCallback onError;
    FrameGrabber::AsyncErrorCallback onAsyncError;
    FrameGrabber::AsyncNotificationCallback onNotification;
    std::vector<buffer_id> wanted;
    {
        // Callbacks and buffer ids are copied so the mutex is free during the call. A callback
        // replaced meanwhile still gets this event.
        std::lock_guard<std::mutex> lock(m_mutex);
        onFrame = m_onFrame;
        onError = m_onError;
        onAsyncError = m_onAsyncError;
        onNotification = m_onNotification;
        wanted = m_buffers;
    }
    switch (e.kind) {
    case Event::Error:
        if (onError)
            onError(ifm3d::Error(e.code, e.message));
        return;
    case Event::AsyncError:
        if (onAsyncError)
            onAsyncError(e.code, e.message);
        return;
    case Event::Notification:
        if (onNotification)
            onNotification(e.id, e.message);
        return;
    case Event::Trigger:
        break;
    }
    FrameData data;
    // The callback is tested first, so without one the frame source is not asked at all and its
    // own trigger count does not advance.
    if (!onFrame || !m_camera->render(e.triggerUs, data))
        return;
    auto frame = std::make_shared<Frame>();
    frame->setTimeStamp(e.triggerUs);
    // The frame holds only requested images; GetBuffer() throws for the others.
    for (buffer_id id : wanted) {
        switch (id) {
        case buffer_id::XYZ:
            frame->setBuffer(id, bufferOf(data.xyz, data.width, data.height, 3, pixel_format::FORMAT_16S));
            break;
        case buffer_id::NORM_AMPLITUDE_IMAGE:
            frame->setBuffer(id, bufferOf(data.amplitude, data.width, data.height, 1, pixel_format::FORMAT_16U));
            break;
        case buffer_id::CONFIDENCE_IMAGE:
            frame->setBuffer(id, bufferOf(data.confidence, data.width, data.height, 1, pixel_format::FORMAT_8U));
            break;
        case buffer_id::DIAGNOSTIC: {
            // The six diagnostic values become an image of one row, six pixels wide.
            std::vector<std::int32_t> d(data.diagnostic.begin(), data.diagnostic.end());
            frame->setBuffer(id, bufferOf(d, static_cast<int>(d.size()), 1, 1, pixel_format::FORMAT_32S));
            break;
        }
        }
    }
    onFrame(frame);
}

}  // namespace sim
}  // namespace ifm3d
