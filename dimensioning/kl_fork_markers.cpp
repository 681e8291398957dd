/*
 * Finds the fork's two markers in one frame set and builds a coordinate system on them.
 * fetchLinesOfSight turns bright, partly saturated blobs of each view into rays, and findMarkers
 * pairs rays that run the set marker distance apart at a plausible height, whether or not they
 * come from the same view. The pair that other pairs agree with best goes to
 * computeMarkersCoordinateSystem, and KL_MarkerSightings then measures how far each view's own
 * rays pass from it. KL_ForkMarkerRegistration runs these steps in that order. World lengths are
 * in mm with the floor at height 0; blob radii are in pixels.
 */
#include "dimensioning/kl_fork_markers.h"

#include "sensors/kl_cam_view.h"
#include "utilities/kl_geometry.h"
#include "utilities/kl_log.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <vector>
#include <string>

namespace {

void add3(float* a, const float* b, float w)
{
    for (int i = 0; i < 3; ++i)
        a[i] += w * b[i];
}

float dist2(const float* a, const float* b)
{
    const float d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
    return d0 * d0 + d1 * d1 + d2 * d2;
}

}  // namespace

namespace {

// Grows the blob of 4-connected candidates from seed (clearing them); its
// pixels (x, y) go to queue; their count.
size_t floodFill(uint8_t* candidate, int32_t* queue, size_t seed, int W, int H)
{
    size_t tail = 0;
    queue[0] = static_cast<int32_t>(seed % W);
    queue[1] = static_cast<int32_t>(seed / W);
    tail = 1;
    // A pixel is cleared when it enters the queue, not when it is taken out, so it enters once at
    // most. That bounds the queue at two integers per image pixel, and means a blob is not seeded
    // again, even one the caller rejects.
    candidate[seed] = 0;
    for (size_t head = 0; head < tail; ++head) {
        const int x = queue[2 * head], y = queue[2 * head + 1];
        const int nx[4] = {x - 1, x + 1, x, x};
        const int ny[4] = {y, y, y - 1, y + 1};
        for (int k = 0; k < 4; ++k) {
            if (nx[k] < 0 || nx[k] >= W || ny[k] < 0 || ny[k] >= H)
                continue;
            const size_t j = static_cast<size_t>(ny[k]) * W + nx[k];
            if (!candidate[j])
                continue;
            candidate[j] = 0;
            queue[2 * tail] = nx[k];
            queue[2 * tail + 1] = ny[k];
            ++tail;
        }
    }
    return tail;
}

// The blob's size, scatter, radii and mean depth; x, y its (distorted) centre.
KL_LineOfSight measureBlob(KL_CamView* view, const int32_t* queue, size_t tail, const int32_t* Z)
{
    // The count must be at least 1, since the centre is divided by it; floodFill ensures this by
    // queueing the seed itself.
    const int W = view->width;
    const int count = static_cast<int>(tail);
    KL_LineOfSight line;
    line.view = view;
    line.nbPoints = count;
    double sx = 0, sy = 0;
    for (size_t k = 0; k < tail; ++k) {
        sx += queue[2 * k];
        sy += queue[2 * k + 1];
    }
    const float mx = static_cast<float>(sx / count), my = static_cast<float>(sy / count);
    float Sxx = 0.f, Syy = 0.f, Sxy = 0.f, depthSum = 0.f;
    for (size_t k = 0; k < tail; ++k) {
        const float dx = static_cast<float>(queue[2 * k]) - mx, dy = static_cast<float>(queue[2 * k + 1]) - my;
        Sxx += dx * dx;
        Syy += dy * dy;
        Sxy += dx * dy;
        const int32_t z = Z[static_cast<size_t>(queue[2 * k + 1]) * W + queue[2 * k]];
        // A depth of 0 counts as no reading. It is left out of both the sum and nbDepths, so it
        // doesn't pull the mean towards the camera.
        if (z != 0) {
            depthSum += static_cast<float>(z);
            ++line.nbDepths;
        }
    }
    const float h = (Sxx + Syy) / 2.f;
    // p1 and p2 are the larger and smaller eigenvalues of the 2 x 2 scatter matrix: half its
    // trace, plus and minus d. The max keeps rounding on a nearly round blob from putting a
    // negative number under the root.
    const float d = std::sqrt(std::max(0.f, Sxy * Sxy - Sxx * Syy + h * h));
    line.p1 = h + d;
    line.p2 = h - d;
    // The scatter is a sum over pixels, not an average, so for a filled disc it is pi r^4 / 4 and
    // the radius is its fourth root times about 1.06. A disc of radius 5 has a scatter near 491,
    // whose fourth root 4.71 gives back 4.99.
    line.r1 = 1.06f * static_cast<float>(std::sqrt(std::sqrt(static_cast<double>(std::max(0.f, line.p1)))));
    line.r2 = 1.06f * static_cast<float>(std::sqrt(std::sqrt(static_cast<double>(std::max(0.f, line.p2)))));
    line.meanDepth = line.nbDepths > 0 ? depthSum / static_cast<float>(line.nbDepths) : 0.f;
    line.x = mx;
    line.y = my;
    return line;
}

// The line's centre made ideal, and its ray in the camera and the world.
void castRay(KL_LineOfSight& line)
{
    KL_CamView* view = line.view;
    // The centre is undistorted in place before the pinhole division below, which holds for ideal
    // coordinates only. From here on line.x and line.y no longer index the image.
    view->undistortPoint(&line.x, &line.y);
    line.cameraRay[0] = (line.x - view->cx) / view->focLength;
    line.cameraRay[1] = (line.y - view->cy) / view->focLength;
    // With a third component of 1, multiplying the ray by a depth along the optical axis gives the
    // camera point directly; candidateAt relies on this.
    line.cameraRay[2] = 1.f;
    const float zero[3] = {0.f, 0.f, 0.f};
    matVect_plusVect(view->orientation, line.cameraRay, zero, line.worldRay);
    const float* L = view->location;
    if (line.worldRay[2] == 0.f) {
        line.invWorldRayZ = 0.f;
        line.rayDirection[0] = line.rayDirection[1] = 0.f;
        line.rayDirection[2] = 1.f;
        line.floorPoint[0] = L[0];
        line.floorPoint[1] = L[1];
    } else {
        // The world ray is rescaled to rise 1 mm per unit, so its point at height h is floorPoint
        // + h * rayDirection. heightsAtDistance and KL_MarkerSightings both use this form.
        line.invWorldRayZ = 1.f / line.worldRay[2];
        line.rayDirection[0] = line.worldRay[0] * line.invWorldRayZ;
        line.rayDirection[1] = line.worldRay[1] * line.invWorldRayZ;
        line.rayDirection[2] = 1.f;
        line.floorPoint[0] = L[0] - L[2] * line.rayDirection[0];
        line.floorPoint[1] = L[1] - L[2] * line.rayDirection[1];
    }
    line.floorPoint[2] = 0.f;
}

// Blob radii of a marker, mm.
constexpr float MinRadius = 12.f, MaxRadius = 24.f;

// The accepted blobs of one view's frame, added to lines; candidate and
// queue are work buffers of the view's size.
void blobsOfView(std::vector<KL_LineOfSight>& lines, KL_CamView* view, const int32_t* planes, int minArea, int maxArea,
                 const KL_MarkerSettings& settings, uint8_t* candidate, int32_t* queue, bool verbose)
{
    const int W = view->width, H = view->height;
    const size_t n = static_cast<size_t>(W) * H;
    // The frame is a run of planes of n values each; the third is read as depth, the fourth as
    // intensity and the fifth as flags.
    const int32_t* Z = planes + 2 * n;
    const int32_t* A = planes + 3 * n;
    const int32_t* F = planes + 4 * n;
    for (size_t i = 0; i < n; ++i)
        candidate[i] = (F[i] & settings.saturationFlags) != 0 || A[i] > settings.blobIntensityThreshold;
    for (size_t seed = 0; seed < n; ++seed) {
        // A blob may grow through pixels that are merely bright, but it has to start at one with a
        // saturation flag. A bright patch without any flagged pixel is therefore never measured.
        if (!candidate[seed] || !(F[seed] & settings.saturationFlags))
            continue;
        const size_t tail = floodFill(candidate, queue, seed, W, H);
        const int count = static_cast<int>(tail);
        if (count < minArea || count > maxArea) {
            if (verbose)
                BOOST_LOG_TRIVIAL(debug) << "Blob of " << count << " pixels ignored";
            continue;
        }
        KL_LineOfSight line = measureBlob(view, queue, tail, Z);
        castRay(line);
        if (verbose)
            BOOST_LOG_TRIVIAL(debug) << "Blob of " << count << " pixels at (" << line.x << ", " << line.y
                                     << "), eigenvalues " << line.p1 << " " << line.p2 << ", radii " << line.r1 << " "
                                     << line.r2;
        // Long thin blobs are dropped. The eigenvalue ratio goes with the square of the axis
        // ratio, so 0.13 asks for a short axis of at least about 0.36 of the long one. A single
        // pixel or a straight row one pixel wide has p2 = 0 and fails too.
        if (line.p2 > 0.13f * line.p1)
            lines.push_back(line);
    }
}

}  // namespace

