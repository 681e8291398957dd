// Fork-marker detection in one frame and the marker buffer.
#include "dimensioning/kl_fork_marker_buffer.h"
#include "dimensioning/kl_fork_markers.h"

#include "config/kl_config.h"
#include "sensors/kl_cam_view.h"
#include "tests/common/kl_log_capture.h"
#include "tests/dimensioning/kl_dim_rig.h"
#include "utilities/kl_geometry.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace {

// Four SICK cameras over a standing forklift whose markers are 785 mm apart,
// 650 mm up, their midpoint at (-585, 0): the truth of the markers frame.
struct MarkerScene : ::testing::Test {
    KL_DimRig rig;
    void SetUp() override
    {
        KL_AddCameras(rig.rig, 4);
        KL_SimForkliftSpec spec;
        spec.loadSize[0] = 1000;
        spec.loadSize[1] = 800;
        spec.loadSize[2] = 600;
        rig.rig.scene.add(KL_ForkliftAlongX(spec, -450, 0));
        ASSERT_TRUE(rig.build());
        ASSERT_TRUE(rig.render(1.0));
    }
};

}  // namespace

TEST_F(MarkerScene, BothDiscsGiveTheMarkersFrame)
{
    const KL_MarkerSettings markers = rig.settings().forklift.markers;
    const std::vector<KL_LineOfSight> lines = fetchLinesOfSight(markers, KL_viewList(rig.cluster->views), 0, false);
    EXPECT_EQ(lines.size(), 8u);  // both discs in every camera
    for (const KL_LineOfSight& l : lines) {
        EXPECT_EQ(l.nbDepths, 0);  // saturated: no distance
        EXPECT_GT(l.p2, 0.13f * l.p1);
    }
    float R[3][3], T[3], score = -1.f, diameters[2];
    int32_t points[2];
    ASSERT_TRUE(
        KL_ForkMarkerRegistration(markers, KL_viewList(rig.cluster->views), R, T, &score, diameters, points, 0, false));
    EXPECT_NEAR(T[0], -585.f, 3.f);
    EXPECT_NEAR(T[1], 0.f, 3.f);
    EXPECT_NEAR(T[2], 650.f, 3.f);
    EXPECT_GT(score, 3.f);  // several camera pairs agree
    // X runs from marker A to B (B counter-clockwise from A about the world origin): here -y.
    EXPECT_NEAR(R[0][0], 0.f, 0.01f);
    EXPECT_NEAR(R[1][0], -1.f, 0.01f);
    EXPECT_NEAR(R[2][2], 1.f, 0.001f);  // Z up
    for (int i = 0; i < 2; ++i) {
        EXPECT_GT(diameters[i], 30.f);
        EXPECT_LT(diameters[i], 51.f);
        EXPECT_GT(points[i], 0);
    }
}

TEST_F(MarkerScene, NoSaturatedPixelNoBlob)
{
    // The same bright blobs without any pixel flagged saturated are never found.
    for (const auto& view : rig.cluster->views) {
        const size_t n = static_cast<size_t>(view->width) * view->height;
        int32_t* flags = view->frameBuffer->frames[0] + 4 * n;
        for (size_t i = 0; i < n; ++i)
            flags[i] &= ~0x80002;
    }
    EXPECT_TRUE(fetchLinesOfSight(rig.settings().forklift.markers, KL_viewList(rig.cluster->views), 0, false).empty());
}

namespace {

// A camera looking down from (x, 0, 3000), its frame written by hand.
std::unique_ptr<KL_CamView> handView(double x, double focal = 100, int W = 40, int H = 30)
{
    KL_SimCamera cam = KL_SimCamera::lookingDown(KL_SimFamily::Sick, x, 0, 3000);
    cam.setImage(W, H, focal);
    return std::unique_ptr<KL_CamView>(new KL_CamView(cam.camViewTree(), 1));
}

void saturate(KL_CamView& view, int col, int row)
{
    const size_t n = static_cast<size_t>(view.width) * view.height;
    int32_t* f = view.frameBuffer->frames[0];
    f[3 * n + row * view.width + col] = 255;
    f[4 * n + row * view.width + col] = 0x80002;
}

}  // namespace

