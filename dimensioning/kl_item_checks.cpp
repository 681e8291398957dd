// Position checks, stackability, the projection drawings and the item's point cloud.
#include "dimensioning/kl_point_cloud_dim.h"

#include "model/kl_dim_result.h"
#include "sensors/kl_cam_view.h"
#include "sensors/kl_int_image.h"
#include "utilities/kl_geometry.h"
#include "utilities/kl_log.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <locale>

namespace {

// The rectangle's corners centre + a hL d + b hW e for (a, b) in corner order,
// d the length direction and e the width direction.
void rectangleCorners(const KL_DimResult* r, const int (&signs)[4][2], float (&corners)[4][2])
{
    const float hL = r->m_length / 2.f, hW = r->m_width / 2.f;
    const float d[2] = {std::cos(r->m_angle), std::sin(r->m_angle)};
    // The width direction is the length direction turned by a quarter turn, so at angle 0 a 200 x
    // 100 rectangle about (0, 0) with signs (1, -1) has its corner at (100, -50).
    const float e[2] = {-d[1], d[0]};
    for (int i = 0; i < 4; ++i) {
        corners[i][0] = r->m_center[0] + signs[i][0] * hL * d[0] + signs[i][1] * hW * e[0];
        corners[i][1] = r->m_center[1] + signs[i][0] * hL * d[1] + signs[i][1] * hW * e[1];
    }
}

// Neighbouring entries differ in one sign only, so joining each corner to the next, and the last
// to the first, runs along the sides. Another order could draw the diagonals.
constexpr int DrawOrder[4][2] = {{1, 1}, {1, -1}, {-1, -1}, {-1, 1}};

// A point of the result's measuring frame in the reference camera's frame.
void toReference(const KL_CamView* ref, const KL_DimResult* r, const float* p, float* out)
{
    // Two steps: out of the measuring frame with the result's rotation and translation, then into
    // the camera's frame with its transposed orientation. drawWorkAreaOnProjection goes the
    // opposite way.
    float w[3];
    matVect_plusVect(r->m_rotation, p, r->m_translation, w);
    matT_VectMinusVect(ref->orientation, w, ref->location, out);
}

// Sums over the (2r + 1) x (2r + 1) box of every pixel, border pixels repeated
// outwards, by running sums: a constant cost per pixel whatever the radius.
void boxSums(const int32_t* src, int32_t* dst, int32_t* work, int r, int W, int H)
{
    // Clamping the index is what repeats the border pixels, and it also keeps the reads inside the
    // image when r exceeds its size.
    auto at = [](int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); };
    // Row pass into work. s holds the sum over x - r to x + r; each step adds the pixel entering
    // and takes off the one leaving. The row 1 2 3 with r = 1 starts at 1 + 1 + 2 = 4, then gives
    // 6 and 8.
    for (int y = 0; y < H; ++y) {
        const int32_t* row = src + static_cast<size_t>(y) * W;
        int32_t* out = work + static_cast<size_t>(y) * W;
        int32_t s = 0;
        for (int k = -r; k <= r; ++k)
            s += row[at(k, W)];
        for (int x = 0; x < W; ++x) {
            out[x] = s;
            s += row[at(x + r + 1, W)] - row[at(x - r, W)];
        }
    }
    // The same along the columns of the row sums, which completes the square box. work must be a
    // buffer of its own, since both passes still read earlier values of their input while writing.
    for (int x = 0; x < W; ++x) {
        int32_t s = 0;
        for (int k = -r; k <= r; ++k)
            s += work[static_cast<size_t>(at(k, H)) * W + x];
        for (int y = 0; y < H; ++y) {
            dst[static_cast<size_t>(y) * W + x] = s;
            s += work[static_cast<size_t>(at(y + r + 1, H)) * W + x] - work[static_cast<size_t>(at(y - r, H)) * W + x];
        }
    }
}

}  // namespace