// Returns the lines of all views in one list, ordered by view. Null views and views without points
// for this frame are skipped, and invalid settings give an empty list.
std::vector<KL_LineOfSight> fetchLinesOfSight(const KL_MarkerSettings& settings, std::vector<KL_CamView*> views,
                                              int frame, bool verbose)
{
    // Work buffers that outlive the call: grow-only.
    static std::vector<uint8_t> available;
    // Two coordinates per pixel, hence twice the size of available. Both buffers are shared by all
    // calls, so only one thread may be in here at a time. Old contents don't matter: blobsOfView
    // rewrites the candidates and floodFill writes the queue before reading it.
    static std::vector<int32_t> xy;

    std::vector<KL_LineOfSight> lines;
    if (!settings.valid)
        return lines;

    for (size_t v = 0; v < views.size(); ++v) {
        KL_CamView* view = views[v];
        const KL_FrameView points = view ? view->pointFrame(frame) : KL_FrameView();
        if (points.empty())
            continue;
        const float f = view->focLength;
        // Radius in pixels is radius in mm times focal length over depth: the smallest marker is
        // taken at 3000 mm and the largest at 1500 mm. With a focal length of 600 pixels the radii
        // are 2.4 and 9.6, so blobs of 18 to 289 pixels pass.
        const float a = MinRadius * f * 0.00033333333f, b = MaxRadius * f * 0.00066666666f;
        const int minArea = static_cast<int>(3.14159f * a * a);
        const int maxArea = static_cast<int>(3.14159f * b * b);
        if (verbose)
            BOOST_LOG_TRIVIAL(debug) << "Frame " << frame << ", view " << v << ": blobs of " << minArea << " to "
                                     << maxArea << " pixels";
        const size_t n = static_cast<size_t>(view->width) * view->height;
        try {
            if (available.size() < n) {
                available.resize(n);
                xy.resize(2 * n);
            }
        } catch (const std::bad_alloc&) {
            // Both buffers are emptied together because the size test above looks at available
            // alone. If it had grown and xy had not, the next call would skip the resize and run
            // with a short queue. The lines of the views already done are still returned.
            available.clear();
            xy.clear();
            BOOST_LOG_TRIVIAL(error) << "Memory allocation failure in fetchLinesOfSight()";
            return lines;
        }
        const size_t before = lines.size();
        blobsOfView(lines, view, points.values(), minArea, maxArea, settings, available.data(), xy.data(), verbose);
        // blobsOfView doesn't know the view's position, so the lines it has just added are
        // numbered here. The index counts skipped views as well, and so matches the caller's list.
        for (size_t k = before; k < lines.size(); ++k)
            lines[k].viewIndex = static_cast<int32_t>(v);
    }
    return lines;
}

