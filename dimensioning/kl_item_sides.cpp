// The four sides of the measured rectangle placed on the item's outermost
// surface, and whether the cameras saw each side well enough to stand
// behind it.
//
// The rectangle search finds the item's orientation well, but its soft-max
// places a side at the outer flank of the side's points (their first bin
// above a small share of the peak when the peak is weak, which it is for a
// low side), so a side comes out by about the points' noise too far out;
// and it cannot tell a face seen from outside from a top that merely ends.
// Here each side is placed again, at the rectangle's angle, from the points
// near it:
// - a face seen from a camera standing on that side of the item (points on
//   a steep surface, grazing ones included) stands where its points are: the
//   mean of the outermost cluster of face points;
// - a top seen up to its edge (from either side) ends where the density of
//   its points falls to half of what it is just inside the edge.
// A face is preferred; a top that reaches further out than the face (an
// overhang whose own face is not seen) wins.
//
// A pixel straddling a top's edge returns a mix of the top and what lies
// beyond it, weighted by the light each returns. Over a floor far below
// that is brighter than the top, that mix lies well below the top: the
// pixel is taken for a flying one and the top ends up to a pixel's
// footprint (17 to 19 mm from 3 m) short of its edge, by how the pixels
// fall on it. Such a side, with no face seen, is not measured.
#include "dimensioning/kl_point_cloud_dim.h"

#include "model/kl_dim_result.h"
#include "sensors/kl_cam_view.h"
#include "sensors/kl_camera_family.h"
#include "sensors/kl_sensor_cluster.h"
#include "utilities/kl_log.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float Window = 40.f;       // mm on either side of a side's first position
constexpr int Bins = 2 * 40;         // 1 mm bins over the window
constexpr float ClusterHalf = 6.f;   // mm: the face points of one face around their peak
constexpr float Segment = 20.f;      // mm: pieces of a side for its coverage
constexpr float NearEdge = 10.f;     // mm: a point this close to a side shows it
constexpr float MinCoverage = 0.5f;  // share of a side's pieces that must show it
constexpr float MinOnSide = 0.25f;   // share shown by a camera standing on that side
// Share of a hidden face's side showing anything near it: a pallet's deck
// just ahead of the carriage shows only where the carriage does not stand.
constexpr float MinInView = 0.15f;
// Heights above the item's base (the floor; the blades' top on a forklift):
constexpr float LowFrom = 25.f;      // mm: lower, pixels mix with the floor
constexpr float LowTo = 150.f;       // mm: a pallet's height
constexpr float HighTop = 250.f;     // mm: a top whose drop beyond its edge is large
constexpr float PalletBeyond = 3.f;  // mm: a pallet's face beyond its load's, not noise
// mm above the blades' top: lower, the blades' own sides show beside a
// pallet narrower than their spread (a 600 mm pallet read 660 mm wide)
constexpr float AboveBlades = 5.f;
// mm beyond a side's first position a deck hidden behind the load is
// looked for (the carriage, 75 mm at most behind a pallet, ends it).
constexpr float DeckReach = 150.f;

// Smooths a histogram with a Gaussian of 2 bins.
void smooth(const float* in, float* out, int n)
{
    static const float k[13] = {0.0022f, 0.0088f, 0.0270f, 0.0648f, 0.1210f, 0.1760f, 0.1995f,
                                0.1760f, 0.1210f, 0.0648f, 0.0270f, 0.0088f, 0.0022f};
    for (int i = 0; i < n; ++i) {
        float s = 0.f;
        for (int t = -6; t <= 6; ++t) {
            const int j = i + t;
            if (j >= 0 && j < n)
                s += k[t + 6] * in[j];
        }
        out[i] = s;
    }
}

// The lowest height a top's points count from: below an item standing
// higher, what lies at the base's level is the floor's or the blades' remnant.
template <class TopPoints>
float topFrom(const TopPoints& top)
{
    const bool standsHigher = std::any_of(top.begin(), top.end(), [](const auto& p) { return p.z >= 2.f * LowFrom; });
    return standsHigher ? LowFrom : -INFINITY;
}

}  // namespace