// Tests the four corners of the rectangle against the work area drawn in by one rounded bin width.
// Bits are only added to m_outOfBounds: 0x10 for out of bounds, with 1, 2, 4 or 8 for the side
// crossed, so a corner past both lower limits leaves 0x15. True means out of bounds.
bool KL_PointCloudDim::checkForOutOfBounds(KL_DimResult* result)
{
    const int m = static_cast<int>(std::floor(binWidth + 0.5f));
    // Where the work area reaches beyond the reference image it ends at the
    // image's edge: an item cut there is out of bounds, not measured short.
    const float edgeX = static_cast<float>(gridCols) / 2.f / pixelsPerMM - static_cast<float>(m);
    const float edgeY = static_cast<float>(gridRows) / 2.f / pixelsPerMM - static_cast<float>(m);
    // workArea holds the centre x and y, then the full width and height. The tighter of area and
    // image wins on each side: an area of 2000 about 0 with m = 5 gives -995, unless the image
    // ends nearer.
    const float xLo = std::max(static_cast<float>(workArea[0] - workArea[2] / 2 + m), -edgeX);
    const float xHi = std::min(static_cast<float>(workArea[0] + workArea[2] / 2 - m), edgeX);
    const float yLo = std::max(static_cast<float>(workArea[1] - workArea[3] / 2 + m), -edgeY);
    const float yHi = std::min(static_cast<float>(workArea[1] + workArea[3] / 2 - m), edgeY);
    float corners[4][2];
    rectangleCorners(result, DrawOrder, corners);
    for (const auto& c : corners) {
        // The corners are taken at height 0 of the measuring frame; after the transform only x and
        // y are compared.
        const float p[3] = {c[0], c[1], 0.f};
        float r[3];
        toReference(refView, result, p, r);
        if (r[0] < xLo)
            result->m_outOfBounds |= 0x11;
        if (r[0] > xHi)
            result->m_outOfBounds |= 0x12;
        if (r[1] < yLo)
            result->m_outOfBounds |= 0x14;
        if (r[1] > yHi)
            result->m_outOfBounds |= 0x18;
    }
    // Only 0x10 decides, so the plain side bits that checkCenterInsideZOI sets do not count here.
    return (result->m_outOfBounds & 0x10) != 0;
}

// Sets the side bits without 0x10 when the item's centre lies outside the zone. True means inside,
// the reverse of checkForOutOfBounds, and only if the whole mask is zero: bits left by an earlier
// check also make it false.
bool KL_PointCloudDim::checkCenterInsideZOI(KL_DimResult* result)
{
    float r[3];
    toReference(refView, result, result->m_center, r);
    const int32_t* z = zoneOfInterest;
    // The halves are integer divisions, so a zone 1001 wide reaches 500 to either side. A centre
    // exactly on the limit is inside.
    if (r[0] < static_cast<float>(z[0] - z[2] / 2))
        result->m_outOfBounds |= 0x1;
    if (r[0] > static_cast<float>(z[0] + z[2] / 2))
        result->m_outOfBounds |= 0x2;
    if (r[1] < static_cast<float>(z[1] - z[3] / 2))
        result->m_outOfBounds |= 0x4;
    if (r[1] > static_cast<float>(z[1] + z[3] / 2))
        result->m_outOfBounds |= 0x8;
    return result->m_outOfBounds == 0;
}