namespace {

// The pairing's limits, from the marker settings.
struct PairSettings {
    float markersDistance = 785.f;
    float markerMinHeight = 500.f, markerMaxHeight = 1000.f;
    // pairSettings leaves these two limits as they are here. They apply to the diameter after the
    // halo has been taken off.
    float markersMinDiameter = 15.f, markersMaxDiameter = 51.f;
    float markersHalo = 15.f;
    float deltaZThreshold = 160.f;
    float xyzToleranceSq = 1000.f;
};

// The lowest height comes straight from the settings, and the highest adds the blades' travel and
// 305 mm: a minimum of 500 and a travel of 200 give 1005. The tolerance is squared once here
// because agreementWith compares squared distances.
PairSettings pairSettings(const KL_MarkerSettings& m)
{
    PairSettings p;
    p.markersDistance = m.distance;
    p.markerMinHeight = m.location[2];
    p.markerMaxHeight = 305.f + p.markerMinHeight + m.bladesHeightMax;
    p.markersHalo = m.halo;
    p.deltaZThreshold = m.deltaZThreshold;
    p.xyzToleranceSq = m.pairTolerance * m.pairTolerance;
    return p;
}

// The two heights at which the rays of lines i and j are D apart; false when
// they never are (or run parallel).
bool heightsAtDistance(const KL_LineOfSight& r0, const KL_LineOfSight& r1, float D, float (&heights)[2])
{
    // At height h the rays are dp + h * dd apart, so setting that length to D gives a quadratic in
    // h. With dp = (1000, 0, 0), dd = (-0.5, 0, 0) and D = 800, A is 0.25, B is -1000 and C is
    // 360000, giving heights 3600 and 400: once after the rays have crossed and once before.
    float dd[3], dp[3];
    for (int k = 0; k < 3; ++k) {
        dd[k] = r0.rayDirection[k] - r1.rayDirection[k];
        dp[k] = r0.floorPoint[k] - r1.floorPoint[k];
    }
    const float A = dd[0] * dd[0] + dd[1] * dd[1] + dd[2] * dd[2];
    const float B = 2.f * (dd[0] * dp[0] + dd[1] * dp[1] + dd[2] * dp[2]);
    const float C = dp[0] * dp[0] + dp[1] * dp[1] + dp[2] * dp[2] - D * D;
    const float disc = B * B - 4.f * A * C;
    if (disc < 0.f || A == 0.f)
        return false;
    const float root = std::sqrt(disc);
    heights[0] = (root - B) * (0.5f / A);
    heights[1] = (-root - B) * (0.5f / A);
    return true;
}

// The candidate of lines i and j at height h, when the depths and the
// diameters it gives are plausible; `number` names it in the log.
bool candidateAt(const std::vector<KL_LineOfSight>& lines, size_t i, size_t j, float h, const PairSettings& p,
                 size_t number, bool verbose, KL_MarkerPair& c)
{
    const KL_LineOfSight* ray[2] = {&lines[i], &lines[j]};
    float s[2], deltaz[2] = {0.f, 0.f}, diameter[2], camera[2][3], world[2][3];
    bool ok = true;
    for (int k = 0; k < 2; ++k) {
        const KL_LineOfSight& l = *ray[k];
        // This is the depth along the camera's optical axis at which the ray reaches height h, and
        // so compares directly with the blob's measured mean depth. A blob without any depth
        // reading skips that check and is judged by its diameter alone.
        s[k] = (h - l.view->location[2]) * l.invWorldRayZ;
        if (l.nbDepths > 0) {
            deltaz[k] = std::fabs(s[k] - l.meanDepth);
            ok = ok && deltaz[k] <= p.deltaZThreshold;
        }
    }
    if (!ok) {
        if (verbose)
            BOOST_LOG_TRIVIAL(debug) << "Lines " << i << " and " << j << " at " << h << " mm: depths off by "
                                     << deltaz[0] << " and " << deltaz[1];
        return false;
    }
    for (int k = 0; k < 2; ++k) {
        const KL_LineOfSight& l = *ray[k];
        for (int m = 0; m < 3; ++m)
            camera[k][m] = s[k] * l.cameraRay[m];
        // The larger blob radius is scaled back to mm at this depth and the halo taken off. A
        // radius of 5 pixels at 2000 mm with a focal length of 500 gives 40 mm, less a halo of 15
        // leaves 25.
        diameter[k] = 2.f * l.r1 * s[k] / l.view->focLength - p.markersHalo;
        ok = ok && diameter[k] >= p.markersMinDiameter && diameter[k] <= p.markersMaxDiameter;
        matVect_plusVect(l.view->orientation, camera[k], l.view->location, world[k]);
    }
    if (!ok)
        return false;
    // A and B are ordered by their bearing from the world origin, B lying counterclockwise of A:
    // (1000, -400) is A and (1000, 400) is B. The order doesn't depend on which line came first,
    // so agreementWith can compare A with A across candidates. It says nothing yet about which
    // physical marker is which.
    const bool swap = world[0][0] * world[1][1] - world[0][1] * world[1][0] < 0.f;
    const int a = swap ? 1 : 0, b = 1 - a;
    c = KL_MarkerPair();
    c.indexA = static_cast<int32_t>(swap ? j : i);
    c.indexB = static_cast<int32_t>(swap ? i : j);
    for (int k = 0; k < 3; ++k) {
        // The camera points stay in the order of lines i and j, while the world points, indices
        // and diameters follow A and B after the swap.
        c.cameraPointI[k] = camera[0][k];
        c.cameraPointJ[k] = camera[1][k];
        c.worldA[k] = world[a][k];
        c.worldB[k] = world[b][k];
    }
    c.diameterA = diameter[a];
    c.diameterB = diameter[b];
    c.ownScore = 1.f;
    if (verbose)
        BOOST_LOG_TRIVIAL(debug) << "Candidate " << number << ": lines " << c.indexA << " and " << c.indexB
                                 << ", depths off by " << deltaz[0] << " and " << deltaz[1] << ", diameters "
                                 << c.diameterA << " and " << c.diameterB;
    return true;
}

// Phase 1: candidates, the heights at which two rays are D apart.
std::vector<KL_MarkerPair> pairCandidates(const std::vector<KL_LineOfSight>& lines, const PairSettings& p, bool verbose)
{
    std::vector<KL_MarkerPair> candidates;
    for (size_t i = 0; i < lines.size(); ++i) {
        // Starting at i + 1 takes each two lines once. Both heights may pass the limits, so one
        // pair of lines can give two candidates.
        for (size_t j = i + 1; j < lines.size(); ++j) {
            float heights[2];
            if (!heightsAtDistance(lines[i], lines[j], p.markersDistance, heights))
                continue;
            for (float h : heights) {
                if (!(h >= p.markerMinHeight && h <= p.markerMaxHeight))
                    continue;
                KL_MarkerPair c;
                if (candidateAt(lines, i, j, h, p, candidates.size(), verbose, c))
                    candidates.push_back(c);
            }
        }
    }
    return candidates;
}

// Candidate k with the weighted sums of the candidates that agree with it
// (friends: their indices, k first).
struct Agreement {
    KL_MarkerPair pair;
    std::vector<size_t> friends;
};

// Distances are measured from candidate k itself, not from the running sums, so the order of the
// others has no effect on who agrees. meanA and meanB hold weighted sums on return; findMarkers
// divides them by totalWeight for the chosen candidate.
Agreement agreementWith(const std::vector<KL_MarkerPair>& candidates, size_t k, float xyzToleranceSq, bool verbose)
{
    Agreement out;
    KL_MarkerPair& c = out.pair;
    c = candidates[k];
    c.totalWeight = 1.f;
    for (int i = 0; i < 3; ++i) {
        c.meanA[i] = c.worldA[i];
        c.meanB[i] = c.worldB[i];
    }
    c.meanDiameterA = c.diameterA;
    c.meanDiameterB = c.diameterB;
    out.friends.push_back(k);
    for (size_t m = 0; m < candidates.size(); ++m) {
        if (m == k)
            continue;
        const KL_MarkerPair& o = candidates[m];
        // The squared errors of both markers are added, so the tolerance covers the two together.
        // With a tolerance of 30 mm the limit is 900, and a sum of 450 weighs exp(-0.5), about
        // 0.61.
        const float d2 = dist2(o.worldA, c.worldA) + dist2(o.worldB, c.worldB);
        if (d2 > xyzToleranceSq) {
            if (verbose)
                BOOST_LOG_TRIVIAL(debug) << "Candidates " << k << " and " << m << " are " << std::sqrt(d2)
                                         << " mm apart";
            continue;
        }
        const float w = std::exp(-d2 / xyzToleranceSq) * o.ownScore;
        c.totalWeight += w;
        add3(c.meanA, o.worldA, w);
        add3(c.meanB, o.worldB, w);
        // The diameters keep the largest value among the agreeing candidates and are not averaged,
        // despite their names; they must not be divided by the weight later.
        c.meanDiameterA = std::max(c.meanDiameterA, o.diameterA);
        c.meanDiameterB = std::max(c.meanDiameterB, o.diameterB);
        out.friends.push_back(m);
    }
    return out;
}

}  // namespace

