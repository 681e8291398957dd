#include "sim/kl_sim_scene.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Surface ids: 1 the floor; objects (k + 1) << 16 | part << 4 | face << 1 | shade.
uint32_t surfaceId(uint32_t object, size_t part, int face, int shade)
{
    return (object << 16) | (static_cast<uint32_t>(part & 0xfff) << 4) | (static_cast<uint32_t>(face) << 1) |
           static_cast<uint32_t>(shade);
}

// Slab test of the ray against [lo, hi]; the entry and exit distances.
bool slabs(const KL_SimVec& o, const KL_SimVec& inv, const KL_SimVec& lo, const KL_SimVec& hi, double& tNear,
           double& tFar)
{
    tNear = -kInf;
    tFar = kInf;
    for (int a = 0; a < 3; ++a) {
        double t1 = (lo[a] - o[a]) * inv[a];
        double t2 = (hi[a] - o[a]) * inv[a];
        if (std::isnan(t1) || std::isnan(t2))   // ray in the slab's plane: inside or not
            return false;
        if (t1 > t2)
            std::swap(t1, t2);
        tNear = std::max(tNear, t1);
        tFar = std::min(tFar, t2);
    }
    return tNear <= tFar && tFar > 0.0;
}

KL_SimVec inverse(const KL_SimVec& d)
{
    return {1.0 / d.x, 1.0 / d.y, 1.0 / d.z};
}

// Box in its own frame (centre at the origin): nearest entry face.
bool hitBox(const KL_SimVec& o, const KL_SimVec& d, const KL_SimVec& half, double tMax, double& t, int& face,
            KL_SimVec& normal)
{
    double tNear = -kInf, tFar = kInf;
    int axis = -1;
    double sign = 0;
    for (int a = 0; a < 3; ++a) {
        const double da = d[a], oa = o[a], h = half[a];
        if (da == 0.0) {
            if (std::fabs(oa) > h)
                return false;
            continue;
        }
        double t1 = (-h - oa) / da, t2 = (h - oa) / da;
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
        if (tNear > tFar)
            return false;
    }
    // Seen from outside only: a ray starting inside a box sees through it.
    if (axis < 0 || !(tNear > 1e-9) || !(tNear < tMax))
        return false;
    t = tNear;
    face = axis * 2 + (sign > 0 ? 1 : 0);
    normal = KL_SimVec(axis == 0 ? sign : 0, axis == 1 ? sign : 0, axis == 2 ? sign : 0);
    return true;
}

} // namespace

bool KL_SimObject::poseAt(double t, double* R, KL_SimVec& T) const
{
    if (!(t >= timeline.appear && t < timeline.leave))
        return false;
    KL_SimVec p = position;
    double heading = yaw;
    const auto& path = timeline.path;
    if (!path.empty()) {
        p = path[0];
        const double t0 = std::isfinite(timeline.start) ? timeline.start : timeline.appear;
        double s = std::isfinite(t0) && t > t0 ? timeline.speed * (t - t0) : 0.0;
        size_t k = 0;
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

void KL_SimObject::localBounds(KL_SimVec& lo, KL_SimVec& hi) const
{
    lo = KL_SimVec(kInf, kInf, kInf);
    hi = KL_SimVec(-kInf, -kInf, -kInf);
    auto grow = [&](const KL_SimVec& p) {
        lo = KL_SimVec(std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z));
        hi = KL_SimVec(std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z));
    };
    for (const KL_SimPart& part : parts) {
        KL_SimVec h = part.half;
        if (part.kind == KL_SimPart::Disc)
            h = KL_SimVec(part.half.x, part.half.x, 0.0);
        else if (part.kind == KL_SimPart::Board)
            h = KL_SimVec(board.m_widthMM / 2.0 + board.m_marginMM, board.m_heightMM / 2.0 + board.m_marginMM, 0.0);
        for (int corner = 0; corner < 8; ++corner) {
            const KL_SimVec c((corner & 1) ? h.x : -h.x, (corner & 2) ? h.y : -h.y, (corner & 4) ? h.z : -h.z);
            grow(part.centre + KL_SimRotate(part.R, c));
        }
    }
}

