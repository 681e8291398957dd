// Construction, the pixel tests and the per-camera digest.
#include "dimensioning/kl_point_cloud_dim.h"

#include "dimensioning/kl_point_count.h"
#include "model/kl_dim_result.h"
#include "dimensioning/kl_soft_max.h"
#include "sensors/kl_cam_view.h"
#include "sensors/kl_sensor_cluster.h"
#include "utilities/kl_log.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <thread>

namespace {

constexpr int GridPlanes = 12;

// Clamps a work-area pixel bound to [10, n - 11].
int32_t clampToGrid(int32_t v, int32_t n)
{
    if (v < 10)
        return 10;
    if (v >= n - 10)
        return n - 11;
    return v;
}

// r = M^T (a - b), inlined for the per-pixel loops.
inline void toFrame(const float* M, const float* a, const float* b, float* r)
{
    const float d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
    r[0] = (d0 * M[0] + d1 * M[3]) + d2 * M[6];
    r[1] = (d0 * M[1] + d1 * M[4]) + d2 * M[7];
    r[2] = (d0 * M[2] + d1 * M[5]) + d2 * M[8];
}

// The pixel tests, shared by the virtual operations and the digest.
inline bool isolated(const int32_t* depth, int W, int H, int row, int col, int n, double threshold, int averaged)
{
    const int i = row * W + col;
    const int32_t z = depth[i];
    if (z <= 0)
        return true;
    if (n <= 0)
        n = static_cast<int>(std::floor(4000.0 / z + 0.5));
    if (row < n || row >= H - n || col < n || col >= W - n)
        return true;
    const int32_t a = depth[i + n * W], b = depth[i - n * W], c = depth[i + n], e = depth[i - n];
    if (averaged != 0) {
        if (a == 0 || b == 0 || c == 0 || e == 0)
            return true;
        return std::fabs(z - (static_cast<double>(a) + b + c + e) / 4.0) > threshold;
    }
    return std::abs(z - a) > threshold && std::abs(z - b) > threshold && std::abs(z - c) > threshold &&
           std::abs(z - e) > threshold;
}

// The farthest pixel with a return within n of pixel i in each direction
// (down, up, right, left), -1 where there is none.
inline void farthestReturns(const int32_t* depth, int W, int i, int n, int& D, int& U, int& R, int& L)
{
    D = U = R = L = -1;
    for (int k = n; k >= 1 && D < 0; --k)
        if (depth[i + k * W] != 0)
            D = i + k * W;
    for (int k = n; k >= 1 && U < 0; --k)
        if (depth[i - k * W] != 0)
            U = i - k * W;
    for (int k = n; k >= 1 && R < 0; --k)
        if (depth[i + k] != 0)
            R = i + k;
    for (int k = n; k >= 1 && L < 0; --k)
        if (depth[i - k] != 0)
            L = i - k;
}

// The farthest returns around pixel (row, col) within n pixels, n from the
// pixel's depth when not given; false when the pixel has no depth or its
// reach leaves the image, so that nothing can be told of it.
inline bool returnsInReach(const int32_t* depth, int W, int H, int row, int col, int n, int& D, int& U, int& R, int& L)
{
    const int i = row * W + col;
    if (depth[i] <= 0)
        return false;
    if (n <= 0)
        n = static_cast<int>(std::floor(4000.f / static_cast<float>(depth[i]) + 0.5f));
    if (n == 0 || row < n || row >= H - n || col < n || col >= W - n)
        return false;
    farthestReturns(depth, W, i, n, D, U, R, L);
    return true;
}

inline bool flying(const int32_t* depth, const int32_t* x, const int32_t* y, int W, int H, int row, int col, int n)
{
    const int i = row * W + col;
    int D, U, R, L;
    if (!returnsInReach(depth, W, H, row, col, n, D, U, R, L) || D < 0 || U < 0 || R < 0 || L < 0)
        return true;
    float ray[3] = {static_cast<float>(x[i]), static_cast<float>(y[i]), static_cast<float>(depth[i])};
    const float h[3] = {static_cast<float>(x[R] - x[L]), static_cast<float>(y[R] - y[L]),
                        static_cast<float>(depth[R] - depth[L])};
    const float v[3] = {static_cast<float>(x[D] - x[U]), static_cast<float>(y[D] - y[U]),
                        static_cast<float>(depth[D] - depth[U])};
    float nrm[3] = {h[1] * v[2] - h[2] * v[1], h[2] * v[0] - h[0] * v[2], h[0] * v[1] - h[1] * v[0]};
    const float rr = ray[0] * ray[0] + ray[1] * ray[1] + ray[2] * ray[2];
    const float nn = nrm[0] * nrm[0] + nrm[1] * nrm[1] + nrm[2] * nrm[2];
    // Normalised ray . normalised normal; a zero normal stays zero.
    float dot = ray[0] * nrm[0] + ray[1] * nrm[1] + ray[2] * nrm[2];
    dot = nn > 0.f ? dot / std::sqrt(rr * nn) : 0.f;
    return !(dot >= 0.25f);  // seen at more than about 75.5 degrees from its normal, or not a number
}

// The digest's isolation test. A pixel beside a drop (the edge of an item's
// top seen from across it, the floor far below its neighbour) differs from
// the mean of its four neighbours by a quarter of the drop, yet lies on a
// surface: it is isolated only when, besides that, fewer than two of its
// neighbours lie within the threshold of its own depth.
inline bool isolatedInDigest(const int32_t* depth, int W, int H, int row, int col, int n, double threshold)
{
    if (!isolated(depth, W, H, row, col, n, threshold, 1))
        return false;
    const int i = row * W + col;
    const int32_t z = depth[i];
    if (z <= 0)
        return true;
    if (n <= 0)
        n = static_cast<int>(std::floor(4000.0 / z + 0.5));
    if (row < n || row >= H - n || col < n || col >= W - n)
        return true;
    const int32_t nb[4] = {depth[i + n * W], depth[i - n * W], depth[i + n], depth[i - n]};
    int near = 0;
    for (int32_t d : nb)
        near += d > 0 && std::fabs(static_cast<double>(z - d)) <= threshold ? 1 : 0;
    return near < 2;
}

// One axis' tangent at pixel i for the digest's flying-pixel test: central
// where both sides continue the surface alike, else from the pixel to the
// side nearer its depth, whose own next pixel must continue the line (a
// pixel that hangs a little below the edge of a top bends away from it);
// false when it does not. after and before are the farthest returns on
// either side, -1 where there is none. A bend of up to twice the step is
// within the range noise of a top returning little light, so there the
// tangent is still given, with bent set.
inline bool surfaceTangent(const int32_t* depth, const int32_t* x, const int32_t* y, int W, int H, int i, int after,
                           int before, float step, float* t, bool& bent)
{
    const int32_t z = depth[i];
    if (after >= 0 && before >= 0) {
        const float da = static_cast<float>(depth[after] - z), db = static_cast<float>(z - depth[before]);
        if (std::fabs(da - db) <= step) {
            t[0] = static_cast<float>(x[after] - x[before]);
            t[1] = static_cast<float>(y[after] - y[before]);
            t[2] = static_cast<float>(depth[after] - depth[before]);
            return true;
        }
        const int side = std::fabs(da) <= std::fabs(db) ? after : before;
        const int next = 2 * side - i;  // as far again on that side
        if (next < 0 || next >= W * H || (side % W == i % W ? next % W != i % W : next / W != i / W) ||
            depth[next] == 0)
            return false;
        const float bend = std::fabs(static_cast<float>((depth[side] - z) - (depth[next] - depth[side])));
        if (bend > 2.f * step)
            return false;
        bent = bend > 0.5f * step;
        (side == after ? before : after) = -1;
    }
    if (after >= 0) {
        t[0] = static_cast<float>(x[after] - x[i]);
        t[1] = static_cast<float>(y[after] - y[i]);
        t[2] = static_cast<float>(depth[after] - z);
    } else {
        t[0] = static_cast<float>(x[i] - x[before]);
        t[1] = static_cast<float>(y[i] - y[before]);
        t[2] = static_cast<float>(z - depth[before]);
    }
    return true;
}

// The digest's flying-pixel test: the surface normal from the neighbours as
// in flying(), but across a depth step (the two one-sided differences of an
// axis disagree by more than `step`) only the side that continues the
// pixel's own surface counts, and a side without any return gives way to the
// other (surfaceTangent). So the last pixels of a top before a drop keep the
// top's normal, while a pixel that hangs between the two surfaces (a mixed
// pixel) is seen edge-on from both sides and is still flagged.
// up is the measuring frame's up in the camera's axes; steep is set when
// the surface found stands steeper than 60 degrees (a face, not a top), and
// grazing when such a face is seen at 76 to 84 degrees from its normal: too
// close to a mixed pixel's look for the item's extent and heights, but the
// only points a low face (a pallet's rim, a parcel's side) shows to cameras
// high above it, so the sides still place themselves on it. bent is set
// on a pixel flagged only for bending a little away from the line of its
// surface (surfaceTangent).
inline bool flyingInDigest(const int32_t* depth, const int32_t* x, const int32_t* y, int W, int H, int row, int col,
                           int n, float step, const float* up, bool& steep, bool& grazing, bool& bent)
{
    steep = false;
    grazing = false;
    bent = false;
    const int i = row * W + col;
    int D, U, R, L;
    if (!returnsInReach(depth, W, H, row, col, n, D, U, R, L) || (D < 0 && U < 0) || (R < 0 && L < 0))
        return true;
    float h[3], v[3];
    bool bentH = false, bentV = false;
    if (!surfaceTangent(depth, x, y, W, H, i, R, L, step, h, bentH) ||
        !surfaceTangent(depth, x, y, W, H, i, D, U, step, v, bentV))
        return true;
    const float ray[3] = {static_cast<float>(x[i]), static_cast<float>(y[i]), static_cast<float>(depth[i])};
    const float nrm[3] = {h[1] * v[2] - h[2] * v[1], h[2] * v[0] - h[0] * v[2], h[0] * v[1] - h[1] * v[0]};
    const float rr = ray[0] * ray[0] + ray[1] * ray[1] + ray[2] * ray[2];
    const float nn = nrm[0] * nrm[0] + nrm[1] * nrm[1] + nrm[2] * nrm[2];
    float dot = ray[0] * nrm[0] + ray[1] * nrm[1] + ray[2] * nrm[2];
    dot = nn > 0.f ? dot / std::sqrt(rr * nn) : 0.f;
    const float rise = up[0] * nrm[0] + up[1] * nrm[1] + up[2] * nrm[2];
    steep = rise * rise < 0.25f * nn;
    if (bentH || bentV) {
        bent = dot >= 0.25f;
        return true;
    }
    grazing = steep && dot >= 0.1f && dot < 0.25f;
    return !(dot >= 0.25f);
}

}  // namespace

