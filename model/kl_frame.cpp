/*
 * Manages a ring of equally sized frames in C-allocated memory and hands out slots as writable
 * frames or read-only views. A writer rotates the ring, takes slot 0 with KL_FrameAt and fills it;
 * readers use KL_FrameViewAt. Frames and views own nothing: they point into the ring's memory, so
 * they must be fetched again after a rotation or a resize and must not outlive the ring.
 */
#include "model/kl_frame.h"

#include <cstdlib>
#include <cstring>

namespace {

// One zero-filled frame of the given number of values; calloc(0) may give
// null, so an empty frame keeps one value and is still a valid block.
int32_t* newFrame(size_t values)
{
    return static_cast<int32_t*>(std::calloc(values ? values : 1, sizeof(int32_t)));
}

}  // namespace

KL_FrameBuffer* KL_NewFrameBuffer(int nFrames, int channels, int height, int width)
{
    if (nFrames < 1 || channels < 1 || height < 0 || width < 0)
        return nullptr;
    KL_FrameBuffer* ring = static_cast<KL_FrameBuffer*>(std::calloc(1, sizeof(KL_FrameBuffer)));
    if (!ring)
        return nullptr;
    ring->nFrames = nFrames;
    ring->channels = channels;
    ring->height = height;
    ring->width = width;
    // The pointer array starts out as nulls, so KL_FreeFrameBuffer can release a ring whose frames
    // are only partly allocated.
    ring->frames = static_cast<int32_t**>(std::calloc(nFrames, sizeof(int32_t*)));
    ring->timeStamps = static_cast<uint64_t*>(std::calloc(nFrames, sizeof(uint64_t)));
    if (!ring->frames || !ring->timeStamps) {
        KL_FreeFrameBuffer(ring);
        return nullptr;
    }
    // The cast comes first so that the whole product is computed in size_t rather than in int.
    const size_t values = static_cast<size_t>(width) * height * channels;
    for (int i = 0; i < nFrames; ++i) {
        ring->frames[i] = newFrame(values);
        if (!ring->frames[i]) {
            KL_FreeFrameBuffer(ring);
            return nullptr;
        }
    }
    return ring;
}

void KL_FreeFrameBuffer(KL_FrameBuffer* ring)
{
    if (!ring)
        return;
    if (ring->frames) {
        for (int i = 0; i < ring->nFrames; ++i)
            std::free(ring->frames[i]);
    }
    std::free(ring->frames);
    std::free(ring->timeStamps);
    std::free(ring);
}

// Everything new is allocated before anything is freed, so a failure leaves
// the ring exactly as it was and the ring never points at a freed frame.
int KL_ResizeFrameBuffer(KL_FrameBuffer* ring, int n)
{
    if (!ring || n < 1)
        return 0;
    const int old = ring->nFrames;
    // An unchanged count succeeds without touching memory, so existing pointers stay valid.
    if (n == old)
        return 1;
    int32_t** frames = static_cast<int32_t**>(std::calloc(n, sizeof(int32_t*)));
    uint64_t* stamps = static_cast<uint64_t*>(std::calloc(n, sizeof(uint64_t)));
    if (!frames || !stamps) {
        std::free(frames);
        std::free(stamps);
        return 0;
    }
    const size_t values = static_cast<size_t>(ring->width) * ring->height * ring->channels;
    for (int i = old; i < n; ++i) {
        frames[i] = newFrame(values);
        if (!frames[i]) {
            for (int j = old; j < i; ++j)
                std::free(frames[j]);
            std::free(frames);
            std::free(stamps);
            return 0;
        }
    }
    // Growing from 3 to 5 keeps slots 0 to 2 and adds zeroed slots 3 and 4; shrinking from 5 to 3
    // keeps the three newest frames.
    const int kept = n < old ? n : old;
    for (int i = 0; i < kept; ++i) {
        frames[i] = ring->frames[i];
        stamps[i] = ring->timeStamps[i];
    }
    int32_t** oldFrames = ring->frames;
    uint64_t* oldStamps = ring->timeStamps;
    ring->frames = frames;
    ring->timeStamps = stamps;
    ring->nFrames = n;
    // Only the dropped frames are freed here. The kept ones now belong to the new array, so just
    // the old pointer array goes with them.
    for (int i = n; i < old; ++i)
        std::free(oldFrames[i]);
    std::free(oldFrames);
    std::free(oldStamps);
    return 1;
}

// Moves pointers and not pixels, so the cost does not depend on the frame size: buffers A, B, C
// become C, A, B. With one frame the same buffer is simply stamped again.
void KL_RotateFrameBuffer(KL_FrameBuffer* ring, uint64_t stampUs)
{
    if (!ring || ring->nFrames < 1)
        return;
    const int last = ring->nFrames - 1;
    int32_t* oldest = ring->frames[last];
    // Runs from the old end so that each entry is copied before it is overwritten.
    for (int i = last; i > 0; --i) {
        ring->frames[i] = ring->frames[i - 1];
        ring->timeStamps[i] = ring->timeStamps[i - 1];
    }
    ring->frames[0] = oldest;
    ring->timeStamps[0] = stampUs;
}

KL_Frame KL_FrameAt(KL_FrameBuffer* ring, int slot, int camera)
{
    KL_Frame frame;
    if (!ring || slot < 0 || slot >= ring->nFrames || !ring->frames || !ring->frames[slot])
        return frame;
    frame.values = ring->frames[slot];
    frame.size.channels = ring->channels;
    frame.size.height = ring->height;
    frame.size.width = ring->width;
    frame.stampUs = ring->timeStamps ? ring->timeStamps[slot] : 0;
    // This is the address of the slot's stamp, not of the frame's own. After a rotation it belongs
    // to another frame, and after a resize to a new count the array is freed.
    frame.ringStamp = ring->timeStamps ? ring->timeStamps + slot : nullptr;
    frame.camera = camera;
    return frame;
}

// Can be const because it changes the pixels pointed to and not the members.
void KL_Frame::clear() const
{
    if (values)
        std::memset(values, 0, size.values() * sizeof(int32_t));
}

// Updates both this copy and the ring; views made earlier keep the stamp they were built with.
void KL_Frame::setStampUs(uint64_t us)
{
    stampUs = us;
    if (ringStamp)
        *ringStamp = us;
}

KL_FrameView KL_FrameViewAt(const KL_FrameBuffer* ring, int slot, int camera)
{
    // The cast is harmless here because KL_FrameAt does not write to the ring and the result is
    // read-only.
    return KL_FrameAt(const_cast<KL_FrameBuffer*>(ring), slot, camera).view();
}

int KL_RingSlot(const KL_FrameBuffer* ring, int index)
{
    if (!ring || ring->nFrames < 1)
        return 0;
    // The remainder takes the sign of the index, so one ring length is added before the second
    // remainder. With 4 frames, -1 gives 3, 5 gives 1 and -6 gives 2.
    return ((index % ring->nFrames) + ring->nFrames) % ring->nFrames;
}
