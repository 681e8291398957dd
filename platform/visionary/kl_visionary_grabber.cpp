// The depth stream of one camera, received on a thread of its own. Frame
// objects are exchanged, never copied: the grabber fills a spare object and
// hands it out whole, and takes the caller's old object back for reuse once
// nobody else holds it.
#include "platform/visionary/kl_visionary.h"
#include "platform/visionary/kl_visionary_sim.h"
#include "platform/visionary/kl_visionary_wire.h"
#include "utilities/kl_socket_io.h"

#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the stream maps are read in place as little-endian values"
#endif

namespace visionary {

namespace {

constexpr std::chrono::milliseconds kReconnectPause(200);

// Copies through memcpy because the head's fields are not aligned: an 8-byte stamp sits at offset
// 2 and doubles start at 14.
template <typename T>
T readLittle(const uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

FrameGrabberBase::FrameGrabberBase(const std::string& hostname, uint16_t port, std::chrono::milliseconds timeout)
    : m_host(hostname), m_port(port), m_timeout(timeout)
{
    KL_VisionarySimHost::powerOnSceneCameras();
    // The thread starts last, since it uses the host, port and time-out at once.
    m_thread = std::thread([this] { receiveLoop(); });
}

// Sets the stop flag, then wakes whatever the thread may be waiting in: shutdown ends a blocked
// read and the notification ends the reconnect pause. The descriptor is left for the thread to
// close. A connection attempt under way must return before the join can finish.
FrameGrabberBase::~FrameGrabberBase()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        if (m_socket >= 0)
            ::shutdown(m_socket, SHUT_RDWR);
    }
    m_newFrame.notify_all();
    m_thread.join();
}

// Connects, receives frames until one fails, then closes and connects again, until m_stop is set.
// Frames are read without the mutex, so callers can fetch the newest one while the next is still
// arriving.
void FrameGrabberBase::receiveLoop()
{
    for (;;) {
        const int fd = wire::connectTcp(m_host, m_port, m_timeout);
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (fd < 0) {
                // The camera may be rebooting: try again until we are stopped.
                if (m_newFrame.wait_for(lock, kReconnectPause, [this] { return m_stop; }))
                    return;
                continue;
            }
            // The stop may have come during the connect, when m_socket was still -1 and the
            // destructor had nothing to shut down.
            if (m_stop) {
                ::close(fd);
                return;
            }
            m_socket = fd;
        }
        for (;;) {
            std::shared_ptr<VisionaryTMiniData> frame = takeSpare();
            // A frame cut off midway is dropped together with its object, so a half-filled one
            // never becomes m_newest.
            if (!receiveFrame(fd, *frame))
                break;
            std::lock_guard<std::mutex> lock(m_mutex);
            // A frame nobody fetched goes back to the spares; a slow caller skips frames instead
            // of falling behind.
            if (m_newest)
                m_spares.push_back(std::move(m_newest));
            m_newest = std::move(frame);
            m_newFrame.notify_all();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // Clearing and closing under one lock keeps the destructor from shutting down a descriptor
        // number that has since been reused.
        m_socket = -1;
        ::close(fd);
        if (m_stop)
            return;
    }
}

// Reads one telegram straight into the frame's own maps. False means the stream position can no
// longer be relied on, so the caller drops the connection rather than looking for the next start.
bool FrameGrabberBase::receiveFrame(int fd, VisionaryTMiniData& frame)
{
    std::vector<uint8_t> head(8);
    if (!KL_readAll(fd, head.data(), head.size(), nullptr, std::chrono::milliseconds(-1)))
        return false;
    if (head[0] != wire::kStx || head[1] != wire::kStx || head[2] != wire::kStx || head[3] != wire::kStx)
        return false;
    const size_t length = wire::getU32(head.data() + 4);
    if (length < wire::kStreamHead || length > wire::kMaxStreamTelegram)
        return false;
    head.resize(wire::kStreamHead);
    if (!KL_readAll(fd, head.data(), head.size(), nullptr, m_timeout))
        return false;
    const uint8_t* p = head.data();
    if (readLittle<uint16_t>(p) != wire::kStreamVersion)
        return false;
    CameraParameters params;
    const uint64_t stamp = readLittle<uint64_t>(p + 2);
    params.width = readLittle<uint16_t>(p + 10);
    params.height = readLittle<uint16_t>(p + 12);
    double values[wire::kStreamParameterCount];
    for (size_t i = 0; i < wire::kStreamParameterCount; ++i)
        values[i] = readLittle<double>(p + 14 + 8 * i);
    std::memcpy(params.cam2worldMatrix, values, sizeof params.cam2worldMatrix);
    double* named[] = {&params.fx, &params.fy, &params.cx, &params.cy, &params.k1,
                       &params.k2, &params.p1, &params.p2, &params.k3, &params.f2rc};
    // The named terms follow the first 16 values, in the order of the pointer list above.
    for (size_t i = 0; i < 10; ++i)
        *named[i] = values[16 + i];
    const size_t n = static_cast<size_t>(params.width) * static_cast<size_t>(params.height);
    // The length must match three maps of two bytes per pixel exactly: 640 x 480 makes 307200
    // pixels and 1843200 map bytes. Checking first keeps a mismatched size from resizing the maps.
    if (length != wire::kStreamHead + 6 * n)
        return false;
    frame.m_timestampMs = stamp;
    frame.m_params = params;
    for (std::vector<uint16_t>* map : {&frame.m_distance, &frame.m_intensity, &frame.m_state}) {
        map->resize(n);
        if (!KL_readAll(fd, reinterpret_cast<uint8_t*>(map->data()), 2 * n, nullptr, m_timeout))
            return false;
    }
    return true;
}

std::shared_ptr<VisionaryTMiniData> FrameGrabberBase::takeSpare()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    while (!m_spares.empty()) {
        std::shared_ptr<VisionaryTMiniData> spare = std::move(m_spares.back());
        m_spares.pop_back();
        // An object somebody still reads is left to them.
        if (spare.use_count() == 1)
            return spare;
    }
    return std::make_shared<VisionaryTMiniData>();
}

// Swaps the newest frame for the caller's old object; the caller must hold m_mutex. A null handler
// or one of another type gives no spare but still receives the frame. Without a new frame the
// handler stays as it was.
bool FrameGrabberBase::exchange(std::shared_ptr<VisionaryData>& handler)
{
    if (!m_newest)
        return false;
    if (auto given = std::dynamic_pointer_cast<VisionaryTMiniData>(handler))
        m_spares.push_back(std::move(given));
    handler = std::move(m_newest);
    m_newest.reset();
    return true;
}

bool FrameGrabberBase::genGetNextFrame(std::shared_ptr<VisionaryData>& handler, bool acceptPending,
                                       std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Without acceptPending a waiting frame is recycled first, so the call returns only one
    // completed after it began.
    if (!acceptPending && m_newest) {
        m_spares.push_back(std::move(m_newest));
        m_newest.reset();
    }
    // The predicate covers spurious wake-ups and a frame already there. After a time-out or a
    // stop, exchange() returns false if there is still no frame.
    m_newFrame.wait_for(lock, timeout, [this] { return m_newest != nullptr || m_stop; });
    return exchange(handler);
}

bool FrameGrabberBase::genGetCurrentFrame(std::shared_ptr<VisionaryData>& handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return exchange(handler);
}

}  // namespace visionary
