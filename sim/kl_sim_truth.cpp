/*
 * Works out what a simulated scene really holds at a given moment, so that a capture can be held
 * against it. Each object's freight boxes are posed in the measuring frame, objects that touch are
 * joined into items, and an item's pooled corners are then measured, on the floor or in the load's
 * frame. The zone below the cameras and the timelines of the objects decide which moment a capture
 * is meant for, by probing the same item search at chosen times. Reading published dimensions from
 * a parsed document stands apart and shares no state with the rest.
 */
#include "sim/kl_sim_truth.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace {

// Serves both as the start value of minimum and maximum searches and as the open end of the last
// still stretch.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Parts closer than this touch: a box set on another one, boxes side by side.
constexpr double kTouchMm = 1.0;

struct WorldBox {
    KL_SimVec centre;
    // Stored row by row, so axis i is made of elements i, 3 + i and 6 + i.
    double R[9];  // axes in the measuring frame (columns)
    KL_SimVec half;
    KL_SimVec axis(int i) const { return KL_SimVec(R[i], R[3 + i], R[6 + i]); }
};

// The freight parts of one object at one moment (a forklift's: its load).
struct Node {
    size_t object = 0;
    bool carried = false;
    bool moving = false;
    std::vector<WorldBox> boxes;
};

// Half the length of the box's shadow on an axis. The axis must have unit length for the result to
// be in millimetres: half sizes 600 and 400 turned 45 degrees about z give 0.707 * 600 + 0.707 *
// 400 = 707 along x.
double halfAlong(const WorldBox& b, const KL_SimVec& axis)
{
    return std::fabs(b.axis(0).dot(axis)) * b.half.x + std::fabs(b.axis(1).dot(axis)) * b.half.y +
           std::fabs(b.axis(2).dot(axis)) * b.half.z;
}

// Separating-axis test of two boxes, with the touching tolerance.
bool touch(const WorldBox& a, const WorldBox& b)
{
    const KL_SimVec d = b.centre - a.centre;
    std::vector<KL_SimVec> axes;
    for (int i = 0; i < 3; ++i) {
        axes.push_back(a.axis(i));
        axes.push_back(b.axis(i));
    }
    // Face normals alone miss boxes that pass each other edge to edge, so the cross products of
    // their edges are tried too. Parallel edges give a zero vector with no direction and add
    // nothing new. The others are scaled to unit length because the tolerance is in millimetres.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const KL_SimVec c = a.axis(i).cross(b.axis(j));
            if (c.norm() > 1e-9)
                axes.push_back(c.unit());
        }
    // One axis with a gap above the tolerance proves the boxes apart. Two aligned boxes of half
    // size 500 still touch with centres 1001 mm apart, but not at 1002 mm.
    for (const KL_SimVec& axis : axes)
        if (std::fabs(d.dot(axis)) > halfAlong(a, axis) + halfAlong(b, axis) + kTouchMm)
            return false;
    return true;
}

bool touch(const Node& a, const Node& b)
{
    for (const WorldBox& x : a.boxes)
        for (const WorldBox& y : b.boxes)
            if (touch(x, y))
                return true;
    return false;
}

double motionStart(const KL_SimTimeline& tl)
{
    // The result may still be infinite or NaN when neither time is set; pathDuration checks for
    // that before anyone relies on it.
    return std::isfinite(tl.start) ? tl.start : tl.appear;
}

// How long the object moves along its path; 0 when it never moves (an
// object with neither a start nor an appearance stays at its first point).
double pathDuration(const KL_SimTimeline& tl)
{
    // Written as !(speed > 0) so that a NaN speed also counts as not moving.
    if (tl.path.size() < 2 || !(tl.speed > 0) || !std::isfinite(motionStart(tl)))
        return 0.0;
    double length = 0.0;
    for (size_t k = 0; k + 1 < tl.path.size(); ++k)
        length += (tl.path[k + 1] - tl.path[k]).norm();
    return length / tl.speed;
}

bool movingAt(const KL_SimObject& o, double t)
{
    const double duration = pathDuration(o.timeline);
    const double start = motionStart(o.timeline);
    // The end is exclusive: at start + duration the object already stands still, which matches the
    // stretches of KL_SimStillSpans.
    return duration > 0.0 && t >= start && t < start + duration;
}