KL_PointCloudDim::KL_PointCloudDim(KL_SensorCluster* cluster_, const KL_CloudSettings& settings, bool verbose_,
                                   bool exportPointCloud_)
    : verbose(verbose_),
      depthMin(settings.depthMin),
      depthMax(settings.depthMax),
      flagMask(settings.flagMask),
      floorTolerance(settings.floorTolerance),
      leniencyThreshold(settings.leniencyThreshold),
      cluster(cluster_),
      exportPointCloud(exportPointCloud_)
{
    std::copy(settings.workArea, settings.workArea + 4, workArea);
    std::copy(settings.zoneOfInterest, settings.zoneOfInterest + 4, zoneOfInterest);
    if (!cluster)
        return;
    refView = cluster->referenceView.get();
    sensorCount = cluster->sensorCount;
    views = KL_viewList(cluster->views);
    if (sensorCount <= 0 || !refView)
        return;

    size_t allPixels = 0;
    for (int s = 0; s < sensorCount; ++s) {
        const int32_t n = views[s]->width > 0 && views[s]->height > 0 ? views[s]->width * views[s]->height : 0;
        cameraPixels.push_back(n);
        allPixels += n;
    }
    PointBank current;
    allocateBank(current);
    swapWithBank(current);
    ghostDepth = std::move(current.ghostDepth);
    digestRows = std::move(current.rows);
    // Zeroed only so that its pages are in memory before the first capture.
    heightBuffer.assign(allPixels + 1, 0.f);

    gridRows = refView->height > 0 ? refView->height : 0;
    gridCols = refView->width > 0 ? refView->width : 0;
    pixelsPerMM = refView->focLength / refView->location[2];
    binWidth = 12.7f;

    placeWorkAreaBox();

    const size_t cells = gridCells();
    gridBlock = std::make_unique<int32_t[]>(GridPlanes * cells + 1);
    int32_t** planes[GridPlanes] = {&contourGrid,    &occupancyGrid, &blobGrid,      &blobCoreGrid,
                                    &workGrid1,      &workGrid2,     &workGrid3,     &itemGrid,
                                    &projectionGrid, &minHeightGrid, &maxHeightGrid, &platformGrid};
    for (int p = 0; p < GridPlanes; ++p)
        *planes[p] = plane(p);
}