TEST(MarkerBlobs, SizeWindowAndRoundness)
{
    // At a focal length of 250 blobs of 3 to 50 pixels count: pi (12 f / 3000)^2
    // and pi (24 f / 1500)^2, truncated.
    const KL_MarkerSettings settings;
    auto square = [](int n, int extra) {
        std::vector<std::pair<int, int>> p;
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                p.push_back({10 + x, 10 + y});
        for (int i = 0; i < extra; ++i)
            p.push_back({10 + i, 10 + n});
        return p;
    };
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> pixels;
        bool found;
    } cases[] = {
        {"2 pixels, one too few", {{10, 10}, {11, 10}}, false},
        {"3 pixels, the least", {{10, 10}, {11, 10}, {10, 11}}, true},
        {"50 pixels, the most", square(7, 1), true},
        {"51 pixels, one too many", square(7, 2), false},
        {"a line of 8: not round",
         {{8, 10}, {9, 10}, {10, 10}, {11, 10}, {12, 10}, {13, 10}, {14, 10}, {15, 10}},
         false},
    };
    for (const auto& c : cases) {
        auto view = handView(0, 250);
        for (const auto& p : c.pixels)
            saturate(*view, p.first, p.second);
        const auto lines = fetchLinesOfSight(settings, {view.get()}, 0, false);
        EXPECT_EQ(lines.size(), c.found ? 1u : 0u) << c.name;
        if (c.found && lines.size() == 1) {
            EXPECT_EQ(lines[0].nbPoints, static_cast<int>(c.pixels.size())) << c.name;
            EXPECT_EQ(lines[0].nbDepths, 0) << c.name;
            EXPECT_EQ(lines[0].meanDepth, 0.f) << c.name;
        }
    }
}

namespace {

// A line of sight of view v through the world point P (its blob of radius r pixels).
KL_LineOfSight lineThrough(KL_CamView* v, float Px, float Py, float Pz, float r = 1.2f)
{
    KL_LineOfSight l;
    l.view = v;
    l.nbPoints = 30;
    l.r1 = l.r2 = r;
    l.p1 = l.p2 = 100.f;
    const float* C = v->location;
    const float d[3] = {Px - C[0], Py - C[1], Pz - C[2]};
    // Camera ray: R^T d scaled to a z of 1.
    float cam[3];
    const float zero[3] = {0, 0, 0};
    matT_VectMinusVect(v->orientation, d, zero, cam);
    for (float& c : cam)
        c /= cam[2] == 0 ? 1 : cam[2];
    for (int i = 0; i < 3; ++i)
        l.cameraRay[i] = cam[i];
    matVect_plusVect(v->orientation, l.cameraRay, zero, l.worldRay);
    l.invWorldRayZ = 1.f / l.worldRay[2];
    l.rayDirection[0] = l.worldRay[0] * l.invWorldRayZ;
    l.rayDirection[1] = l.worldRay[1] * l.invWorldRayZ;
    l.floorPoint[0] = C[0] - C[2] * l.rayDirection[0];
    l.floorPoint[1] = C[1] - C[2] * l.rayDirection[1];
    return l;
}

}  // namespace

TEST(MarkerPairs, HeightWindow)
{
    // Markers 785 mm apart at height h, seen by two cameras: heights from 500 to
    // 305 + 500 + 432 = 1237 mm are accepted with the defaults (the ray pair's
    // solution comes within a few hundredths of a millimetre of h).
    auto left = handView(-1000), right = handView(1000);
    struct Case {
        float h;
        bool found;
    } cases[] = {{499.f, false}, {500.2f, true}, {900.f, true}, {1236.8f, true}, {1238.f, false}};
    for (const auto& c : cases) {
        const KL_MarkerSettings settings;
        // Diameter 2 r s / f - halo: 27 to 45 mm for r = 1.2 px at these heights.
        std::vector<KL_LineOfSight> lines = {lineThrough(left.get(), -392.5f, 0.f, c.h),
                                             lineThrough(right.get(), 392.5f, 0.f, c.h)};
        KL_MarkerPair pair;
        const bool found = findMarkers(settings, lines, &pair, false);
        EXPECT_EQ(found, c.found) << c.h;
        if (found && c.found) {
            EXPECT_NEAR(pair.meanA[2], c.h, 1.f) << c.h;
            EXPECT_NEAR(pair.meanB[0] - pair.meanA[0], 785.f, 1.f) << c.h;
            EXPECT_EQ(pair.totalWeight, 1.f);  // a single candidate
        }
    }
}