// Andrew's monotone chain; the points come back counter-clockwise.
std::vector<KL_SimVec> hull(std::vector<KL_SimVec> p)
{
    // The chain needs the points ordered by x, then y. Heights are ignored throughout, so this is
    // the hull of the shadow.
    std::sort(p.begin(), p.end(),
              [](const KL_SimVec& a, const KL_SimVec& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    if (p.size() < 3)
        return p;
    // Positive when the way from o over a to b turns left.
    const auto cross = [](const KL_SimVec& o, const KL_SimVec& a, const KL_SimVec& b) {
        return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
    };
    std::vector<KL_SimVec> h(2 * p.size());
    size_t k = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        // Dropping on <= 0 also removes duplicates and points on a straight edge. An upright box
        // needs this, as its top and bottom corners share the same x and y.
        while (k >= 2 && cross(h[k - 2], h[k - 1], p[i]) <= 0)
            --k;
        h[k++] = p[i];
    }
    // The way back builds the upper side. The bound k + 1 keeps it from removing points of the
    // finished lower side.
    for (size_t i = p.size() - 1, lower = k + 1; i > 0; --i) {
        while (k >= lower && cross(h[k - 2], h[k - 1], p[i - 1]) <= 0)
            --k;
        h[k++] = p[i - 1];
    }
    // The last point stored is the first one again, so it is cut off.
    h.resize(k - 1);
    return h;
}

// The smallest rectangle around the points' shadow on the floor.
void footprint(const std::vector<KL_SimVec>& points, KL_SimTrueItem& item)
{
    const std::vector<KL_SimVec> h = hull(points);
    double best = kInf;
    // The smallest enclosing rectangle has a side along an edge of the hull, so trying each hull
    // edge as a direction is enough.
    for (size_t i = 0; i < h.size(); ++i) {
        const KL_SimVec edge = h[(i + 1) % h.size()] - h[i];
        const double len = std::hypot(edge.x, edge.y);
        if (len < 1e-9)
            continue;
        const double ux = edge.x / len, uy = edge.y / len;
        double lo[2] = {kInf, kInf}, hi[2] = {-kInf, -kInf};
        for (const KL_SimVec& q : h) {
            // a runs along the edge, b at a right angle to its left.
            const double a = q.x * ux + q.y * uy, b = -q.x * uy + q.y * ux;
            lo[0] = std::min(lo[0], a);
            hi[0] = std::max(hi[0], a);
            lo[1] = std::min(lo[1], b);
            hi[1] = std::max(hi[1], b);
        }
        const double e0 = hi[0] - lo[0], e1 = hi[1] - lo[1];
        // A hair's difference in area is the same rectangle: keep the first.
        if (e0 * e1 >= best - 1e-6)
            continue;
        best = e0 * e1;
        // The middle of the extents is in edge coordinates and has to be turned back into the
        // measuring frame.
        const double m0 = (lo[0] + hi[0]) / 2, m1 = (lo[1] + hi[1]) / 2;
        item.centre[0] = m0 * ux - m1 * uy;
        item.centre[1] = m0 * uy + m1 * ux;
        // The length may lie across the edge. With an edge along x, e0 = 800 and e1 = 1200, the
        // length is 1200 and the angle atan2(1, 0), a quarter turn.
        const bool along = e0 >= e1;
        item.length = along ? e0 : e1;
        item.width = along ? e1 : e0;
        item.angle = along ? std::atan2(uy, ux) : std::atan2(ux, -uy);
    }
    if (h.size() == 1) {
        item.centre[0] = h[0].x;
        item.centre[1] = h[0].y;
    }
}

void boxCorners(const WorldBox& b, std::vector<KL_SimVec>& out)
{
    // Bits 0, 1 and 2 of c choose the sign along x, y and z: c = 5 is +x, -y, +z.
    for (int c = 0; c < 8; ++c) {
        const KL_SimVec local((c & 1) ? b.half.x : -b.half.x, (c & 2) ? b.half.y : -b.half.y,
                              (c & 4) ? b.half.z : -b.half.z);
        out.push_back(b.centre + KL_SimRotate(b.R, local));
    }
}

// Length, width and height of an item from its corners.
void measure(KL_SimTrueItem& item, double floorHeight)
{
    if (item.corners.empty())
        return;
    // Standing freight is measured upwards from the floor, so a gap below a raised item counts
    // towards its height. The floor height plays no part for carried freight.
    if (!item.carried) {
        footprint(item.corners, item);
        double top = -kInf;
        for (const KL_SimVec& c : item.corners)
            top = std::max(top, c.z);
        item.height = top - floorHeight;
        return;
    }
    // Extents in the load's own frame, so the incline of the blades does not enlarge them. The
    // origin only shifts both ends alike; the sizes do not depend on it.
    double lo[3] = {kInf, kInf, kInf}, hi[3] = {-kInf, -kInf, -kInf};
    for (const KL_SimVec& c : item.corners) {
        const KL_SimVec local = KL_SimRotateBack(item.frame, c - item.origin);
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], local[a]);
            hi[a] = std::max(hi[a], local[a]);
        }
    }
    const double across = hi[0] - lo[0], along = hi[1] - lo[1];
    item.height = hi[2] - lo[2];
    item.length = std::max(across, along);
    item.width = std::min(across, along);
    const KL_SimVec mid = item.origin + KL_SimRotate(item.frame, KL_SimVec((lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2,
                                                                           (lo[2] + hi[2]) / 2));
    item.centre[0] = mid.x;
    item.centre[1] = mid.y;
    // Column 0 or 1 of the frame, whichever the length follows; its x is frame[axis] and its y
    // frame[3 + axis]. Equal sides choose across.
    const int axis = across >= along ? 0 : 1;
    item.angle = std::atan2(item.frame[3 + axis], item.frame[axis]);
}

