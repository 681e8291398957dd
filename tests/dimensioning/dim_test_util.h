#pragma once
// Shared pieces of the dimensioning tests: the base dimensioner with nothing
// to measure, and small cameras whose frames are written by hand.
#include "model/kl_dim_result.h"
#include "dimensioning/kl_point_cloud_dim.h"
#include "dimensioning/kl_soft_max.h"
#include "sensors/kl_cam_view.h"
#include "tests/dimensioning/kl_dim_rig.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

// The base with nothing to measure: the digest and the tests alone.
class Digester : public KL_PointCloudDim {
public:
    Digester(KL_SensorCluster* cluster, KL_Config* config)
        : KL_PointCloudDim(cluster, KL_CloudSettingsOf(*config), false, false)
    {
        gridColOrigin = gridCols / 2;
        gridRowOrigin = gridRows / 2;
        softMax = std::make_unique<KL_IfmSoftMax>(binWidth);
    }
    int dimension(KL_DimResult*) override { return 0; }

    // Files a point of the measuring frame by hand, as the digest would;
    // false when it falls outside the grid or the camera's arrays are full.
    bool place(int sensor, float x, float y, float z, int32_t flags = KL_PT_OBJECT)
    {
        const int col = static_cast<int>(std::floor(gridColOrigin + 0.5 + x * pixelsPerMM));
        const int row = static_cast<int>(std::floor(gridRowOrigin + 0.5 + y * pixelsPerMM));
        int& k = keptCount[sensor];
        if (k == 0)
            objectCount[sensor] = 0;
        if (col < 0 || col >= gridCols || row < 0 || row >= gridRows || k >= cameraPixels[sensor])
            return false;
        localX[sensor][k] = worldX[sensor][k] = x;
        localY[sensor][k] = worldY[sensor][k] = y;
        localZ[sensor][k] = worldZ[sensor][k] = z;
        rawDepth[sensor][k] = 3000.f - z;
        cellIndex[sensor][k] = row * gridCols + col;
        pointFlags[sensor][k] = flags;
        if (!(flags & KL_PT_FLOOR))
            objectIndex[sensor][objectCount[sensor]++] = k;
        ++k;
        return true;
    }
    int cellOf(float x, float y) const
    {
        const int col = static_cast<int>(std::floor(gridColOrigin + 0.5 + x * pixelsPerMM));
        const int row = static_cast<int>(std::floor(gridRowOrigin + 0.5 + y * pixelsPerMM));
        return row * gridCols + col;
    }
    // A result in this dimensioner's measuring frame (the floor below the reference camera).
    void frame(KL_DimResult& r) const
    {
        r.clear("test");
        r.m_translation[0] = refView->location[0];
        r.m_translation[1] = refView->location[1];
    }

    // Measuring frame of the drop and clear: x, -y of the reference camera, z up.
    int digest(int sensor, float floorLevel = 100.f, int neighbourDistance = 0)
    {
        const float R[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        const float T[3] = {refView->location[0], refView->location[1], 0.f};
        return digestCurrentSensor(T, R, floorLevel, sensor, neighbourDistance, 0);
    }
    // Flags of the kept point whose raw depth is z; -1 when none.
    int32_t flagsOfDepth(int sensor, float z) const
    {
        for (int i = 0; i < keptCount[sensor]; ++i)
            if (rawDepth[sensor][i] == z)
                return pointFlags[sensor][i];
        return -1;
    }
};

// Small cameras looking straight down from 3000 mm, frames written by hand.
struct HandRig : KL_DimRig {
    static constexpr int W = 40, H = 30;
    static constexpr double F = 30.0;
    explicit HandRig(std::vector<double> cameraX = {0.0})
    {
        for (double x : cameraX) {
            KL_SimCamera cam = KL_SimCamera::lookingDown(KL_SimFamily::Sick, x, 0, 3000);
            cam.setImage(W, H, F);
            rig.cameras.push_back(cam);
        }
        refWidth = 64;
        refHeight = 48;
        refFocal = 20.f;
        refLocation[2] = 3353.f;
        workArea[2] = workArea[3] = 20000;
    }
    int32_t* planes(int cam) { return cluster->views[cam]->frameBuffer->frames[0]; }
    // Pixel (row, col) of camera cam at depth z on its line of sight; raw flags m.
    void set(int cam, int row, int col, int32_t z, int32_t m = 0)
    {
        int32_t* p = planes(cam);
        const size_t n = W * H, i = static_cast<size_t>(row) * W + col;
        p[i] = static_cast<int32_t>(std::lround((col - W / 2.0) / F * z));
        p[n + i] = static_cast<int32_t>(std::lround((row - H / 2.0) / F * z));
        p[2 * n + i] = z;
        p[4 * n + i] = m;
    }
    void fill(int cam, int32_t z)
    {
        for (int r = 0; r < H; ++r)
            for (int c = 0; c < W; ++c)
                set(cam, r, c, z);
    }
};

// One camera with room for many hand-placed points and a reference view of
// the appliance's usual scale (about 8.4 mm per grid cell).
struct GridRig : KL_DimRig {
    explicit GridRig(float focal = 400.f)
    {
        KL_SimCamera cam = KL_SimCamera::lookingDown(KL_SimFamily::Sick, 0, 0, 3000);
        cam.setImage(256, 256, 200);
        rig.cameras.push_back(cam);
        refFocal = focal;
        workArea[2] = 2000;
        workArea[3] = 1600;
        zoneOfInterest[2] = 1000;
        zoneOfInterest[3] = 800;
    }
};
