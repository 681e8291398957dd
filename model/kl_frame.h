#pragma once
// A camera frame above the platform layer: its planes of 32-bit values, its
// size, its stamp and the camera that took it; the ring of a camera's most
// recent frames; and the read-only view of one frame the algorithms take.
#include <cstddef>
#include <cstdint>

// Size of a frame: channels planes of height x width values, each plane row-major.
struct KL_FrameSize {
    int channels = 0;  // 5 for "XYZIF", 1 for every other non-virtual type
    int height = 0;    // rows
    int width = 0;     // columns

    size_t pixels() const { return static_cast<size_t>(height) * static_cast<size_t>(width); }
    size_t values() const { return pixels() * static_cast<size_t>(channels); }
};

// Frame ring of a view: a flat record allocated with the C allocator.
// Index 0 holds the newest frame. Each frame is channels x height x width
// 32-bit values, plane after plane, each plane row-major.
struct KL_FrameBuffer {
    int nFrames;           // frames in the ring (at least 1)
    int channels;          // 5 for "XYZIF", 1 for every other non-virtual type
    int height;            // rows
    int width;             // columns
    int32_t** frames;      // nFrames pointers, zero-filled when allocated
    uint64_t* timeStamps;  // nFrames stamps in microseconds, zero when allocated
};

// Allocates a ring of nFrames zero-filled frames; null on any allocation failure.
KL_FrameBuffer* KL_NewFrameBuffer(int nFrames, int channels, int height, int width);
// Frees every frame, both arrays and the record (null is fine).
void KL_FreeFrameBuffer(KL_FrameBuffer* ring);
// Changes the ring's frame count in place: 1 on success, 0 on an allocation
// failure (the ring then keeps its old count and all its frames).
int KL_ResizeFrameBuffer(KL_FrameBuffer* ring, int n);
// Makes room for a new frame: every frame and stamp moves one place towards
// the old end and the oldest buffer becomes slot 0, stamped with stampUs.
// Its values are the oldest frame's until the caller writes them.
void KL_RotateFrameBuffer(KL_FrameBuffer* ring, uint64_t stampUs);

// One frame read-only, as the algorithms take it. It points into a ring's
// slot, so it shows that slot's values until the ring rotates again. An
// empty view (no ring, no such slot) has no values and a zero size.
class KL_FrameView {
public:
    KL_FrameView() = default;
    KL_FrameView(const int32_t* values, KL_FrameSize size, uint64_t stampUs, int camera)
        : m_values(values), m_size(size), m_stampUs(stampUs), m_camera(camera)
    {
    }

    bool empty() const { return m_values == nullptr; }
    // Every plane, one after the other.
    const int32_t* values() const { return m_values; }
    const int32_t* plane(int channel) const { return m_values + static_cast<size_t>(channel) * m_size.pixels(); }
    const KL_FrameSize& size() const { return m_size; }
    int channels() const { return m_size.channels; }
    int height() const { return m_size.height; }
    int width() const { return m_size.width; }
    uint64_t stampUs() const { return m_stampUs; }
    // The camera's view index in its cluster; -1 when the frame came without one.
    int camera() const { return m_camera; }

private:
    const int32_t* m_values = nullptr;
    KL_FrameSize m_size;
    uint64_t m_stampUs = 0;
    int m_camera = -1;
};

// One slot of a ring as the converters write it: the same frame, writable.
struct KL_Frame {
    int32_t* values = nullptr;
    KL_FrameSize size;
    uint64_t stampUs = 0;
    int camera = -1;
    uint64_t* ringStamp = nullptr;  // the slot's stamp in its ring; null for an empty frame

    bool empty() const { return values == nullptr; }
    int32_t* plane(int channel) const { return values + static_cast<size_t>(channel) * size.pixels(); }
    KL_FrameView view() const { return KL_FrameView(values, size, stampUs, camera); }
    // Zeroes every value of every plane (nothing for an empty frame).
    void clear() const;
    // Stamps the slot in its ring, so later views of the slot carry it too.
    void setStampUs(uint64_t us);
};

// Slot slot of the ring (0 the newest); empty when there is no ring or no such slot.
KL_Frame KL_FrameAt(KL_FrameBuffer* ring, int slot, int camera = -1);
KL_FrameView KL_FrameViewAt(const KL_FrameBuffer* ring, int slot, int camera = -1);
// The ring's slot for a frame index counted either way round the ring
// (-1 the oldest); 0 without a ring.
int KL_RingSlot(const KL_FrameBuffer* ring, int index);
