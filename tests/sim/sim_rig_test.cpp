#include "sim/kl_sim_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {

// Camera looking down, then tilted about its own x axis.
KL_SimCamera tilted(int w, int h, double f, double x, double y, double z, double yaw, double tilt)
{
    KL_SimCamera cam = KL_SimCamera::lookingDown(w, h, f, x, y, z, yaw);
    const double c = std::cos(tilt), s = std::sin(tilt);
    const double Rx[9] = {1, 0, 0, 0, c, -s, 0, s, c};
    double R[9];
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k)
            R[r * 3 + k] = cam.R[r * 3] * Rx[k] + cam.R[r * 3 + 1] * Rx[3 + k] + cam.R[r * 3 + 2] * Rx[6 + k];
    std::copy(R, R + 9, cam.R);
    return cam;
}

struct Pixel {
    bool valid;
    double world[3];
    int amplitude;
    int flags;
};

std::vector<Pixel> renderWorld(const KL_SimRig& rig, int cam, uint64_t frameNumber = 0)
{
    std::vector<int32_t> frame(rig.frameValues(cam));
    EXPECT_TRUE(rig.render(cam, frame.data(), frameNumber));
    const size_t plane = frame.size() / 5;
    std::vector<Pixel> out(plane);
    for (size_t i = 0; i < plane; ++i) {
        const double p[3] = {double(frame[i]), double(frame[plane + i]), double(frame[2 * plane + i])};
        out[i].valid = frame[2 * plane + i] != 0;
        rig.cameras[cam].toWorld(p, out[i].world);
        out[i].amplitude = frame[3 * plane + i];
        out[i].flags = frame[4 * plane + i];
    }
    return out;
}

// A flat reflective disc, the way further kinds of surface plug into a scene.
class Disc : public KL_SimPrimitive {
public:
    Disc(double x, double y, double z, double r) : m_x(x), m_y(y), m_z(z), m_r(r) {}
    bool intersect(const KL_SimRay& ray, double tMin, KL_SimHit& hit) const override
    {
        if (ray.dir[2] == 0)
            return false;
        const double t = (m_z - ray.origin[2]) / ray.dir[2];
        const double px = ray.origin[0] + t * ray.dir[0] - m_x, py = ray.origin[1] + t * ray.dir[1] - m_y;
        if (!(t > tMin && t < hit.t) || px * px + py * py > m_r * m_r)
            return false;
        hit.t = t;
        hit.amplitude = 255;
        hit.flags = 2;
        return true;
    }

private:
    double m_x, m_y, m_z, m_r;
};

} // namespace

TEST(SimRig, FloorPixelsLieOnTheFloor)
{
    KL_SimRig rig;
    rig.scene.add(std::make_shared<KL_SimFloor>(90));
    rig.cameras.push_back(KL_SimCamera::lookingDown(64, 48, 50, 0, 0, 3000));
    rig.cameras.push_back(KL_SimCamera::lookingDown(80, 60, 70, 1200, -400, 2600, 1.1));
    KL_SimCamera distorted = tilted(80, 60, 60, -800, 300, 3200, -0.5, 0.35);
    distorted.k1 = -0.15;
    distorted.k2 = 0.03;
    rig.cameras.push_back(distorted);
    for (int c = 0; c < 3; ++c) {
        const auto pixels = renderWorld(rig, c);
        double worst = 0;
        for (const auto& p : pixels) {
            ASSERT_TRUE(p.valid);
            EXPECT_EQ(p.amplitude, 90);
            worst = std::max(worst, std::fabs(p.world[2]));
        }
        EXPECT_LE(worst, 1.0) << "camera " << c;
    }
}

TEST(SimRig, BoxTopAtItsHeight)
{
    struct Case {
        double yaw, height, base;
    } cases[] = {{0.0, 900, 0}, {0.4, 500, 150}, {-1.2, 1200, 0}};
    for (const auto& c : cases) {
        KL_SimRig rig;
        rig.scene.add(std::make_shared<KL_SimFloor>(100));
        rig.scene.add(std::make_shared<KL_SimBox>(200, -100, c.yaw, 1200, 800, c.height, c.base, 180));
        rig.cameras.push_back(tilted(96, 72, 60, 300, 200, 3000, 0.2, 0.1));
        const auto pixels = renderWorld(rig, 0);
        const double top = c.base + c.height;
        int onTop = 0;
        for (const auto& p : pixels) {
            // Footprint coordinates of the world point, margins kept off the edges.
            const double dx = p.world[0] - 200, dy = p.world[1] + 100;
            const double u = std::cos(c.yaw) * dx + std::sin(c.yaw) * dy;
            const double v = -std::sin(c.yaw) * dx + std::cos(c.yaw) * dy;
            if (std::fabs(p.world[2] - top) < 20 && std::fabs(u) < 580 && std::fabs(v) < 380) {
                EXPECT_NEAR(p.world[2], top, 1.0);
                EXPECT_EQ(p.amplitude, 180);
                ++onTop;
            } else if ((std::fabs(u) > 700 || std::fabs(v) > 500) && std::fabs(p.world[2]) < 20) {
                EXPECT_EQ(p.amplitude, 100);
            }
        }
        EXPECT_GT(onTop, 200) << c.yaw;
    }
}

