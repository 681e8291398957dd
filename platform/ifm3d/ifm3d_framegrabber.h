#pragma once
// Frames of the ifm3d layer: typed image buffers by id, and the frame grabber
// that streams them on software trigger and calls back on a thread of its own.
#include "platform/ifm3d/ifm3d_device.h"

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace ifm3d {

enum class buffer_id : std::uint64_t {
    NORM_AMPLITUDE_IMAGE = 101,
    CONFIDENCE_IMAGE = 300,
    DIAGNOSTIC = 302,
    XYZ = 0xFFFFFFFF,
};
using BufferList = std::vector<std::variant<std::uint64_t, int, buffer_id>>;

enum class pixel_format : int { FORMAT_8U, FORMAT_8S, FORMAT_16U, FORMAT_16S, FORMAT_32U, FORMAT_32S, FORMAT_32F };
std::size_t bytesPerValue(pixel_format format);

// One image: width x height pixels of nchannels values each, row-major.
class Buffer {
public:
    Buffer() = default;
    Buffer(std::size_t width, std::size_t height, std::size_t nchannels, pixel_format format);

    std::size_t width() const { return m_width; }
    std::size_t height() const { return m_height; }
    std::size_t nchannels() const { return m_nchannels; }
    pixel_format dataFormat() const { return m_format; }
    std::size_t size() const { return m_data.size(); }  // bytes
    template <class T>
    T* ptr(std::size_t row)
    {
        return reinterpret_cast<T*>(m_data.data() + row * rowBytes());
    }
    template <class T>
    const T* ptr(std::size_t row) const
    {
        return reinterpret_cast<const T*>(m_data.data() + row * rowBytes());
    }

private:
    std::size_t rowBytes() const { return m_width * m_nchannels * bytesPerValue(m_format); }
    std::size_t m_width = 0;
    std::size_t m_height = 0;
    std::size_t m_nchannels = 0;
    pixel_format m_format = pixel_format::FORMAT_8U;
    std::vector<std::uint8_t> m_data;
};

class Frame {
public:
    using Ptr = std::shared_ptr<Frame>;
    bool HasBuffer(buffer_id id) const { return m_buffers.count(id) != 0; }
    // Throws Error(IFM3D_BUFFER_ID_NOT_AVAILABLE) for a buffer the frame lacks.
    Buffer& GetBuffer(buffer_id id);
    std::uint64_t TimeStamp() const { return m_stampUs; }  // the trigger's time, microseconds

    void setBuffer(buffer_id id, Buffer buffer) { m_buffers[id] = std::move(buffer); }
    void setTimeStamp(std::uint64_t us) { m_stampUs = us; }

private:
    std::map<buffer_id, Buffer> m_buffers;
    std::uint64_t m_stampUs = 0;
};

namespace sim {
class GrabberCore;
}

class FrameGrabber {
public:
    using Ptr = std::shared_ptr<FrameGrabber>;
    using NewFrameCallback = std::function<void(Frame::Ptr)>;
    using ErrorCallback = std::function<void(const ifm3d::Error&)>;
    using AsyncErrorCallback = std::function<void(int, const std::string&)>;
    using AsyncNotificationCallback = std::function<void(const std::string&, const std::string&)>;

    explicit FrameGrabber(Device::Ptr device, std::optional<std::uint16_t> pcicPort = std::nullopt);
    // Stops streaming and waits for a callback that is running to return.
    ~FrameGrabber();
    FrameGrabber(const FrameGrabber&) = delete;
    FrameGrabber& operator=(const FrameGrabber&) = delete;

    void OnNewFrame(NewFrameCallback callback);
    void OnError(ErrorCallback callback);
    void OnAsyncError(AsyncErrorCallback callback);
    void OnAsyncNotification(AsyncNotificationCallback callback);

    // Ready once streaming has started.
    std::shared_future<void> Start(const BufferList& buffers, const std::optional<json>& schema = std::nullopt);
    // Ready once streaming has stopped.
    std::shared_future<void> Stop();
    // Ready once the camera has accepted the trigger; the frame follows on
    // the grabber's thread.
    std::shared_future<void> SWTrigger();

private:
    Device::Ptr m_device;
    std::shared_ptr<sim::GrabberCore> m_core;
};

}  // namespace ifm3d
