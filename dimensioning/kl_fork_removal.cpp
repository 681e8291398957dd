// Fork and truck removal: the top-view grids in the fork's frame, the rows
// where the bare blades are seen, and the 0x400 mark on every point of the
// fork, its carriage and the truck behind it.
#include "dimensioning/kl_forklift_dim.h"

#include "model/kl_dim_result.h"
#include "sensors/kl_cam_view.h"
#include "sensors/kl_sensor_cluster.h"
#include "utilities/kl_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

void KL_ForkliftDim::platformGridInForkFrame(const KL_DimResult* r)
{
    const size_t cells = gridCells();
    std::memset(platformGrid, 0, cells * sizeof(int32_t));
    const int32_t* coverage = cluster->platformCoverage;
    if (!coverage || refView->width != gridCols || refView->height != gridRows)
        return;
    for (int row = 0; row < gridRows; ++row) {
        for (int col = 0; col < gridCols; ++col) {
            const float p[3] = {static_cast<float>(col - gridColOrigin) / pixelsPerMM,
                                static_cast<float>(row - gridRowOrigin) / pixelsPerMM, 0.f};
            float w[3], cam[3];
            matVect_plusVect(r->m_rotation, p, r->m_translation, w);
            matT_VectMinusVect(refView->orientation, w, refView->location, cam);
            const float u = std::floor(pixelsPerMM * cam[0] + refView->cx + 0.5f);
            const float v = std::floor(pixelsPerMM * cam[1] + refView->cy + 0.5f);
            if (u >= 0 && u < gridCols && v >= 0 && v < gridRows)
                platformGrid[static_cast<size_t>(row) * gridCols + col] =
                    coverage[static_cast<size_t>(v) * gridCols + static_cast<size_t>(u)];
        }
    }
}