void KL_PointCloudDim::placeWorkAreaBox()
{
    // The work area in reference-image pixels, clamped to the grid.
    const float colMin =
        static_cast<float>(workArea[0] - workArea[2] / 2) * pixelsPerMM + static_cast<float>(gridCols / 2);
    const float rowMin =
        static_cast<float>(workArea[1] - workArea[3] / 2) * pixelsPerMM + static_cast<float>(gridRows / 2);
    if (std::isfinite(colMin) && std::isfinite(rowMin) && std::fabs(colMin) < 1e9f && std::fabs(rowMin) < 1e9f) {
        const int32_t c0 = static_cast<int32_t>(colMin), r0 = static_cast<int32_t>(rowMin);
        workAreaColMin = clampToGrid(c0, gridCols);
        workAreaColMax =
            clampToGrid(c0 + static_cast<int32_t>(static_cast<float>(workArea[2]) * pixelsPerMM), gridCols);
        workAreaRowMin = clampToGrid(r0, gridRows);
        workAreaRowMax =
            clampToGrid(r0 + static_cast<int32_t>(static_cast<float>(workArea[3]) * pixelsPerMM), gridRows);
    }
}

bool KL_PointCloudDim::camerasChanged() const
{
    if (cluster->referenceView.get() != refView || cluster->views.size() != views.size())
        return true;
    for (size_t i = 0; i < views.size(); ++i)
        if (cluster->views[i].get() != views[i])
            return true;
    return false;
}

int KL_PointCloudDim::setUpFrames()
{
    const bool sick = cluster && cluster->family == KL_CameraFamily::sick;
    if (sick)
        softMax = std::make_unique<KL_SickSoftMax>(binWidth);
    else
        softMax = std::make_unique<KL_IfmSoftMax>(binWidth);
    int frames = 1;
    if (sick && !views.empty())
        frames = std::max(1, views[0]->ringLength());
    for (int i = 0; i < frames; ++i)
        frameResults.push_back(std::make_unique<KL_DimResult>(std::string()));
    return frames;
}

KL_PointCloudDim::~KL_PointCloudDim()
{
    for (auto& t : backgroundThreads)
        t.join();
}

void KL_PointCloudDim::allocateBank(PointBank& bank)
{
    bank.ghostDepth.assign(sensorCount, std::vector<uint16_t>());
    for (int s = 0; s < sensorCount; ++s) {
        const size_t n = static_cast<size_t>(cameraPixels[s]);
        // Eight float arrays, then the three int arrays, in one allocation each;
        // zeroed only so that their pages are in memory before a digest writes them.
        cameraBlocks.push_back(std::make_unique<float[]>(8 * n + 1));
        cameraIntBlocks.push_back(std::make_unique<int32_t[]>(3 * n + 1));
        float* f = cameraBlocks.back().get();
        int32_t* k = cameraIntBlocks.back().get();
        bank.worldX.push_back(f);
        bank.worldY.push_back(f + n);
        bank.worldZ.push_back(f + 2 * n);
        bank.localX.push_back(f + 3 * n);
        bank.localY.push_back(f + 4 * n);
        bank.localZ.push_back(f + 5 * n);
        bank.rawDepth.push_back(f + 6 * n);
        bank.intensity.push_back(f + 7 * n);
        bank.cellIndex.push_back(k);
        bank.pointFlags.push_back(k + n);
        bank.objectIndex.push_back(k + 2 * n);
        bank.keptCount.push_back(0);
        bank.objectCount.push_back(0);
        if (sensorCount > 1)
            bank.ghostDepth[s].assign(n, 0);
        bank.rows.push_back(newDigestRows(views[s]->width, sensorCount));
    }
}

void KL_PointCloudDim::swapWithBank(PointBank& bank)
{
    std::swap(worldX, bank.worldX);
    std::swap(worldY, bank.worldY);
    std::swap(worldZ, bank.worldZ);
    std::swap(localX, bank.localX);
    std::swap(localY, bank.localY);
    std::swap(localZ, bank.localZ);
    std::swap(rawDepth, bank.rawDepth);
    std::swap(intensity, bank.intensity);
    std::swap(cellIndex, bank.cellIndex);
    std::swap(pointFlags, bank.pointFlags);
    std::swap(keptCount, bank.keptCount);
    std::swap(objectIndex, bank.objectIndex);
    std::swap(objectCount, bank.objectCount);
    std::swap(totalPoints, bank.totalPoints);
}

