// The daemon's motion and item tests on frames made by hand: a camera 2 m
// above the floor looking straight down, each pixel 10 mm from the next, and
// a top-down reference view of 0.1 pixel per millimetre, so that pixel
// (column c, row r) falls on reference pixel (c + 80, r + 85).
#include "config/kl_config.h"
#include "config/kl_dim_settings.h"
#include "dimensioning/kl_drop_and_clear_dim.h"
#include "retriever/kl_scene_watch.h"
#include "sensors/kl_cam_view.h"
#include "sensors/kl_sensor_cluster.h"
#include "tests/common/kl_xml_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace pt = boost::property_tree;

namespace {

constexpr int W = 40, H = 30, N = W * H;

class SceneWatch : public ::testing::Test {
protected:
    void SetUp() override { build(5); }

    void build(int frames)
    {
        config.m_config = KL_ParseXmlText(
            "<Configuration><ProtectedParameters><SensorCluster HwModel=\"SICKVIZ\"><CalibrationParameters/>"
            "</SensorCluster></ProtectedParameters><CalibrationData><ReferenceCamView><DataType>VIRTUAL</DataType>"
            "<IsCalibrated>true</IsCalibrated><ImageSize>200 200</ImageSize><ImageCenter>100 100</ImageCenter>"
            "<FocLength>200</FocLength><Location>0 0 2000</Location><Orientation>1 0 0 0 -1 0 0 0 -1</Orientation>"
            "</ReferenceCamView><Sensors HwModel=\"SICKVIZ\" TrackerId=\"1\"><Sensor><Id>1</Id><DeviceConfig>"
            "<IpHostname>127.0.0.1</IpHostname></DeviceConfig><CamView><DataType>XYZIF</DataType>"
            "<IsCalibrated>true</IsCalibrated><ImageSize>40 30</ImageSize><ImageCenter>20 15</ImageCenter>"
            "<FocLength>200</FocLength><Location>0 0 2000</Location><Orientation>1 0 0 0 -1 0 0 0 -1</Orientation>"
            "</CamView></Sensor></Sensors></CalibrationData></Configuration>");
        cluster.reset(new KL_SensorCluster(config));
        ASSERT_EQ(1, cluster->sensorCount);
        ASSERT_EQ(1, KL_ResizeFrameBuffer(tracker().frameBuffer, frames));
        for (int f = 0; f < frames; ++f)
            fill(f, 2000);
        dim.reset(new KL_DropAndClearDim(cluster.get(), KL_DimSettingsOf(config, true), false, false));
    }
    KL_CamView& tracker() { return *cluster->views[0]; }
    // Frame f shows a flat surface at depth z.
    void fill(int f, int32_t z)
    {
        int32_t* frame = tracker().frameBuffer->frames[f];
        for (int i = 0; i < N; ++i) {
            frame[i] = (i % W - W / 2) * 10;
            frame[N + i] = (i / W - H / 2) * 10;
            frame[2 * N + i] = z;
        }
    }
    void area(int w, int h)
    {
        config.m_config.put("Configuration.UnprotectedParameters.WorkAreaMM.W", w);
        config.m_config.put("Configuration.UnprotectedParameters.WorkAreaMM.H", h);
    }
    float motion() { return KL_SceneWatch(config).motionRatio(tracker(), *cluster->referenceView, *dim); }
    bool item() { return KL_SceneWatch(config).itemInSight(tracker(), *cluster->referenceView, *dim); }

    KL_Config config;
    std::unique_ptr<KL_SensorCluster> cluster;
    std::unique_ptr<KL_DropAndClearDim> dim;
};

}  // namespace

TEST_F(SceneWatch, ADepthChangeOfTheToleranceIsMotion)
{
    // The tolerance is 3 % of the camera's 2 m; the whole frame changes.
    struct Case {
        const char* name;
        int32_t change;
        float ratio;
    };
    // The 305 mm square of the default work area holds columns 5 to 33; rows
    // 2 to 27 are not within 2 pixels of the border.
    const float inside = 29.f * 26.f / N;
    for (const Case& c : {Case{"below", 59, 0.f}, Case{"equal", 60, inside}, Case{"above", 300, inside}}) {
        fill(0, 2000 - c.change);
        EXPECT_FLOAT_EQ(c.ratio, motion()) << c.name;
    }
}

TEST_F(SceneWatch, MotionComparesWithTheFrameFourPlacesOlderOrTheOldest)
{
    fill(4, 1800);  // only the frame four places older differs
    EXPECT_GT(motion(), 0.f);
    fill(4, 2000);
    fill(3, 1800);
    EXPECT_EQ(0.f, motion());

    build(3);  // a shorter ring: its oldest frame
    fill(2, 1800);
    EXPECT_GT(motion(), 0.f);
}

TEST_F(SceneWatch, TheWorkAreaBorderCountsForTheItemTestOnly)
{
    // Columns 93 .. 106 and rows 94 .. 106 of the reference view: 14 x 13
    // pixels with both ends, 12 x 11 without; the item needs more than
    // trunc((0.1 x 152)^2 x 0.75) = 173.
    area(130, 120);
    fill(0, 1000);
    fill(4, 2000);
    EXPECT_FLOAT_EQ(12.f * 11.f / N, motion());
    EXPECT_TRUE(item());
    area(130, 110);  // 14 x 12 = 168 with both ends
    EXPECT_FALSE(item());
}

TEST_F(SceneWatch, AnItemStandsAboveTheFloorTolerance)
{
    area(2745, 2745);
    EXPECT_FALSE(item()) << "the floor";
    fill(0, 2000 - 61);
    EXPECT_TRUE(item()) << "61 mm above the floor, the tolerance is 60";
    config.m_config.put("Configuration.UnprotectedParameters.ZeroHeight", "10");
    EXPECT_FALSE(item()) << "and above the zero height";
    config.m_config.put("Configuration.ProtectedParameters.DepthMin", "1950");
    config.m_config.put("Configuration.UnprotectedParameters.ZeroHeight", "0");
    EXPECT_FALSE(item()) << "nearer than the minimum depth";
}

TEST_F(SceneWatch, WithoutAWorkAreaTheItemTestSeesNothing)
{
    fill(0, 1000);
    EXPECT_FALSE(item());
}

TEST_F(SceneWatch, TheMotionLevelRisesFastAndFallsSlowly)
{
    const KL_SceneWatch watch(config);
    EXPECT_FLOAT_EQ(0.9f, watch.nextMotionLevel(0.f, 1.f));
    EXPECT_FLOAT_EQ(0.5f, watch.nextMotionLevel(1.f, 0.f));
    EXPECT_TRUE(watch.isStill(0.01f));
    EXPECT_FALSE(watch.isStill(0.0101f));
}
