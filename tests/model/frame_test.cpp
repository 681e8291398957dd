/*
 * Checks a ring of image frames with one time stamp per slot: resizing, rotating, and reaching a
 * slot through KL_Frame for writing or KL_FrameView for reading. Both point into the ring's own
 * memory, so writes through a frame show in a view, and neither may be used once the ring is
 * freed. Slot 0 is the newest; a rotation moves its frame to slot 1 and gives slot 0 a new stamp.
 */
#include "model/kl_frame.h"

#include <gtest/gtest.h>

#include <cstdint>

TEST(FrameRing, ResizeKeepsFramesAndStamps)
{
    // Two slots of 5 planes with 3 x 4 pixels: 60 values each, so index 59 is the last.
    KL_FrameBuffer* ring = KL_NewFrameBuffer(2, 5, 3, 4);
    ASSERT_NE(ring, nullptr);
    for (int f = 0; f < 2; ++f) {
        ring->frames[f][0] = 100 + f;
        ring->frames[f][59] = 200 + f;
        ring->timeStamps[f] = 7 + f;
    }
    int32_t* frame0 = ring->frames[0];

    EXPECT_EQ(KL_ResizeFrameBuffer(ring, 2), 1);
    EXPECT_EQ(ring->frames[0], frame0);

    ASSERT_EQ(KL_ResizeFrameBuffer(ring, 5), 1);
    EXPECT_EQ(ring->nFrames, 5);
    // Growing leaves the existing frame at its address, so the pointer taken before is still good.
    EXPECT_EQ(ring->frames[0], frame0);
    EXPECT_EQ(ring->frames[1][59], 201);
    EXPECT_EQ(ring->timeStamps[1], 8u);
    for (int f = 2; f < 5; ++f) {
        for (int i = 0; i < 60; ++i)
            ASSERT_EQ(ring->frames[f][i], 0);
        EXPECT_EQ(ring->timeStamps[f], 0u);
    }
    ring->timeStamps[2] = 9;
    ring->frames[2][3] = 33;

    ASSERT_EQ(KL_ResizeFrameBuffer(ring, 3), 1);
    EXPECT_EQ(ring->nFrames, 3);
    EXPECT_EQ(ring->frames[0][0], 100);
    EXPECT_EQ(ring->frames[2][3], 33);
    EXPECT_EQ(ring->timeStamps[0], 7u);
    EXPECT_EQ(ring->timeStamps[2], 9u);

    // A size of zero is refused and the ring keeps its three frames.
    EXPECT_EQ(KL_ResizeFrameBuffer(ring, 0), 0);
    EXPECT_EQ(ring->nFrames, 3);
    KL_FreeFrameBuffer(ring);
}

TEST(FrameView, SlotsPlanesStampsAndCamera)
{
    KL_FrameBuffer* ring = KL_NewFrameBuffer(3, 5, 2, 3);
    ASSERT_NE(ring, nullptr);
    KL_Frame newest = KL_FrameAt(ring, 0, 4);
    ASSERT_FALSE(newest.empty());
    EXPECT_EQ(newest.size.values(), 30u);
    // A plane has 2 * 3 = 6 values, so plane 2 starts at value 12 and this is value 17 of the
    // slot.
    newest.plane(2)[5] = -7;  // Z of the last pixel
    ring->timeStamps[0] = 1234;

    const KL_FrameView view = KL_FrameViewAt(ring, 0, 4);
    EXPECT_EQ(view.values(), ring->frames[0]);
    EXPECT_EQ(view.plane(2), ring->frames[0] + 12);
    EXPECT_EQ(view.plane(2)[5], -7);
    EXPECT_EQ(view.channels(), 5);
    EXPECT_EQ(view.height(), 2);
    EXPECT_EQ(view.width(), 3);
    EXPECT_EQ(view.stampUs(), 1234u);
    EXPECT_EQ(view.camera(), 4);

    // A rotation moves the frame to slot 1; the view keeps the buffer it was given.
    KL_RotateFrameBuffer(ring, 5678);
    EXPECT_EQ(KL_FrameViewAt(ring, 1).plane(2)[5], -7);
    EXPECT_EQ(KL_FrameViewAt(ring, 1).stampUs(), 1234u);
    EXPECT_EQ(KL_FrameViewAt(ring, 0).stampUs(), 5678u);
    // The camera number comes from the call that makes the view, not from the slot; -1 means none
    // was given.
    EXPECT_EQ(KL_FrameViewAt(ring, 0).camera(), -1);
    KL_FreeFrameBuffer(ring);
}