// Returns false and leaves pair untouched when the settings are invalid, fewer than two lines
// exist or no candidate passes. A lone candidate is enough for success, with a total weight of 1.
bool findMarkers(const KL_MarkerSettings& markers, const std::vector<KL_LineOfSight>& lines, KL_MarkerPair* pair,
                 bool verbose)
{
    if (!markers.valid || lines.size() < 2)
        return false;
    const PairSettings settings = pairSettings(markers);
    const std::vector<KL_MarkerPair> candidates = pairCandidates(lines, settings, verbose);
    if (candidates.empty())
        return false;

    // Phase 2: the candidate most others agree with.
    int best = -1;
    KL_MarkerPair chosen;
    for (size_t k = 0; k < candidates.size(); ++k) {
        Agreement agreement = agreementWith(candidates, k, settings.xyzToleranceSq, verbose);
        KL_MarkerPair& c = agreement.pair;
        if (verbose)
            BOOST_LOG_TRIVIAL(debug) << "Candidate " << k << ": " << agreement.friends.size() - 1 << " friends, score "
                                     << static_cast<int>(100.f * c.totalWeight);
        // The comparison is strict, so on a tie the earlier candidate stays.
        if (best < 0 || c.totalWeight > chosen.totalWeight) {
            best = static_cast<int>(k);
            c.nbPointsA = c.nbPointsB = 0;
            for (size_t m : agreement.friends) {
                // Pixels are added per agreeing candidate, so a line that takes part in several of
                // them is counted each time.
                c.nbPointsA += lines[candidates[m].indexA].nbPoints;
                c.nbPointsB += lines[candidates[m].indexB].nbPoints;
            }
            chosen = c;
        }
    }
    for (int i = 0; i < 3; ++i) {
        chosen.meanA[i] /= chosen.totalWeight;
        chosen.meanB[i] /= chosen.totalWeight;
    }
    if (verbose)
        BOOST_LOG_TRIVIAL(debug) << "Best pair: candidate " << best << ", diameters " << chosen.meanDiameterA << " and "
                                 << chosen.meanDiameterB;
    *pair = chosen;
    return true;
}