TEST(MarkerPairs, ParallelRaysAndOverrides)
{
    auto a = handView(-400), b = handView(400);
    KL_Config config("");
    // Two vertical rays are parallel: no height puts them any other distance apart.
    KL_LineOfSight l1 = lineThrough(a.get(), -400.f, 0.f, 600.f), l2 = lineThrough(b.get(), 400.f, 0.f, 600.f);
    KL_MarkerPair pair;
    EXPECT_FALSE(findMarkers(KL_MarkerSettingsOf(config, true), {l1, l2}, &pair, false));

    // SGMarkersDistance overrides MarkersDistance; SGMarkersLocations the height limits.
    auto left = handView(-1000), right = handView(1000);
    config.m_config.put("Configuration.ProtectedParameters.TareParameters.MarkersDistance", "600");
    config.m_config.put("Configuration.Configuration.SGMarkersDistance", "785");
    config.m_config.put("Configuration.Configuration.SGMarkersLocations", "10 20 600");
    const KL_MarkerSettings older = KL_MarkerSettingsOf(config, true);
    EXPECT_TRUE(findMarkers(older,
                            {lineThrough(left.get(), -392.5f, 0, 1300), lineThrough(right.get(), 392.5f, 0, 1300)},
                            &pair, false));  // 600 .. 1337
    EXPECT_FALSE(findMarkers(
        older, {lineThrough(left.get(), -392.5f, 0, 550), lineThrough(right.get(), 392.5f, 0, 550)}, &pair, false));
    EXPECT_EQ(older.distance, 785.f);
}

TEST(MarkerPairs, APartlyHiddenMarkerKeepsItsSize)
{
    // Two equal markers at 900 mm, both seen whole by two cameras; then the
    // load hides half of marker A from the left one. The pair still tells
    // the markers apart no more than before, so it is not taken for a truck
    // whose markers differ.
    auto left = handView(-1000), right = handView(1000);
    const KL_MarkerSettings settings;
    auto pairWithLeftA = [&](float radius) {
        KL_MarkerPair pair;
        EXPECT_TRUE(
            findMarkers(settings,
                        {lineThrough(left.get(), -392.5f, 0, 900, radius), lineThrough(left.get(), 392.5f, 0, 900),
                         lineThrough(right.get(), -392.5f, 0, 900), lineThrough(right.get(), 392.5f, 0, 900)},
                        &pair, false));
        return pair;
    };
    const KL_MarkerPair whole = pairWithLeftA(1.2f), hidden = pairWithLeftA(0.8f);
    EXPECT_GT(hidden.totalWeight, 1.f);  // both cameras agree
    EXPECT_FLOAT_EQ(hidden.meanDiameterA, whole.meanDiameterA);
    EXPECT_FLOAT_EQ(hidden.meanDiameterB, whole.meanDiameterB);
    EXPECT_LT(std::fabs(hidden.meanDiameterA - hidden.meanDiameterB), settings.diffThreshold);
}