// Scores from 0 to 1 how centrally the footprint's centre lies within the flat top, and compares
// that with the threshold. Overwrites workGrid1, workGrid2 and workGrid3.
bool KL_PointCloudDim::checkIfStackable(KL_DimResult* result, int radius, float threshold)
{
    // Set first, so that each early return leaves a score of 0.
    result->m_stackability = 0.f;
    const float L = result->m_length, Wd = result->m_width;
    if (!(L != 0.f && Wd != 0.f) || std::isnan(L) || std::isnan(Wd))
        return false;
    const size_t cells = gridCells();
    const int W = gridCols, H = gridRows;
    // The flat top: item cells within 25 mm of the height, closed.
    const int32_t level = static_cast<int32_t>(result->m_height) - 25;
    for (size_t c = 0; c < cells; ++c)
        workGrid1[c] = itemGrid[c] != 0 && maxHeightGrid[c] >= level ? 1 : 0;
    // Growing and then shrinking by the same radius fills small gaps in the top while roughly
    // keeping its outline. The result ends in workGrid1, which the boundary search reads.
    KL_GrowOrShrink(workGrid1, workGrid3, workGrid2, radius, radius, W, H, 1);
    KL_GrowOrShrink(workGrid3, workGrid1, workGrid2, radius, radius, W, H, -1);
    if (H <= 2)
        return false;

    std::vector<cv::Point> boundary;
    // The outermost rows and columns are left out so that the four neighbours read below stay
    // inside the grid.
    for (int row = 1; row < H - 1; ++row) {
        for (int col = 1; col < W - 1; ++col) {
            const size_t c = static_cast<size_t>(row) * W + col;
            if (workGrid1[c] != 0 &&
                (workGrid1[c - 1] == 0 || workGrid1[c + 1] == 0 || workGrid1[c - W] == 0 || workGrid1[c + W] == 0))
                boundary.emplace_back(col, row);
        }
    }
    if (boundary.size() < 100)
        return false;
    std::vector<cv::Point> hull;
    try {
        // The orientation flag (false) matters: the distances below are positive inside only for
        // this direction round the hull. Reversed, a centre inside would score 0.
        cv::convexHull(boundary, hull, false, true);
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "Convex hull of the top failed: " << e.what();
        return false;
    }

    // How deep the footprint's centre lies inside the top's hull, against half the short side.
    const float B = pixelsPerMM * 0.5f * std::min(L, Wd);
    // The same scale and origin as the projection drawings use, cut to a whole cell.
    const int col = static_cast<int>(pixelsPerMM * result->m_center[0] + static_cast<float>(gridColOrigin));
    const int row = static_cast<int>(result->m_center[1] * pixelsPerMM + static_cast<float>(gridRowOrigin));
    float score;
    if (hull.empty()) {
        score = B > 0.f ? 1.f : 0.f;
    } else {
        // Starting from B caps the score at 1. The loop stops as soon as the centre is on or
        // outside one edge, as the score is then 0.
        float D = B;
        for (size_t i = 0; i < hull.size() && D > 0.f; ++i) {
            const cv::Point& a = hull[i];
            const cv::Point& b = hull[(i + 1) % hull.size()];
            const int dx = b.x - a.x, dy = b.y - a.y;
            if (dx == 0 && dy == 0)
                continue;
            // The cross product over the edge's length is the signed distance in cells: from (0,
            // 0) to (10, 0), the point (5, 3) gives 30 / 10 = 3.
            const float dist = static_cast<float>(dx * (row - a.y) - dy * (col - a.x)) /
                               std::sqrt(static_cast<float>(dx * dx + dy * dy));
            D = std::min(D, dist);
        }
        // For a short side of 200 mm at 0.5 pixels per mm B is 50, so a nearest edge 40 cells away
        // scores 0.8.
        score = D > 0.f ? D / B : 0.f;
    }
    result->m_stackability = score;
    return score > threshold;
}

void KL_PointCloudDim::drawWorkAreaOnProjection(int32_t* image, KL_DimResult* result)
{
    const float cx = static_cast<float>(workArea[0]), cy = static_cast<float>(workArea[1]);
    const float hw = static_cast<float>(workArea[2] / 2), hh = static_cast<float>(workArea[3] / 2);
    const float z = refView->location[2];
    const float P[4][3] = {{cx + hw, cy + hh, z}, {cx - hw, cy + hh, z}, {cx - hw, cy - hh, z}, {cx + hw, cy - hh, z}};
    float grid[4][2];
    for (int i = 0; i < 4; ++i) {
        float w[3], q[3];
        // The inverse of toReference: the area is given in the reference camera's frame, but the
        // image lies in the result's measuring frame.
        matVect_plusVect(refView->orientation, P[i], refView->location, w);
        matT_VectMinusVect(result->m_rotation, w, result->m_translation, q);
        grid[i][0] = q[0] * pixelsPerMM + static_cast<float>(gridColOrigin);
        grid[i][1] = pixelsPerMM * q[1] + static_cast<float>(gridRowOrigin);
    }
    for (int i = 0; i < 4; ++i) {
        const int j = (i + 1) % 4;
        KL_drawLine(image, gridCols, gridRows, 100, grid[i][0], grid[i][1], grid[j][0], grid[j][1]);
    }
}