size_t findRoot(std::vector<size_t>& parent, size_t i)
{
    // Each step hangs i on its grandparent, which shortens the chain for later searches.
    while (parent[i] != i)
        i = parent[i] = parent[parent[i]];
    return i;
}

}  // namespace

std::vector<KL_SimTrueItem> KL_SimTrueItems(const KL_SimScene& scene, double t)
{
    std::vector<Node> nodes;
    for (size_t k = 0; k < scene.objects.size(); ++k) {
        const KL_SimObject& object = scene.objects[k];
        double R[9];
        KL_SimVec T;
        if (!object.poseAt(t, R, T))
            continue;
        Node node;
        node.object = k;
        node.moving = movingAt(object, t);
        for (const KL_SimPart& part : object.parts) {
            // Objects left without a box here make no node, so every node has at least one box.
            if (part.role == KL_SimPart::Fixture || part.kind != KL_SimPart::Box)
                continue;
            node.carried = node.carried || part.role == KL_SimPart::Carried;
            WorldBox b;
            b.centre = T + KL_SimRotate(R, part.centre);
            // An axis-aligned part takes the object's rotation as it is; any other is first turned
            // within the object, then with it, hence the order R times part.R.
            if (part.axisAligned)
                std::copy(R, R + 9, b.R);
            else
                KL_SimMatMul(R, part.R, b.R);
            b.half = part.half;
            node.boxes.push_back(b);
        }
        if (!node.boxes.empty())
            nodes.push_back(std::move(node));
    }
    std::vector<size_t> parent(nodes.size());
    std::iota(parent.begin(), parent.end(), 0);
    // Joining is transitive: when A touches B and B touches C, all three form one item even if A
    // and C are far apart.
    for (size_t i = 0; i < nodes.size(); ++i)
        for (size_t j = i + 1; j < nodes.size(); ++j)
            if (touch(nodes[i], nodes[j]))
                parent[findRoot(parent, j)] = findRoot(parent, i);

    std::vector<KL_SimTrueItem> items;
    // SIZE_MAX marks a root that has no item yet. Items thus come in the order of their first
    // object.
    std::vector<size_t> itemOfRoot(nodes.size(), SIZE_MAX);
    for (size_t i = 0; i < nodes.size(); ++i) {
        const size_t root = findRoot(parent, i);
        if (itemOfRoot[root] == SIZE_MAX) {
            itemOfRoot[root] = items.size();
            items.emplace_back();
        }
        // Looked up only after emplace_back, which may move the items and would leave an older
        // reference dangling.
        KL_SimTrueItem& item = items[itemOfRoot[root]];
        const Node& node = nodes[i];
        const KL_SimObject& object = scene.objects[node.object];
        item.name += (item.name.empty() ? "" : " + ") + object.kind + (node.carried ? " load" : "");
        item.objects.push_back(node.object);
        item.moving = item.moving || node.moving;
        if (node.carried && !item.carried) {
            // The load's own axes: the last part of a forklift's load is its box.
            item.carried = true;
            const WorldBox& load = node.boxes.back();
            std::copy(load.R, load.R + 9, item.frame);
            item.origin = load.centre;
        }
        for (const WorldBox& b : node.boxes)
            boxCorners(b, item.corners);
    }
    // Measuring has to wait until every node has added its corners and the carried flag is
    // settled.
    for (KL_SimTrueItem& item : items)
        measure(item, scene.floorHeight);
    // The partition is stable so that the scene's order survives within both groups.
    std::stable_partition(items.begin(), items.end(), [](const KL_SimTrueItem& i) { return !i.carried; });
    return items;
}

