// Enrolment: the truck's marker geometry measured from the current frames
// without prior knowledge: the markers as clusters of crossing lines of
// sight of several cameras, then the blade line in a side view.
#include "dimensioning/kl_forklift_dim.h"

#include "dimensioning/kl_fork_marker_buffer.h"
#include "dimensioning/kl_fork_markers.h"
#include "sensors/kl_cam_view.h"
#include "utilities/kl_geometry.h"
#include "utilities/kl_log.h"

#include <algorithm>
#include <cmath>

// Finds the truck's two markers and its blade line, from the current frames alone. Lines of sight
// from different cameras are intersected pairwise, the crossings are grouped by density, and two
// groups at nearly equal height and a plausible spacing give a frame that faces the zone of
// interest. All cameras are then digested in that frame and drawn as a side view, whose cells vote
// for lines at every incline. The vote table is shared state: it must be filled before the
// strongest line is picked, and that line's incline selects the row where the blade's far end is
// looked up.
std::vector<int> getNeighbours(const std::vector<KL_MarkerCandidate>& candidates, int index, double eps)
{
    std::vector<int> out;
    const KL_MarkerCandidate& c = candidates[index];
    for (size_t i = 0; i < candidates.size(); ++i) {
        const double dx = candidates[i].x - c.x, dy = candidates[i].y - c.y, dz = candidates[i].z - c.z;
        if (std::sqrt(dx * dx + dy * dy + dz * dz) <= eps)
            out.push_back(static_cast<int>(i));
    }
    return out;
}

// Density clustering in the manner of DBSCAN. It returns one {x, y, z, diameter} mean per cluster
// and marks the candidates in place, so they must come in unvisited and with cluster -1.
std::vector<std::vector<float>> cluster(std::vector<KL_MarkerCandidate>& candidates, double eps, int minPts)
{
    int j = 0;
    for (size_t k = 0; k < candidates.size(); ++k) {
        if (candidates[k].visited)
            continue;
        candidates[k].visited = true;
        std::vector<int> members = getNeighbours(candidates, static_cast<int>(k), eps);
        // The neighbours include the point itself at distance 0, so minPts 3 asks for two others
        // within eps.
        if (static_cast<int>(members.size()) < minPts) {
            candidates[k].cluster = 0;  // noise
            continue;
        }
        candidates[k].cluster = ++j;
        for (size_t i = 0; i < members.size(); ++i) {  // the list grows while it is walked
            // Refers into candidates, not into members, so it stays valid when the insert below
            // reallocates members. For the same reason the loop goes by index.
            KL_MarkerCandidate& m = candidates[members[i]];
            // Appended lists repeat indices already present. Expanding a point only on its first
            // visit makes the repeats harmless and lets the loop end.
            if (!m.visited) {
                m.visited = true;
                const std::vector<int> more = getNeighbours(candidates, members[i], eps);
                if (static_cast<int>(more.size()) >= minPts)
                    members.insert(members.end(), more.begin(), more.end());
            }
            if (m.cluster == -1)
                m.cluster = j;
        }
    }
    std::vector<std::vector<float>> out(j, std::vector<float>(4, 0.f));
    std::vector<int> counts(j, 0);
    for (const KL_MarkerCandidate& c : candidates) {
        if (c.cluster <= 0)
            continue;
        std::vector<float>& v = out[c.cluster - 1];
        v[0] += c.x;
        v[1] += c.y;
        v[2] += c.z;
        v[3] += c.diameter;
        ++counts[c.cluster - 1];
    }
    // No count is zero here, because every cluster holds at least the point that opened it.
    for (int i = 0; i < j; ++i)
        for (float& v : out[i])
            v /= static_cast<float>(counts[i]);
    return out;
}

