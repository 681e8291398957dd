#include "sim/kl_sim_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// A noiseless camera looking down with a small image.
KL_SimCamera quietCam(KL_SimFamily family, int w, int h, double f, double x, double y, double z, double yaw = 0.0,
                      double tilt = 0.0)
{
    KL_SimCamera cam = KL_SimCamera::lookingDown(family, x, y, z, yaw, tilt);
    cam.setImage(w, h, f);
    cam.noise = KL_SimNoiseModel();
    return cam;
}

// The SICK library's point cloud of a distance map, as the SICK cluster gets
// it, in the camera's XYZIF axes (mm); NaN without a distance.
std::vector<KL_SimVec> sickPoints(const KL_SimSickFrame& f)
{
    const KL_SimSickParameters& P = f.parameters;
    std::vector<KL_SimVec> out;
    for (int r = 0; r < P.height; ++r)
        for (int c = 0; c < P.width; ++c) {
            const uint16_t d = f.distance[static_cast<size_t>(r) * P.width + c];
            if (d == 0 || d == 0xFFFF) {
                out.emplace_back(NAN, NAN, NAN);
                continue;
            }
            const double xp = (P.cx - c) / P.fx, yp = (P.cy - r) / P.fy;
            const double q = xp * xp + yp * yp, m = 1 + P.k1 * q + P.k2 * q * q;
            const double xd = xp * m, yd = yp * m, nrm = std::sqrt(xd * xd + yd * yd + 1);
            const double s = 0.25 * d / nrm;  // mm
            out.emplace_back(-xd * s, -yd * s, s - P.f2rc);
        }
    return out;
}

struct Xyzif {
    int w = 0, h = 0;
    std::vector<int32_t> v;
    size_t n() const { return static_cast<size_t>(w) * h; }
    int32_t X(size_t i) const { return v[i]; }
    int32_t Y(size_t i) const { return v[n() + i]; }
    int32_t Z(size_t i) const { return v[2 * n() + i]; }
    int32_t I(size_t i) const { return v[3 * n() + i]; }
    int32_t F(size_t i) const { return v[4 * n() + i]; }
};

Xyzif xyzifAt(const KL_SimRig& rig, int cam, double t, uint64_t key = 0)
{
    Xyzif f;
    f.w = rig.cameras[cam].width;
    f.h = rig.cameras[cam].height;
    f.v.resize(rig.frameValues(cam));
    EXPECT_TRUE(rig.renderXyzifAt(cam, t, key, f.v.data()));
    return f;
}

}  // namespace

// Noise off: through the library's point-cloud formula the distance maps give
// the floor, also through a distorted lens with f2rc, and the mean range over
// the image is within 0.5 mm of the truth. (A pixel measures the mean range
// over its footprint, a little longer than its centre's on the coarse pixels
// of this small image.)
TEST(SimRig, FlatFloorAtItsDistance)
{
    struct Case {
        const char* name;
        double height, tilt, k1, k2, f2rc;
    } cases[] = {{"straight", 3000, 0.0, 0.0, 0.0, 0.0},
                 {"tilted distorted", 2600, 0.3, 0.1, 0.02, 6.0},
                 {"low", 1200, -0.2, 0.05, 0.0, -3.0}};
    for (const Case& c : cases) {
        KL_SimRig rig;
        rig.scene.floorMaterial.reflectivity = 0.5;
        KL_SimCamera cam = quietCam(KL_SimFamily::Sick, 128, 106, 91.25, 200, -100, c.height, 0.4, c.tilt);
        cam.k1 = c.k1;
        cam.k2 = c.k2;
        cam.f2rc = c.f2rc;
        rig.cameras.push_back(cam);
        KL_SimSickFrame frame;
        ASSERT_TRUE(rig.renderSick(0, 0, frame)) << c.name;
        const std::vector<KL_SimVec> points = sickPoints(frame);
        double sum = 0, worst = 0;
        int valid = 0;
        for (int r = 0; r < cam.height; ++r)
            for (int col = 0; col < cam.width; ++col) {
                const KL_SimVec& p = points[static_cast<size_t>(r) * cam.width + col];
                if (std::isnan(p.x))
                    continue;
                const KL_SimVec o = cam.rayCross(), d = KL_SimRotate(cam.R, cam.pixelRay(col, r)).unit();
                const double truth = -o.z / d.z;
                const double measured = (cam.toWorld(p) - o).norm();
                sum += measured - truth;
                worst = std::max(worst, std::fabs(cam.toWorld(p).z));
                ++valid;
            }
        EXPECT_GT(valid, cam.width * cam.height * 9 / 10) << c.name;
        EXPECT_LT(std::fabs(sum / valid), 0.5) << c.name;
        EXPECT_LT(worst, 0.5) << c.name;
    }
}