void KL_PointCloudDim::drawBoundingBoxOnProjection(int32_t* image, KL_DimResult* result)
{
    float corners[4][2];
    rectangleCorners(result, DrawOrder, corners);
    // The corners are already in the measuring frame, so scale and origin suffice.
    for (auto& c : corners) {
        c[0] = c[0] * pixelsPerMM + static_cast<float>(gridColOrigin);
        c[1] = c[1] * pixelsPerMM + static_cast<float>(gridRowOrigin);
    }
    for (int i = 0; i < 4; ++i) {
        const float x0 = corners[i][0], y0 = corners[i][1];
        const float dx = corners[(i + 1) % 4][0] - x0, dy = corners[(i + 1) % 4][1] - y0;
        const float len = std::sqrt(dx * dx + dy * dy) + 0.5f;
        if (!(len >= 1.f && len < 1e6f))
            continue;  // nothing to draw, or not a number
        // The side's length rounded to whole steps: 10.2 cells give n = 10 and 11 points, both
        // ends included, spaced closely enough to leave no gaps.
        const int n = static_cast<int>(len);
        for (int j = 0; j <= n; ++j) {
            const float col = std::floor(x0 + 0.5f + static_cast<float>(j) * dx / static_cast<float>(n));
            const float row = std::floor(y0 + 0.5f + static_cast<float>(j) * dy / static_cast<float>(n));
            // Cells outside the image are skipped one by one, so a box partly outside still shows
            // its inner part.
            if (col >= 0 && col < gridCols && row >= 0 && row < gridRows)
                image[static_cast<size_t>(row) * gridCols + static_cast<size_t>(col)] = 255;
        }
    }
}

// Writes the item's points to pointCloudText as an ASCII PCD document, with x and y relative to
// the result's centre. Overwrites the three work grids.
void KL_PointCloudDim::prepareItemPointCloud(KL_DimResult* result, float zOffset)
{
    const int W = gridCols, H = gridRows;
    const size_t cells = gridCells();
    // The item cells, and 255 where an item box of about one bin is (nearly) full.
    const int r = static_cast<int>(std::floor(binWidth * pixelsPerMM + 0.5f));
    boxSums(itemGrid, workGrid3, workGrid2, r, W, H);
    for (size_t c = 0; c < cells; ++c)
        workGrid1[c] = workGrid3[c] > 254 ? 255 : itemGrid[c];

    // Large items are thinned to keep the document small.
    const float L = result->m_length * 0.001f, Wd = result->m_width * 0.001f;
    // Four walls and the top in square metres, from a height in mm. An item 2 m x 1 m and 2000 mm
    // high has 3 * 4 + 2 = 14, so step is floor(2.8) = 2.
    const float A = (L + Wd) * (0.002f * result->m_height) + L * Wd;
    const int step = A > 10.f ? std::max(1, static_cast<int>(std::floor(A * 0.2f))) : 1;
    const float zLo = -4.f * binWidth, zHi = result->m_height + 4.f * binWidth;

    // The points are gathered first because the header, which precedes them, states their count.
    // The classic locale keeps a decimal point and ungrouped digits whatever the global locale.
    std::ostringstream lines;
    lines.imbue(std::locale::classic());
    int count = 0;
    for (int cam = 0; cam < sensorCount; ++cam) {
        // Thinning takes every step-th kept point of each camera before the tests below, so the
        // count written is that of the points passing them.
        for (int i = 0; i < keptCount[cam]; i += step) {
            const float z = localZ[cam][i];
            if ((pointFlags[cam][i] & KL_PT_GHOST) || workGrid1[cellIndex[cam][i]] == 0 || z < zLo || z > zHi)
                continue;
            lines << static_cast<double>(localX[cam][i] - result->m_center[0]) << ' '
                  << static_cast<double>(localY[cam][i] - result->m_center[1]) << ' '
                  << static_cast<double>(zOffset - result->m_center[2] + z) << '\n';
            ++count;
        }
    }
    // str() empties the text and clear() resets the stream's state; neither does the other's work,
    // and the stream is reused between calls.
    pointCloudText.str(std::string());
    pointCloudText.clear();
    pointCloudText.imbue(std::locale::classic());
    pointCloudText << "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\n"
                      "TYPE F F F\nCOUNT 1 1 1\n"
                   << "WIDTH " << count << "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\n"
                   << "POINTS " << count << "\nDATA ascii\n"
                   << lines.str();
}