// X runs from A to B, Y is X turned a quarter turn in the floor plane and so stays level, and Z is
// their cross product, with an upward part even when the markers differ in height. For A (1000,
// -400, 700) and B (1000, 400, 700), X is (0, 1, 0), Y is (-1, 0, 0) and Z is (0, 0, 1). The
// markers must be apart horizontally, or Y and Z have no length.
void computeMarkersCoordinateSystem(const KL_MarkerPair* pair, float (*R)[3], float* T, float* diameters,
                                    int32_t* points, bool verbose)
{
    float X[3], Y[3], Z[3];
    for (int i = 0; i < 3; ++i) {
        T[i] = (pair->meanA[i] + pair->meanB[i]) / 2.f;
        X[i] = pair->meanB[i] - pair->meanA[i];
    }
    Y[0] = -X[1];
    Y[1] = X[0];
    Y[2] = 0.f;
    Z[0] = -X[2] * X[0];
    Z[1] = -X[2] * X[1];
    Z[2] = X[0] * X[0] + X[1] * X[1];
    normVect(X);
    normVect(Y);
    normVect(Z);
    for (int i = 0; i < 3; ++i) {
        R[i][0] = X[i];
        R[i][1] = Y[i];
        R[i][2] = Z[i];
    }
    if (diameters) {
        diameters[0] = pair->meanDiameterA;
        diameters[1] = pair->meanDiameterB;
    }
    if (points) {
        points[0] = pair->nbPointsA;
        points[1] = pair->nbPointsB;
    }
    if (verbose)
        for (int i = 0; i < 3; ++i)
            BOOST_LOG_TRIVIAL(debug) << "R[" << i << "] = " << R[i][0] << " " << R[i][1] << " " << R[i][2];
}