void KL_ForkliftDim::removeForkAndTruck(const KL_DimResult* r, const Capture& cap)
{
    (void)r;
    const int W = gridCols, H = gridRows;
    const size_t cells = gridCells();
    const float p = pixelsPerMM, s = cap.forkStep;

    // Occupancy and heights of the points in the fork frame.
    std::fill(occupancyGrid, occupancyGrid + cells, 0);
    std::fill(minHeightGrid, minHeightGrid + cells, 0);
    std::fill(maxHeightGrid, maxHeightGrid + cells, -1000);
    const int32_t skip = flagMask + (KL_PT_FLOOR | KL_PT_GHOST | KL_PT_FLYING | KL_PT_ISOLATED);
    for (int k = 0; k < sensorCount; ++k) {
        for (int i = 0; i < keptCount[k]; ++i) {
            const int32_t f = pointFlags[k][i];
            if (f & skip)
                continue;
            const int32_t c = cellIndex[k][i];
            occupancyGrid[c] = 1;
            if (f & (KL_PT_GHOST | KL_PT_FLYING | KL_PT_ISOLATED))
                continue;
            const int32_t h = static_cast<int32_t>(localZ[k][i]);
            if (h > maxHeightGrid[c])
                maxHeightGrid[c] = h;
            if (minHeightGrid[c] == 0 || h < minHeightGrid[c])
                minHeightGrid[c] = h;
        }
    }

    // The rows where the bare blades are seen, from the fork origin outwards.
    const int c0 = W / 2;
    const int f = static_cast<int>(0.6f * p * cap.D);
    const int B = static_cast<int>(p * 250.f);
    const int L1 = std::max(c0 - f, 0), R1 = std::min(c0 + f, W - 1);
    const int L2 = std::max(c0 - 2 * f, 0), R2 = std::min(c0 + 2 * f, W - 1);
    const int lastRow = std::min(static_cast<int>(static_cast<float>(workArea[3]) * p + 0.5f), H - 1);
    const int n0 = static_cast<int>(p * 305.f);
    std::vector<int32_t> rowCount(H, 0), rowBlades(H, 0);
    std::vector<float> rowMean(H, 0.f), rowTolerance(H, 0.f);
    std::vector<bool> forkRow(H, false);
    float m = 0.f, t = s;
    int bladeRows = 0, countdown = n0;
    long long sumFirst = 0, sumLast = 0;
    for (int row = 15; row <= lastRow; ++row) {
        rowMean[row] = m;
        rowTolerance[row] = t;
        int count = 0, blades = 0, first = -1, last = -1;
        long long heightSum = 0;
        for (int col = L2; col <= R2; ++col) {
            const size_t c = static_cast<size_t>(row) * W + col;
            if (!occupancyGrid[c] || !(static_cast<float>(maxHeightGrid[c]) > m - t))
                continue;
            ++count;
            if (col >= L1 && col <= R1 && static_cast<float>(maxHeightGrid[c]) < m + t) {
                ++blades;
                heightSum += maxHeightGrid[c];
                if (first < 0)
                    first = col;
                last = col;
            }
        }
        rowCount[row] = count;
        rowBlades[row] = blades;
        countdown = count == 0 ? countdown - 1 : n0;
        if (countdown <= 0)
            break;  // 305 mm with nothing at blade level: the fork has ended
        if (count < B && blades > B / 4 && first >= 0 && first <= c0 && c0 <= last && last - first > (2 * B) / 3) {
            m = heightSum > 0 ? static_cast<float>(heightSum) / static_cast<float>(blades) : 0.f;
            sumFirst += first;
            sumLast += last;
            t = s;
            ++bladeRows;
        } else if (t < 8.f * s) {
            t += 0.026185922f / p;
        }
        rowMean[row] = m;
        rowTolerance[row] = t;
    }

    int left = R1, right = L1;
    if (bladeRows > 0) {
        left = static_cast<int>(sumFirst / bladeRows);
        right = static_cast<int>(sumLast / bladeRows);
        const int span = right - left - B;
        const int gap = span / 2;
        for (int row = 15; row <= lastRow; ++row) {
            const float mr = rowMean[row], tr = rowTolerance[row];
            if (cap.palletHeight > 25.4f) {
                if (span > 1) {
                    if (left >= right)
                        continue;
                    // A pallet's opening between the blades: a long enough run below the blades' top.
                    int run = 0;
                    bool opening = false;
                    for (int col = left; col < right && !opening; ++col) {
                        if (static_cast<float>(maxHeightGrid[static_cast<size_t>(row) * W + col]) > mr - tr)
                            run = 0;
                        else
                            opening = ++run > gap;
                    }
                    if (!opening)
                        continue;
                }
                if (B > 1) {
                    int covered[2] = {0, 0}, bare[2] = {0, 0};
                    const int high = static_cast<int>(mr + 8.f * s), low = static_cast<int>(mr - 8.f * s);
                    for (int u = 0; u < B / 2; ++u) {
                        const int cols[2] = {left + u, right - u};
                        for (int side = 0; side < 2; ++side) {
                            if (cols[side] < 0 || cols[side] >= W)
                                continue;
                            const size_t c = static_cast<size_t>(row) * W + cols[side];
                            if (!occupancyGrid[c])
                                continue;
                            if (maxHeightGrid[c] > high)
                                ++covered[side];
                            else if (maxHeightGrid[c] > low)
                                ++bare[side];
                        }
                    }
                    if (bare[0] < covered[0] && bare[1] < covered[1])
                        continue;
                }
                forkRow[row] = true;
            } else {
                forkRow[row] = rowBlades[row] < (3 * B) / 2;
            }
        }
    }
    bladeColumns[0] = left;
    bladeColumns[1] = right;

    // Mark the fork, the carriage and the truck.
    const float hh = static_cast<float>(B) * 0.5f / p;
    const float xL = static_cast<float>(left - gridColOrigin) / p + hh / 2.f;
    const float xR = static_cast<float>(right - gridColOrigin) / p - hh / 2.f;
    const float mz = cap.mloc[2];
    for (int k = 0; k < sensorCount; ++k) {
        for (int i = 0; i < keptCount[k]; ++i) {
            int32_t& flags = pointFlags[k][i];
            flags &= ~KL_PT_EXCLUDED;
            const float x = localX[k][i], y = localY[k][i], z = localZ[k][i];
            const int row = cellIndex[k][i] / W;
            bool fork = y < 0.f;
            if (!fork && y < 50.f && std::fabs(x) < 0.6f * cap.D + 50.f)
                fork = (y < 25.f && z < mz + 20.f) || z < rowMean[row] + 2.f * s;
            if (!fork && forkRow[row] && (std::fabs(x - xL) < 2.f * hh || std::fabs(x - xR) < 2.f * hh))
                fork = z < 8.f * s || (flags & (KL_PT_GHOST | KL_PT_FLYING | KL_PT_ISOLATED));
            if (fork)
                flags |= KL_PT_EXCLUDED;
        }
    }
}