// Noise on: the spread of the measured range about the truth matches the
// model's sigma within 10 % at two distances and two reflectivities.
TEST(SimRig, RangeNoiseFollowsTheModel)
{
    struct Case {
        double height, reflectivity;
    } cases[] = {{1500, 0.2}, {1500, 0.8}, {3500, 0.2}, {3500, 0.8}};
    for (const Case& c : cases) {
        KL_SimRig rig;
        rig.scene.floorMaterial.reflectivity = c.reflectivity;
        KL_SimCamera cam = KL_SimCamera::lookingDown(KL_SimFamily::Sick, 0, 0, c.height);
        cam.setImage(64, 48, 2000);  // narrow: every pixel sees the floor alike
        cam.illuminationFalloff = 0.0;
        cam.noise.amplitude = 0.0;
        rig.cameras.push_back(cam);
        const double amplitude = cam.gain * c.reflectivity / (c.height * c.height / 1e6);
        const double model = cam.noise.rangeSigma(c.height, amplitude);
        double sum = 0, sum2 = 0;
        int count = 0;
        for (int n = 0; n < 4; ++n) {
            KL_SimSickFrame f;
            ASSERT_TRUE(rig.renderSick(0, n, f));
            for (int r = 0; r < cam.height; ++r)
                for (int col = 0; col < cam.width; ++col) {
                    const uint16_t d = f.distance[static_cast<size_t>(r) * cam.width + col];
                    ASSERT_NE(d, 0);
                    const KL_SimVec ray = KL_SimRotate(cam.R, cam.pixelRay(col, r)).unit();
                    const double e = 0.25 * d - (-c.height / ray.z);
                    sum += e;
                    sum2 += e * e;
                    ++count;
                }
        }
        const double mean = sum / count, sd = std::sqrt(sum2 / count - mean * mean);
        EXPECT_NEAR(sd, model, 0.1 * model) << c.height << " mm, reflectivity " << c.reflectivity;
        EXPECT_LT(std::fabs(mean), 0.2 * model);
    }
    // The model itself: more noise further away, less with more light.
    const KL_SimNoiseModel m = KL_SimCamera::ofFamily(KL_SimFamily::Sick).noise;
    EXPECT_GT(m.rangeSigma(3000, 100), m.rangeSigma(1500, 100));
    EXPECT_LT(m.rangeSigma(3000, 400), m.rangeSigma(3000, 100));
}

// A pixel whose footprint lies on one face measures that face; only pixels
// whose footprint straddles the box's edge fly between the box and the floor.
TEST(SimRig, FlyingPixelsOnlyAcrossTheEdge)
{
    KL_SimRig rig;
    KL_SimObject box = KL_SimMakeBox(800, 600, 1000, {0.6, false});
    box.position = KL_SimVec(100, 50, 0);
    box.yaw = 0.3;
    rig.scene.add(box);
    rig.cameras.push_back(quietCam(KL_SimFamily::Sick, 96, 80, 80, 0, 0, 3000, 0.1));
    const KL_SimCamera& cam = rig.cameras[0];
    const Xyzif f = xyzifAt(rig, 0, 0.0);
    const KL_SimSnapshot snap = rig.scene.snapshot(0.0);
    int flying = 0, straddling = 0;
    for (int r = 0; r < cam.height; ++r)
        for (int c = 0; c < cam.width; ++c) {
            const size_t i = static_cast<size_t>(r) * cam.width + c;
            ASSERT_NE(f.Z(i), 0);
            const double z = cam.toWorld(KL_SimVec(f.X(i), f.Y(i), f.Z(i))).z;
            // The surfaces under the pixel's corners.
            uint32_t first = 0;
            bool same = true;
            for (int k = 0; k < 4; ++k) {
                KL_SimHit hit;
                const KL_SimVec d = KL_SimRotate(cam.R, cam.pixelRay(c - 0.5 + (k & 1), r - 0.5 + (k >> 1))).unit();
                ASSERT_TRUE(snap.trace(cam.rayCross(), d, hit));
                if (k == 0)
                    first = hit.surface;
                same = same && hit.surface == first;
            }
            const bool between = z > 5 && z < 995;
            if (same) {
                EXPECT_FALSE(between) << "pixel " << c << ", " << r << " at " << z;
            } else {
                ++straddling;
                flying += between;
            }
        }
    EXPECT_GT(flying, 20);
    EXPECT_GT(straddling, flying);
}