// Each view's shift is the average level offset, in mm, of its rays from the markers they pass
// near. The entries line up with the caller's views.
std::vector<KL_ViewSighting> KL_MarkerSightings(const std::vector<KL_LineOfSight>& lines, const KL_MarkerPair& pair,
                                                size_t views)
{
    // Far enough for a fork at 4.5 m/s seen 10 ms off, well short of the
    // markers' distance.
    constexpr float Reach = 60.f;
    std::vector<KL_ViewSighting> out(views);
    // The ray of a line of sight where it crosses marker m's height, from
    // the marker; false when it passes too far from it.
    const auto near = [](const KL_LineOfSight& l, const float* m, float(&d)[2]) {
        d[0] = l.floorPoint[0] + m[2] * l.rayDirection[0] - m[0];
        d[1] = l.floorPoint[1] + m[2] * l.rayDirection[1] - m[1];
        return d[0] * d[0] + d[1] * d[1] <= Reach * Reach;
    };
    for (const float* m : {pair.meanA, pair.meanB}) {
        // A marker that one view alone saw lies where that view saw it: its
        // sighting tells nothing of that view's time.
        size_t first = views;
        bool several = false;
        float d[2];
        for (const KL_LineOfSight& l : lines) {
            const size_t u = static_cast<size_t>(l.viewIndex);
            if (l.viewIndex < 0 || !near(l, m, d))
                continue;
            // This has to come before first is updated: it compares the line's view with the first
            // one found. Lines of views 0, 0 and 2 set it at the third line, while two lines of
            // the same view don't.
            several = several || (first != views && first != u);
            first = first == views ? u : first;
        }
        if (!several)
            continue;
        for (const KL_LineOfSight& l : lines) {
            if (l.viewIndex < 0 || static_cast<size_t>(l.viewIndex) >= views || !near(l, m, d))
                continue;
            KL_ViewSighting& s = out[static_cast<size_t>(l.viewIndex)];
            s.shift[0] += d[0];
            s.shift[1] += d[1];
            ++s.markers;
        }
    }
    for (KL_ViewSighting& s : out) {
        // A view that saw neither marker, or only markers that no other view saw, has a count of 0
        // and is left out of the division.
        if (s.markers > 0) {
            s.shift[0] /= static_cast<float>(s.markers);
            s.shift[1] /= static_cast<float>(s.markers);
        }
    }
    return out;
}