TEST(MarkerPairs, EachViewsSightingAgainstThePair)
{
    // Markers 785 mm apart at 650 mm; view 0 sees both 6 mm further along
    // x, view 1 sees A only, 4 mm back; a blob 100 mm off is another thing.
    // A marker that one view alone saw lies where it saw it: no sighting.
    auto left = handView(-1000), right = handView(1000);
    KL_MarkerPair pair;
    const float A[3] = {-392.5f, 0.f, 650.f}, B[3] = {392.5f, 0.f, 650.f};
    std::memcpy(pair.meanA, A, sizeof A);
    std::memcpy(pair.meanB, B, sizeof B);
    std::vector<KL_LineOfSight> lines = {
        lineThrough(left.get(), A[0] + 6, 0, 650),  lineThrough(left.get(), B[0] + 6, 0, 650),
        lineThrough(right.get(), A[0] - 4, 0, 650), lineThrough(right.get(), B[0] + 100, 0, 650),
        lineThrough(right.get(), B[0], 0, 650),  // of a view the caller did not count
    };
    const int32_t views[] = {0, 0, 1, 1, 2};
    for (size_t i = 0; i < lines.size(); ++i)
        lines[i].viewIndex = views[i];
    const std::vector<KL_ViewSighting> seen = KL_MarkerSightings(lines, pair, 2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].markers, 2);
    EXPECT_NEAR(seen[0].shift[0], 6.f, 0.05f);
    EXPECT_NEAR(seen[0].shift[1], 0.f, 0.05f);
    EXPECT_EQ(seen[1].markers, 1);
    EXPECT_NEAR(seen[1].shift[0], -4.f, 0.05f);
    lines.erase(lines.begin() + 2);  // A of view 1
    const std::vector<KL_ViewSighting> alone = KL_MarkerSightings(lines, pair, 2);
    EXPECT_EQ(alone[0].markers, 1);  // B, which view 2 saw too
    EXPECT_NEAR(alone[0].shift[0], 6.f, 0.05f);
    EXPECT_EQ(alone[1].markers, 0);
}

namespace {

// A buffer of 16 slots fed by hand: hits at frames with origins on a track.
struct BufferTest : ::testing::Test {
    KL_Config config{""};
    std::unique_ptr<KL_ForkMarkerBuffer> buffer;
    void SetUp() override { buffer.reset(new KL_ForkMarkerBuffer(KL_MarkerSettings(), {0, 0, 0, 0}, 16, 0.5f)); }
    // The buffer takes the configuration as it stands now.
    void configured() { buffer->applySettings(KL_MarkerSettingsOf(config, true)); }
    // Buffered frame i (0 newest) at time t (s), origin (x, y, z), Y axis along +x or -x.
    void hit(int i, double t, float x, float y, float z, bool yAlongX = true, float diameterA = 40.f,
             float diameterB = 40.f, float score = 2.f)
    {
        const int s = (buffer->m_topFrame + i) % buffer->m_nFrames;
        KL_MarkersCS& cs = buffer->m_markersCS[s];
        const float sign = yAlongX ? 1.f : -1.f;
        // X across (along -y or +y), Y along x, Z up.
        const float R[3][3] = {{0, sign, 0}, {-sign, 0, 0}, {0, 0, 1}};
        std::memcpy(cs.R, R, sizeof R);
        cs.T[0] = x;
        cs.T[1] = y;
        cs.T[2] = z;
        cs.markerDiameters[0] = diameterA;
        cs.markerDiameters[1] = diameterB;
        cs.markerPoints[0] = cs.markerPoints[1] = 30;
        buffer->m_timeStamps[s] = static_cast<int64_t>(t * 1e6);
        buffer->m_hits[s] = true;
        buffer->m_scores[s] = buffer->m_lineages[s] = score;
        ++buffer->m_nbHits;
    }
};

}  // namespace

TEST_F(BufferTest, StraightTrackAtConstantSpeed)
{
    // 1 m/s along x, frames 33 ms apart; the oldest frame is the reference.
    hit(15, 0.000, 0, 0, 650);
    hit(14, 0.033, 33, 0, 650);
    hit(13, 0.066, 66, 0, 650);
    EXPECT_TRUE(buffer->markersAreConsistent(nullptr, false, false));
    EXPECT_NEAR(buffer->m_velocity[0], 1.0f, 0.01f);
    EXPECT_NEAR(buffer->m_velocity[1], 0.0f, 0.01f);
    EXPECT_EQ(buffer->m_reverse, 0);
    float R[3][3], T[3], score = 0;
    EXPECT_TRUE(buffer->getMarkersCS(14, R, T, score));
    EXPECT_EQ(T[0], 33.f);
    EXPECT_FALSE(buffer->getMarkersCS(0, R, T, score));
}