namespace {

// Where the rays of lines a and b (of two different cameras) nearly cross:
// false when they run parallel or pass eps or more apart.
bool crossing(const KL_LineOfSight& a, const KL_LineOfSight& b, float eps, KL_MarkerCandidate& c)
{
    // Closest points of two lines in space: Pi = Ci + s wi and Pj = Cj + t wj, with s and t chosen
    // so that Pi - Pj is perpendicular to both rays. The rays need not have unit length, since ii
    // and jj carry their squared lengths.
    const float* Ci = a.view->location;
    const float* Cj = b.view->location;
    const float* wi = a.worldRay;
    const float* wj = b.worldRay;
    const float ii = wi[0] * wi[0] + wi[1] * wi[1] + wi[2] * wi[2];
    const float jj = wj[0] * wj[0] + wj[1] * wj[1] + wj[2] * wj[2];
    const float N = ii * jj, O = wi[0] * wj[0] + wi[1] * wj[1] + wi[2] * wj[2];
    const float det = N - O * O;
    if (det == 0.f)
        return false;  // parallel rays
    const float d[3] = {Ci[0] - Cj[0], Ci[1] - Cj[1], Ci[2] - Cj[2]};
    const float id = wi[0] * d[0] + wi[1] * d[1] + wi[2] * d[2];
    const float jd = wj[0] * d[0] + wj[1] * d[1] + wj[2] * d[2];
    // Example: Ci (0, 0, 0) with wi (0, 0, 1) and Cj (100, 0, 50) with wj (-1, 0, 0) give O = 0,
    // det = 1, id = -50, jd = 100, so s = 50 and t = 100. Both points land on (0, 0, 50) and the
    // gap is 0.
    const float s = (O * jd - jj * id) / det, t = (ii * jd - O * id) / det;
    float Pi[3], Pj[3], mid[3];
    for (int k = 0; k < 3; ++k) {
        Pi[k] = Ci[k] + s * wi[k];
        Pj[k] = Cj[k] + t * wj[k];
        mid[k] = (Pi[k] + Pj[k]) / 2.f;
    }
    float gap[3] = {Pi[0] - Pj[0], Pi[1] - Pj[1], Pi[2] - Pj[2]};
    const float distance = lenVect(gap);
    // Written as a negation so that a NaN distance is rejected too.
    if (!(distance < eps))
        return false;
    c = KL_MarkerCandidate();
    c.distance = distance;
    // Rounding can push the cosine slightly beyond 1, where acos gives NaN, hence the clamp.
    c.angle = std::acos(std::max(-1.f, std::min(1.f, O / std::sqrt(N)))) * 57.29578f;
    c.x = mid[0];
    c.y = mid[1];
    c.z = mid[2];
    float fromI[3] = {mid[0] - Ci[0], mid[1] - Ci[1], mid[2] - Ci[2]};
    float fromJ[3] = {mid[0] - Cj[0], mid[1] - Cj[1], mid[2] - Cj[2]};
    // Each camera adds its range to the midpoint times r1 over its focal length. With range 3000,
    // r1 5 and focal length 500 in both, each adds 30 and the diameter is 60.
    c.diameter = lenVect(fromI) * a.r1 / a.view->focLength + lenVect(fromJ) * b.r1 / b.view->focLength;
    return true;
}

std::vector<KL_MarkerCandidate> crossings(const std::vector<KL_LineOfSight>& lines, float eps)
{
    std::vector<KL_MarkerCandidate> candidates;
    for (size_t i = 0; i < lines.size(); ++i) {
        for (size_t j = i + 1; j < lines.size(); ++j) {
            KL_MarkerCandidate c;
            // Two lines of one camera start at the same location and would always cross there, so
            // they are skipped. A marker seen by n cameras can thus give n(n - 1) / 2 candidates,
            // 3 for three cameras.
            if (lines[i].view != lines[j].view && crossing(lines[i], lines[j], eps, c))
                candidates.push_back(c);
        }
    }
    return candidates;
}

// Two clusters far enough apart at the most equal height: their indices
// (-1 when no two are) and the height difference.
struct ClusterPair {
    int i = -1, j = -1;
    float dz = 0.f;
};

ClusterPair markerClusters(const std::vector<std::vector<float>>& clusters)
{
    ClusterPair best;
    for (size_t i = 0; i < clusters.size(); ++i) {
        for (size_t j = i + 1; j < clusters.size(); ++j) {
            const float dx = clusters[i][0] - clusters[j][0], dy = clusters[i][1] - clusters[j][1],
                        dz = clusters[i][2] - clusters[j][2];
            const float d2 = dx * dx + dy * dy + dz * dz;
            // The limits are squared distances: the clusters must lie more than 500 and less than
            // 1523 apart.
            if (!(d2 > 250000.f && d2 < 2319529.f))
                continue;
            // best.dz starts at 0, which no height difference could beat, so the first pair in
            // range is taken through the index test. On a tie the earlier pair stays.
            if (best.i < 0 || std::fabs(dz) < best.dz) {
                best.i = static_cast<int>(i);
                best.j = static_cast<int>(j);
                best.dz = std::fabs(dz);
            }
        }
    }
    return best;
}

}  // namespace

