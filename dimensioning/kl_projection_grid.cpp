// The item's top-view blob and the smallest rectangle around its outline.
#include "dimensioning/kl_point_cloud_dim.h"

#include "model/kl_dim_result.h"
#include "dimensioning/kl_soft_max.h"
#include "sensors/kl_int_image.h"
#include "utilities/kl_log.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Starts from the platform plane and lets the cameras' points overrule it. An object point's 2
// survives the clearing below while the platform's 1 does not, so whether a cell ends up seen does
// not depend on the order of points or cameras. All four output planes are rewritten in full, so
// nothing carries over from an earlier frame.
void KL_PointCloudDim::markSeenCells(int mask, int32_t* occupancy, int32_t* seen, int32_t* lowest,
                                     int32_t* highest) const
{
    const size_t cells = gridCells();
    for (size_t c = 0; c < cells; ++c) {
        seen[c] = platformGrid[c] != 0 ? 1 : 0;
        occupancy[c] = 0;
        // A cell that no object point reaches keeps -1000 as its highest and 0 as its lowest; the
        // 0 also stands for no height yet in the test further down.
        highest[c] = -1000;
        lowest[c] = 0;
    }
    // Bare platform seen clears a cell; an object point marks it.
    for (int s = 0; s < sensorCount; ++s) {
        const int32_t* flags = pointFlags[s];
        const int32_t* cell = cellIndex[s];
        const float* z = localZ[s];
        for (int i = 0; i < keptCount[s]; ++i) {
            const int32_t f = flags[i];
            if (f & KL_PT_OUTSIDE)
                continue;
            const int32_t c = cell[i];
            if (f & KL_PT_NOT_OBJECT) {
                seen[c] &= 2;  // 1 (platform) becomes 0, 2 (object) stays: no branch on the cell's value
                continue;
            }
            seen[c] = 2;
            const int32_t h = static_cast<int32_t>(z[i]);
            const bool masked = (f & mask) != 0;
            // The first good point discards what masked points left in the cell, and later masked
            // ones are ignored. Masked 900, good 850, masked 910 leaves 850 as both lowest and
            // highest.
            if (!masked && occupancy[c] == 0) {
                lowest[c] = highest[c] = h;
                occupancy[c] = 1;
            } else if (!masked || occupancy[c] == 0) {
                // A masked point only fills the heights of a cell no good point has reached.
                if (h > highest[c])
                    highest[c] = h;
                if (lowest[c] == 0 || h < lowest[c])
                    lowest[c] = h;
            }
        }
    }
    for (size_t c = 0; c < cells; ++c)
        seen[c] = seen[c] > 0 ? 1 : 0;
}

// The queue needs room for one entry per grid cell and no more, as a cell is cleared in blob the
// moment it is queued and so cannot enter twice. Without an occupied cell on the blob the returned
// size is 0.
KL_PointCloudDim::Component KL_PointCloudDim::largestComponent(const int32_t* occupancy, int32_t* blob,
                                                               int32_t* queue) const
{
    // Breadth first; every component's cells stay queued one after another,
    // so the largest can be read back afterwards.
    const size_t cells = gridCells();
    const int W = gridCols;
    size_t tail = 0;
    Component best;
    for (size_t seed = 0; seed < cells; ++seed) {
        // A seed must be occupied, but the spread below follows blob alone, so a component also
        // takes in blob cells without any good point.
        if (occupancy[seed] == 0 || blob[seed] == 0)
            continue;
        const size_t start = tail;
        queue[tail++] = static_cast<int32_t>(seed);
        blob[seed] = 0;
        for (size_t head = start; head < tail; ++head) {
            const int32_t c = queue[head];
            const int col = c % W;
            // The column tests keep a step from wrapping into the neighbouring row: with 100
            // columns, cell 199 is a row's last, and 200 already begins the next. -1 marks a
            // neighbour off the grid.
            const int32_t next[4] = {col > 0 ? c - 1 : -1, col + 1 < W ? c + 1 : -1, c >= W ? c - W : -1,
                                     c + W < static_cast<int32_t>(cells) ? c + W : -1};
            for (int32_t n : next) {
                if (n >= 0 && blob[n] != 0) {
                    blob[n] = 0;
                    queue[tail++] = n;
                }
            }
        }
        // On equal sizes the component found first in row order stays.
        if (tail - start > best.size) {
            best.size = tail - start;
            best.start = start;
        }
    }
    return best;
}