KL_SimSnapshot KL_SimScene::snapshot(double t) const
{
    KL_SimSnapshot s;
    s.floor = floor;
    s.floorHeight = floorHeight;
    s.floorMaterial = floorMaterial;
    for (size_t k = 0; k < objects.size(); ++k) {
        const KL_SimObject& object = objects[k];
        KL_SimSnapshot::Placed p;
        if (object.parts.empty() || !object.poseAt(t, p.R, p.T))
            continue;
        p.object = &object;
        p.id = static_cast<uint32_t>(k + 1);
        KL_SimVec lo, hi;
        object.localBounds(lo, hi);
        p.lo = KL_SimVec(kInf, kInf, kInf);
        p.hi = KL_SimVec(-kInf, -kInf, -kInf);
        for (int corner = 0; corner < 8; ++corner) {
            const KL_SimVec c((corner & 1) ? hi.x : lo.x, (corner & 2) ? hi.y : lo.y, (corner & 4) ? hi.z : lo.z);
            const KL_SimVec w = p.T + KL_SimRotate(p.R, c);
            p.lo = KL_SimVec(std::min(p.lo.x, w.x), std::min(p.lo.y, w.y), std::min(p.lo.z, w.z));
            p.hi = KL_SimVec(std::max(p.hi.x, w.x), std::max(p.hi.y, w.y), std::max(p.hi.z, w.z));
        }
        // A little slack so that faces on the bounds are never missed.
        p.lo = p.lo - KL_SimVec(0.01, 0.01, 0.01);
        p.hi = p.hi + KL_SimVec(0.01, 0.01, 0.01);
        s.placed.push_back(p);
    }
    return s;
}

bool KL_SimSnapshot::trace(const KL_SimVec& origin, const KL_SimVec& dir, KL_SimHit& hit) const
{
    hit.t = kInf;
    if (floor && dir.z != 0.0) {
        const double t = (floorHeight - origin.z) / dir.z;
        if (t > 0.0) {
            hit.t = t;
            hit.normal = KL_SimVec(0, 0, dir.z < 0 ? 1 : -1);
            hit.material = floorMaterial;
            hit.surface = 1;
        }
    }
    const KL_SimVec inv = inverse(dir);
    for (const Placed& p : placed) {
        double tNear, tFar;
        if (!slabs(origin, inv, p.lo, p.hi, tNear, tFar) || tNear >= hit.t)
            continue;
        // The ray in the object's frame.
        const KL_SimVec o = KL_SimRotateBack(p.R, origin - p.T);
        const KL_SimVec d = KL_SimRotateBack(p.R, dir);
        const KL_SimObject& object = *p.object;
        for (size_t k = 0; k < object.parts.size(); ++k) {
            const KL_SimPart& part = object.parts[k];
            KL_SimVec po = o - part.centre, pd = d;
            if (!part.axisAligned) {
                po = KL_SimRotateBack(part.R, po);
                pd = KL_SimRotateBack(part.R, pd);
            }
            double t = 0.0;
            KL_SimVec n;
            int face = 0, shade = 0;
            const KL_SimMaterial* material = &part.material;
            if (part.kind == KL_SimPart::Box) {
                if (!hitBox(po, pd, part.half, hit.t, t, face, n))
                    continue;
            } else {
                // A disc or the board's face: the plane z = 0 of the part.
                if (pd.z == 0.0)
                    continue;
                t = -po.z / pd.z;
                if (!(t > 1e-9 && t < hit.t))
                    continue;
                const double u = po.x + t * pd.x, v = po.y + t * pd.y;
                if (part.kind == KL_SimPart::Disc) {
                    if (u * u + v * v > part.half.x * part.half.x)
                        continue;
                } else {
                    shade = object.board.shadeLocal(u, v);
                    if (shade < 0)
                        continue;
                    if (shade)
                        material = &part.dark;
                }
                n = KL_SimVec(0, 0, pd.z < 0 ? 1 : -1);
                face = pd.z < 0 ? 0 : 1;
            }
            hit.t = t;
            if (!part.axisAligned)
                n = KL_SimRotate(part.R, n);
            hit.normal = KL_SimRotate(p.R, n);
            hit.material = *material;
            hit.surface = surfaceId(p.id, k, face, shade);
        }
    }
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
        parts.push_back(boxPart(KL_SimVec(x, 0, z0 + th + blockHeight + th / 2), KL_SimVec(s.blockLength, W, th),
                                s.wood));
    // Deck boards along the length, spread evenly across the width.
    const int n = std::max(1, s.deckBoards);
    const double boardWidth = n == 1 ? W : std::min(W / n, 145.0);
    for (int i = 0; i < n; ++i) {
        const double y = n == 1 ? 0.0 : -W / 2 + boardWidth / 2 + i * (W - boardWidth) / (n - 1);
        parts.push_back(boxPart(KL_SimVec(0, y, z0 + s.height - th / 2), KL_SimVec(L, boardWidth, th), s.wood));
    }
    if (s.loadSize[0] > 0 && s.loadSize[1] > 0 && s.loadSize[2] > 0)
        parts.push_back(boxPart(KL_SimVec(s.loadOffset[0], s.loadOffset[1], z0 + s.height + s.loadSize[2] / 2),
                                KL_SimVec(s.loadSize[0], s.loadSize[1], s.loadSize[2]), s.load));
}

} // namespace