KL_SimTrueItem KL_SimTrueUnion(const std::vector<KL_SimTrueItem>& items, double floorHeight)
{
    KL_SimTrueItem all;
    for (const KL_SimTrueItem& item : items) {
        all.name += (all.name.empty() ? "" : " + ") + item.name;
        all.objects.insert(all.objects.end(), item.objects.begin(), item.objects.end());
        all.corners.insert(all.corners.end(), item.corners.begin(), item.corners.end());
        all.moving = all.moving || item.moving;
        // Corners are kept in the measuring frame, so those of different items can be pooled; only
        // the frame to measure in has to be chosen. Gaps count: two 1000 mm boxes in line, 500 mm
        // apart, measure 2500 mm.
        if (item.carried && !all.carried) {
            all.carried = true;
            std::copy(item.frame, item.frame + 9, all.frame);
            all.origin = item.origin;
        }
    }
    measure(all, floorHeight);
    return all;
}

void KL_SimZone(const KL_SimRig& rig, double lo[2], double hi[2])
{
    constexpr double kMarginMm = 300.0;
    // Without cameras the limits stay inverted, and KL_SimInZone then finds nothing inside.
    lo[0] = lo[1] = kInf;
    hi[0] = hi[1] = -kInf;
    const auto add = [&](double x, double y) {
        lo[0] = std::min(lo[0], x - kMarginMm);
        hi[0] = std::max(hi[0], x + kMarginMm);
        lo[1] = std::min(lo[1], y - kMarginMm);
        hi[1] = std::max(hi[1], y + kMarginMm);
    };
    for (const KL_SimCamera& camera : rig.cameras) {
        add(camera.t[0], camera.t[1]);
        // The optical axis (camera z) down to the floor.
        const KL_SimVec axis(camera.R[2], camera.R[5], camera.R[8]);
        // A level or rising axis is left out, which also avoids dividing by zero. From 3000 mm
        // above the floor with axis (0.6, 0, -0.8), s is 3750 and the axis lands 2250 mm further
        // along x.
        if (axis.z < -1e-6) {
            const double s = (rig.scene.floorHeight - camera.t[2]) / axis.z;
            add(camera.t[0] + s * axis.x, camera.t[1] + s * axis.y);
        }
    }
}

bool KL_SimInZone(const KL_SimRig& rig, const KL_SimTrueItem& item)
{
    double lo[2], hi[2];
    KL_SimZone(rig, lo, hi);
    return item.centre[0] >= lo[0] && item.centre[0] <= hi[0] && item.centre[1] >= lo[1] && item.centre[1] <= hi[1];
}

std::vector<KL_SimSpan> KL_SimStillSpans(const KL_SimScene& scene)
{
    // Time 0 and infinity frame the list, so the last stretch is open-ended.
    std::vector<double> events = {0.0, kInf};
    std::vector<KL_SimSpan> moving;
    for (const KL_SimObject& o : scene.objects) {
        for (double e : {o.timeline.appear, o.timeline.leave})
            if (std::isfinite(e) && e > 0)
                events.push_back(e);
        const double duration = pathDuration(o.timeline);
        if (duration > 0) {
            const double start = motionStart(o.timeline);
            // A motion begun before time 0 is cut at 0 here, while the moving list keeps its real
            // start.
            events.push_back(std::max(0.0, start));
            events.push_back(std::max(0.0, start + duration));
            moving.push_back({start, start + duration});
        }
    }
    events.erase(std::remove_if(events.begin(), events.end(), [](double e) { return e < 0; }), events.end());
    std::sort(events.begin(), events.end());
    events.erase(std::unique(events.begin(), events.end()), events.end());
    std::vector<KL_SimSpan> spans;
    for (size_t i = 0; i + 1 < events.size(); ++i) {
        const KL_SimSpan s{events[i], events[i + 1]};
        // No event falls inside a stretch, so one probe speaks for all of it. An object moving
        // from 2 s to 6 s gives events 0, 2, 6 and infinity; the probe at 4 s drops the middle
        // stretch and the other two remain.
        const double mid = std::isfinite(s.to) ? (s.from + s.to) / 2 : s.from + 1.0;
        bool still = true;
        for (const KL_SimSpan& m : moving)
            still = still && !(mid >= m.from && mid < m.to);
        if (still && s.to > s.from)
            spans.push_back(s);
    }
    return spans;
}

