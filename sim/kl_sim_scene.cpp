/*
 * Builds dock objects from boxes, discs and board faces, places them for one moment and finds what
 * a ray meets first. The KL_SimMake functions lay out parts in the object's own frame; snapshot()
 * takes each object's pose from poseAt, skips absent ones and turns the parts into the measuring
 * frame. A raycaster then carries one ray origin into every part's frame, and its trace tests the
 * floor before the parts, all of them shortening the same hit.t. Snapshots point into the scene's
 * objects and a raycaster refers to its snapshot, so neither may change while rays are traced.
 */
#include "sim/kl_sim_scene.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Surface ids: 1 the floor; objects (k + 1) << 16 | part << 4 | face << 1 | shade.
uint32_t surfaceId(uint32_t object, size_t part, int face, int shade)
{
    // Face takes bits 1 to 3 and shade bit 0, so part 2 of the first object, face 3, gives 65536 +
    // 32 + 6 = 65574. Objects count from 1, which keeps their ids clear of the floor's. The part
    // index keeps 12 bits, so parts 4096 apart in one object would share ids.
    return (object << 16) | (static_cast<uint32_t>(part & 0xfff) << 4) | (static_cast<uint32_t>(face) << 1) |
           static_cast<uint32_t>(shade);
}

// Box in its own frame (centre at the origin): nearest entry face.
bool hitBox(const KL_SimVec& o, const KL_SimVec& d, const KL_SimVec& half, double tMax, double& t, int& face,
            KL_SimVec& normal)
{
    // The ray is inside the box where its intervals between the three pairs of faces overlap:
    // tNear is the latest entry so far, tFar the earliest exit.
    double tNear = -kInf, tFar = kInf;
    int axis = -1;
    double sign = 0;
    for (int a = 0; a < 3; ++a) {
        const double da = d[a], oa = o[a], h = half[a];
        // A ray parallel to this pair of faces never crosses them, so it either misses or leaves
        // the interval as it is. Dividing by zero here could give NaN for an origin lying exactly
        // on a face.
        if (da == 0.0) {
            if (std::fabs(oa) > h)
                return false;
            continue;
        }
        const double inv = 1.0 / da;
        double t1 = (-h - oa) * inv, t2 = (h - oa) * inv;
        // Travelling towards +a the ray enters through the -h face, whose outward normal is
        // negative; the swap below handles the other direction. With h = 100, oa = -500 and da = 1
        // it enters at 400 and leaves at 600.
        double s1 = -1;
        if (t1 > t2) {
            std::swap(t1, t2);
            s1 = 1;
        }
        if (t1 > tNear) {
            tNear = t1;
            axis = a;
            sign = s1;
        }
        tFar = std::min(tFar, t2);
        if (tNear > tFar || tNear >= tMax)
            return false;
    }
    // Seen from outside only: a ray starting inside a box sees through it.
    if (axis < 0 || !(tNear > 1e-9) || !(tNear < tMax))
        return false;
    t = tNear;
    // Faces count -x, +x, -y, +y, -z, +z as 0 to 5, which fits the three bits surfaceId leaves for
    // them.
    face = axis * 2 + (sign > 0 ? 1 : 0);
    normal = KL_SimVec(axis == 0 ? sign : 0, axis == 1 ? sign : 0, axis == 2 ? sign : 0);
    return true;
}

}  // namespace

bool KL_SimObject::poseAt(double t, double* R, KL_SimVec& T) const
{
    // The object is present at `appear` itself and already absent at `leave`. R and T are left
    // untouched when this returns false.
    if (!(t >= timeline.appear && t < timeline.leave))
        return false;
    KL_SimVec p = position;
    double heading = yaw;
    const auto& path = timeline.path;
    // A path replaces `position` altogether, even when it has a single point.
    if (!path.empty()) {
        p = path[0];
        // Without a finite start, motion counts from `appear`; if that is infinite too, the object
        // waits at the first point. A finite start before `appear` means the object shows up
        // already under way.
        const double t0 = std::isfinite(timeline.start) ? timeline.start : timeline.appear;
        double s = std::isfinite(t0) && t > t0 ? timeline.speed * (t - t0) : 0.0;
        size_t k = 0;
        // Uses up the travelled distance s segment by segment. For points (0, 0), (1000, 0),
        // (1000, 500) and s = 1200, the first segment takes 1000 and the remaining 200 puts the
        // object at (1000, 200). When the path runs out, p is the last point and the heading stays
        // that of the last segment with a length.
        for (; k + 1 < path.size(); ++k) {
            const KL_SimVec seg = path[k + 1] - path[k];
            const double len = seg.norm();
            if (timeline.followPath && len > 0)
                heading = yaw + std::atan2(seg.y, seg.x);
            if (s <= len) {
                p = len > 0 ? path[k] + seg * (s / len) : path[k];
                break;
            }
            s -= len;
            p = path[k + 1];
        }
    }
    KL_SimYawTiltPitch(heading, tilt, pitch, R);
    T = p;
    return true;
}