// Besides the planes passed in, this overwrites blobCoreGrid, workGrid1, workGrid2, minHeightGrid
// and maxHeightGrid, so occupancy, blob and scratch must be other planes. Scratch holds in turn
// the seen cells, the grown blob and the queue of cell indices, so it is no image afterwards.
void KL_PointCloudDim::expandToNegativeSpace(int mask, int32_t* occupancy, int32_t* blob, int32_t* scratch, int radius,
                                             int window)
{
    const size_t cells = gridCells();
    const int W = gridCols, H = gridRows;
    markSeenCells(mask, occupancy, scratch, minHeightGrid, maxHeightGrid);

    // The core: what is seen of the item, shrunk by the window, and every
    // occupied cell; the blob: what is seen, cleaned, grown by the radius
    // and shrunk back, off the grid's border.
    KL_GrowOrShrink(scratch, blobCoreGrid, workGrid1, window, window, W, H, -1);
    // Shrinking eats parts of the item narrower than the window; putting occupied cells back keeps
    // those that good points prove.
    for (size_t c = 0; c < cells; ++c)
        if (occupancy[c] > 0)
            blobCoreGrid[c] = 1;
    // Reads the seen cells still in scratch, which the next step overwrites, so the core above has
    // to be made first.
    KL_GrowOrShrink(scratch, workGrid2, workGrid1, window, window, W, H, 0);
    KL_GrowOrShrink(workGrid2, scratch, workGrid1, radius, radius, W, H, 1);
    KL_MaskEdges(scratch, scratch, W, H);
    KL_GrowOrShrink(scratch, blob, workGrid1, radius, radius, W, H, -1);

    // Of the blob's 4-connected components seeded by occupied cells, only
    // the largest stays, as far as the core reaches.
    const Component largest = largestComponent(occupancy, blob, scratch);
    // The search clears only the components it visits. Those without an occupied seed are still
    // set in blob and go here, before the largest is written back from the queue.
    std::memset(blob, 0, cells * sizeof(int32_t));
    for (size_t i = largest.start; i < largest.start + largest.size; ++i)
        blob[scratch[i]] = blobCoreGrid[scratch[i]];
}

// Both binWidth and pixelsPerMM are divisors and must be above 0; pixelsPerMM is 0 until it is
// set. With a bin of 12.7 mm a coarse cell is 3.175 mm wide, and at 0.2 pixels per mm a grid cell
// spans about 1.575 of them, so 400 columns give 630 coarse ones.
KL_PointCloudDim::CoarseGrid KL_PointCloudDim::coarseGrid() const
{
    CoarseGrid grid;
    grid.perMM = 4.f / binWidth;
    const float g = grid.perMM / pixelsPerMM;  // coarse cells per grid cell
    grid.cols = static_cast<int>(std::floor(static_cast<float>(gridCols) * g)) + 1;
    grid.rows = static_cast<int>(std::floor(static_cast<float>(gridRows) * g)) + 1;
    // The added half turns the later floor into rounding to the nearest cell. At the same scale
    // and an origin column of 200 the shift is about 315.46, so x = 0 falls in column 315 and x =
    // 100 mm in 346.
    grid.colShift = static_cast<double>(static_cast<float>(gridColOrigin) * g) + 0.5;
    grid.rowShift = static_cast<double>(static_cast<float>(gridRowOrigin) * g) + 0.5;
    return grid;
}