TEST_F(BufferTest, TwoHitsAreNotEnough)
{
    hit(15, 0.000, 0, 0, 650);
    hit(14, 0.033, 33, 0, 650);
    EXPECT_FALSE(buffer->markersAreConsistent(nullptr, false, false));
}

TEST_F(BufferTest, OffTrackFramesDoNotCount)
{
    hit(15, 0.000, 0, 0, 650);
    hit(14, 0.033, 33, 0, 650);
    hit(13, 0.066, 66 + 60, 0, 650);  // 60 mm off the track (more than 50.8)
    EXPECT_FALSE(buffer->markersAreConsistent(nullptr, false, false));
    hit(12, 0.099, 99, 0, 650);
    EXPECT_TRUE(buffer->markersAreConsistent(nullptr, false, false));
    EXPECT_FALSE(buffer->m_consistent[(buffer->m_topFrame + 13) % 16]);
}

TEST_F(BufferTest, TimeStampJumpClearsTheBuffer)
{
    hit(15, 0.000, 0, 0, 650);
    hit(14, 0.005, 5, 0, 650);  // 5 ms after the reference
    hit(13, 0.066, 66, 0, 650);
    KL_LogCapture log;
    EXPECT_FALSE(buffer->markersAreConsistent(nullptr, false, false));
    EXPECT_EQ(log.count("markersAreConsistent(): Inconsistency detected in the fork marker buffer (bad time "
                        "stamps): dt_sec = "),
              1);
    EXPECT_EQ(buffer->m_nbHits, 0);
    EXPECT_FALSE(buffer->m_hits[(buffer->m_topFrame + 15) % 16]);
}

TEST_F(BufferTest, FirstFrameSpeedLimit)
{
    // 6.7 m/s between the reference and the first consistent frame.
    hit(15, 0.000, 0, 0, 650);
    hit(14, 0.100, 669, 0, 650);
    hit(13, 0.200, 1338, 0, 650);
    EXPECT_TRUE(buffer->markersAreConsistent(nullptr, false, false));
    buffer->clearPastHits();
    hit(15, 0.000, 0, 0, 650);
    hit(14, 0.100, 680, 0, 650);
    hit(13, 0.200, 1360, 0, 650);
    EXPECT_FALSE(buffer->markersAreConsistent(nullptr, false, false));
}

TEST_F(BufferTest, SwappedMarkersAreFlipped)
{
    hit(15, 0.000, 0, 0, 650);
    hit(14, 0.033, 33, 0, 650, false);  // found the other way round
    hit(13, 0.066, 66, 0, 650);
    ASSERT_TRUE(buffer->markersAreConsistent(nullptr, false, false));
    const int s14 = (buffer->m_topFrame + 14) % 16, s13 = (buffer->m_topFrame + 13) % 16;
    EXPECT_NE(buffer->m_flipped[s14], buffer->m_flipped[s13]);
    // getMarkersCS turns a flipped frame: its Y axis agrees with the others'.
    float R14[3][3], R13[3][3], T[3], score;
    ASSERT_TRUE(buffer->getMarkersCS(14, R14, T, score));
    ASSERT_TRUE(buffer->getMarkersCS(13, R13, T, score));
    EXPECT_EQ(R14[0][1], R13[0][1]);
    EXPECT_EQ(R14[1][1], R13[1][1]);
}

TEST_F(BufferTest, Handedness)
{
    // Marker A 30 mm, B 60 mm across, standing still: handedness decides.
    struct Case {
        const char* handedness;
        float first, second;  // expected diameters
    } cases[] = {{"right", 30.f, 60.f}, {"left", 60.f, 30.f}};
    for (const auto& c : cases) {
        config.m_config.put("Configuration.ProtectedParameters.TareParameters.MarkersHandedness", c.handedness);
        configured();
        buffer->clearPastHits();
        for (int i = 15; i >= 13; --i)
            hit(i, (15 - i) * 0.033, 0, 0, 650, true, 30.f, 60.f);
        ASSERT_TRUE(buffer->markersAreConsistent(nullptr, false, false)) << c.handedness;
        EXPECT_FLOAT_EQ(buffer->m_markersDiameters[0], c.first) << c.handedness;
        EXPECT_FLOAT_EQ(buffer->m_markersDiameters[1], c.second) << c.handedness;
    }
}