bool KL_PointCloudDim::gridUsable() const
{
    if (sensorCount > 0 && gridRows > 20 && gridCols > 20 && std::isfinite(pixelsPerMM) && pixelsPerMM > 0.f)
        return true;
    BOOST_LOG_TRIVIAL(error) << "No usable reference view or depth camera to dimension with";
    return false;
}

bool KL_PointCloudDim::isIsolatedPoint(const int32_t* depth, int width, int height, int row, int col,
                                       int neighbourDistance, double threshold, int averaged)
{
    return isolated(depth, width, height, row, col, neighbourDistance, threshold, averaged);
}

bool KL_PointCloudDim::isSuspectedFlyingPixel(const int32_t* depth, const int32_t* x, const int32_t* y, int width,
                                              int height, int row, int col, int neighbourDistance)
{
    return flying(depth, x, y, width, height, row, col, neighbourDistance);
}

namespace {

// The digest's per-pixel arithmetic on one row: world point w (camera
// rotation and location), measuring-frame point q, and the grid cell, or -1
// for a pixel that is not kept (removed bit, depth out of limits, above the
// highest height, off the grid). w = R p + t and q = toFrame(M, w, origin),
// written out without branches over arrays that do not overlap, so that the
// loop is vectorised.
struct RowTransform {
    float R[9], t[3], M[9], origin[3];
    float ppm, maxHeight;
    double colBase, rowBase;
    int32_t zMin, zMax, cols, rows;

    void run(const int32_t* __restrict X, const int32_t* __restrict Y, const int32_t* __restrict Z,
             const int32_t* __restrict F, int n, float* __restrict w0, float* __restrict w1, float* __restrict w2,
             float* __restrict q0, float* __restrict q1, float* __restrict q2, int32_t* __restrict cell) const
    {
        const float R0 = R[0], R1 = R[1], R2 = R[2], R3 = R[3], R4 = R[4], R5 = R[5], R6 = R[6], R7 = R[7], R8 = R[8],
                    t0 = t[0], t1 = t[1], t2 = t[2];
        const float M0 = M[0], M1 = M[1], M2 = M[2], M3 = M[3], M4 = M[4], M5 = M[5], M6 = M[6], M7 = M[7], M8 = M[8],
                    o0 = origin[0], o1 = origin[1], o2 = origin[2];
        const float scale = ppm, top = maxHeight;
        const double cb = colBase, rb = rowBase;
        const int32_t lo = zMin, hi = zMax, nc = cols, nr = rows;
        for (int i = 0; i < n; ++i) {
            const int32_t z = Z[i];
            const float p0 = static_cast<float>(X[i]), p1 = static_cast<float>(Y[i]), p2 = static_cast<float>(z);
            const float a0 = (R0 * p0 + R1 * p1) + (R2 * p2 + t0);
            const float a1 = (R3 * p0 + R4 * p1) + (R5 * p2 + t1);
            const float a2 = (R6 * p0 + R7 * p1) + (R8 * p2 + t2);
            const float d0 = a0 - o0, d1 = a1 - o1, d2 = a2 - o2;
            const float b0 = (d0 * M0 + d1 * M3) + d2 * M6;
            const float b1 = (d0 * M1 + d1 * M4) + d2 * M7;
            const float b2 = (d0 * M2 + d1 * M5) + d2 * M8;
            const double colPos = cb + static_cast<double>(b0 * scale);
            const double rowPos = rb + static_cast<double>(b1 * scale);
            const bool kept = !(F[i] & KL_PT_EXCLUDED) & (z > 0) & (z >= lo) & (z <= hi) & !(b2 > top) & (colPos >= 0) &
                              (colPos < nc) & (rowPos >= 0) & (rowPos < nr);
            // floor(), as truncation of the values that pass the test; the
            // others are not converted (a select, not a branch).
            const int32_t c =
                static_cast<int32_t>(kept ? rowPos : 0.0) * nc + static_cast<int32_t>(kept ? colPos : 0.0);
            cell[i] = kept ? c : -1;
            w0[i] = a0;
            w1[i] = a1;
            w2[i] = a2;
            q0[i] = b0;
            q1[i] = b1;
            q2[i] = b2;
        }
    }
};

// The pixel tests of a kept point that is not on the floor, with what they
// read: the frame's planes, the reference camera (in whose pixels the work
// area lies) and the tests' settings.
struct PointTests {
    const int32_t *X, *Y, *Z;
    int W, H;
    float Rref[9], tref[3];
    float refCx, refCy, ppm;
    float areaColMin, areaColMax, areaRowMin, areaRowMax;
    int neighbourDistance;
    double isolationThreshold;
    float stepThreshold;
    float up[3];  // the measuring frame's up in the camera's axes