KL_PointCloudDim::Outline KL_PointCloudDim::gatherOutline(int excludeMask, float height, const CoarseGrid& grid,
                                                          int32_t* projection, Outline into) const
{
    const float s = grid.perMM;
    const int C = grid.cols, R = grid.rows;
    const double colShift = grid.colShift, rowShift = grid.rowShift;
    std::vector<OutlinePoint>& filed = into.points;
    filed.clear();
    int cxMin = C, cxMax = -1, cyMin = R, cyMax = -1;
    // With a bin of 12.7 mm this keeps heights from 127 mm below zero to 50.8 mm above the item's
    // measured height, so a stray point over the item cannot widen its outline.
    const float zMax = height + 4.f * binWidth, zMin = -10.f * binWidth;
    // With floor points kept out, only the others need a visit.
    const bool objectsOnly = (excludeMask & KL_PT_FLOOR) != 0;
    for (int cam = 0; cam < sensorCount; ++cam) {
        const int32_t* flags = pointFlags[cam];
        const int32_t* cell = cellIndex[cam];
        const float* x = localX[cam];
        const float* y = localY[cam];
        const float* z = localZ[cam];
        const int n = objectsOnly ? objectCount[cam] : keptCount[cam];
        for (int j = 0; j < n; ++j) {
            const int i = objectsOnly ? objectIndex[cam][j] : j;
            if ((flags[i] & excludeMask) || contourGrid[cell[i]] == 0 || z[i] > zMax || z[i] < zMin)
                continue;
            projection[cell[i]] = 128;
            const double fx = std::floor(static_cast<double>(x[i] * s) + colShift);
            const double fy = std::floor(static_cast<double>(y[i] * s) + rowShift);
            // The range is tested on the doubles, before the casts, because converting a value
            // outside int's range is undefined. Written as a negation, the test drops a NaN too.
            if (!(fx >= 0 && fx < C && fy >= 0 && fy < R))
                continue;
            const int cx = static_cast<int>(fx), cy = static_cast<int>(fy);
            filed.push_back({cx, cy, x[i], y[i]});
            cxMin = std::min(cxMin, cx);
            cxMax = std::max(cxMax, cx);
            cyMin = std::min(cyMin, cy);
            cyMax = std::max(cyMax, cy);
        }
    }
    // Without any point the box stays inverted, its maxima at -1, so a caller must check that
    // points is not empty before taking a size from it.
    into.cxMin = cxMin;
    into.cxMax = cxMax;
    into.cyMin = cyMin;
    into.cyMax = cyMax;
    return into;
}

// Merging the points first keeps the angle search cheap, as it goes through the list once or more
// for each angle. Three points of one cell at x = 10, 11 and 12 become a single one at 11 with
// weight 3.
std::vector<KL_PointCloudDim::weightedPoint> KL_PointCloudDim::weighCoarseCells(const Outline& outline,
                                                                                std::vector<weightedPoint> points)
{
    points.clear();
    if (outline.points.empty())
        return points;
    const int bw = outline.cxMax - outline.cxMin + 1, bh = outline.cyMax - outline.cyMin + 1;
    const size_t boxCells = static_cast<size_t>(bw) * bh;
    // The arrays only grow, so they may be larger than this box; the fills and loops below stay
    // within boxCells, and older values beyond it are never read.
    if (coarseCount.size() < boxCells) {
        coarseX.resize(boxCells);
        coarseY.resize(boxCells);
        coarseCount.resize(boxCells);
    }
    std::fill_n(coarseX.begin(), boxCells, 0.f);
    std::fill_n(coarseY.begin(), boxCells, 0.f);
    std::fill_n(coarseCount.begin(), boxCells, 0);
    for (const OutlinePoint& p : outline.points) {
        const size_t c = static_cast<size_t>(p.cy - outline.cyMin) * bw + (p.cx - outline.cxMin);
        coarseX[c] += p.x;
        coarseY[c] += p.y;
        coarseCount[c] += 1;
    }
    for (size_t c = 0; c < boxCells; ++c) {
        if (coarseCount[c] > 0) {
            const float n = static_cast<float>(coarseCount[c]);
            points.push_back({coarseX[c] / n, coarseY[c] / n, coarseCount[c]});
        }
    }
    return points;
}