TEST(SimRig, NoiseDropoutsAndMixedPixels)
{
    KL_SimRig rig;
    rig.scene.add(std::make_shared<KL_SimFloor>());
    rig.scene.add(std::make_shared<KL_SimBox>(0, 0, 0.3, 1000, 800, 1000, 0));
    rig.cameras.push_back(KL_SimCamera::lookingDown(80, 60, 50, 0, 0, 3000));

    // Clean rendering: every point is on the floor or on the box.
    auto between = [](const std::vector<Pixel>& px) {
        int n = 0;
        for (const auto& p : px)
            if (p.valid && p.world[2] > 50 && p.world[2] < 950)
                ++n;
        return n;
    };
    EXPECT_EQ(between(renderWorld(rig, 0)), 0);

    rig.noise.mixedPixels = true;
    EXPECT_GT(between(renderWorld(rig, 0)), 10);
    rig.noise.mixedPixels = false;

    rig.noise.depthSigma = 10;
    const auto a = renderWorld(rig, 0, 1), b = renderWorld(rig, 0, 1), c = renderWorld(rig, 0, 2);
    double sum = 0, sum2 = 0;
    int n = 0, differ = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].world[2], b[i].world[2]);
        differ += a[i].world[2] != c[i].world[2];
        if (a[i].world[2] < 200) {
            sum += a[i].world[2];
            sum2 += a[i].world[2] * a[i].world[2];
            ++n;
        }
    }
    const double sd = std::sqrt(sum2 / n - (sum / n) * (sum / n));
    EXPECT_NEAR(sd, 10, 2.5);
    EXPECT_GT(differ, static_cast<int>(a.size()) / 2);

    rig.noise.depthSigma = 0;
    rig.noise.dropoutRate = 0.2;
    rig.noise.dropoutFlags = 0x80000;
    int dropped = 0;
    for (const auto& p : renderWorld(rig, 0)) {
        if (!p.valid) {
            ++dropped;
            EXPECT_EQ(p.flags, 0x80000);
            EXPECT_EQ(p.amplitude, 0);
        }
    }
    EXPECT_NEAR(dropped / 4800.0, 0.2, 0.04);
}

TEST(SimRig, FurtherSurfacesPlugIntoTheScene)
{
    KL_SimRig rig;
    rig.scene.add(std::make_shared<KL_SimFloor>());
    rig.scene.add(std::make_shared<Disc>(0, 0, 400, 300));
    rig.cameras.push_back(KL_SimCamera::lookingDown(40, 30, 30, 0, 0, 3000));
    const auto pixels = renderWorld(rig, 0);
    const auto& centre = pixels[15 * 40 + 20];
    EXPECT_NEAR(centre.world[2], 400, 1.0);
    EXPECT_EQ(centre.amplitude, 255);
    EXPECT_EQ(centre.flags, 2);
    EXPECT_EQ(pixels[0].flags, 0);
    EXPECT_FALSE(rig.render(1, nullptr));
}

TEST(SimRig, CamViewTreeCarriesTheModel)
{
    KL_SimCamera cam = KL_SimCamera::lookingDown(64, 48, 50.5, 10, 20, 3000, 0);
    cam.k1 = -0.1;
    const auto tree = cam.camViewTree();
    EXPECT_EQ(tree.get<std::string>("DataType"), "XYZIF");
    EXPECT_EQ(tree.get<std::string>("ImageSize"), "64 48");
    EXPECT_EQ(tree.get<std::string>("ImageCenter"), "32 24");
    EXPECT_EQ(tree.get<std::string>("FocLength"), "50.5");
    EXPECT_EQ(tree.get<std::string>("Location"), "10 20 3000");
    EXPECT_EQ(tree.get<std::string>("Orientation"), "1 0 0 0 -1 0 0 0 -1");
    EXPECT_EQ(tree.get<std::string>("LensDistortions"), "-0.1 0 0 0 0 0 0 0");
}