KL_SimSnapshot KL_SimScene::snapshot(double t) const
{
    KL_SimSnapshot s;
    s.floor = floor;
    s.floorHeight = floorHeight;
    s.floorMaterial = floorMaterial;
    for (size_t k = 0; k < objects.size(); ++k) {
        const KL_SimObject& object = objects[k];
        double R[9];
        KL_SimVec T;
        if (!object.poseAt(t, R, T))
            continue;
        // With both diagonal terms exactly 1 the rotation is the identity, so the raycaster can
        // skip rotating for such parts. A box yawed by half a turn does not qualify and takes the
        // general way.
        const bool upright = R[8] == 1.0 && R[0] == 1.0;
        for (size_t i = 0; i < object.parts.size(); ++i) {
            const KL_SimPart& part = object.parts[i];
            // w.part and w.board point into the scene's own vectors; adding objects or parts there
            // may reallocate them and leave the snapshot dangling.
            KL_SimWorldPart w;
            w.kind = part.kind;
            w.part = &part;
            w.board = &object.board;
            w.surface = surfaceId(static_cast<uint32_t>(k + 1), i, 0, 0);
            w.centre = T + KL_SimRotate(R, part.centre);
            if (part.axisAligned)
                std::copy(R, R + 9, w.R);
            else
                KL_SimMatMul(R, part.R, w.R);
            // A part marked axisAligned has its own R ignored above, so whoever turns a part must
            // also clear that flag, as tiltedBoxPart does.
            w.aligned = part.axisAligned && upright;
            s.parts.push_back(w);
        }
    }
    return s;
}

void KL_SimWorldPart::corners(KL_SimVec out[8]) const
{
    // Discs and boards take their extent from other fields than a box and have no thickness, so
    // their corners c and c + 4 coincide. Bits 0, 1 and 2 of c choose the positive side in x, y
    // and z.
    KL_SimVec h = part->half;
    if (kind == KL_SimPart::Disc)
        h = KL_SimVec(part->half.x, part->half.x, 0.0);
    else if (kind == KL_SimPart::Board)
        h = KL_SimVec(board->m_widthMM / 2.0 + board->m_marginMM, board->m_heightMM / 2.0 + board->m_marginMM, 0.0);
    for (int c = 0; c < 8; ++c)
        out[c] = centre + KL_SimRotate(R, KL_SimVec((c & 1) ? h.x : -h.x, (c & 2) ? h.y : -h.y, (c & 4) ? h.z : -h.z));
}

bool KL_SimSnapshot::trace(const KL_SimVec& origin, const KL_SimVec& dir, KL_SimHit& hit) const
{
    // Every call transforms the origin into all parts again; for many rays from one point, build
    // one KL_SimRaycaster and reuse it.
    return KL_SimRaycaster(*this, origin).trace(dir, hit);
}

KL_SimRaycaster::KL_SimRaycaster(const KL_SimSnapshot& snap, const KL_SimVec& o) : snapshot(snap), origin(o)
{
    // m_local runs parallel to snapshot.parts and is computed only here, so changing `origin` or
    // the parts afterwards would make part hits disagree with the floor's.
    m_local.reserve(snap.parts.size());
    for (const KL_SimWorldPart& p : snap.parts)
        m_local.push_back(p.aligned ? origin - p.centre : KL_SimRotateBack(p.R, origin - p.centre));
}

// Also starts the search: hit.t becomes infinite before anything is tested, so this must run ahead
// of partHit. On a miss the other fields of hit keep their old contents.
bool KL_SimRaycaster::floorHit(const KL_SimVec& dir, KL_SimHit& hit) const
{
    hit.t = kInf;
    if (!snapshot.floor || dir.z == 0.0)
        return false;
    const double t = (snapshot.floorHeight - origin.z) / dir.z;
    if (!(t > 0.0))
        return false;
    hit.t = t;
    hit.normal = KL_SimVec(0, 0, dir.z < 0 ? 1 : -1);
    hit.material = snapshot.floorMaterial;
    hit.surface = 1;
    return true;
}