    // The bits of the point at pixel (row, col), world point w: outside the
    // work area, isolated, flying, on a steep surface.
    int32_t classify(int row, int col, const float* w) const
    {
        int32_t f = 0;
        float r[3];
        toFrame(Rref, w, tref, r);
        const float u = std::floor(r[0] * ppm + refCx + 0.5f);
        const float v = std::floor(r[1] * ppm + refCy + 0.5f);
        if (u > areaColMax || v > areaRowMax || u < areaColMin || v < areaRowMin)
            f |= KL_PT_OUTSIDE;
        if (isolatedInDigest(Z, W, H, row, col, neighbourDistance, isolationThreshold))
            f |= KL_PT_ISOLATED;
        bool steep = false, grazing = false, bent = false;
        if (flyingInDigest(Z, X, Y, W, H, row, col, neighbourDistance, stepThreshold, up, steep, grazing, bent))
            f |= KL_PT_FLYING;
        if (bent)
            f |= KL_PT_BENT;
        if (steep)
            f |= KL_PT_STEEP;
        if (grazing)
            f |= KL_PT_GRAZING;
        return f;
    }
};

// The ghost test's form of a camera's pixel: its depth, or one of these.
constexpr uint16_t GhostFloor = 0xffff;   // the raw floor bit is set: any point there is a ghost
constexpr uint16_t GhostEscape = 0xfffe;  // a depth outside 0 .. 0xfffd: read it from the frame

// What the ghost test needs of another camera for one frame, in the form
// the per-pixel loop wants it.
struct GhostView {
    float R[9];
    float t[3];
    float f, cx, cy, clamp;
    float lens[8];   // k1 k2 p1 p2 k3 k4 k5 k6
    bool distorted;  // any lens coefficient set
    int W, H;
    const uint16_t* D;  // packed depth
    const int32_t* Z;   // the frame's depth plane, for GhostEscape

    GhostView(const KL_CamView* view, const int32_t* planes, const uint16_t* packed)
    {
        std::copy(view->orientation, view->orientation + 9, R);
        std::copy(view->location, view->location + 3, t);
        f = view->focLength;
        cx = view->cx;
        cy = view->cy;
        clamp = view->radiusClamp;
        distorted = false;
        const double* k = view->distCoeffs.total() == 8 ? view->distCoeffs.ptr<double>(0) : nullptr;
        for (int i = 0; i < 8; ++i) {
            lens[i] = k ? static_cast<float>(k[i]) : 0.f;
            distorted = distorted || lens[i] != 0.f;
        }
        W = view->width;
        H = view->height;
        D = packed;
        Z = planes + 2 * static_cast<size_t>(W) * H;
    }

    // Where each of n world points (x, y, z) falls in this camera: its pixel,
    // -1 off the image, or -2 nearer to the camera than it can see (minDepth);
    // with the point's depth and squared range there. Branch-free over
    // arrays that do not overlap, so that the loop is vectorised.
    template <bool Distorted>
    void project(const float* __restrict x, const float* __restrict y, const float* __restrict z, int n, float minDepth,
                 float* __restrict depth, float* __restrict range2, int32_t* __restrict pixel) const
    {
        const float R0 = R[0], R1 = R[1], R2 = R[2], R3 = R[3], R4 = R[4], R5 = R[5], R6 = R[6], R7 = R[7], R8 = R[8],
                    t0 = t[0], t1 = t[1], t2 = t[2];
        const float focal = f, u0 = cx, v0 = cy, rows = static_cast<float>(H), cols = static_cast<float>(W);
        const int32_t width = W;
        float k[8];
        std::copy(lens, lens + 8, k);
        for (int i = 0; i < n; ++i) {
            const float d0 = x[i] - t0, d1 = y[i] - t1, d2 = z[i] - t2;
            const float q0 = (d0 * R0 + d1 * R3) + d2 * R6;
            const float q1 = (d0 * R1 + d1 * R4) + d2 * R7;
            const float q2 = (d0 * R2 + d1 * R5) + d2 * R8;
            const float scale = focal / q2;
            float u = q0 * scale + u0;
            float v = q1 * scale + v0;
            if (Distorted)
                KL_ApplyLensModel<float>(k, focal, u0, v0, clamp, &u, &v);
            // The nearest pixel: floor(), as truncation of the values that pass the test.
            const float prow = v + 0.5f, pcol = u + 0.5f;
            const bool inside = (prow >= 0) & (prow < rows) & (pcol >= 0) & (pcol < cols);
            const int32_t at =
                static_cast<int32_t>(inside ? prow : 0.f) * width + static_cast<int32_t>(inside ? pcol : 0.f);
            const bool near = (q2 < minDepth) | (q2 <= 0.f);
            pixel[i] = near ? -2 : (inside ? at : -1);
            depth[i] = q2;
            range2[i] = q0 * q0 + q1 * q1 + q2 * q2;
        }
    }

    // Whether this camera sees through the world point (x, y, z) at each of
    // the four pixels around where it shows the point, not only at the
    // nearest: a point on an item's top next to its edge falls within a
    // pixel of that edge, where this camera's nearest pixel may already see
    // the floor beyond (more so when noise moves the point a little), and
    // the edge's points would be taken away from its outline.
    bool seesThroughAround(float x, float y, float z) const
    {
        const float d0 = x - t[0], d1 = y - t[1], d2 = z - t[2];
        const float q0 = (d0 * R[0] + d1 * R[3]) + d2 * R[6];
        const float q1 = (d0 * R[1] + d1 * R[4]) + d2 * R[7];
        const float q2 = (d0 * R[2] + d1 * R[5]) + d2 * R[8];
        if (!(q2 > 0.f))
            return true;
        float u = q0 * (f / q2) + cx, v = q1 * (f / q2) + cy;
        if (distorted)
            KL_ApplyLensModel<float>(lens, f, cx, cy, clamp, &u, &v);
        const float limit2 = 0.0009f * (q0 * q0 + q1 * q1 + q2 * q2);
        const int c0 = static_cast<int>(std::floor(u + 0.5f)), r0 = static_cast<int>(std::floor(v + 0.5f));
        for (int r = r0 - 1; r <= r0 + 1; ++r) {
            for (int c = c0 - 1; c <= c0 + 1; ++c) {
                if (r < 0 || r >= H || c < 0 || c >= W)
                    continue;
                const size_t p = static_cast<size_t>(r) * W + c;
                if (D[p] == GhostFloor)
                    continue;
                const float d = static_cast<float>(D[p] == GhostEscape ? Z[p] : D[p]) - q2;
                if (!(d > 0.f && d * d > limit2))
                    return false;
            }
        }
        return true;
    }
};

// The XYZIF planes of frame `frame` of a view; null when the ring does not
// hold such a frame of the view's size.
const int32_t* framePlanes(const KL_CamView* view, int frame)
{
    return view->pointFrame(frame).values();
}

}  // namespace

