// Enrolment: the truck's marker geometry measured from the current frames
// without prior knowledge: the markers as clusters of crossing lines of
// sight of several cameras, then the blade line in a side view.
#include "dimensioning/kl_forklift_dim.h"

#include "config/kl_config.h"
#include "dimensioning/kl_fork_marker_buffer.h"
#include "dimensioning/kl_fork_markers.h"
#include "sensors/kl_cam_view.h"
#include "utilities/kl_geometry.h"
#include "utilities/kl_log.h"

#include <algorithm>
#include <cmath>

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

std::vector<std::vector<float>> cluster(std::vector<KL_MarkerCandidate>& candidates, double eps, int minPts)
{
    int j = 0;
    for (size_t k = 0; k < candidates.size(); ++k) {
        if (candidates[k].visited)
            continue;
        candidates[k].visited = true;
        std::vector<int> members = getNeighbours(candidates, static_cast<int>(k), eps);
        if (static_cast<int>(members.size()) < minPts) {
            candidates[k].cluster = 0;  // noise
            continue;
        }
        candidates[k].cluster = ++j;
        for (size_t i = 0; i < members.size(); ++i) {  // the list grows while it is walked
            KL_MarkerCandidate& m = candidates[members[i]];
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
    for (int i = 0; i < j; ++i)
        for (float& v : out[i])
            v /= static_cast<float>(counts[i]);
    return out;
}

bool KL_ForkliftDim::estimateMarkersDescriptor(int* markersD, int* markersY, int* markersZ, int* handedness, bool trace)
{
    (void)trace;
    if (!gridUsable() || inclineCount <= 0)
        return false;
    const float eps = binWidth;
    const std::vector<KL_CamView*> cams = views;
    const int minPts = cams.size() > 3 ? 3 : static_cast<int>(cams.size()) - 1;
    const std::vector<KL_LineOfSight> lines = fetchLinesOfSight(config, cams, 0, false);
    // Each marker must be seen by minPts + 1 cameras to make a cluster of
    // crossings (4 x minPts would ask more lines than 3 or 4 cameras see).
    const int needed = 2 * (minPts + 1);
    if (static_cast<int>(lines.size()) < needed) {
        BOOST_LOG_TRIVIAL(warning) << "KL_ForkMarkerDiscovery(): not enough lines of sight! Found " << lines.size()
                                   << " while we need at least " << needed;
        return false;
    }

    // Where the rays of two different cameras nearly cross.
    std::vector<KL_MarkerCandidate> candidates;
    for (size_t i = 0; i < lines.size(); ++i) {
        for (size_t j = i + 1; j < lines.size(); ++j) {
            const KL_LineOfSight& a = lines[i];
            const KL_LineOfSight& b = lines[j];
            if (a.view == b.view)
                continue;
            const float* Ci = a.view->location;
            const float* Cj = b.view->location;
            const float* wi = a.worldRay;
            const float* wj = b.worldRay;
            const float ii = wi[0] * wi[0] + wi[1] * wi[1] + wi[2] * wi[2];
            const float jj = wj[0] * wj[0] + wj[1] * wj[1] + wj[2] * wj[2];
            const float N = ii * jj, O = wi[0] * wj[0] + wi[1] * wj[1] + wi[2] * wj[2];
            const float det = N - O * O;
            if (det == 0.f)
                continue;  // parallel rays
            const float d[3] = {Ci[0] - Cj[0], Ci[1] - Cj[1], Ci[2] - Cj[2]};
            const float id = wi[0] * d[0] + wi[1] * d[1] + wi[2] * d[2];
            const float jd = wj[0] * d[0] + wj[1] * d[1] + wj[2] * d[2];
            const float s = (O * jd - jj * id) / det, t = (ii * jd - O * id) / det;
            float Pi[3], Pj[3], mid[3];
            for (int k = 0; k < 3; ++k) {
                Pi[k] = Ci[k] + s * wi[k];
                Pj[k] = Cj[k] + t * wj[k];
                mid[k] = (Pi[k] + Pj[k]) / 2.f;
            }
            float gap[3] = {Pi[0] - Pj[0], Pi[1] - Pj[1], Pi[2] - Pj[2]};
            const float distance = lenVect(gap);
            if (!(distance < eps))
                continue;
            KL_MarkerCandidate c;
            c.distance = distance;
            c.angle = std::acos(std::max(-1.f, std::min(1.f, O / std::sqrt(N)))) * 57.29578f;
            c.x = mid[0];
            c.y = mid[1];
            c.z = mid[2];
            float fromI[3] = {mid[0] - Ci[0], mid[1] - Ci[1], mid[2] - Ci[2]};
            float fromJ[3] = {mid[0] - Cj[0], mid[1] - Cj[1], mid[2] - Cj[2]};
            c.diameter = lenVect(fromI) * a.r1 / a.view->focLength + lenVect(fromJ) * b.r1 / b.view->focLength;
            candidates.push_back(c);
        }
    }
    const std::vector<std::vector<float>> clusters = ::cluster(candidates, eps, minPts);
    BOOST_LOG_TRIVIAL(info) << "KL_ForkMarkerDiscovery(): clustering returned " << clusters.size() << " cluster(s)";
    if (clusters.size() < 2) {
        BOOST_LOG_TRIVIAL(warning) << "We need at least 2 :-(";
        return false;
    }

    // Two markers: far enough apart, at the same height.
    int bestI = -1, bestJ = -1;
    float bestDz = 0.f;
    for (size_t i = 0; i < clusters.size(); ++i) {
        for (size_t j = i + 1; j < clusters.size(); ++j) {
            const float dx = clusters[i][0] - clusters[j][0], dy = clusters[i][1] - clusters[j][1],
                        dz = clusters[i][2] - clusters[j][2];
            const float d2 = dx * dx + dy * dy + dz * dz;
            if (!(d2 > 250000.f && d2 < 2319529.f))
                continue;
            if (bestI < 0 || std::fabs(dz) < bestDz) {
                bestI = static_cast<int>(i);
                bestJ = static_cast<int>(j);
                bestDz = std::fabs(dz);
            }
        }
    }
    if (bestI < 0 || bestDz > eps) {
        BOOST_LOG_TRIVIAL(warning) << "KL_ForkMarkerDiscovery(): unable to find a pair of matching markers!!";
        return false;
    }
    KL_MarkerPair pair;
    for (int k = 0; k < 3; ++k) {
        pair.meanA[k] = clusters[bestI][k];
        pair.meanB[k] = clusters[bestJ][k];
    }
    float diameters[2] = {clusters[bestI][3], clusters[bestJ][3]};
    float between[3] = {pair.meanB[0] - pair.meanA[0], pair.meanB[1] - pair.meanA[1], pair.meanB[2] - pair.meanA[2]};
    const float distance = lenVect(between);
    float R[3][3], T[3];
    computeMarkersCoordinateSystem(config, &pair, R, T, nullptr, nullptr, false);
    float zoi[2] = {static_cast<float>(zoneOfInterest[0]), static_cast<float>(zoneOfInterest[1])};
    if ((zoi[0] - T[0]) * R[0][1] + (zoi[1] - T[1]) * R[1][1] < 0.f) {
        // Y towards the zone of interest: the frame turns half a turn.
        float turned[3][3];
        matMat(R[0], KL_ForkMarkerBuffer::flipAroundZ[0], turned[0]);
        std::copy(turned[0], turned[0] + 9, R[0]);
        std::swap(diameters[0], diameters[1]);
    }
    *handedness = diameters[1] > diameters[0] ? 1 : 0;

    // The points in that frame, on the floor below the markers.
    *markersD = static_cast<int>(std::floor(distance + 0.5f));
    const float origin[3] = {T[0], T[1], 0.f};
    if (digestAllSensors(origin, R, refView->location[2] * floorTolerance, 2, 0) == 0)
        return false;
    const float q = xrayPixelSize;
    const int markerRow = static_cast<int>(std::floor(T[2] / q + 0.5f)) + 10;
    fillSideView(false, T[2], distance, std::min(xrayRows, markerRow));
    for (int32_t& v : sideView)
        v = v <= 9 ? 0 : std::min(v, 50);

    // Votes for lines of every incline: along the blades (first half) and across (second).
    const int width = accumulatorWidth, count = inclineCount;
    std::fill(inclineVotes.begin(), inclineVotes.end(), 0);
    for (int row = 0; row < xrayRows; ++row) {
        for (int col = 0; col < xrayCols; ++col) {
            const int32_t v = sideView[static_cast<size_t>(row) * xrayCols + col];
            if (v == 0)
                continue;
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
    // The blade line: the strongest line below the highest blade height.
    float E = 432.f;
    readSetting("Configuration.ProtectedParameters.TareParameters.BladesHeightMax", "432", E);
    const float reach = E / q + 10.f;
    const int L = std::min(width, static_cast<int>(std::sqrt(reach * reach + 100.f)));
    int bestIncline = 0, bestOffset = 0;
    int32_t bestVotes = 0;
    for (int j = 0; j < count; ++j) {
        for (int r = 0; r < L; ++r) {
            const int32_t v = inclineVotes[static_cast<size_t>(count + j) * width + r];
            if (v > bestVotes) {
                bestVotes = v;
                bestIncline = j;
                bestOffset = r;
            }
        }
    }
    const float a = inclineStep * static_cast<float>(bestIncline) + firstIncline;
    const float ca = std::cos(a), sa = std::sin(a);
    *markersZ = static_cast<int>(
        std::floor((ca * static_cast<float>(markerRow) - 10.f * sa - static_cast<float>(bestOffset)) * q + 0.5f));
    // Far end of the dense part along the blade line.
    const int32_t* along = &inclineVotes[static_cast<size_t>(bestIncline) * width];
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
    const int32_t threshold = (mean + highest) / 2;
    int end = width - 1;
    while (end > 0 && along[end] < threshold)
        --end;
    *markersY = static_cast<int>(std::floor(
                    (static_cast<float>(end) - (10.f * ca + static_cast<float>(markerRow) * sa)) * q + 0.5f)) +
                38;
    if (verbose)
        BOOST_LOG_TRIVIAL(debug) << "Blade incline estimated at " << a * 57.29578f << " deg, markersD = " << *markersD
                                 << "; markersY = " << *markersY << "; markersZ = " << *markersZ;
    return true;
}