// On failure R is the identity, T, score and diameters are 0 and sightings is empty, since these
// are reset before the search. points is written only when a pair is found, so the caller's values
// remain otherwise.
bool KL_ForkMarkerRegistration(const KL_MarkerSettings& settings, std::vector<KL_CamView*> views, float (*R)[3],
                               float* T, float* score, float* diameters, int32_t* points, int frame, bool verbose,
                               std::vector<KL_ViewSighting>* sightings)
{
    // Taken before views is moved into fetchLinesOfSight, after which its size can't be relied on.
    const size_t viewCount = views.size();
    if (sightings)
        sightings->clear();
    for (int i = 0; i < 3; ++i) {
        T[i] = 0.f;
        for (int j = 0; j < 3; ++j)
            R[i][j] = i == j ? 1.f : 0.f;
    }
    if (score)
        *score = 0.f;
    if (diameters)
        diameters[0] = diameters[1] = 0.f;
    const std::vector<KL_LineOfSight> lines = fetchLinesOfSight(settings, std::move(views), frame, verbose);
    if (lines.empty())
        return false;
    KL_MarkerPair pair;
    if (!findMarkers(settings, lines, &pair, verbose))
        return false;
    // The chosen candidate's own weight of 1 is taken off, leaving the support from the others.
    // Two that agree with weights 0.9 and 0.6 give 1.5; a pair nothing else confirms returns true
    // with a score of 0.
    if (score)
        *score = pair.totalWeight - 1.f;
    computeMarkersCoordinateSystem(&pair, R, T, diameters, points, verbose);
    if (sightings)
        *sightings = KL_MarkerSightings(lines, pair, viewCount);
    return true;
}