// The digest's work rows of one camera: a row's transforms and cells, the
// batch of its object points for the ghost test, and the other cameras' views.
struct KL_PointCloudDim::DigestRows {
    std::vector<float> transformed;  // 6 W: w0 w1 w2 q0 q1 q2
    std::vector<int32_t> cells;      // W; -1: not kept
    std::vector<float> batch;        // 5 W: x y z depth range2
    std::vector<int32_t> batchInts;  // 2 W: pending index, pixel
    std::vector<GhostView> others;

    void size(int W, int cameras)
    {
        const size_t w = static_cast<size_t>(W);
        transformed.assign(6 * w, 0.f);
        cells.assign(w, 0);
        batch.assign(5 * w, 0.f);
        batchInts.assign(2 * w, 0);
        others.reserve(static_cast<size_t>(std::max(cameras, 0)));
    }

    // The other cameras' views of frame `frame` for the ghost test of
    // camera `sensor`; ghost holds their packed depth.
    void seeOthers(const std::vector<KL_CamView*>& views, int cameras, const GhostDepth& ghost, int sensor, int frame)
    {
        others.clear();
        for (int j = 0; j < cameras; ++j) {
            const int32_t* p = j == sensor ? nullptr : framePlanes(views[j], frame);
            if (p)
                others.emplace_back(views[j], p, ghost[j].data());
        }
    }

    // The ghost test of a row's `count` object points in the batch, whose
    // flags are in `flags`.
    void ghostTest(int count, float minDepth, int32_t* flags);
};

// One camera's digest of one frame, read once before its rows: the frame's
// planes, the transform into the measuring frame and the pixel tests.
// Copies of the members the rows read: the output arrays could alias them.
struct KL_PointCloudDim::DigestPass {
    const int32_t *X = nullptr, *Y = nullptr, *Z = nullptr, *I = nullptr, *F = nullptr;
    int W = 0, H = 0;
    RowTransform xf;
    PointTests tests;
    float floorLevel = 0.f;
    float minDepth = 0.f;  // nearest depth another camera sees, for the ghost test
};

// Where a digest stands after a row: points kept and object points so far,
// and the row's object points waiting for the ghost test.
struct KL_PointCloudDim::DigestCount {
    int kept = 0, objects = 0, batch = 0;
};

std::shared_ptr<KL_PointCloudDim::DigestRows> KL_PointCloudDim::newDigestRows(int width, int cameras)
{
    auto rows = std::make_shared<DigestRows>();
    rows->size(std::max(width, 0), cameras);
    return rows;
}

void KL_PointCloudDim::packGhostDepth(GhostDepth& ghost, int frame, int skip) const
{
    ghost.resize(sensorCount);
    if (sensorCount < 2)
        return;  // no other camera to look from
    for (int j = 0; j < sensorCount; ++j) {
        const int32_t* planes = j == skip ? nullptr : framePlanes(views[j], frame);
        if (!planes)
            continue;
        const size_t n = static_cast<size_t>(cameraPixels[j]);
        ghost[j].resize(n);
        uint16_t* out = ghost[j].data();
        const int32_t *Z = planes + 2 * n, *F = planes + 4 * n;
        for (size_t i = 0; i < n; ++i) {
            const uint32_t z = static_cast<uint32_t>(Z[i]);
            const uint16_t d = z < GhostEscape ? static_cast<uint16_t>(z) : GhostEscape;
            out[i] = (F[i] & KL_PT_FLOOR) ? GhostFloor : d;
        }
    }
}

KL_PointCloudDim::DigestPass KL_PointCloudDim::digestPassOf(const KL_CamView* view, const int32_t* planes,
                                                            const float* origin, const float (*rotation)[3],
                                                            float floorLevel, int neighbourDistance) const
{
    DigestPass pass;
    pass.W = view->width;
    pass.H = view->height;
    const size_t n = static_cast<size_t>(pass.W) * pass.H;
    pass.X = planes;
    pass.Y = planes + n;
    pass.Z = planes + 2 * n;
    pass.I = planes + 3 * n;
    pass.F = planes + 4 * n;
    pass.floorLevel = floorLevel;
    pass.minDepth = std::max(static_cast<float>(depthMin), 0.f);
    RowTransform& xf = pass.xf;
    std::copy(view->orientation, view->orientation + 9, xf.R);
    std::copy(view->location, view->location + 3, xf.t);
    std::copy(rotation[0], rotation[0] + 9, xf.M);
    std::copy(origin, origin + 3, xf.origin);
    xf.ppm = pixelsPerMM;
    xf.maxHeight = refView->location[2] - static_cast<float>(depthMin);
    xf.colBase = gridColOrigin + 0.5;
    xf.rowBase = gridRowOrigin + 0.5;
    xf.zMin = depthMin;
    xf.zMax = depthMax;
    xf.cols = gridCols;
    xf.rows = gridRows;

    PointTests& t = pass.tests;
    t.X = pass.X;
    t.Y = pass.Y;
    t.Z = pass.Z;
    t.W = pass.W;
    t.H = pass.H;
    std::copy(refView->orientation, refView->orientation + 9, t.Rref);
    std::copy(refView->location, refView->location + 3, t.tref);
    t.refCx = refView->cx;
    t.refCy = refView->cy;
    t.ppm = pixelsPerMM;
    t.areaColMin = static_cast<float>(workAreaColMin);
    t.areaColMax = static_cast<float>(workAreaColMax);
    t.areaRowMin = static_cast<float>(workAreaRowMin);
    t.areaRowMax = static_cast<float>(workAreaRowMax);
    t.neighbourDistance = neighbourDistance;
    t.isolationThreshold = 2.0 * binWidth;
    t.stepThreshold = 2.f * binWidth;
    // The third column of the measuring frame's rotation.
    for (int a = 0; a < 3; ++a)
        t.up[a] = xf.R[a] * xf.M[2] + xf.R[3 + a] * xf.M[5] + xf.R[6 + a] * xf.M[8];
    return pass;
}