// Makes 23 coarse and 40 fine calls. getRectangle replaces the result only with a smaller
// rectangle, so the best angle so far is never lost, even though the fine passes step around it
// and not onto it.
void KL_PointCloudDim::searchRectangle(const std::vector<weightedPoint>& points, KL_DimResult* result)
{
    // Every 4 degrees over the quarter turn, then four times around the best
    // angle at half the step each time.
    for (int a = -45; a <= 43; a += 4)
        getRectangle(static_cast<float>(a), points, result);
    float D = 18.f, S = 4.f;
    for (int pass = 0; pass < 4; ++pass, D /= 2.f, S /= 2.f) {
        // Read once per pass, as a better rectangle found during the pass changes m_angle. The
        // offsets run from -18 to 18 by 4, then -9 to 9 by 2, and end at -2.25 to 2.25 by 0.5, so
        // the final angle can lie outside the quarter turn.
        const float F = result->m_angle * 57.29578f;
        for (int i = 0; i <= 9; ++i)
            getRectangle(F - D + static_cast<float>(i) * S, points, result);
    }
}

// The result's m_height and the outline band in contourGrid must be set beforehand, since they
// choose the points. Without a height estimator the result is left untouched; without outline
// points it keeps the start values set below.
bool KL_PointCloudDim::measureLengthAndWidth(int excludeMask, KL_DimResult* result)
{
    if (!softMax) {
        BOOST_LOG_TRIVIAL(error) << "No height estimator to measure the footprint with";
        return false;
    }
    const CoarseGrid grid = coarseGrid();
    std::memset(projectionGrid, 0, gridCells() * sizeof(int32_t));
    // The outline points, with the box of coarse cells they fall in: only
    // that box of the coarse grid is cleared and scanned.
    outline = gatherOutline(excludeMask, result->m_height, grid, projectionGrid, std::move(outline));
    weightedPoints = weighCoarseCells(outline, std::move(weightedPoints));

    // The product of these start values is negative, which getRectangle takes as no rectangle yet
    // and so accepts the first one it measures.
    result->m_length = 1.f;
    result->m_width = -1.f;
    result->m_angle = 0.f;
    if (weightedPoints.empty())
        return false;
    searchRectangle(weightedPoints, result);
    return result->m_length + result->m_width > 1.f;
}

// The near sides are filed with their sign turned, so that each of the four sides is found as a
// maximum.
struct KL_PointCloudDim::SideHistograms {
    KL_SoftMaxHistogram u, nu, v, nv;  // far and near side of each axis
    float extentV = 0.f;
};

// Takes two passes, because each histogram is reset with its side's largest value before anything
// is added. The rotated coordinates are kept in member buffers between the passes, so two searches
// on one object must not run at once.
KL_PointCloudDim::SideHistograms KL_PointCloudDim::sideHistograms(const std::vector<weightedPoint>& points, float ca,
                                                                  float sa)
{
    const size_t n = points.size();
    if (rotatedU.size() < n) {
        rotatedU.resize(n);
        rotatedV.resize(n);
        pointWeights.resize(n);
    }
    float* u = rotatedU.data();
    float* v = rotatedV.data();
    float* w = pointWeights.data();
    float maxU = -3.4028235e38f, maxNU = -3.4028235e38f, maxV = -3.4028235e38f, maxNV = -3.4028235e38f;
    for (size_t i = 0; i < n; ++i) {
        const weightedPoint& p = points[i];
        u[i] = p.x * ca + p.y * sa;
        v[i] = p.y * ca - p.x * sa;
        w[i] = static_cast<float>(p.weight);
        maxU = std::max(maxU, u[i]);
        maxNU = std::max(maxNU, -u[i]);
        maxV = std::max(maxV, v[i]);
        maxNV = std::max(maxNV, -v[i]);
    }
    // The four sides' histograms in one pass.
    SideHistograms h;
    const float bw = softMax->binWidth();
    h.u.reset(maxU, bw);
    h.nu.reset(maxNU, bw);
    h.v.reset(maxV, bw);
    h.nv.reset(maxNV, bw);
    for (size_t i = 0; i < n; ++i) {
        h.u.add(u[i], w[i]);
        h.nu.add(-u[i], w[i]);
        h.v.add(v[i], w[i]);
        h.nv.add(-v[i], w[i]);
    }
    // This is the full extent, outliers included: v from -300 to 500 gives 500 + 300 = 800.
    h.extentV = maxV + maxNV;
    return h;
}