// Replaces hit only when this part is strictly nearer than hit.t, so on a tie the floor or the
// earlier part stays. Rotation keeps lengths, so t found in the part's frame compares directly
// with t from other parts.
void KL_SimRaycaster::partHit(size_t k, const KL_SimVec& dir, KL_SimHit& hit) const
{
    const KL_SimWorldPart& p = snapshot.parts[k];
    const KL_SimVec& o = m_local[k];
    const KL_SimVec d = p.aligned ? dir : KL_SimRotateBack(p.R, dir);
    double t = 0.0;
    KL_SimVec n;
    int face = 0, shade = 0;
    const KL_SimMaterial* material = &p.part->material;
    if (p.kind == KL_SimPart::Box) {
        if (!hitBox(o, d, p.part->half, hit.t, t, face, n))
            return;
    } else {
        // A disc or the board's face: the plane z = 0 of the part.
        if (d.z == 0.0)
            return;
        t = -o.z / d.z;
        if (!(t > 1e-9 && t < hit.t))
            return;
        const double u = o.x + t * d.x, v = o.y + t * d.y;
        if (p.kind == KL_SimPart::Disc) {
            if (u * u + v * v > p.part->half.x * p.part->half.x)
                return;
        } else {
            // A negative shade means the point is off the board and the ray passes on. Otherwise
            // the shade goes into bit 0 of the surface id, which keeps light and dark squares
            // apart as surfaces.
            shade = p.board->shadeLocal(u, v);
            if (shade < 0)
                return;
            if (shade)
                material = &p.part->dark;
        }
        // Discs and boards can be hit from both sides; the normal is turned against the ray, and
        // the back counts as face 1.
        n = KL_SimVec(0, 0, d.z < 0 ? 1 : -1);
        face = d.z < 0 ? 0 : 1;
    }
    hit.t = t;
    hit.normal = p.aligned ? n : KL_SimRotate(p.R, n);
    hit.material = *material;
    hit.surface = p.surface | (static_cast<uint32_t>(face) << 1) | static_cast<uint32_t>(shade);
}

bool KL_SimRaycaster::trace(const KL_SimVec& dir, KL_SimHit& hit) const
{
    floorHit(dir, hit);
    for (size_t k = 0; k < snapshot.parts.size(); ++k)
        partHit(k, dir, hit);
    return std::isfinite(hit.t);
}

// The indices refer to snapshot.parts and are not checked. The result is the true nearest hit only
// if the list holds every part the ray could meet; repeated indices do no harm.
bool KL_SimRaycaster::trace(const KL_SimVec& dir, const int32_t* parts, size_t count, KL_SimHit& hit) const
{
    floorHit(dir, hit);
    for (size_t i = 0; i < count; ++i)
        partHit(static_cast<size_t>(parts[i]), dir, hit);
    return std::isfinite(hit.t);
}

// ---- Objects ----