KL_SimObject KL_SimMakeBox(double length, double width, double height, const KL_SimMaterial& material)
{
    KL_SimObject o;
    o.kind = "box";
    o.parts.push_back(boxPart(KL_SimVec(0, 0, height / 2), KL_SimVec(length, width, height), material));
    return o;
}

KL_SimObject KL_SimMakePallet(const KL_SimPalletSpec& spec)
{
    KL_SimObject o;
    o.kind = "pallet";
    addPallet(o.parts, spec, 0.0);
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
    const double carriageBottom = std::max(0.0, bladeTop - s.bladeThickness - 100.0);
    const double carriageTop = markerZ - 16.0;
    o.parts.push_back(boxPart(KL_SimVec(0, -s.carriageThickness / 2, (carriageBottom + carriageTop) / 2),
                              KL_SimVec(s.carriageWidth, s.carriageThickness, carriageTop - carriageBottom), s.steel));
    // Marker brackets and discs.
    for (int i = 0; i < 2; ++i) {
        const double x = (i == 0 ? -0.5 : 0.5) * s.markerDistance;
        const double d = s.markerDiameters[i];
        o.parts.push_back(boxPart(KL_SimVec(x, -s.markerSetback, markerZ - 8.5), KL_SimVec(d + 20, d + 20, 15.0),
                                  s.steel));
        o.parts.push_back(discPart(KL_SimVec(x, -s.markerSetback, markerZ), d, s.marker));
    }
    // Mast and truck body behind the carriage.
    const double mastY = -s.carriageThickness - 100.0;
    o.parts.push_back(boxPart(KL_SimVec(0, mastY, (markerZ + 400.0) / 2), KL_SimVec(s.carriageWidth * 0.8, 200.0,
                                                                                    markerZ + 400.0), s.steel));
    const double bodyY = mastY - 100.0 - s.truckLength / 2;
    o.parts.push_back(boxPart(KL_SimVec(0, bodyY, s.truckHeight / 2), KL_SimVec(s.truckWidth, s.truckLength,
                                                                                  s.truckHeight), s.body));
    // Load on the blades (it follows their incline).
    if (s.loadSize[0] > 0 && s.loadSize[1] > 0 && s.loadSize[2] > 0) {
        const double depth = s.loadSize[1];
        double z = 0.0;   // the load's underside above the blades' top
        if (s.loadOnPallet) {
            // The blades run through the pallet under its stringers.
            KL_SimPalletSpec pallet;
            pallet.length = s.loadSize[0];
            pallet.width = depth;
            const double base = -(pallet.height - 2 * pallet.boardThickness);
            std::vector<KL_SimPart> parts;
            addPallet(parts, pallet, base);
            for (KL_SimPart& p : parts) {
                const KL_SimVec local = p.centre + KL_SimVec(0, s.loadSetback + depth / 2, 0);
                o.parts.push_back(tiltedBoxPart(heel, local, p.half * 2.0, s.bladeIncline, p.material));
            }
            z = base + pallet.height;
        }
        const KL_SimVec local(0, s.loadSetback + depth / 2, z + s.loadSize[2] / 2);
        o.parts.push_back(tiltedBoxPart(heel, local, KL_SimVec(s.loadSize[0], depth, s.loadSize[2]), s.bladeIncline,
                                        s.load));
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
    part.centre = KL_SimVec(0, 0, board.m_thicknessMM);
    part.material = light;
    part.dark = dark;
    o.parts.push_back(part);
    o.position = KL_SimVec(board.m_centerX, board.m_centerY, 0.0);
    o.yaw = board.m_yaw;
    return o;
}