KL_PointCloudDim::DigestCount KL_PointCloudDim::digestRow(const DigestPass& pass, int pr, DigestRows& rows,
                                                          const PointArrays& out, DigestCount at) const
{
    const int W = pass.W;
    const size_t g0 = static_cast<size_t>(pr) * W;
    const int32_t *Zr = pass.Z + g0, *Ir = pass.I + g0, *Fr = pass.F + g0;
    // First every pixel's transforms and cell, in a loop the compiler
    // vectorises; then the kept pixels.
    float* const w0 = rows.transformed.data();
    float *const w1 = w0 + W, *const w2 = w1 + W, *const q0 = w2 + W, *const q1 = q0 + W, *const q2 = q1 + W;
    int32_t* const cellOf = rows.cells.data();  // -1: not kept
    pass.xf.run(pass.X + g0, pass.Y + g0, Zr, Fr, W, w0, w1, w2, q0, q1, q2, cellOf);

    const PointTests tests = pass.tests;  // a copy: the output arrays could alias pass
    const float floorLevel = pass.floorLevel;
    float *wx = out.worldX, *wy = out.worldY, *wz = out.worldZ, *lx = out.localX, *ly = out.localY, *lz = out.localZ,
          *rd = out.rawDepth, *in = out.intensity;
    int32_t *cells = out.cellIndex, *flags = out.pointFlags, *objectIndex = out.objectIndex;
    // The row's object points for the ghost test: index and world point.
    const bool ghostTest = !rows.others.empty();
    float* const bx = rows.batch.data();
    float *const by = bx + W, *const bz = by + W;
    int32_t* const pending = rows.batchInts.data();

    int k = at.kept, found = at.objects, batch = 0;
    for (int pc = 0; pc < W; ++pc) {
        if (cellOf[pc] < 0)
            continue;
        const float w[3] = {w0[pc], w1[pc], w2[pc]};
        int32_t f = Fr[pc] | (q2[pc] < floorLevel ? KL_PT_FLOOR : KL_PT_OBJECT);
        wx[k] = w[0];
        wy[k] = w[1];
        wz[k] = w[2];
        lx[k] = q0[pc];
        ly[k] = q1[pc];
        lz[k] = q2[pc];
        rd[k] = static_cast<float>(Zr[pc]);
        in[k] = static_cast<float>(Ir[pc]);
        cells[k] = cellOf[pc];
        if (!(f & KL_PT_FLOOR)) {  // the raw floor bit counts too: floor points get no further test
            objectIndex[found++] = k;
            f |= tests.classify(pr, pc, w);
            if (ghostTest) {
                pending[batch] = k;
                bx[batch] = w[0];
                by[batch] = w[1];
                bz[batch] = w[2];
                ++batch;
            }
        }
        flags[k] = f;
        ++k;
    }
    return {k, found, batch};
}

void KL_PointCloudDim::DigestRows::ghostTest(int count, float minDepth, int32_t* flags)
{
    // Where the camera under test sees each point of the batch.
    const size_t W = cells.size();
    float* const bx = batch.data();
    float *const by = bx + W, *const bz = by + W, *const depth = bz + W, *const range2 = depth + W;
    int32_t* const pending = batchInts.data();
    int32_t* const pixel = pending + W;
    // Camera by camera in order: the first camera that sees through a point
    // makes it a ghost and decides; one that sees it at the same depth takes
    // its object bit away, and a later camera may still find it a ghost.
    for (const GhostView& o : others) {
        if (count == 0)
            break;
        if (o.distorted)
            o.project<true>(bx, by, bz, count, minDepth, depth, range2, pixel);
        else
            o.project<false>(bx, by, bz, count, minDepth, depth, range2, pixel);
        // Written without branches on the looked-up depth, which would
        // be mispredicted wherever the cameras' views meet.
        int left = 0;  // the points still open for the next camera
        for (int i = 0; i < count; ++i) {
            const int32_t at = pixel[i];
            const bool onImage = at >= 0;
            const int32_t p = onImage ? at : 0;
            const uint16_t packed = o.D[p];
            const float d = static_cast<float>(packed == GhostEscape ? o.Z[p] : packed) - depth[i];
            // Nearer to that camera than it can see, its floor there, or seen
            // farther by more than 3 % of the point's distance: that camera sees through it.
            const bool seen = onImage & ((packed == GhostFloor) | ((d > 0.f) & (d * d > 0.0009f * range2[i])));
            bool ghost = (at == -2) | seen;
            if (seen)  // rare: confirmed on the pixels around
                ghost = o.seesThroughAround(bx[i], by[i], bz[i]);
            const bool same = onImage & !ghost & (std::fabs(d) < 0.5f);
            int32_t& f = flags[pending[i]];
            f = ghost ? (f | KL_PT_GHOST) : (same ? (f & ~(KL_PT_GHOST | KL_PT_OBJECT)) : f);
            pending[left] = pending[i];
            bx[left] = bx[i];
            by[left] = by[i];
            bz[left] = bz[i];
            left += ghost ? 0 : 1;
        }
        count = left;
    }
}

void KL_PointCloudDim::shiftedOrigin(int sensor, const float* origin, float (&out)[3]) const
{
    const bool shifted = sensor >= 0 && static_cast<size_t>(sensor) < cameraShift.size();
    for (int a = 0; a < 3; ++a)
        out[a] = origin[a] + (shifted ? cameraShift[static_cast<size_t>(sensor)][a] : 0.f);
}