// A retro-reflective disc saturates with each family's mark, and nothing
// else in a scene of ordinary surfaces does.
TEST(SimRig, RetroDiscSaturatesAndNothingElse)
{
    for (KL_SimFamily family : {KL_SimFamily::Sick, KL_SimFamily::Ifm}) {
        SCOPED_TRACE(KL_SimFamilyName(family));
        KL_SimRig rig;
        KL_SimObject box = KL_SimMakeBox(1000, 800, 1200, {0.9, false});
        box.position = KL_SimVec(-300, 0, 0);
        rig.scene.add(box);
        KL_SimForkliftSpec spec;
        KL_SimObject truck = KL_SimMakeForklift(spec);
        truck.position = KL_SimVec(600, -400, 0);
        rig.scene.add(truck);
        KL_SimCamera cam = KL_SimCamera::lookingDown(family, 0, 0, 3200);
        rig.cameras.push_back(cam);
        const Xyzif f = xyzifAt(rig, 0, 0.0);

        // The discs' centres in the image.
        std::vector<std::pair<double, double>> discs;
        for (double side : {-0.5, 0.5}) {
            const KL_SimVec centre = truck.position + KL_SimVec(side * spec.markerDistance, -spec.markerSetback,
                                                                spec.bladeHeight + spec.markerHeight);
            double u, v;
            ASSERT_TRUE(cam.project(cam.toCamera(centre), u, v));
            discs.emplace_back(u, v);
        }
        int saturated = 0;
        for (int r = 0; r < cam.height; ++r)
            for (int c = 0; c < cam.width; ++c) {
                const size_t i = static_cast<size_t>(r) * cam.width + c;
                if (!(f.F(i) & 2)) {
                    EXPECT_LT(f.I(i), 255) << c << ", " << r;
                    continue;
                }
                ++saturated;
                EXPECT_EQ(f.I(i), 255);
                if (family == KL_SimFamily::Sick) {
                    EXPECT_EQ(f.F(i), (KL_SimSickFrame::kStateSaturated << 4) | 2);
                }
                double nearest = 1e9;
                for (const auto& d : discs)
                    nearest = std::min(nearest, std::hypot(c - d.first, r - d.second));
                // Disc radius in pixels plus the bloom of partly covered pixels.
                EXPECT_LT(nearest, 25.0 * cam.fx / 2400 + 1.5) << c << ", " << r;
            }
        EXPECT_GT(saturated, 20);
    }
}

// A pixel without a distance keeps its amplitude on a SICK camera and is
// blanked by an ifm camera; both mark it their own way.
TEST(SimRig, MissingDistanceAsEachFamilyDeliversIt)
{
    for (KL_SimFamily family : {KL_SimFamily::Sick, KL_SimFamily::Ifm}) {
        SCOPED_TRACE(KL_SimFamilyName(family));
        KL_SimRig rig;
        rig.scene.floorMaterial.reflectivity = 0.5;
        // Too dark to measure: below the SICK filter's 5 counts, below the ifm's 1.
        const double dark = family == KL_SimFamily::Sick ? 0.04 : 0.001;
        rig.scene.add(KL_SimMakeBox(600, 600, 10, {dark, false}));
        rig.cameras.push_back(quietCam(family, 40, 30, 30, 0, 0, 3000));
        rig.cameras[0].noise.amplitude = 0.3;
        const Xyzif clean = xyzifAt(rig, 0, 0.0);
        const size_t centre = 15 * 40 + 20;
        EXPECT_EQ(clean.Z(centre), 0);
        if (family == KL_SimFamily::Sick) {
            EXPECT_GT(clean.I(centre), 0);
            EXPECT_EQ(clean.F(centre), KL_SimSickFrame::kStateInvalid << 4);
        } else {
            EXPECT_EQ(clean.I(centre), KL_SimIfmAmplitude(0));
            EXPECT_EQ(clean.F(centre), 0);
        }

        // Random dropouts, same noise otherwise.
        rig.cameras[0].noise.dropoutRate = 0.2;
        const Xyzif holed = xyzifAt(rig, 0, 0.0);
        int dropped = 0;
        for (size_t i = 0; i < clean.n(); ++i) {
            if (clean.Z(i) == 0) {
                EXPECT_EQ(holed.Z(i), 0);
                continue;
            }
            if (holed.Z(i) == clean.Z(i)) {
                EXPECT_EQ(holed.I(i), clean.I(i));
                continue;
            }
            ++dropped;
            EXPECT_EQ(holed.Z(i), 0);
            EXPECT_EQ(holed.I(i), family == KL_SimFamily::Sick ? clean.I(i) : KL_SimIfmAmplitude(0));
        }
        EXPECT_NEAR(dropped, 0.2 * clean.n(), 0.06 * clean.n());
    }
}