TEST_F(BufferTest, MotionOrientsAndReverse)
{
    // Equal diameters, moving at 0.5 m/s along -Y of the frames: all flip, forward.
    for (int i = 15; i >= 13; --i)
        hit(i, (15 - i) * 0.033, -0.5f * 33.f * (15 - i), 0, 650, true);
    ASSERT_TRUE(buffer->markersAreConsistent(nullptr, false, false));
    for (int i = 15; i >= 13; --i)
        EXPECT_TRUE(buffer->m_flipped[(buffer->m_topFrame + i) % 16]);
    EXPECT_EQ(buffer->m_reverse, 0);

    // Larger second marker with right handedness keeps the frames, so the
    // same motion is in reverse.
    config.m_config.put("Configuration.ProtectedParameters.TareParameters.MarkersHandedness", "right");
    configured();
    buffer->clearPastHits();
    for (int i = 15; i >= 13; --i)
        hit(i, (15 - i) * 0.033, -0.5f * 33.f * (15 - i), 0, 650, true, 30.f, 60.f);
    ASSERT_TRUE(buffer->markersAreConsistent(nullptr, false, false));
    EXPECT_EQ(buffer->m_reverse, 1);
}

TEST_F(BufferTest, TrackKeepsMarkersToldApart)
{
    // Backing at 1 m/s (along -Y of the frames) on a left-handed truck: the
    // markers read 60 and 40 mm, then alike once they go behind the load.
    buffer->addTopFrame({}, false);  // takes the marker distance
    for (int i = 15; i >= 10; --i) {
        const float d = i >= 13 ? 60.f : 40.f;
        hit(i, (15 - i) * 0.033, -33.f * (15 - i), 0, 650, true, d, 40.f);
    }
    ASSERT_TRUE(buffer->markersAreConsistent(nullptr, false, false));
    EXPECT_EQ(buffer->m_reverse, 1);
    EXPECT_FLOAT_EQ(buffer->m_markersDiameters[0], 50.f);  // over six frames
    // The frames that told them apart leave the buffer; the track keeps its
    // direction and diameters.
    for (int n = 0; n < 3; ++n)
        buffer->addTopFrame({}, false);
    ASSERT_TRUE(buffer->markersAreConsistent(nullptr, false, false));
    EXPECT_EQ(buffer->m_reverse, 1);
    EXPECT_FLOAT_EQ(buffer->m_markersDiameters[0], 50.f);
    EXPECT_FLOAT_EQ(buffer->m_markersDiameters[1], 40.f);
    // A new track starts afresh: alike markers, oriented by the motion.
    buffer->clearPastHits();
    for (int i = 15; i >= 13; --i)
        hit(i, (15 - i) * 0.033, -33.f * (15 - i), 0, 650);
    ASSERT_TRUE(buffer->markersAreConsistent(nullptr, false, false));
    EXPECT_EQ(buffer->m_reverse, 0);
}

TEST(MarkerBufferSingle, OneSlot)
{
    KL_ForkMarkerBuffer buffer(KL_MarkerSettings(), {0, 0, 0, 0}, 1, 0.5f);
    buffer.m_scores[0] = 0.6f;
    EXPECT_TRUE(buffer.markersAreConsistent(nullptr, false, false));
    buffer.m_scores[0] = 0.5f;
    EXPECT_FALSE(buffer.markersAreConsistent(nullptr, false, false));
    EXPECT_EQ(buffer.m_velocity[0], 0.f);
}

TEST_F(MarkerScene, BufferRegistersTheRingAndRegistersAgainOnANewDistance)
{
    // The cameras' rings hold 1 frame here: a buffer of one slot.
    const KL_DimSettings settings = rig.settings();
    KL_ForkMarkerBuffer one(settings.forklift.markers, settings.cloud.workArea, 1, 0.1f);
    EXPECT_EQ(one.addTopFrame(KL_viewList(rig.cluster->views), false), 1);
    EXPECT_TRUE(one.markersAreConsistent(rig.cluster->referenceView.get(), false, false));
}