namespace {

KL_SimPart boxPart(const KL_SimVec& centre, const KL_SimVec& size, const KL_SimMaterial& material)
{
    KL_SimPart part;
    part.kind = KL_SimPart::Box;
    part.centre = centre;
    part.half = size * 0.5;
    part.material = material;
    return part;
}

// A box part turned about the object's x axis by angle, about pivot.
KL_SimPart tiltedBoxPart(const KL_SimVec& pivot, const KL_SimVec& offset, const KL_SimVec& size, double angle,
                         const KL_SimMaterial& material)
{
    // Offset runs from the pivot to the box's centre before turning. Boxes given the same pivot
    // and angle therefore turn together as one rigid body.
    KL_SimPart part = boxPart(KL_SimVec(), size, material);
    KL_SimYawTiltPitch(0.0, angle, 0.0, part.R);
    part.axisAligned = angle == 0.0;
    part.centre = pivot + KL_SimRotate(part.R, offset);
    return part;
}

KL_SimPart discPart(const KL_SimVec& centre, double diameter, const KL_SimMaterial& material)
{
    KL_SimPart part;
    part.kind = KL_SimPart::Disc;
    part.centre = centre;
    part.half = KL_SimVec(diameter / 2, diameter / 2, 0);
    part.material = material;
    return part;
}

// Pallet parts with the footprint centred on (0, 0) and the underside at z0.
void addPallet(std::vector<KL_SimPart>& parts, const KL_SimPalletSpec& s, double z0)
{
    const double L = s.length, W = s.width, th = s.boardThickness;
    // The height holds three layers of boards and the blocks: 144 - 3 x 22 leaves 78 mm. The lower
    // limit keeps the blocks from getting a zero or negative height.
    const double blockHeight = std::max(1.0, s.height - 3 * th);
    // Bottom boards along the length, under the three rows of blocks.
    const double rows[3] = {-W / 2 + s.blockWidth / 2, 0.0, W / 2 - s.blockWidth / 2};
    const double cols[3] = {-L / 2 + s.blockLength / 2, 0.0, L / 2 - s.blockLength / 2};
    for (double y : rows)
        parts.push_back(boxPart(KL_SimVec(0, y, z0 + th / 2), KL_SimVec(L, s.blockWidth, th), s.wood));
    for (double y : rows)
        for (double x : cols)
            parts.push_back(boxPart(KL_SimVec(x, y, z0 + th + blockHeight / 2),
                                    KL_SimVec(s.blockLength, s.blockWidth, blockHeight), s.wood));
    // Stringer boards across, on the blocks.
    for (double x : cols)
        parts.push_back(
            boxPart(KL_SimVec(x, 0, z0 + th + blockHeight + th / 2), KL_SimVec(s.blockLength, W, th), s.wood));
    // Deck boards along the length, spread evenly across the width.
    const int n = std::max(1, s.deckBoards);
    // For 5 boards on 800 mm the width is min(160, 145) = 145 and the centres lie 655 / 4 = 163.75
    // apart, from -327.5 to 327.5, so the outer boards end flush with the pallet. A single board
    // covers the full width, which also avoids dividing by n - 1 = 0.
    const double boardWidth = n == 1 ? W : std::min(W / n, 145.0);
    for (int i = 0; i < n; ++i) {
        const double y = n == 1 ? 0.0 : -W / 2 + boardWidth / 2 + i * (W - boardWidth) / (n - 1);
        parts.push_back(boxPart(KL_SimVec(0, y, z0 + s.height - th / 2), KL_SimVec(L, boardWidth, th), s.wood));
    }
    if (s.loadSize[0] > 0 && s.loadSize[1] > 0 && s.loadSize[2] > 0)
        parts.push_back(boxPart(KL_SimVec(s.loadOffset[0], s.loadOffset[1], z0 + s.height + s.loadSize[2] / 2),
                                KL_SimVec(s.loadSize[0], s.loadSize[1], s.loadSize[2]), s.load));
}

}  // namespace

KL_SimObject KL_SimMakeBox(double length, double width, double height, const KL_SimMaterial& material)
{
    KL_SimObject o;
    o.kind = "box";
    o.parts.push_back(boxPart(KL_SimVec(0, 0, height / 2), KL_SimVec(length, width, height), material));
    o.parts.back().role = KL_SimPart::Freight;
    return o;
}

KL_SimObject KL_SimMakePallet(const KL_SimPalletSpec& spec)
{
    KL_SimObject o;
    o.kind = "pallet";
    addPallet(o.parts, spec, 0.0);
    // Covers the load as well, since addPallet appends it to the same list.
    for (KL_SimPart& part : o.parts)
        part.role = KL_SimPart::Freight;
    return o;
}