TEST(FrameView, MissingRingOrSlotIsEmpty)
{
    KL_FrameBuffer* ring = KL_NewFrameBuffer(2, 1, 2, 2);
    ASSERT_NE(ring, nullptr);
    struct Case {
        const char* name;
        const KL_FrameBuffer* ring;
        int slot;
    } cases[] = {{"no ring", nullptr, 0}, {"negative slot", ring, -1}, {"past the end", ring, 2}};
    // Slots are not wrapped here; an index that may run past either end has to go through
    // KL_RingSlot first.
    for (const auto& c : cases) {
        const KL_FrameView view = KL_FrameViewAt(c.ring, c.slot);
        EXPECT_TRUE(view.empty()) << c.name;
        EXPECT_EQ(view.size().values(), 0u) << c.name;
        EXPECT_EQ(view.stampUs(), 0u) << c.name;
    }
    KL_FreeFrameBuffer(ring);
}

TEST(FrameView, RingSlotCountsEitherWayRound)
{
    KL_FrameBuffer* ring = KL_NewFrameBuffer(4, 1, 1, 1);
    ASSERT_NE(ring, nullptr);
    struct Case {
        int index, slot;
    } cases[] = {{0, 0}, {3, 3}, {4, 0}, {-1, 3}, {-4, 0}, {-5, 3}, {9, 1}};
    // In C++ -5 % 4 is -1, so a plain remainder is not enough: -5 must land on -5 + 8 = 3.
    for (const auto& c : cases)
        EXPECT_EQ(KL_RingSlot(ring, c.index), c.slot) << c.index;
    EXPECT_EQ(KL_RingSlot(nullptr, 3), 0);
    KL_FreeFrameBuffer(ring);
}

TEST(Frame, ClearAndStampReachTheRing)
{
    KL_FrameBuffer* ring = KL_NewFrameBuffer(2, 5, 2, 3);
    ASSERT_NE(ring, nullptr);
    for (int f = 0; f < 2; ++f)
        for (int i = 0; i < 30; ++i)
            ring->frames[f][i] = 1 + i;
    ring->timeStamps[0] = 11;
    ring->timeStamps[1] = 22;

    KL_Frame oldest = KL_FrameAt(ring, 1);
    // The stamp exists in the frame and in the ring, and setStampUs has to change both.
    oldest.setStampUs(99);
    EXPECT_EQ(oldest.stampUs, 99u);
    EXPECT_EQ(ring->timeStamps[1], 99u);
    EXPECT_EQ(ring->timeStamps[0], 11u) << "only its own slot";
    EXPECT_EQ(KL_FrameViewAt(ring, 1).stampUs(), 99u);

    // Only the values are zeroed; the stamp of 99 is still there at the end.
    oldest.clear();
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(ring->frames[1][i], 0) << "every plane: value " << i;
    EXPECT_EQ(ring->frames[0][0], 1) << "the other slot keeps its values";
    EXPECT_EQ(ring->frames[0][29], 30);

    // A frame of no slot changes nothing and does not crash.
    KL_Frame none = KL_FrameAt(ring, 2);
    ASSERT_TRUE(none.empty());
    none.clear();
    none.setStampUs(5);
    EXPECT_EQ(ring->timeStamps[0], 11u);
    EXPECT_EQ(ring->timeStamps[1], 99u);
    KL_FreeFrameBuffer(ring);
}