int KL_PointCloudDim::digestSensor(const PointArrays& out, int& objects, const GhostDepth& ghost, DigestRows& rows,
                                   const float* origin, const float (*rotation)[3], float floorLevel, int sensor,
                                   int neighbourDistance, int frame) const
{
    objects = 0;
    const KL_CamView* view = views[sensor];
    const int32_t* planes = framePlanes(view, frame);
    if (!planes || view->width * view->height != cameraPixels[sensor])
        return 0;
    float shifted[3];
    shiftedOrigin(sensor, origin, shifted);
    const DigestPass pass = digestPassOf(view, planes, shifted, rotation, floorLevel, neighbourDistance);
    // The work rows were made with the bank: a digest allocates nothing
    // (the sizes below change only when a view changed its size).
    if (rows.cells.size() != static_cast<size_t>(pass.W))
        rows.size(pass.W, sensorCount);
    rows.seeOthers(views, sensorCount, ghost, sensor, frame);
    // One row at a time: its pixels kept and classified, then the ghost
    // test of its object points.
    DigestCount at;
    for (int pr = 0; pr < pass.H; ++pr) {
        at = digestRow(pass, pr, rows, out, at);
        rows.ghostTest(at.batch, pass.minDepth, out.pointFlags);
    }
    objects = at.objects;
    return at.kept;
}

int KL_PointCloudDim::digestAndCount(const PointArrays& out, const GhostDepth& ghost, DigestRows& rows, int32_t& kept,
                                     int32_t& objects, int32_t& total, const float* origin, const float (*rotation)[3],
                                     float floorLevel, int sensor, int neighbourDistance, int frame)
{
    int found = 0;
    const int k = digestSensor(out, found, ghost, rows, origin, rotation, floorLevel, sensor, neighbourDistance, frame);
    kept = k;
    objects = found;
    boost::mutex::scoped_lock lock(mtx_);
    total += k;
    return k;
}

int KL_PointCloudDim::digestCurrentSensor(const float* origin, const float (*rotation)[3], float floorLevel, int sensor,
                                          int neighbourDistance, int frame)
{
    if (sensor < 0 || sensor >= sensorCount || static_cast<size_t>(sensor) >= digestRows.size())
        return 0;
    packGhostDepth(ghostDepth, frame, sensor);
    return digestAndCount(arraysOf(sensor), ghostDepth, *digestRows[sensor], keptCount[sensor], objectCount[sensor],
                          totalPoints, origin, rotation, floorLevel, sensor, neighbourDistance, frame);
}

KL_PointCloudDim::PointArrays KL_PointCloudDim::arraysOf(int s)
{
    return {worldX[s],   worldY[s],    worldZ[s],    localX[s],     localY[s],     localZ[s],
            rawDepth[s], intensity[s], cellIndex[s], pointFlags[s], objectIndex[s]};
}

template <typename Body>
void KL_PointCloudDim::startPerCamera(std::vector<std::thread>& threads, Body body)
{
    threads.reserve(threads.size() + sensorCount);
    for (int s = 0; s < sensorCount; ++s) {
        try {
            threads.emplace_back(body, s);
        } catch (const std::exception& e) {
            // No thread to spare: digest this camera here instead.
            BOOST_LOG_TRIVIAL(warning) << "Failed to start a digest thread (" << e.what() << ")";
            body(s);
        }
    }
}

int KL_PointCloudDim::digestAllSensors(const float* origin, const float (*rotation)[3], float floorLevel,
                                       int neighbourDistance, int frame)
{
    totalPoints = 0;
    if (digestRows.size() < static_cast<size_t>(sensorCount))
        return 0;  // no cameras were set up
    packGhostDepth(ghostDepth, frame, -1);
    std::vector<std::thread> threads;
    startPerCamera(threads, [=](int s) {
        digestAndCount(arraysOf(s), ghostDepth, *digestRows[s], keptCount[s], objectCount[s], totalPoints, origin,
                       rotation, floorLevel, s, neighbourDistance, frame);
    });
    for (auto& t : threads)
        t.join();
    return totalPoints;
}

void KL_PointCloudDim::startBackgroundDigest(const float* origin, const float (*rotation)[3], float floorLevel,
                                             int neighbourDistance, int frame)
{
    takeBackgroundDigest();  // at most one at a time
    prepareBackgroundDigest();
    if (!backgroundAllocated)
        return;  // no cameras were set up
    background.totalPoints = 0;
    packGhostDepth(background.ghostDepth, frame, -1);
    backgroundPending = true;
    startPerCamera(backgroundThreads, [=](int s) {
        PointBank& b = background;
        const PointArrays out{b.worldX[s],    b.worldY[s],     b.worldZ[s],     b.localX[s],
                              b.localY[s],    b.localZ[s],     b.rawDepth[s],   b.intensity[s],
                              b.cellIndex[s], b.pointFlags[s], b.objectIndex[s]};
        digestAndCount(out, b.ghostDepth, *b.rows[s], b.keptCount[s], b.objectCount[s], b.totalPoints, origin, rotation,
                       floorLevel, s, neighbourDistance, frame);
    });
}

void KL_PointCloudDim::prepareBackgroundDigest()
{
    if (backgroundAllocated || sensorCount <= 0 || !refView)
        return;
    allocateBank(background);
    backgroundAllocated = true;
}

int KL_PointCloudDim::takeBackgroundDigest()
{
    if (!backgroundPending)
        return totalPoints;
    for (auto& t : backgroundThreads)
        t.join();
    backgroundThreads.clear();
    backgroundPending = false;
    swapWithBank(background);
    return totalPoints;
}