// Frames follow each camera's clock: rate, phase, offset and bounded jitter.
TEST(SimRig, FrameScheduleFollowsTheCameraClock)
{
    KL_SimRig rig;
    KL_SimCamera a = quietCam(KL_SimFamily::Sick, 8, 8, 8, 0, 0, 3000);
    a.frameRate = 30;
    a.phaseMs = 5;
    KL_SimCamera b = a;
    b.clockOffsetMs = 10;
    b.jitterMs = 2;
    rig.cameras = {a, b};
    const KL_SimFrameTime a0 = rig.frameTime(0, 0), a3 = rig.frameTime(0, 3);
    EXPECT_DOUBLE_EQ(a0.sceneTime, 0.005);
    EXPECT_NEAR(a3.sceneTime - a0.sceneTime, 0.1, 1e-12);
    EXPECT_EQ(a0.stampMs, rig.epochMs + 5);
    EXPECT_EQ(a3.stampMs, rig.epochMs + 105);
    for (int64_t n = 0; n < 50; ++n) {
        const KL_SimFrameTime f = rig.frameTime(1, n);
        // The clock runs 10 ms ahead: the stamp reads 10 ms later than the scene.
        EXPECT_NEAR(static_cast<double>(f.stampMs - rig.epochMs), f.sceneTime * 1000 + 10, 0.5 + 1e-9);
        EXPECT_NEAR(f.sceneTime * 1000, 5 + n * 1000.0 / 30 - 10, 2.0 + 1e-9);
        EXPECT_EQ(rig.frameAt(1, f.sceneTime), n);
        EXPECT_EQ(rig.frameAt(1, f.sceneTime - 1e-6), n - 1);
    }
}

// A box moving at 1 m/s along x, seen by two cameras whose clocks differ by
// 10 ms: its edge moves 33.3 mm between frames 33.3 ms apart, and frames of
// the two cameras stamped alike differ by the 10 ms of motion.
TEST(SimRig, MotionBetweenFramesAndBetweenClocks)
{
    KL_SimRig rig;
    KL_SimObject box = KL_SimMakeBox(600, 400, 1000, {0.6, false});
    box.timeline.path = {KL_SimVec(-1000, 0, 0), KL_SimVec(1000, 0, 0)};
    box.timeline.speed = 1000.0;
    box.timeline.start = 0.0;
    rig.scene.add(box);
    // Narrow cameras over the box's leading edge: about 1 mm per pixel on its top.
    KL_SimCamera a = quietCam(KL_SimFamily::Sick, 160, 24, 2000, -600, 0, 3000);
    a.frameRate = 30;
    KL_SimCamera b = a;
    b.clockOffsetMs = 10;
    rig.cameras = {a, b};
    const double mmPerPixel = 2000.0 / 2000.0;  // (3000 - 1000) / focal

    // Width of the box's top within the image, mm (the box enters from the left).
    auto topWidth = [&](int cam, int64_t n) {
        std::vector<int32_t> v(rig.frameValues(cam));
        EXPECT_TRUE(rig.renderXyzif(cam, n, v.data()));
        const size_t plane = v.size() / 5;
        double sum = 0;
        for (size_t i = 0; i < plane; ++i) {
            // A pixel's share of the top, from its range between top and floor.
            const double z = rig.cameras[cam].toWorld(KL_SimVec(v[i], v[plane + i], v[2 * plane + i])).z;
            sum += std::max(0.0, std::min(1.0, z / 1000.0));
        }
        return sum / rig.cameras[cam].height * mmPerPixel;
    };
    const int64_t n = rig.frameAt(0, 0.15);  // the edge right of the optical axis: its face unseen
    const double w0 = topWidth(0, n), w1 = topWidth(0, n + 1);
    EXPECT_NEAR(w1 - w0, 1000.0 / 30, 1.5);

    // Camera b's frame with the same stamp was taken 10 ms earlier.
    int64_t m = rig.frameAt(1, rig.frameTime(0, n).sceneTime);
    while (rig.frameTime(1, m).stampMs < rig.frameTime(0, n).stampMs)
        ++m;
    ASSERT_EQ(rig.frameTime(1, m).stampMs, rig.frameTime(0, n).stampMs);
    EXPECT_NEAR(w0 - topWidth(1, m), 10.0, 1.5);
}