KL_ForkliftDim::EnrolmentFrame KL_ForkliftDim::enrolmentFrame(const std::vector<float>& A,
                                                              const std::vector<float>& B) const
{
    EnrolmentFrame out;
    KL_MarkerPair pair;
    for (int k = 0; k < 3; ++k) {
        pair.meanA[k] = A[k];
        pair.meanB[k] = B[k];
    }
    out.diameters[0] = A[3];
    out.diameters[1] = B[3];
    float between[3] = {pair.meanB[0] - pair.meanA[0], pair.meanB[1] - pair.meanA[1], pair.meanB[2] - pair.meanA[2]};
    out.distance = lenVect(between);
    computeMarkersCoordinateSystem(&pair, out.R, out.T, nullptr, nullptr, false);
    float zoi[2] = {static_cast<float>(zoneOfInterest[0]), static_cast<float>(zoneOfInterest[1])};
    // Projects the way from the frame's origin to the zone of interest onto the frame's Y axis,
    // the second column of R. A negative result means that Y points away from the zone.
    if ((zoi[0] - out.T[0]) * out.R[0][1] + (zoi[1] - out.T[1]) * out.R[1][1] < 0.f) {
        // Y towards the zone of interest: the frame turns half a turn.
        float turned[3][3];
        matMat(out.R[0], KL_ForkMarkerBuffer::flipAroundZ[0], turned[0]);
        std::copy(turned[0], turned[0] + 9, out.R[0]);
        // The half turn exchanges the markers' sides, so the diameters follow. The handedness is
        // read from their order.
        std::swap(out.diameters[0], out.diameters[1]);
    }
    return out;
}

void KL_ForkliftDim::voteEnrolmentLines()
{
    // Votes for lines of every incline: along the blades (first half) and across (second).
    const int width = accumulatorWidth, count = inclineCount;
    std::fill(inclineVotes.begin(), inclineVotes.end(), 0);
    for (int row = 0; row < xrayRows; ++row) {
        for (int col = 0; col < xrayCols; ++col) {
            const int32_t v = sideView[static_cast<size_t>(row) * xrayCols + col];
            if (v == 0)
                continue;
            // At incline 0, u is the column and r the row. A blade along row 40 from column 20 to
            // 80 then piles its votes into r = 40 and spreads them over u = 20 to 80.
            for (int j = 0; j < count; ++j) {
                const float c = inclineCos[j], s = inclineSin[j];
                const float u = std::floor(static_cast<float>(col) * c + static_cast<float>(row) * s + 0.5f);
                if (u >= 0.f && u < static_cast<float>(width))
                    inclineVotes[static_cast<size_t>(j) * width + static_cast<size_t>(u)] += v;
                const float r = std::floor(static_cast<float>(row) * c + 0.5f - static_cast<float>(col) * s);
                if (r >= 0.f && r < static_cast<float>(width))
                    inclineVotes[static_cast<size_t>(count + j) * width + static_cast<size_t>(r)] += v;
            }
        }
    }
}

KL_ForkliftDim::BladeLine KL_ForkliftDim::strongestBladeLine()
{
    // The blade line: the strongest line below the highest blade height.
    const int width = accumulatorWidth, count = inclineCount;
    const float reach = settings.markers.bladesHeightMax / xrayPixelSize + 10.f;
    // Greatest offset searched, as the distance to the point at row reach and column 10. A height
    // limit of 150 with pixels of 10 gives reach 25 and L = 26. The cap at width keeps r inside
    // this incline's row of votes.
    const int L = std::min(width, static_cast<int>(std::sqrt(reach * reach + 100.f)));
    BladeLine line;
    int32_t bestVotes = 0;
    for (int j = 0; j < count; ++j) {
        for (int r = 0; r < L; ++r) {
            const int32_t v = inclineVotes[static_cast<size_t>(count + j) * width + r];
            if (v > bestVotes) {
                bestVotes = v;
                line.incline = j;
                line.offset = r;
            }
        }
    }
    return line;
}

int KL_ForkliftDim::denseEndAlong(int incline) const
{
    // Far end of the dense part along the blade line.
    const int width = accumulatorWidth;
    const int32_t* along = &inclineVotes[static_cast<size_t>(incline) * width];
    long long sum = 0;
    int nonZero = 0;
    int32_t highest = 0;
    for (int i = 0; i < width; ++i) {
        if (along[i] != 0) {
            sum += along[i];
            ++nonZero;
        }
        highest = std::max(highest, along[i]);
    }
    const int32_t mean = nonZero > 0 ? static_cast<int32_t>(sum / nonZero) : 0;
    // Halfway between the mean of the non-empty bins and the peak: bins 10, 10 and 40 give mean 20
    // and threshold 30. The scan from the far end thus passes over sparse bins beyond the blade.
    const int32_t threshold = (mean + highest) / 2;
    int end = width - 1;
    while (end > 0 && along[end] < threshold)
        --end;
    return end;
}

