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
    const int32_t* coverage = cluster->platformCoverage.empty() ? nullptr : cluster->platformCoverage.data();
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

void KL_ForkliftDim::fillForkHeightGrids()
{
    // Occupancy and heights of the points in the fork frame.
    const size_t cells = gridCells();
    std::fill(occupancyGrid, occupancyGrid + cells, 0);
    std::fill(minHeightGrid, minHeightGrid + cells, 0);
    std::fill(maxHeightGrid, maxHeightGrid + cells, -1000);
    floorSeen.assign(cells, 0);
    const int32_t skip = flagMask + (KL_PT_FLOOR | KL_PT_GHOST | KL_PT_FLYING | KL_PT_ISOLATED);
    for (int k = 0; k < sensorCount; ++k) {
        for (int i = 0; i < keptCount[k]; ++i) {
            const int32_t f = pointFlags[k][i];
            if ((f & skip) == KL_PT_FLOOR)
                floorSeen[static_cast<size_t>(cellIndex[k][i])] = 1;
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
}

KL_ForkliftDim::BladeScan KL_ForkliftDim::scanBlades(const Capture& cap) const
{
    // The rows where the bare blades are seen, from the fork origin outwards.
    const int W = gridCols, H = gridRows;
    const float p = pixelsPerMM, s = forkStep;
    BladeScan scan;
    scan.c0 = W / 2;
    const int f = static_cast<int>(0.6f * p * cap.markers.distance);
    scan.B = static_cast<int>(p * 250.f);
    scan.L1 = std::max(scan.c0 - f, 0);
    scan.R1 = std::min(scan.c0 + f, W - 1);
    const int L2 = std::max(scan.c0 - 2 * f, 0), R2 = std::min(scan.c0 + 2 * f, W - 1);
    scan.lastRow = std::min(static_cast<int>(static_cast<float>(workArea[3]) * p + 0.5f), H - 1);
    const int n0 = static_cast<int>(p * 305.f);
    scan.rowBlades.assign(H, 0);
    scan.rowMean.assign(H, 0.f);
    scan.rowTolerance.assign(H, 0.f);
    float m = 0.f, t = s;
    int countdown = n0;
    for (int row = 15; row <= scan.lastRow; ++row) {
        scan.rowMean[row] = m;
        scan.rowTolerance[row] = t;
        int count = 0, blades = 0, first = -1, last = -1;
        long long heightSum = 0;
        for (int col = L2; col <= R2; ++col) {
            const size_t c = static_cast<size_t>(row) * W + col;
            if (!occupancyGrid[c] || !(static_cast<float>(maxHeightGrid[c]) > m - t))
                continue;
            ++count;
            if (col >= scan.L1 && col <= scan.R1 && static_cast<float>(maxHeightGrid[c]) < m + t) {
                ++blades;
                heightSum += maxHeightGrid[c];
                if (first < 0)
                    first = col;
                last = col;
            }
        }
        scan.rowBlades[row] = blades;
        countdown = count == 0 ? countdown - 1 : n0;
        if (countdown <= 0)
            break;  // 305 mm with nothing at blade level: the fork has ended
        const int B = scan.B;
        if (count < B && blades > B / 4 && first >= 0 && first <= scan.c0 && scan.c0 <= last &&
            last - first > (2 * B) / 3) {
            m = heightSum > 0 ? static_cast<float>(heightSum) / static_cast<float>(blades) : 0.f;
            scan.sumFirst += first;
            scan.sumLast += last;
            t = s;
            ++scan.bladeRows;
            // Beyond the gap a load is set back by from the carriage.
            scan.tipRows += row - gridRowOrigin >= B ? 1 : 0;
        } else if (t < 8.f * s) {
            t += 0.026185922f / p;
        }
        scan.rowMean[row] = m;
        scan.rowTolerance[row] = t;
    }
    return scan;
}

bool KL_ForkliftDim::rowHasOpening(int row, int left, int right, int gap, float top) const
{
    // A pallet's opening between the blades: a long enough stretch below the
    // blades' top, or where the floor shows. Cells nobody saw tell nothing:
    // a pallet's deck just ahead of the carriage, hidden behind it and the
    // load, had passed for an opening and been removed with the fork. But
    // between narrow blades the floor shows only to cameras above the slot:
    // between tips 160 mm apart, every second cell or so (a 630 mm load was
    // published 914 mm long with them). A stretch reaches from its first
    // cell seen below the top to its last, and half its cells must show it.
    int first = -1, seen = 0;
    for (int col = left; col < right; ++col) {
        const size_t c = static_cast<size_t>(row) * gridCols + col;
        if (!occupancyGrid[c] && !floorSeen[c])
            continue;
        if (static_cast<float>(maxHeightGrid[c]) > top) {
            first = -1;
            seen = 0;
            continue;
        }
        first = first < 0 ? col : first;
        if (++seen * 2 > gap && col - first >= gap)
            return true;
    }
    return false;
}

bool KL_ForkliftDim::bladesCoveredInRow(int row, int left, int right, int B, float mean, float s) const
{
    int covered[2] = {0, 0}, bare[2] = {0, 0};
    const int high = static_cast<int>(mean + 8.f * s), low = static_cast<int>(mean - 8.f * s);
    for (int u = 0; u < B / 2; ++u) {
        const int cols[2] = {left + u, right - u};
        for (int side = 0; side < 2; ++side) {
            if (cols[side] < 0 || cols[side] >= gridCols)
                continue;
            const size_t c = static_cast<size_t>(row) * gridCols + cols[side];
            if (!occupancyGrid[c])
                continue;
            if (maxHeightGrid[c] > high)
                ++covered[side];
            else if (maxHeightGrid[c] > low)
                ++bare[side];
        }
    }
    return bare[0] < covered[0] && bare[1] < covered[1];
}

std::vector<bool> KL_ForkliftDim::findForkRows(const Capture& cap, const BladeScan& scan, int left, int right) const
{
    std::vector<bool> forkRow(gridRows, false);
    if (scan.bladeRows == 0)
        return forkRow;
    const int B = scan.B;
    const int span = right - left - B;
    const int gap = span / 2;
    for (int row = 15; row <= scan.lastRow; ++row) {
        const float mr = scan.rowMean[row], tr = scan.rowTolerance[row];
        if (!cap.palletConfigured()) {
            forkRow[row] = scan.rowBlades[row] < (3 * B) / 2;
            continue;
        }
        if (span > 1 && (left >= right || !rowHasOpening(row, left, right, gap, mr - tr)))
            continue;
        if (B > 1 && bladesCoveredInRow(row, left, right, B, mr, forkStep))
            continue;
        forkRow[row] = true;
    }
    return forkRow;
}

std::pair<float, float> KL_ForkliftDim::loadAcross(const BladeScan& scan) const
{
    // Where, across, anything ahead of the carriage stands above the blades
    // (first > last where nothing does). Taken over the whole load: a row
    // where only part of a wide load's top shows is no narrow load. But the
    // pixels straddling a deck's edge mix it with the blades below and
    // scatter a column or two beyond it, in few rows: such columns are no
    // load's (a 640 mm pallet whose bare blades they kept was published
    // 20 mm wide).
    constexpr float AboveBlades = 30.f;  // mm: clear of the blades' top and its noise
    constexpr float Ahead = 50.f;        // mm: clear of the carriage's face
    constexpr int Sparse = 4;            // a column with under 1/4 of the fullest one's rows
    std::vector<int> rows(static_cast<size_t>(gridCols), 0);
    for (int row = std::max(gridRowOrigin + static_cast<int>(Ahead * pixelsPerMM), 0); row < gridRows; ++row) {
        for (int col = 0; col < gridCols; ++col) {
            const size_t c = static_cast<size_t>(row) * gridCols + col;
            if (occupancyGrid[c] && static_cast<float>(maxHeightGrid[c]) > scan.rowMean[row] + AboveBlades)
                ++rows[static_cast<size_t>(col)];
        }
    }
    const int fullest = *std::max_element(rows.begin(), rows.end());
    int first = gridCols, last = -1;
    for (int col = 0; col < gridCols; ++col) {
        if (fullest > 0 && rows[static_cast<size_t>(col)] * Sparse >= fullest) {
            first = std::min(first, col);
            last = std::max(last, col);
        }
    }
    if (last < first)
        return {1.f, 0.f};
    return {static_cast<float>(first - gridColOrigin) / pixelsPerMM,
            static_cast<float>(last - gridColOrigin) / pixelsPerMM};
}

bool KL_ForkliftDim::deckGoesOn(int cell, float z) const
{
    // By the blades' heel, what stands up to two fork steps above them was
    // taken for the fork. But a pallet's deck stands there as high (its top
    // deck and boards, 16 to 44 mm) when the pallet sits a few centimetres
    // off the carriage: its edge was lost, and the pallet read 16 to 25 mm
    // short along the blades. A deck goes on beyond the heel at its height.
    constexpr float From = 50.f, Reach = 30.f;  // mm off the carriage's face
    const int col = cell % gridCols;
    const int last = std::min(gridRowOrigin + static_cast<int>((From + Reach) * pixelsPerMM), gridRows - 1);
    for (int row = gridRowOrigin + static_cast<int>(From * pixelsPerMM); row <= last; ++row) {
        const int top = maxHeightGrid[static_cast<size_t>(row) * gridCols + col];
        if (std::fabs(static_cast<float>(top) - z) < forkStep)
            return true;
    }
    return false;
}

bool KL_ForkliftDim::itemGoesOn(int cell, float z) const
{
    // What stands by the carriage's face is the item's where the item goes
    // on at the point's height straight past the carriage's strip: a
    // pallet's back corners beside the markers' span, its deck or load
    // against the carriage within it. Ahead of the carriage lies a gap, or
    // a load only lower or higher than the point (a carriage taller than
    // its load). The carriage's own points, smeared past the strip on a
    // moving fork, fill its next rows: the item must be there farther on too.
    const int col = cell % gridCols;
    const auto within = [&](float from, float to) {
        const int last = std::min(gridRowOrigin + static_cast<int>(to * pixelsPerMM), gridRows - 1);
        for (int row = gridRowOrigin + static_cast<int>(from * pixelsPerMM); row <= last; ++row) {
            const size_t c = static_cast<size_t>(row) * gridCols + col;
            if (occupancyGrid[c] && static_cast<float>(minHeightGrid[c]) - forkStep < z &&
                z < static_cast<float>(maxHeightGrid[c]) + forkStep)
                return true;
        }
        return false;
    };
    return within(25.f, 45.f) && within(50.f, 80.f);
}

long long KL_ForkliftDim::markForkPoints(const Capture& cap, const BladeScan& scan, const std::vector<bool>& forkRow)
{
    // Mark the fork, the carriage and the truck.
    const int W = gridCols;
    const float p = pixelsPerMM, s = forkStep;
    const float hh = static_cast<float>(scan.B) * 0.5f / p;
    const float xL = static_cast<float>(bladeColumns[0] - gridColOrigin) / p + hh / 2.f;
    const float xR = static_cast<float>(bladeColumns[1] - gridColOrigin) / p - hh / 2.f;
    const float mz = cap.markers.location[2];
    // A load narrower than the blades' spread leaves their outer parts bare
    // beside it all along: they are the fork's too (a 600 mm pallet was
    // measured as wide as the blades, 725 mm). Counted: on bare blades they
    // are what shows the load has no pallet. The blades' columns, found
    // where they show bare, came out up to 25 mm inside their outer edges.
    constexpr float Level = 15.f, Blade = 60.f, Margin = 40.f;  // mm
    // Below the markers, what lies within 25 mm of the carriage's face is
    // the carriage's (its points smear that far on a moving fork) unless
    // the item goes on past it: a pallet against the carriage under a load
    // lower than the markers had read up to 25 mm short, and carriages
    // wider than the markers' span (1250 mm for 785 mm) had their ends
    // taken with the load. Within the span the face seen through a gap
    // lies beside such a load too: there the first 12 mm are the
    // carriage's all the same. Beside the span they are a wide pallet's
    // back corners (a 760 mm pallet read 16 mm short without them).
    constexpr float Face = 12.f;  // mm
    const auto [leftBlade, rightBlade] = std::minmax(bladeColumns[0], bladeColumns[1]);
    const float bladeFrom = static_cast<float>(leftBlade - gridColOrigin) / p - Margin;
    const float bladeTo = static_cast<float>(rightBlade - gridColOrigin) / p + Margin;
    const auto [from, to] = scan.bladeRows > 0 ? loadAcross(scan) : std::pair<float, float>(1.f, 0.f);
    long long beside = 0;
    for (int k = 0; k < sensorCount; ++k) {
        for (int i = 0; i < keptCount[k]; ++i) {
            int32_t& flags = pointFlags[k][i];
            flags &= ~KL_PT_EXCLUDED;
            const float x = localX[k][i], y = localY[k][i], z = localZ[k][i];
            const int row = cellIndex[k][i] / W;
            const float blades = scan.rowMean[row];
            const bool inSpan = std::fabs(x) < 0.6f * cap.markers.distance + 50.f;
            bool fork = y < 0.f;
            if (!fork && y < 25.f && z < mz + 20.f)
                fork = (inSpan && y < Face) || !itemGoesOn(cellIndex[k][i], z);
            if (!fork && y < 50.f && inSpan) {
                const bool deck = y >= 25.f && z >= blades + s && deckGoesOn(cellIndex[k][i], z);
                fork = z < blades + 2.f * s && !deck;
            }
            if (!fork && forkRow[row] && (std::fabs(x - xL) < 2.f * hh || std::fabs(x - xR) < 2.f * hh))
                fork = z < 8.f * s || (flags & (KL_PT_GHOST | KL_PT_FLYING | KL_PT_ISOLATED));
            if (!fork && from <= to && x > bladeFrom && x < bladeTo && (x < from || x > to) && z < blades + Level &&
                z > blades - Blade) {
                fork = true;
                beside += std::fabs(z - blades) < Level && !(flags & (flagMask + KL_PT_NOT_OBJECT)) ? 1 : 0;
            }
            if (fork)
                flags |= KL_PT_EXCLUDED;
        }
    }
    return beside;
}

bool KL_ForkliftDim::loadOnBareBlades(Capture& cap, const BladeScan& scan, long long bladesBeside) const
{
    // Blades wider apart than a load carried without a pallet show their
    // tops along it (6 % of the item's points for 600 mm across 720 mm of
    // blades). Under a pallet the blades are hidden, and next to nothing of
    // the item lies at their level: a few points of the pallet's faces, seen
    // nearly edge-on (at most 0.2 % in the scenes tried).
    // A load wider than the blades hides them; what tells it from one on a
    // pallet is the pallet's faces below the blades' top.
    // They are counted here and judged over the pass.
    // A pallet no wider than the blades' spread lies in their bands, whose
    // points are the fork's: its lowest boards, below the blades' own
    // bottom and ahead of the carriage, are counted all the same.
    constexpr float Band = 15.f;  // mm about the blades' level
    constexpr float BareShare = 0.01f;
    const float below = cap.palletHeight - cap.topDeck;  // the pallet's underside under the blades' top
    // Just below the blades' level band: seen nearly edge-on (a standing
    // fork under ifm cameras) a pallet's faces show little more than their
    // top there, and a load on bare blades shows nothing of its own.
    const float under = Band + 5.f, lowBoards = 0.7f * below;
    // A frame that shows a pallet below the blades is no load on bare
    // blades, however much of the blades shows beside it: a pallet 600 mm
    // across showed 5 to 7 points in each frame, a box on bare blades 0 or 1.
    constexpr long long PalletShown = 3;
    const int32_t skip = flagMask + KL_PT_NOT_OBJECT;
    long long item = bladesBeside, level = bladesBeside, pallet = 0;
    for (int k = 0; k < sensorCount; ++k) {
        for (int i = 0; i < keptCount[k]; ++i) {
            const int32_t f = pointFlags[k][i];
            const float blades = scan.rowMean[cellIndex[k][i] / gridCols], z = localZ[k][i];
            if (f & skip) {
                const bool forkBand = (f & skip) == KL_PT_EXCLUDED && localY[k][i] > 50.f;
                pallet += forkBand && z < blades - lowBoards && z > blades - below ? 1 : 0;
                continue;
            }
            ++item;
            if (std::fabs(z - blades) < Band)
                ++level;
            else if (z < blades - under)
                ++pallet;
        }
    }
    cap.underBlades += pallet;
    cap.tipsShown = scan.tipRows > 0;
    return item > 0 && static_cast<float>(level) > BareShare * static_cast<float>(item) && pallet < PalletShown;
}

bool KL_ForkliftDim::removeForkAndTruck(Capture& cap)
{
    fillForkHeightGrids();
    const BladeScan scan = scanBlades(cap);
    int left = scan.R1, right = scan.L1;
    if (scan.bladeRows > 0) {
        left = static_cast<int>(scan.sumFirst / scan.bladeRows);
        right = static_cast<int>(scan.sumLast / scan.bladeRows);
    }
    const std::vector<bool> forkRow = findForkRows(cap, scan, left, right);
    bladeColumns[0] = left;
    bladeColumns[1] = right;
    const long long beside = markForkPoints(cap, scan, forkRow);
    return loadOnBareBlades(cap, scan, beside);
}