TEST(SimRig, DeterministicForASeed)
{
    KL_SimRig rig;
    rig.cameras.push_back(KL_SimCamera::lookingDown(KL_SimFamily::Ifm, 0, 0, 3000));
    rig.cameras[0].noise.dropoutRate = 0.05;
    KL_SimIfmFrame a, b, c;
    ASSERT_TRUE(rig.renderIfm(0, 1.0, 7, a));
    ASSERT_TRUE(rig.renderIfm(0, 1.0, 7, b));
    ASSERT_TRUE(rig.renderIfm(0, 1.0, 8, c));
    EXPECT_EQ(a.xyz, b.xyz);
    EXPECT_EQ(a.amplitude, b.amplitude);
    EXPECT_NE(a.xyz, c.xyz);
    rig.seed = 2;
    ASSERT_TRUE(rig.renderIfm(0, 1.0, 7, c));
    EXPECT_NE(a.xyz, c.xyz);
    EXPECT_EQ(a.width, 352);
    EXPECT_EQ(a.height, 264);
    // Temperatures warm up from 25 degrees.
    EXPECT_GE(a.diagnostic[0], 250);
    int32_t later[4];
    rig.temperatures(0, 3600.0, later);
    EXPECT_GT(later[0], a.diagnostic[0]);

    EXPECT_FALSE(rig.renderIfm(1, 0.0, 0, a));
    EXPECT_EQ(rig.frameValues(1), 0u);
}

TEST(SimRig, CamViewTreeCarriesTheModel)
{
    KL_SimCamera cam = KL_SimCamera::lookingDown(KL_SimFamily::Sick, 10, 20, 3000);
    cam.setImage(64, 48, 50.5);
    auto tree = cam.camViewTree();
    EXPECT_EQ(tree.get<std::string>("DataType"), "XYZIF");
    EXPECT_EQ(tree.get<std::string>("ImageSize"), "64 48");
    EXPECT_EQ(tree.get<std::string>("ImageCenter"), "31.5 23.5");
    EXPECT_EQ(tree.get<std::string>("FocLength"), "50.5");
    EXPECT_EQ(tree.get<std::string>("Location"), "10 20 3000");
    EXPECT_EQ(tree.get<std::string>("Orientation"), "1 0 0 0 -1 0 0 0 -1");
    EXPECT_EQ(tree.get<std::string>("LensDistortions"), "0 0 0 0 0 0 0 0");

    // A barrel lens: the forward model shows ideal points where the lens does.
    cam.setImage(512, 424, 365);
    cam.k1 = 0.1;
    cam.k2 = 0.01;
    double d1, d2;
    cam.forwardLens(d1, d2);
    EXPECT_LT(d1, 0.0);
    for (double u : {0.0, 128.0, 511.0}) {
        const KL_SimVec ray = cam.pixelRay(u, 300);
        const double r2 = ray.x * ray.x + ray.y * ray.y, s = 1 + d1 * r2 + d2 * r2 * r2;
        EXPECT_NEAR(cam.cx + 365 * ray.x * s, u, 0.5);
        double pu, pv;
        ASSERT_TRUE(cam.project(ray * 1000.0, pu, pv));
        EXPECT_NEAR(pu, u, 1e-6);
        EXPECT_NEAR(pv, 300, 1e-6);
    }
}