// Needs softMax set, which measureLengthAndWidth checks before searching. Length is the extent
// along the angle and width the one across it, so length may be the shorter of the two.
void KL_PointCloudDim::getRectangle(float angleDegrees, const std::vector<weightedPoint>& points, KL_DimResult* result)
{
    if (points.empty())
        return;
    const float theta = angleDegrees * 0.01745f;
    const float ca = std::cos(theta), sa = std::sin(theta);
    const SideHistograms h = sideHistograms(points, ca, sa);
    // The least trusted peak weight of a side: the other side's length in coarse cells.
    auto cellsAlong = [this](float extent) {
        const float k = 4.f * extent / binWidth;
        // An extent of 800 mm with a bin of 12.7 gives 251 cells. Zero, negative, NaN and huge
        // values give 0, which keeps the cast within int's range.
        return k > 0.f && k < 1e9f ? static_cast<int>(k) : 0;
    };
    // The width is not known yet, so the first axis uses the raw extent across it; the second can
    // use the length just estimated.
    float hi = softMax->weightedMax(h.u, cellsAlong(h.extentV));
    float lo = softMax->weightedMax(h.nu, cellsAlong(h.extentV));
    // The near side's value is negated, so the sum is the extent and half the difference the
    // centre: sides at 620 and -580 give 1200 and 20.
    const float Eu = hi + lo, Cu = (hi - lo) / 2.f;
    hi = softMax->weightedMax(h.v, cellsAlong(Eu));
    lo = softMax->weightedMax(h.nv, cellsAlong(Eu));
    const float Ev = hi + lo, Cv = (hi - lo) / 2.f;

    // Kept when smaller than the rectangle found so far (or the first).
    const float area = result->m_length * result->m_width;
    // Equal areas keep the earlier angle.
    if (area < 0.f || area > Eu * Ev) {
        result->m_length = Eu;
        result->m_width = Ev;
        result->m_angle = theta;
        // Turns the centre from the rectangle's axes back into the measuring frame.
        result->m_center[0] = Cu * ca - Cv * sa;
        result->m_center[1] = Cu * sa + Cv * ca;
    }
}

float KL_PointCloudDim::outlineSparsity() const
{
    const size_t cells = gridCells();
    int band = 0, bandOccupied = 0;
    for (size_t c = 0; c < cells; ++c) {
        if (contourGrid[c] != 0) {
            ++band;
            if (occupancyGrid[c] != 0)
                ++bandOccupied;
        }
    }
    // The added one avoids a division by zero where no band cell is occupied. 900 band cells with
    // 299 occupied give 3; an empty band gives 0.
    return static_cast<float>(band) / static_cast<float>(bandOccupied + 1);
}

// Needs itemGrid filled for this frame. The buffer has a place for each depth pixel and a point is
// visited once at most, so the index needs no check; only the first heights entries belong to this
// call.
KL_PointCloudDim::ItemTop KL_PointCloudDim::collectItemHeights()
{
    // The heights go to heightBuffer, the scratch of the height estimate.
    const int W = gridCols, H = gridRows;
    ItemTop top;
    top.row = H / 2;
    top.col = W / 2;
    for (int k = 0; k < sensorCount; ++k) {
        for (int j = 0; j < objectCount[k]; ++j) {
            const int i = objectIndex[k][j];
            if ((pointFlags[k][i] & KL_PT_NO_HEIGHT) || itemGrid[cellIndex[k][i]] == 0)
                continue;
            const float z = localZ[k][i];
            heightBuffer[top.heights++] = z;
            // The highest value starts at 0, so an item with no point above 0 reports 0 and the
            // grid's centre, though its heights are still collected.
            if (z > top.highest) {
                top.highest = z;
                top.row = cellIndex[k][i] / W;
                top.col = cellIndex[k][i] % W;
            }
        }
    }
    return top;
}