TEST_F(BufferTest, ViewLeadsFromTheMarkersSightings)
{
    // 12 frames 33 ms apart at 3 m/s along x. The views take their frames
    // 2, -3, 0 and 1 ms after the scene's tick by clocks that no stamp
    // shows, and each frame up to 2 ms either way more, which its stamp
    // shows (whole milliseconds, as the cameras stamp them); views 0 and 1
    // see the markers in the 6 newest frames only, views 2 and 3 in all.
    // Each frame's markers lie where the views that saw them agree: their
    // mean. View 4 sees them in 2 frames, view 5 at random.
    const float lag[6] = {2, -3, 0, 1, 0, 0};
    const size_t views = 6;
    const auto jitter = [](int i, size_t u) { return static_cast<float>((i * 7 + static_cast<int>(u) * 3) % 5 - 2); };
    const auto feed = [&](float speed) {
        for (int i = 0; i < 12; ++i) {
            const double t = 0.033 * (11 - i);
            hit(i, t, static_cast<float>(speed * 1000 * t), 0, 650);
            std::vector<bool> sees(views, false);
            sees[2] = sees[3] = true;
            sees[0] = sees[1] = i < 6;
            sees[4] = i < 2;
            sees[5] = true;
            // Against view 0's stamp, which the buffer keeps as the frame's.
            const auto late = [&](size_t u) { return lag[u] + jitter(i, u) - jitter(i, 0); };
            float placed = 0.f;
            for (size_t u = 0; u < 4; ++u)
                placed += sees[u] ? late(u) : 0.f;
            placed /= i < 6 ? 4.f : 2.f;
            KL_MarkersCS& cs = buffer->m_markersCS[(buffer->m_topFrame + i) % 16];
            cs.sightings.assign(views, KL_ViewSighting());
            cs.viewStamps.assign(views, 0);
            const int64_t tick = 1000000 + static_cast<int64_t>(t * 1e6);
            for (size_t u = 0; u < views; ++u)
                cs.viewStamps[u] = tick + static_cast<int64_t>(jitter(i, u) * 1000.f);
            for (size_t u = 0; u < views; ++u) {
                if (!sees[u])
                    continue;
                const float ms = u == 5 ? (i % 2 ? 6.f : -5.f) : late(u) - placed;
                cs.sightings[u].shift[0] = ms * speed;
                cs.sightings[u].markers = 2;
            }
        }
    };
    feed(3.f);
    const KL_ViewLeads leads = buffer->viewLeads(views);
    const std::vector<float>& lead = leads.lead;
    ASSERT_EQ(lead.size(), views);
    for (size_t u = 0; u < 4; ++u)
        EXPECT_NEAR(lead[u] - lead[2], lag[u], 0.01f) << u;
    // Each frame's views against its markers: the lead, the frame's own
    // offset and the stamp.
    for (int i : {0, 3, 9}) {
        const float placedAt = lead[2] + leads.frameOffset[static_cast<size_t>(i)] + buffer->stampLag(i, 2);
        EXPECT_NEAR(lead[0] + leads.frameOffset[static_cast<size_t>(i)] + buffer->stampLag(i, 0) - placedAt,
                    lag[0] - lag[2] + jitter(i, 0) - jitter(i, 2), 0.01f)
            << i;
    }
    EXPECT_TRUE(std::isnan(lead[4]));  // too few frames
    EXPECT_TRUE(std::isnan(lead[5]));  // no lead of its own
    float v[2];
    ASSERT_TRUE(buffer->frameVelocity(3, v));
    EXPECT_NEAR(v[0], 3.f, 0.01f);
    EXPECT_NEAR(v[1], 0.f, 0.01f);

    // Slowly, a sighting's own error would outweigh the lead.
    SetUp();
    feed(0.3f);
    for (float l : buffer->viewLeads(views).lead)
        EXPECT_TRUE(std::isnan(l));
}