float KL_PointCloudDim::medianOf(std::vector<float>& v)
{
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

float KL_PointCloudDim::facePosition(const std::vector<float>& face, float start, int minCount) const
{
    if (static_cast<int>(face.size()) < minCount)
        return NAN;
    // Bin b covers [start - Window + b, start - Window + b + 1).
    float hist[Bins] = {}, smoothed[Bins];
    const float origin = start - Window;
    for (float n : face) {
        const int b = static_cast<int>(std::floor(n - origin));
        if (b >= 0 && b < Bins)
            hist[b] += 1.f;
    }
    smooth(hist, smoothed, Bins);
    const float highest = *std::max_element(smoothed, smoothed + Bins);
    if (!(highest > 0.f))
        return NAN;
    const auto meanAround = [&](float centre, int& count) {
        double sum = 0.0;
        count = 0;
        for (float n : face)
            if (std::fabs(n - centre) <= ClusterHalf) {
                sum += n;
                ++count;
            }
        return count > 0 ? static_cast<float>(sum / count) : centre;
    };
    // The outermost peak that holds a face: enough points, and not a speck
    // beside the largest face.
    for (int b = Bins - 2; b >= 1; --b) {
        if (smoothed[b] < smoothed[b - 1] || smoothed[b] < smoothed[b + 1] || smoothed[b] < 0.15f * highest)
            continue;
        int count = 0;
        float e = meanAround(origin + static_cast<float>(b) + 0.5f, count);
        if (count < minCount)
            continue;
        e = meanAround(e, count);
        return meanAround(e, count);
    }
    return NAN;
}

float KL_PointCloudDim::topEdgePosition(const std::vector<TopPoint>& top, float start, int minCount) const
{
    if (static_cast<int>(top.size()) < minCount)
        return NAN;
    // Each point stands for the piece of the top its pixel covers: spread
    // over its footprint, the last pixels before the edge reach the edge
    // (taken as points, the top would end half a pixel short of it).
    float hist[Bins] = {};
    const float origin = start - Window;
    for (const TopPoint& p : top) {
        const float a = p.n - 0.5f * p.footprint - origin, b = p.n + 0.5f * p.footprint - origin;
        const float weight = 1.f / std::max(p.footprint, 1.f);
        const int first = std::max(0, static_cast<int>(std::floor(a))), last = std::min(Bins - 1, static_cast<int>(b));
        for (int k = first; k <= last; ++k) {
            const float overlap = std::min(b, static_cast<float>(k + 1)) - std::max(a, static_cast<float>(k));
            if (overlap > 0.f)
                hist[k] += overlap * weight;
        }
    }
    // Density in points per mm over 5 mm.
    float density[Bins];
    for (int b = 0; b < Bins; ++b) {
        float s = 0.f;
        for (int t = -2; t <= 2; ++t)
            if (b + t >= 0 && b + t < Bins)
                s += hist[b + t];
        density[b] = s / 5.f;
    }
    // The top's level just inside its edge (the median density 5 to 30 mm
    // inside), then from outside in where the density first reaches half of
    // it; twice, the second time inside the edge the first found.
    float edge = start;
    for (int pass = 0; pass < 2; ++pass) {
        const int from = std::max(0, static_cast<int>(std::floor(edge - 30.f - origin)));
        const int to = std::min(Bins - 1, static_cast<int>(std::floor(edge - 5.f - origin)));
        std::vector<float>& inside = sideLevels;
        inside.clear();
        for (int b = from; b <= to; ++b)
            inside.push_back(density[b]);
        if (inside.size() < 5)
            return pass == 0 ? NAN : edge;
        const float level = medianOf(inside);
        if (!(level > 0.f))
            return pass == 0 ? NAN : edge;
        const float half = 0.5f * level;
        int b = Bins - 1;
        while (b >= 0 && density[b] < half)
            --b;
        if (b < 0)
            return pass == 0 ? NAN : edge;
        if (b == Bins - 1)
            return origin + static_cast<float>(Bins);  // no edge within the window
        const float f = (density[b] - half) / std::max(density[b] - density[b + 1], 1e-6f);
        edge = origin + static_cast<float>(b) + 0.5f + f;
    }
    return edge;
}

float KL_PointCloudDim::outermostTopEdge(const std::vector<TopPoint>& top, float start, int minCount) const
{
    // Heights in 25.4 mm bins. A top is flat: its points crowd a bin or
    // two, a peak of the histogram. A face's points whose normals the noise
    // tilted pass for a top's and spread thinly over the face's height;
    // taken with the top above them (as one run of filled bins), their
    // crowd at the face had put the top's edge 10 mm beyond it, and taken
    // alone (a peak of 1 or 2 % of the points) up to 14 mm beyond it; so do
    // pixels mixing a hidden face's top with the carriage in front of it. A
    // pallet's deck beside its load holds 8 % of them or more, and taken
    // with the load's top, its edge fell short by up to 14 mm.
    constexpr float Layer = 25.4f;
    constexpr float MinShare = 0.05f;
    const float from = topFrom(top);
    float lowest = INFINITY, highest = -INFINITY;
    int above = 0;
    for (const TopPoint& p : top) {
        if (p.z < from)
            continue;
        lowest = std::min(lowest, p.z);
        highest = std::max(highest, p.z);
        ++above;
    }
    if (above < minCount)
        return NAN;
    const int bins = std::min(400, static_cast<int>((highest - lowest) / Layer) + 1);
    std::vector<int> count(static_cast<size_t>(bins), 0);
    const auto binOf = [&](float z) { return std::min(bins - 1, static_cast<int>((z - lowest) / Layer)); };
    for (const TopPoint& p : top)
        if (p.z >= from)
            ++count[static_cast<size_t>(binOf(p.z))];
    const auto countAt = [&](int b) { return b >= 0 && b < bins ? count[static_cast<size_t>(b)] : 0; };
    const int fewest = std::max(minCount, static_cast<int>(MinShare * static_cast<float>(above)));
    float edge = NAN;
    for (int b = 0; b < bins; ++b) {
        // A peak (the lower of two equal bins) and the bins beside it.
        const int c = countAt(b);
        if (c <= countAt(b - 1) || c < countAt(b + 1))
            continue;
        if (countAt(b - 1) + c + countAt(b + 1) < fewest)
            continue;
        sideLayer.clear();
        for (const TopPoint& p : top)
            if (p.z >= from && std::abs(binOf(p.z) - b) <= 1)
                sideLayer.push_back(p);
        const float at = topEdgePosition(sideLayer, start, minCount);
        if (std::isfinite(at) && !(at <= edge))
            edge = at;
    }
    return edge;
}

// The measured rectangle's frame: its axes and centre, and each side's place
// and length (sides in the order +length, -length, +width, -width).
struct KL_PointCloudDim::SideFrame {
    float ca, sa, cx, cy;
    float half[4];    // the side's distance from the centre
    float span[4];    // half the side's length
    float margin[4];  // left out at either end of the side: its corners

    explicit SideFrame(const KL_DimResult& r)
        : ca(std::cos(r.m_angle)),
          sa(std::sin(r.m_angle)),
          cx(r.m_center[0]),
          cy(r.m_center[1]),
          half{r.m_length / 2, r.m_length / 2, r.m_width / 2, r.m_width / 2},
          span{r.m_width / 2, r.m_width / 2, r.m_length / 2, r.m_length / 2}
    {
        for (int k = 0; k < 4; ++k)
            margin[k] = std::max(Window, 0.2f * span[k]);
    }
    // Position along side k's outward normal and along the side.
    void along(int k, float u, float v, float& n, float& t) const
    {
        n = k == 0 ? u : k == 1 ? -u : k == 2 ? v : -v;
        t = k < 2 ? v : u;
    }
    // A point of the measuring frame in the rectangle's axes.
    void toRect(float x, float y, float& u, float& v) const
    {
        const float dx = x - cx, dy = y - cy;
        u = dx * ca + dy * sa;
        v = dy * ca - dx * sa;
    }
    // The length of side k whose points count.
    float usable(int k) const { return 2.f * (span[k] - margin[k]); }
    // The fewest points that place side k's face or top's edge.
    int minPoints(int k) const { return std::max(8, static_cast<int>(0.05f * usable(k))); }
    // How nearly side k's outward normal points along (x, y) of the
    // measuring frame: the cosine of the angle between them.
    float facing(int k, const float (&d)[2]) const
    {
        const float nx = k == 0 ? ca : k == 1 ? -ca : k == 2 ? -sa : sa;
        const float ny = k == 0 ? sa : k == 1 ? -sa : k == 2 ? ca : -ca;
        return nx * d[0] + ny * d[1];
    }
};

struct KL_PointCloudDim::SideEdge {
    float edge;     // along the side's outward normal
    bool measured;  // a face or a top's edge was found
    bool face;      // a face was found
    bool onFace;    // the side lies on it: no top's edge reaches further out
    float lower;    // the face of the item's lowest part, NAN when not seen
    bool lowShown;  // a face shows at a pallet's height: the side's own, the lowest part's or the pallet's
    bool onDeck;    // the hidden side lies where its pallet's deck ends behind the load
};

struct KL_PointCloudDim::SideCoverage {
    float all;     // share of the side's pieces shown near its edge
    float onSide;  // the same, by cameras standing on that side
    float inView;  // share showing anything near the side
};

void KL_PointCloudDim::cameraInRect(int s, const SideFrame& frame, const KL_DimResult& r, float (&at)[3]) const
{
    float q[3];
    const float* loc = views[s]->location;
    const float d[3] = {loc[0] - r.m_translation[0], loc[1] - r.m_translation[1], loc[2] - r.m_translation[2]};
    for (int a = 0; a < 3; ++a)
        q[a] = r.m_rotation[a] * d[0] + r.m_rotation[3 + a] * d[1] + r.m_rotation[6 + a] * d[2];
    frame.toRect(q[0], q[1], at[0], at[1]);
    at[2] = q[2];
}

std::vector<uint8_t> KL_PointCloudDim::camerasBeyondSides(const SideFrame& frame, const KL_DimResult& r,
                                                          std::vector<uint8_t> into) const
{
    into.assign(4 * static_cast<size_t>(sensorCount), 0);
    for (int s = 0; s < sensorCount; ++s) {
        float at[3];
        cameraInRect(s, frame, r, at);
        for (int k = 0; k < 4; ++k) {
            float n, t;
            frame.along(k, at[0], at[1], n, t);
            into[4 * s + k] = n > frame.half[k] ? 1 : 0;
        }
    }
    return into;
}

KL_PointCloudDim::SidePoints KL_PointCloudDim::gatherSidePoints(const SideFrame& frame, const KL_DimResult& r,
                                                                int excludeMask, const std::vector<uint8_t>& onSide,
                                                                SidePoints into) const
{
    for (int k = 0; k < 4; ++k) {
        into.face[k].clear();
        into.faceSensor[k].clear();
        into.faceExtent[k].clear();
        into.lowFace[k].clear();
        into.palletFace[k].clear();
        into.top[k].clear();
        into.bentTop[k].clear();
        into.shown[k].clear();
        into.deck[k][0].clear();
        into.deck[k][1].clear();
    }
    const SideFrame f = frame;  // a copy the points pushed cannot alias
    SideGather g;
    g.zMax = r.m_height + 4.f * binWidth;
    g.zMin = -10.f * binWidth;
    g.faceTop = r.m_height - 2.f * binWidth;
    g.excludeMask = excludeMask;
    // A camera whose timing is unknown saw a moving item somewhere along
    // the motion: its points on the sides across the motion (within 60
    // degrees) are moved by its shift once found, left out without one.
    for (int k = 0; k < 4; ++k)
        g.along[k] = std::fabs(f.facing(k, motionAxis)) > 0.5f ? f.facing(k, motionAxis) : 0.f;
    // Behind a load smaller than its pallet, the deck between the load and
    // the carriage is hidden, but the strips of deck beside the load run on
    // to the pallet's back: they are taken up to the side's corners, where
    // the usual margin would leave them out (a load set 15 mm ahead of its
    // pallet's back had the pallet published that much short).
    for (int k = 0; k < 4; ++k)
        g.hidden[k] = f.facing(k, hiddenFace) > 0.7f;
    for (int s = 0; s < sensorCount; ++s) {
        float camera[3];
        cameraInRect(s, f, r, camera);
        gatherCameraSidePoints(f, g, s, onSide, camera, into);
    }
    return into;
}

void KL_PointCloudDim::gatherCameraSidePoints(const SideFrame& f, const SideGather& g, int s,
                                              const std::vector<uint8_t>& onSide, const float (&camera)[3],
                                              SidePoints& into) const
{
    const bool untimed = untimedCamera(s);
    const float shift = untimed && static_cast<size_t>(s) < untimedShift.size() ? untimedShift[s] : NAN;
    const int32_t* flags = pointFlags[s];
    const float *x = localX[s], *y = localY[s], *z = localZ[s], *depth = rawDepth[s];
    const float perPixel = views[s]->focLength > 0.f ? 1.f / views[s]->focLength : 0.f;
    for (int j = 0; j < objectCount[s]; ++j) {
        const int i = objectIndex[s][j];
        bool bent = false;
        if (!nearSides(g, s, i, bent))
            continue;
        float u, v;
        f.toRect(x[i], y[i], u, v);
        const float footprint = depth[i] * perPixel;  // mm the pixel covers there
        for (int k = 0; k < 4; ++k) {
            float n, t;
            f.along(k, u, v, n, t);
            if (untimed && g.along[k] != 0.f) {
                if (!std::isfinite(shift))
                    continue;
                n += shift * g.along[k];
            }
            const float reach = g.hidden[k] ? DeckReach : Window;
            if (n < f.half[k] - Window || n >= f.half[k] + reach || std::fabs(t) > f.span[k] - NearEdge)
                continue;
            const bool steep = (flags[i] & KL_PT_STEEP) != 0;
            const bool corner = std::fabs(t) > f.span[k] - f.margin[k];
            const bool deck = g.hidden[k] && corner && !bent && !steep && z[i] >= LowFrom && z[i] < LowTo;
            if (deck)
                into.deck[k][t > 0.f].push_back({n, footprint, z[i], s});
            if (n >= f.half[k] + Window)
                continue;
            if (bent) {
                if (!corner)
                    into.bentTop[k].push_back({n, footprint, z[i], s});
                continue;
            }
            const bool mine = onSide[4 * s + k] != 0;
            if (corner) {
                if (deck)
                    into.top[k].push_back({n, footprint, z[i], s});
                continue;
            }
            // A face can only be seen from its own side, and below the
            // top: steep points seen from across are pixels hanging over
            // the edge, and those at the top's height belong to a noisy top.
            if (steep && z[i] < g.faceTop) {
                if (!mine)
                    continue;
                addFacePoint(into, f, k, s, {n, t, z[i]}, footprint, camera);
            } else {
                into.top[k].push_back({n, footprint, z[i], s});
            }
            into.shown[k].push_back({n, t, mine});
        }
    }
}

bool KL_PointCloudDim::nearSides(const SideGather& g, int s, int i, bool& bent) const
{
    // A face seen at a grazing angle counts for its side only.
    const int32_t f = pointFlags[s][i], bad = f & g.excludeMask;
    const float z = localZ[s][i];
    const bool grazing = bad == KL_PT_FLYING && (f & KL_PT_GRAZING) && z < g.faceTop;
    bent = bad == KL_PT_FLYING && (f & KL_PT_BENT) && z >= g.faceTop;
    const int32_t cell = cellIndex[s][i];
    return !(bad && !grazing && !bent) && z <= g.zMax && z >= g.zMin && (itemGrid[cell] != 0 || contourGrid[cell] != 0);
}

void KL_PointCloudDim::addFacePoint(SidePoints& into, const SideFrame& f, int k, int s, const float (&p)[3],
                                    float footprint, const float (&camera)[3]) const
{
    const float n = p[0], z = p[2];
    into.face[k].push_back(n);
    into.faceSensor[k].push_back(s);
    // The pixel's footprint over the face it meets aslant.
    float cameraN, cameraT;
    f.along(k, camera[0], camera[1], cameraN, cameraT);
    const float off = cameraN - n, dt = cameraT - p[1], dz = camera[2] - z;
    const float range = std::sqrt(off * off + dt * dt + dz * dz);
    into.faceExtent[k].push_back({z, off > 0.f ? footprint * range / off : INFINITY});
    if (z >= LowFrom && z < LowTo)
        into.lowFace[k].push_back(n);
    if (onBlades && z >= AboveBlades && z < LowFrom)
        into.palletFace[k].push_back(n);
}

KL_PointCloudDim::SideEdge KL_PointCloudDim::placeSide(int k, const SideFrame& frame, const SidePoints& points) const
{
    const float half = frame.half[k];
    const int minCount = frame.minPoints(k);
    bool lowFace = false;
    const float face = lowFaceBelowCorner(k, facePosition(points.face[k], half, minCount), points, half, lowFace);
    float top = outermostTopEdge(topOf(k, points, !std::isfinite(face)), half, minCount);
    // Seen only from across the item, the pixels straddling the edge mix the
    // top with what lies far below beyond it and are dropped: the last one
    // kept ends up to a footprint short of the edge, half of one on average.
    // Against the carriage a camera beyond the side is mostly hidden by the
    // carriage and mast: there only its own points at the edge count.
    const bool hidden = frame.facing(k, hiddenFace) > 0.7f;
    if (std::isfinite(top) && !(hidden ? seenFromBeyond(k, points.top[k], top) : cameraBeyond(k)))
        top += 0.5f * footprintInside(points.top[k], top);
    // (Against the carriage, a deck's edge pixels mix it with the carriage.)
    if (onBlades && !hidden && topHeightAt(points.top[k], top, 20.f, sideLevels) < LowTo)
        top = rimTopEdge(k, frame, points, top);
    const float pallet = onBlades ? facePosition(points.palletFace[k], half, 8) : NAN;
    // Few points, so no share of the side's length is asked of them.
    const float lower = facePosition(points.lowFace[k], half, 8);
    const bool topBeyond = topIsLowerPart(k, frame, points, face, top, pallet, lower);
    float e = std::isfinite(face) ? (topBeyond ? top : face) : std::isfinite(top) ? top : half;
    // A strip of deck beside a load narrower than its pallet, 10 mm wide,
    // is a pixel or so from above: its top's edge came out within a few
    // millimetres of the load's face, and the side was placed on the face
    // (the pallet published 20 mm narrow). The pallet's face just above
    // the blades' top, seen beyond the load's, places it then. (Where the
    // deck's top does reach beyond, its edge places the side better: the
    // pallet's face low down, partly hidden by the blades' tips, read 2 to
    // 7 mm short of it on a 20 mm strip.)
    if (std::isfinite(face) && !topBeyond && pallet > face + PalletBeyond)
        e = pallet;
    const float deck = hidden ? hiddenDeckEdge(k, frame, points) : NAN;
    const bool beyond = deck > (std::isfinite(face) ? face : e) + ClusterHalf;
    // Seen up to the carriage, the deck's top places the side itself.
    const bool onDeck = beyond || std::fabs(deck - e) <= ClusterHalf;
    e = beyond ? deck : e;
    if (verbose)
        BOOST_LOG_TRIVIAL(debug) << "Side " << k << ": face " << face - half << " (" << points.face[k].size()
                                 << " points), top's edge " << top - half << " (" << points.top[k].size()
                                 << " points), lowest part's face " << lower - half << " (" << points.lowFace[k].size()
                                 << " points), the pallet's face " << pallet - half << " from " << half
                                 << ", facing the motion " << frame.facing(k, motionAxis) << ", the hidden face "
                                 << frame.facing(k, hiddenFace) << ", the deck behind it " << deck - half;
    const bool lowShown = (lowFace && e == face) || std::isfinite(lower) || std::isfinite(pallet);
    return {e, std::isfinite(face) || std::isfinite(top), std::isfinite(face), e == face, lower, lowShown, onDeck};
}

bool KL_PointCloudDim::topIsLowerPart(int k, const SideFrame& frame, const SidePoints& points, float face, float top,
                                      float pallet, float lower) const
{
    // A top reaching beyond the face seen is a lower part's (a pallet's deck
    // beyond its load) or the top of a face seen too edge-on to place. But
    // facing the motion only a deck can reach beyond: what else shows there
    // is points of cameras whose timing lies off, seen across the face from
    // above (10 mm beyond it, halfway up, on a pass tried). Nor can a deck
    // where a pallet's face on the blades shows no further out than the
    // load's: the top's edge there is the face's highest points spread by
    // the range noise (6 to 8 mm beyond it; a flush 800 mm pallet was
    // published 13 mm long at 1.8 m/s). Nor, on the floor, where the face
    // of the item's lowest part shows no further out: on dark faces, noisier,
    // that spread reached 10 to 13 mm (a flush dark pallet read 29 mm long).
    // (On the blades, where that face is the pallet's, it read no further
    // out than the load on a pass whose deck reached 12 mm beyond it.) But
    // a top beyond at a pallet's height, below the top at the face, is a
    // deck: below a strip of it 25 mm wide, seen aslant, each pixel spans
    // 100 to 500 mm of height and mixes deck, face and load, and their
    // points had passed for a flush face (a pallet read 14 mm short).
    const bool flush = onBlades ? pallet <= face + PalletBeyond : lower <= face + PalletBeyond;
    const bool along = std::fabs(frame.facing(k, motionAxis)) > 0.5f;
    const bool lowTop = topHeightAt(points.top[k], top, 10.f, sideLevels) < LowTo;
    const bool deckBeyond = !onBlades && lowTop && !(topHeightAt(points.top[k], face, 20.f, sideLevels) < LowTo);
    return std::isfinite(top) && top > face + ClusterHalf && (!flush || deckBeyond) && (!along || lowTop);
}

float KL_PointCloudDim::hiddenDeckEdge(int k, const SideFrame& frame, const SidePoints& points) const
{
    // A load set forward on its pallet hides the deck behind it, which the
    // carriage hides from the other side: the side was placed on the load's
    // face and published 15 to 25 mm short, or, found by the deck's strips
    // beside the load alone, refused as not shown along its length. Those
    // strips end where the deck does; both corners must agree, and the
    // deck must end inside the reach looked at.
    constexpr int MinPoints = 8;
    constexpr float Agree = 10.f;  // mm between the two corners' edges
    constexpr float Clear = 5.f;   // mm short of the reach's end
    float edge[2];
    for (int j = 0; j < 2; ++j) {
        const std::vector<TopPoint>& strip = points.deck[k][j];
        edge[j] = NAN;
        if (strip.size() < static_cast<size_t>(MinPoints))
            continue;
        // Looked for about the strip's far end, bar a few stray points.
        std::vector<float>& n = cameraEdges;
        n.clear();
        for (const TopPoint& p : strip)
            n.push_back(p.n);
        const auto far = n.begin() + static_cast<std::ptrdiff_t>(0.95 * static_cast<double>(n.size() - 1));
        std::nth_element(n.begin(), far, n.end());
        edge[j] = topEdgePosition(strip, *far, MinPoints);
        // The cameras beyond this side stand behind the carriage, which
        // mostly hides the strips from them: whether an edge was seen from
        // beyond is told by its own points (where a camera merely stood
        // there, the pallet read 6 to 9 mm short along the blades).
        if (std::isfinite(edge[j]) && !seenFromBeyond(k, strip, edge[j]))
            edge[j] += 0.5f * footprintInside(strip, edge[j]);
    }
    if (!(std::fabs(edge[0] - edge[1]) <= Agree) || std::max(edge[0], edge[1]) > frame.half[k] + DeckReach - Clear)
        return NAN;
    return 0.5f * (edge[0] + edge[1]);
}

const std::vector<KL_PointCloudDim::TopPoint>& KL_PointCloudDim::topOf(int k, const SidePoints& points,
                                                                       bool withBent) const
{
    // Where no face places the side, its top's last pixels place it, and on
    // a dark top the range noise alone bends many of them out of the top's
    // line: they count then (a dark load's side against the carriage read 8
    // mm short without them).
    if (!withBent || points.bentTop[k].empty())
        return points.top[k];
    topWithBent.assign(points.top[k].begin(), points.top[k].end());
    topWithBent.insert(topWithBent.end(), points.bentTop[k].begin(), points.bentTop[k].end());
    return topWithBent;
}

float KL_PointCloudDim::rimTopEdge(int k, const SideFrame& frame, const SidePoints& points, float top) const
{
    // A pallet's deck reaching beyond its load on the blades: its face below
    // is a few pixels tall, so the pixels straddling its edge reach past it
    // to what lies below and are lost to cameras beyond the side as to
    // those across, each taking the edge in by its own share of a
    // footprint. Each camera places the edge on its own (those across
    // adding the footprint they lose); the middle of those had the sides 1
    // to 3 mm off where all points taken together had them 5 mm short.
    std::vector<float>& edges = cameraEdges;
    edges.clear();
    for (int c = 0; c < sensorCount; ++c) {
        const float edge = cameraTopEdge(c, k, frame, points, LowTo);
        if (std::isfinite(edge))
            edges.push_back(edge);
    }
    return edges.empty() ? top : medianOf(edges);
}

float KL_PointCloudDim::lowFaceBelowCorner(int k, float face, const SidePoints& points, float start, bool& low) const
{
    // A pixel straddling a face's top corner mixes the face with the top
    // beyond it: its point lies a few millimetres inside the face, anywhere
    // up to the pixel's reach below the corner. A load's face outweighs
    // those; the face of a pallet's rim reaching beyond its load is a few
    // pixels tall, and they placed it 5 mm in (a 1300 mm pallet on the
    // blades read 10 mm short).
    // Such a face shows too few points to be found as a load's is: it is
    // looked for among as few as the item's lowest part's face needs.
    constexpr int FewPoints = 8;
    constexpr float MostlyLow = 0.9f;
    const float found = std::isfinite(face) ? face : facePosition(points.face[k], start, FewPoints);
    if (!std::isfinite(found))
        return face;
    const std::vector<float>& n = points.face[k];
    const std::vector<FaceExtent>& extent = points.faceExtent[k];
    int near = 0, lowPoints = 0;
    for (size_t i = 0; i < n.size(); ++i)
        if (std::fabs(n[i] - found) <= ClusterHalf) {
            ++near;
            lowPoints += extent[i].z < LowTo ? 1 : 0;
        }
    const float corner = topHeightAt(points.top[k], found, 20.f, sideLevels);
    if (static_cast<float>(lowPoints) < MostlyLow * static_cast<float>(near) || !(corner < LowTo))
        return face;
    std::vector<float>& clear = cornerClear;
    clear.clear();
    for (size_t i = 0; i < n.size(); ++i)
        if (extent[i].z + extent[i].reach <= corner)
            clear.push_back(n[i]);
    const float below = facePosition(clear, start, FewPoints);
    if (verbose && std::isfinite(below))
        BOOST_LOG_TRIVIAL(debug) << "Side " << k << ": a low face, clear of its corner at " << below - start;
    if (!std::isfinite(below))
        return face;
    low = !(face > below);
    return low ? below : face;
}

KL_PointCloudDim::SideCoverage KL_PointCloudDim::coverageNear(const std::vector<ShownPoint>& shown, float edge,
                                                              float usable, std::vector<uint8_t>& seen) const
{
    const int pieces = std::max(1, static_cast<int>(usable / Segment));
    seen.assign(static_cast<size_t>(pieces), 0);
    // What a piece shows: anything near the side, its edge, its edge to a
    // camera standing on that side.
    constexpr uint8_t InView = 1, AtEdge = 2, OnSide = 4;
    for (const ShownPoint& p : shown) {
        const int piece = std::min(pieces - 1, std::max(0, static_cast<int>((p.t + usable / 2) / Segment)));
        uint8_t& bits = seen[static_cast<size_t>(piece)];
        bits |= InView;
        if (std::fabs(p.n - edge) <= NearEdge)
            bits |= p.onSide ? AtEdge | OnSide : AtEdge;
    }
    int all = 0, mine = 0, inView = 0;
    for (uint8_t b : seen) {
        all += (b & AtEdge) != 0;
        mine += (b & OnSide) != 0;
        inView += (b & InView) != 0;
    }
    const float n = static_cast<float>(pieces);
    return {static_cast<float>(all) / n, static_cast<float>(mine) / n, static_cast<float>(inView) / n};
}

float KL_PointCloudDim::topHeightAt(const std::vector<TopPoint>& top, float edge, float depth,
                                    std::vector<float>& scratch)
{
    scratch.clear();
    for (const TopPoint& p : top)
        if (p.n <= edge && p.n > edge - depth)
            scratch.push_back(p.z);
    return scratch.empty() ? NAN : medianOf(scratch);
}

bool KL_PointCloudDim::topDarkerThanFloor(int k, const SideFrame& frame, float edge, const KL_DimResult& r,
                                          int excludeMask) const
{
    // Each camera compares the light of the top just inside the edge with
    // that of the floor just beyond it, in neighbouring pixels (the lens's
    // fall-off alike), as the light returned: an edge pixel mixes the two
    // as they reach the camera, and a top much nearer the camera than the
    // floor returns more of its light than its surface alone would tell.
    const float topFrom = r.m_height - 2.f * binWidth, reach = frame.span[k] - frame.margin[k];
    int dark = 0, cameras = 0;
    for (int s = 0; s < sensorCount; ++s) {
        topLight.clear();
        floorLight.clear();
        for (int i = 0; i < keptCount[s]; ++i) {
            const int32_t f = pointFlags[s][i];
            const bool floor = (f & KL_PT_FLOOR) != 0;
            if (!floor && ((f & excludeMask) || (f & KL_PT_STEEP) || localZ[s][i] < topFrom))
                continue;
            float u, v, n, t;
            frame.toRect(localX[s][i], localY[s][i], u, v);
            frame.along(k, u, v, n, t);
            if (std::fabs(t) > reach || (floor ? n < edge + 30.f || n > edge + 200.f : n > edge || n < edge - 30.f))
                continue;
            if (!(intensity[s][i] > 0.f))
                continue;
            (floor ? floorLight : topLight)
                .push_back(static_cast<float>(KL_amplitudeOf(cluster->family, intensity[s][i])));
        }
        if (topLight.size() < 10 || floorLight.size() < 10)
            continue;
        ++cameras;
        // An edge pixel passes for the top only when nearly all of it lies
        // on the top, the more so the darker the top against the floor. A
        // dark box on the floor (a third of the floor's light) ended 7 to
        // 9 mm short; loads in black film nearer the cameras on a fork
        // (three quarters of it) measure as their grey twins do.
        constexpr float Darker = 0.5f;
        dark += medianOf(topLight) < Darker * medianOf(floorLight) ? 1 : 0;
    }
    return cameras > 0 && 2 * dark > cameras;
}

int KL_PointCloudDim::outOfBoundsBit(int k, const SideFrame& frame, const KL_DimResult& r) const
{
    // The side's outward normal in the reference camera's frame.
    const float ca = frame.ca, sa = frame.sa;
    const float nu = k == 0 ? 1.f : k == 1 ? -1.f : 0.f, nv = k == 2 ? 1.f : k == 3 ? -1.f : 0.f;
    const float m[3] = {nu * ca - nv * sa, nu * sa + nv * ca, 0.f};
    float w[3], ref[3];
    for (int a = 0; a < 3; ++a)
        w[a] = r.m_rotation[3 * a] * m[0] + r.m_rotation[3 * a + 1] * m[1];
    for (int a = 0; a < 3; ++a)
        ref[a] =
            refView->orientation[a] * w[0] + refView->orientation[3 + a] * w[1] + refView->orientation[6 + a] * w[2];
    return std::fabs(ref[0]) >= std::fabs(ref[1]) ? (ref[0] < 0 ? 1 : 2) : (ref[1] < 0 ? 4 : 8);
}

bool KL_PointCloudDim::anyUntimed() const
{
    return std::find(cameraUntimed.begin(), cameraUntimed.end(), 1) != cameraUntimed.end() &&
           (motionAxis[0] != 0.f || motionAxis[1] != 0.f);
}

float KL_PointCloudDim::cameraTopEdge(int sensor, int k, const SideFrame& frame, const SidePoints& points,
                                      float below) const
{
    std::vector<TopPoint>& mine = sideLayer;
    mine.clear();
    for (const TopPoint& p : points.top[k])
        if (p.sensor == sensor && p.z < below)
            mine.push_back(p);
    // As the side's own top has them: blade tips showing beyond a pallet's
    // deck, taken in, had one camera place the deck's edge 8 to 37 mm beyond
    // it, and the cameras whose timing is unknown were aligned with that.
    const float from = topFrom(mine);
    mine.erase(std::remove_if(mine.begin(), mine.end(), [from](const TopPoint& p) { return p.z < from; }), mine.end());
    const int minCount = frame.minPoints(k);
    const float edge = topEdgePosition(mine, frame.half[k], minCount);
    if (!std::isfinite(edge) || sideCameras[4 * static_cast<size_t>(sensor) + k])
        return edge;
    // Seen from across the item, the pixels straddling the edge mix the top
    // with what lies far below beyond it and are dropped, and so is often
    // the last one before them: the top ends about a pixel's footprint short.
    return edge + footprintInside(mine, edge);
}

float KL_PointCloudDim::cameraSideEdge(int sensor, int k, const SideFrame& frame, const SidePoints& points) const
{
    // Seen from its own side, a top's edge takes in the face's highest
    // points, spread by the range noise: it ends 5 mm beyond the edge on
    // the passes tried. The face's peak does not.
    if (sideCameras[4 * static_cast<size_t>(sensor) + k]) {
        std::vector<float>& mine = sideLevels;
        mine.clear();
        for (size_t i = 0; i < points.face[k].size(); ++i)
            if (points.faceSensor[k][i] == sensor)
                mine.push_back(points.face[k][i]);
        const float face = facePosition(mine, frame.half[k], frame.minPoints(k));
        if (std::isfinite(face))
            return face;
    }
    return cameraTopEdge(sensor, k, frame, points);
}

float KL_PointCloudDim::footprintInside(const std::vector<TopPoint>& top, float edge) const
{
    std::vector<float>& footprints = sideLevels;
    footprints.clear();
    for (const TopPoint& p : top)
        if (p.n <= edge && p.n > edge - 20.f)
            footprints.push_back(p.footprint);
    return footprints.empty() ? 0.f : medianOf(footprints);
}

bool KL_PointCloudDim::seenFromBeyond(int k, const std::vector<TopPoint>& top, float edge) const
{
    for (const TopPoint& p : top)
        if (p.n <= edge && p.n > edge - 20.f && sideCameras[4 * static_cast<size_t>(p.sensor) + k])
            return true;
    return false;
}

bool KL_PointCloudDim::cameraBeyond(int k) const
{
    for (size_t i = static_cast<size_t>(k); i < sideCameras.size(); i += 4)
        if (sideCameras[i])
            return true;
    return false;
}

float KL_PointCloudDim::untimedOffset(int sensor, const SideFrame& frame, const SidePoints& points) const
{
    // Per side across the motion: where this camera sees it, and where the
    // cameras whose timing is known see it (their median). With no camera
    // timed (a slow pass whose markers every camera saw wander), the others
    // are every other camera: each is set where the rest agree.
    bool anyTimed = false;
    for (int c = 0; c < sensorCount; ++c)
        anyTimed = anyTimed || !untimedCamera(c);
    double sum = 0.0;
    int sides = 0;
    std::vector<float> timed;
    for (int k = 0; k < 4; ++k) {
        const float along = frame.facing(k, motionAxis);
        if (std::fabs(along) <= 0.5f)
            continue;
        const float own = cameraSideEdge(sensor, k, frame, points);
        timed.clear();
        for (int c = 0; c < sensorCount; ++c) {
            const bool reference = anyTimed ? !untimedCamera(c) : c != sensor;
            const float edge = reference ? cameraSideEdge(c, k, frame, points) : NAN;
            if (std::isfinite(edge))
                timed.push_back(edge);
        }
        const float others = timed.empty() ? NAN : medianOf(timed);
        if (verbose)
            BOOST_LOG_TRIVIAL(debug) << "Side " << k << ": sensor# " << sensor << " alone places it at "
                                     << own - frame.half[k] << ", the others at " << others - frame.half[k];
        if (std::isfinite(own) && std::isfinite(others)) {
            sum += (others - own) / along;
            ++sides;
        }
    }
    return sides > 0 ? static_cast<float>(sum / sides) : NAN;
}

void KL_PointCloudDim::alignUntimedCameras(const SideFrame& frame, const SidePoints& points)
{
    untimedShift.assign(static_cast<size_t>(sensorCount), NAN);
    for (int s = 0; s < sensorCount && static_cast<size_t>(s) < cameraUntimed.size(); ++s) {
        if (!cameraUntimed[s])
            continue;
        // Sides further off than clocks can disagree show how this camera
        // sees them, not when it took its frame: no evidence either way.
        // (Taken as none, they had pulled the median to the others' middle
        // where the camera lay 14 mm off at 2.5 m/s.)
        float found = untimedSettled ? NAN : untimedOffset(s, frame, points);
        if (std::fabs(found) > untimedReach)
            found = NAN;
        if (untimedShifts.size() < static_cast<size_t>(sensorCount))
            untimedShifts.resize(static_cast<size_t>(sensorCount));
        std::vector<float>& shifts = untimedShifts[static_cast<size_t>(s)];
        if (std::isfinite(found))
            shifts.push_back(found);
        std::vector<float>& pooled = sideLevels;
        pooled = shifts;
        untimedShift[s] = pooled.empty() ? NAN : medianOf(pooled);
        if (verbose)
            BOOST_LOG_TRIVIAL(debug) << "Sensor# " << s << ", its timing unknown, lies " << found
                                     << " mm off along the motion here, " << untimedShift[s] << " over "
                                     << shifts.size() << " frames";
    }
}

bool KL_PointCloudDim::gapToHiddenFaceShown(int k, const SideFrame& frame, float edge) const
{
    // A pallet stands against the carriage or up to 60 mm off it, placed
    // within a few millimetres (up to 66). A side placed farther off may be
    // a load's back face with the pallet's deck reaching on behind it, where
    // the carriage hides it from the cameras behind and the load from those
    // ahead (a load 45 mm forward on a pallet 40 mm off, 85 mm: 47 to 56 mm
    // lost on a pass tried): it is measured only where the strip between
    // shows empty. Passes of pallets 60 mm off had been refused so.
    constexpr float Setback = 75.f;   // mm from the carriage's face
    constexpr float Carriage = 25.f;  // mm: points this close are the carriage's
    constexpr float Short = 10.f;     // mm: points this close to the side are its own
    constexpr int MinShown = 20;
    // The side's middle, measured from the hidden face's plane.
    const float gap = -(hiddenFace[0] * frame.cx + hiddenFace[1] * frame.cy) - edge * frame.facing(k, hiddenFace);
    if (gap <= Setback)
        return true;
    const int32_t through = KL_PT_EXCLUDED | KL_PT_FLOOR, noise = KL_PT_GHOST | KL_PT_FLYING | KL_PT_ISOLATED;
    int shown = 0;
    for (int s = 0; s < sensorCount; ++s) {
        for (int i = 0; i < keptCount[s]; ++i) {
            const int32_t f = pointFlags[s][i];
            if (!(f & through) || (f & noise))
                continue;
            const float d = -(hiddenFace[0] * localX[s][i] + hiddenFace[1] * localY[s][i]);
            if (d <= Carriage || d >= gap - Short)
                continue;
            float u, v, n, t;
            frame.toRect(localX[s][i], localY[s][i], u, v);
            frame.along(k, u, v, n, t);
            shown += std::fabs(t) < frame.span[k] - frame.margin[k] ? 1 : 0;
        }
    }
    if (verbose)
        BOOST_LOG_TRIVIAL(debug) << "Side " << k << ": " << gap << " mm off the carriage, " << shown
                                 << " points seen through between";
    return shown >= MinShown;
}

int KL_PointCloudDim::judgeSide(int k, const SideFrame& frame, const SideEdge& placed, const SideReport& rep,
                                const KL_DimResult* r, int excludeMask) const
{
    // A side without points near it is not seen, wherever it may lie (a
    // camera that delivered nothing leaves a shadow the outline follows);
    // one seen only from across the item lies beyond what the cameras can
    // measure, unless its face is hidden wherever the cameras stand: then
    // its top's edge may be all that can show.
    if (!rep.measured[k])
        return -2;
    // Placed on a deck behind the load, the side shows only at its corners.
    if (frame.facing(k, hiddenFace) > 0.7f) {
        if (verbose)
            BOOST_LOG_TRIVIAL(debug) << "Side " << k << ": against the carriage, " << rep.inView[k]
                                     << " of it in view, " << rep.coverage[k] << " shown at its edge";
        return (!placed.onDeck && (rep.inView[k] < MinInView || rep.coverage[k] < MinCoverage * rep.inView[k])) ||
                       !gapToHiddenFaceShown(k, frame, placed.edge)
                   ? -2
                   : 0;
    }
    // On the blades, a pallet's deck reaching beyond the load's front is a
    // strip whose face is a few pixels tall: a front face seen only above a
    // pallet's height does not tell where the pallet ends (a 1000 mm pallet
    // under a 940 mm load, its front seen only by a camera far off, was
    // published 35 mm short).
    if (onBlades && frame.facing(k, hiddenFace) < -0.7f && placed.onFace && !placed.lowShown)
        return -2;
    if (!rep.cameraOnSide[k])
        return -1;
    if (rep.coverage[k] < MinCoverage || rep.onSideCoverage[k] < MinOnSide)
        return -2;
    // A dark top's edge on the blades is not refused: on 34 passes of dark
    // loads tried, it refused only loads its edge placed within half a
    // division (three, 0 to 6 mm short), and no other reading changed.
    if (!onBlades && !placed.face && topHeightAt(sidePoints.top[k], placed.edge, 20.f, sideLevels) > HighTop &&
        topDarkerThanFloor(k, frame, placed.edge, *r, excludeMask)) {
        if (verbose)
            BOOST_LOG_TRIVIAL(debug) << "Side " << k << ": only a dark top's edge, far above the floor";
        return -2;
    }
    return 0;
}

int KL_PointCloudDim::measureSides(int excludeMask, KL_DimResult* r, SideReport* report)
{
    SideReport local;
    SideReport& rep = report ? *report : local;
    rep = SideReport();
    const SideFrame frame(*r);
    sideCameras = camerasBeyondSides(frame, *r, std::move(sideCameras));
    for (int k = 0; k < 4; ++k)
        rep.cameraOnSide[k] = cameraBeyond(k);
    untimedShift.assign(static_cast<size_t>(sensorCount), 0.f);
    sidePoints = gatherSidePoints(frame, *r, excludeMask, sideCameras, std::move(sidePoints));
    if (anyUntimed()) {
        untimedUsed = true;
        alignUntimedCameras(frame, sidePoints);
        sidePoints = gatherSidePoints(frame, *r, excludeMask, sideCameras, std::move(sidePoints));
    }

    int code = 0;
    float edge[4];
    for (int k = 0; k < 4; ++k) {
        const SideEdge placed = placeSide(k, frame, sidePoints);
        edge[k] = placed.edge;
        rep.measured[k] = placed.measured;
        // How much of the side shows near the edge found.
        const SideCoverage shown = coverageNear(sidePoints.shown[k], edge[k], frame.usable(k), sidePieces);
        rep.coverage[k] = shown.all;
        rep.onSideCoverage[k] = shown.onSide;
        rep.inView[k] = shown.inView;
        rep.outOfBoundsBit[k] = outOfBoundsBit(k, frame, *r);
        rep.onFace[k] = placed.onFace;
        rep.lowerBeyond[k] = placed.lower > edge[k] ? placed.lower - edge[k] : 0.f;
        const float x[2] = {1.f, 0.f}, y[2] = {0.f, 1.f};
        rep.normal[k][0] = frame.facing(k, x);
        rep.normal[k][1] = frame.facing(k, y);

        const int verdict = judgeSide(k, frame, placed, rep, r, excludeMask);
        if (verdict == -1) {
            r->m_outOfBounds |= 0x10 | rep.outOfBoundsBit[k];
            code = std::min(code, -1);
        } else if (verdict == -2) {
            code = code == 0 ? -2 : code;
        }
    }

    // The rectangle through the four sides.
    const float du = (edge[0] - edge[1]) / 2, dv = (edge[2] - edge[3]) / 2;
    r->m_length = edge[0] + edge[1];
    r->m_width = edge[2] + edge[3];
    r->m_center[0] = frame.cx + du * frame.ca - dv * frame.sa;
    r->m_center[1] = frame.cy + du * frame.sa + dv * frame.ca;
    return code;
}