bool KL_ForkliftDim::findEnrolmentFrame(EnrolmentFrame& frame)
{
    // One tolerance serves three times: the gap between two rays, the cluster radius and the
    // height difference of the two markers.
    const float eps = binWidth;
    // Four or more views ask for 3 crossings per cluster, three views for 2 and two views for 1.
    const int minPts = views.size() > 3 ? 3 : static_cast<int>(views.size()) - 1;
    const std::vector<KL_LineOfSight> lines = fetchLinesOfSight(settings.markers, views, 0, false);
    // Each marker must be seen by minPts + 1 cameras to make a cluster of
    // crossings (4 x minPts would ask more lines than 3 or 4 cameras see).
    const int needed = 2 * (minPts + 1);
    if (static_cast<int>(lines.size()) < needed) {
        BOOST_LOG_TRIVIAL(warning) << "KL_ForkMarkerDiscovery(): not enough lines of sight! Found " << lines.size()
                                   << " while we need at least " << needed;
        return false;
    }
    std::vector<KL_MarkerCandidate> candidates = crossings(lines, eps);
    // The leading :: names the free function above, even where the class has a member of the same
    // name.
    const std::vector<std::vector<float>> clusters = ::cluster(candidates, eps, minPts);
    BOOST_LOG_TRIVIAL(info) << "KL_ForkMarkerDiscovery(): clustering returned " << clusters.size() << " cluster(s)";
    if (clusters.size() < 2) {
        BOOST_LOG_TRIVIAL(warning) << "We need at least 2 :-(";
        return false;
    }
    // Two markers: far enough apart, at the same height.
    const ClusterPair pair = markerClusters(clusters);
    if (pair.i < 0 || pair.dz > eps) {
        BOOST_LOG_TRIVIAL(warning) << "KL_ForkMarkerDiscovery(): unable to find a pair of matching markers!!";
        return false;
    }
    frame = enrolmentFrame(clusters[pair.i], clusters[pair.j]);
    return true;
}

// The outputs count only when this returns true, since handedness and markersD are already written
// when the digest can still fail.
bool KL_ForkliftDim::estimateMarkersDescriptor(int* markersD, int* markersY, int* markersZ, int* handedness, bool trace)
{
    (void)trace;
    if (!gridUsable() || inclineCount <= 0)
        return false;
    EnrolmentFrame m;
    if (!findEnrolmentFrame(m))
        return false;
    *handedness = m.diameters[1] > m.diameters[0] ? 1 : 0;

    // The points in that frame, on the floor below the markers.
    *markersD = static_cast<int>(std::floor(m.distance + 0.5f));
    // Height 0 puts the origin on the floor, so the digested points' local z is their height above
    // it.
    const float origin[3] = {m.T[0], m.T[1], 0.f};
    if (digestAllSensors(origin, m.R, refView->location[2] * floorTolerance, 2, 0) == 0)
        return false;
    const float q = xrayPixelSize;
    // The side view keeps a margin of 10 cells, so a marker at height 1200 with pixels of 10 falls
    // in row 130.
    const int markerRow = static_cast<int>(std::floor(m.T[2] / q + 0.5f)) + 10;
    fillSideView(false, m.T[2], m.distance, std::min(xrayRows, markerRow));
    // Cells of 9 or less are dropped and the rest capped at 50, so that no single crowded cell
    // outvotes a long line. This must come before the voting.
    for (int32_t& v : sideView)
        v = v <= 9 ? 0 : std::min(v, 50);
    voteEnrolmentLines();
    const BladeLine blade = strongestBladeLine();
    const float a = inclineStep * static_cast<float>(blade.incline) + firstIncline;
    // The marker sits at column 10 and row markerRow; markersZ is its distance across the blade
    // line. At incline 0, with row 130, offset 15 and pixels of 10, it is 1150.
    const float ca = std::cos(a), sa = std::sin(a);
    *markersZ = static_cast<int>(
        std::floor((ca * static_cast<float>(markerRow) - 10.f * sa - static_cast<float>(blade.offset)) * q + 0.5f));
    // markersY is measured along the same line, from the marker to this end. At incline 0, end 130
    // less column 10 gives 120 cells, or 1200 with pixels of 10, and 38 is added.
    const int end = denseEndAlong(blade.incline);
    *markersY = static_cast<int>(std::floor(
                    (static_cast<float>(end) - (10.f * ca + static_cast<float>(markerRow) * sa)) * q + 0.5f)) +
                38;
    if (verbose)
        BOOST_LOG_TRIVIAL(debug) << "Blade incline estimated at " << a * 57.29578f << " deg, markersD = " << *markersD
                                 << "; markersY = " << *markersY << "; markersZ = " << *markersZ;
    return true;
}