bool KL_SimCaptureMoment(const KL_SimRig& rig, double& t, bool& carried, KL_SimSpan* span)
{
    const std::vector<KL_SimSpan> spans = KL_SimStillSpans(rig.scene);
    for (auto s = spans.begin(); s != spans.end(); ++s) {
        // Two seconds into the stretch, or halfway through a shorter one: 5 s to 8 s gives 6.5 s.
        // An endless stretch is taken as 4 s long, which also gives two seconds.
        const double length = std::isfinite(s->to) ? s->to - s->from : 4.0;
        const double at = s->from + std::min(2.0, length / 2);
        bool ground = false, load = false;
        for (const KL_SimTrueItem& item : KL_SimTrueItems(rig.scene, at)) {
            if (!KL_SimInZone(rig, item))
                continue;
            (item.carried ? load : ground) = true;
        }
        // When both kinds are in the zone, carried is true: the load goes first.
        if (ground || load) {
            t = at;
            carried = load;
            if (span)
                *span = *s;
            return true;
        }
    }
    // No still moment: a forklift's load seen while it drives through.
    double end = 0.0;
    for (const KL_SimObject& o : rig.scene.objects) {
        const double duration = pathDuration(o.timeline);
        if (duration > 0)
            end = std::max(end, std::max(0.0, motionStart(o.timeline)) + duration);
    }
    // Sampled every 0.02 s, so the moments found are exact only to that step.
    constexpr double kStep = 0.02;
    bool found = false;
    for (double at = 0.0; at <= end; at += kStep) {
        bool seen = false;
        for (const KL_SimTrueItem& item : KL_SimTrueItems(rig.scene, at))
            seen = seen || (item.carried && item.moving && KL_SimInZone(rig, item));
        if (seen && !found) {
            found = true;
            t = at;
            carried = true;
            if (span)
                span->from = span->to = at;
        }
        if (seen && span)
            span->to = at;
        // Stops when the load has left, so span covers the first pass only. If nothing is found,
        // t, carried and span keep the caller's values.
        if (found && !seen)
            break;
    }
    return found;
}

namespace {

// The first element of that name anywhere in the tree.
const boost::property_tree::ptree* findElement(const boost::property_tree::ptree& tree, const std::string& name)
{
    // Depth first, in document order. The pointer leads into the tree and is valid only as long as
    // the tree is.
    for (const auto& child : tree) {
        if (child.first == name)
            return &child.second;
        if (const auto* found = findElement(child.second, name))
            return found;
    }
    return nullptr;
}

double millimetresPer(const std::string& unit)
{
    if (unit == "in")
        return 25.4;
    if (unit == "cm")
        return 10.0;
    if (unit == "m")
        return 1000.0;
    // Millimetres, and any unit not named above.
    return 1.0;
}

}  // namespace

bool KL_SimReadPublished(const boost::property_tree::ptree& doc, KL_SimPublished& out)
{
    const boost::property_tree::ptree* dims = findElement(doc, "Dimensions");
    if (!dims)
        return false;
    // Missing entries fall back to these defaults, and so do numbers that cannot be parsed.
    // Attributes sit under <xmlattr>, where the XML parser of property_tree puts them.
    out.mode = dims->get<std::string>("ModeOfOperation", "Drop and Clear");
    out.unknown = dims->get<std::string>("<xmlattr>.UnknownDimensions", "false") == "true";
    out.reason = dims->get<std::string>("<xmlattr>.UnknownDimensionsReason", "");
    out.unit = dims->get<std::string>("<xmlattr>.DimUnit", "mm");
    out.mmPerUnit = millimetresPer(out.unit);
    const char* names[3] = {"Length", "Width", "Height"};
    for (int i = 0; i < 3; ++i)
        out.size[i] = dims->get<double>(names[i], 0.0);
    out.division = dims->get<double>("Division", 0.0);
    return true;
}