KL_SimObject KL_SimMakeForklift(const KL_SimForkliftSpec& s)
{
    KL_SimObject o;
    o.kind = "forklift";
    const double bladeTop = s.bladeHeight;
    // Blades: from the heel (y = 0) forwards, turned tips-up about the heel's top edge.
    const KL_SimVec heel(0, 0, bladeTop);
    for (double side : {-0.5, 0.5}) {
        const KL_SimVec pivot(side * s.bladeSpacing, 0, bladeTop);
        o.parts.push_back(tiltedBoxPart(pivot, KL_SimVec(0, s.bladeLength / 2, -s.bladeThickness / 2),
                                        KL_SimVec(s.bladeWidth, s.bladeLength, s.bladeThickness), s.bladeIncline,
                                        s.steel));
    }
    // Carriage: a plate behind the blades, from below their bottom to just under the markers.
    const double markerZ = bladeTop + s.markerHeight;
    // With the default sizes the plate runs from 150 - 45 - 100 = 5 mm up to 650 - 16 = 634 mm,
    // where the marker brackets begin.
    const double carriageBottom = std::max(0.0, bladeTop - s.bladeThickness - 100.0);
    const double carriageTop = markerZ - 16.0;
    o.parts.push_back(boxPart(KL_SimVec(0, -s.carriageThickness / 2, (carriageBottom + carriageTop) / 2),
                              KL_SimVec(s.carriageWidth, s.carriageThickness, carriageTop - carriageBottom), s.steel));
    // Marker brackets and discs.
    for (int i = 0; i < 2; ++i) {
        const double x = (i == 0 ? -0.5 : 0.5) * s.markerDistance;
        const double d = s.markerDiameters[i];
        o.parts.push_back(
            boxPart(KL_SimVec(x, -s.markerSetback, markerZ - 8.5), KL_SimVec(d + 20, d + 20, 15.0), s.steel));
        // The bracket's top lies 1 mm below the disc (8.5 - 7.5), so a ray from above meets the
        // disc first instead of tying with the bracket.
        o.parts.push_back(discPart(KL_SimVec(x, -s.markerSetback, markerZ), d, s.marker));
    }
    // Mast and truck body behind the carriage.
    const double mastY = -s.carriageThickness - 100.0;
    o.parts.push_back(boxPart(KL_SimVec(0, mastY, (markerZ + 400.0) / 2),
                              KL_SimVec(s.carriageWidth * 0.8, 200.0, markerZ + 400.0), s.steel));
    const double bodyY = mastY - 100.0 - s.truckLength / 2;
    o.parts.push_back(
        boxPart(KL_SimVec(0, bodyY, s.truckHeight / 2), KL_SimVec(s.truckWidth, s.truckLength, s.truckHeight), s.body));
    // Load on the blades (it follows their incline).
    if (s.loadSize[0] > 0 && s.loadSize[1] > 0 && s.loadSize[2] > 0) {
        const double depth = s.loadSize[1];
        double z = 0.0;  // the load's underside above the blades' top
        if (s.loadOnPallet) {
            // The blades run through the pallet under its stringers.
            KL_SimPalletSpec pallet;
            pallet.length = s.loadSize[0];
            pallet.width = depth;
            // Lowers the pallet until its stringers' underside is level with the blades' top: 144
            // - 2 x 22 = 100 mm down. The load then starts at z = -100 + 144 = 44.
            const double base = -(pallet.height - 2 * pallet.boardThickness);
            std::vector<KL_SimPart> parts;
            addPallet(parts, pallet, base);
            for (KL_SimPart& p : parts) {
                const KL_SimVec local = p.centre + KL_SimVec(0, s.loadSetback + depth / 2, 0);
                // The pallet's parts are all unturned boxes, so centre and size are enough to
                // rebuild them about the heel, the pivot the load uses too; pallet and load stay
                // together at any incline.
                o.parts.push_back(tiltedBoxPart(heel, local, p.half * 2.0, s.bladeIncline, p.material));
                o.parts.back().role = KL_SimPart::Carried;
            }
            z = base + pallet.height;
        }
        const KL_SimVec local(0, s.loadSetback + depth / 2, z + s.loadSize[2] / 2);
        o.parts.push_back(
            tiltedBoxPart(heel, local, KL_SimVec(s.loadSize[0], depth, s.loadSize[2]), s.bladeIncline, s.load));
        o.parts.back().role = KL_SimPart::Carried;
    }
    return o;
}

KL_SimObject KL_SimMakeCheckerboard(const KL_SimCheckerboard& board, const KL_SimMaterial& light,
                                    const KL_SimMaterial& dark)
{
    KL_SimObject o;
    o.kind = "checkerboard";
    o.board = board;
    KL_SimPart part;
    part.kind = KL_SimPart::Board;
    // Only the top face exists, without sides, so a shallow ray can pass beneath it to the floor.
    // The part's `half` stays unset because corners() and partHit take the extent from the board.
    part.centre = KL_SimVec(0, 0, board.m_thicknessMM);
    part.material = light;
    part.dark = dark;
    o.parts.push_back(part);
    o.position = KL_SimVec(board.m_centerX, board.m_centerY, 0.0);
    o.yaw = board.m_yaw;
    return o;
}
