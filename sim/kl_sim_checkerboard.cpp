/*
 * Casts pinhole-camera rays at a flat checkerboard on the floor to make grey and XYZ images, and
 * projects the same board's inner corners by formula. The camera pose serves both directions:
 * Caster turns pixel rays into the floor frame, and toCameraAxes brings hits and corners back.
 * KL_RenderCheckerboard samples the pixel corners first, then the centres, and supersamples where
 * they disagree. Rendering and projection share one pixel convention, with whole coordinates at
 * pixel centres.
 */
#include "sim/kl_sim_checkerboard.h"

#include <algorithm>
#include <cmath>

// The rightmost factor acts first, so a camera vector is tilted, flipped to look down, then
// turned. With yaw and tilt 0 the result is diag(1, -1, -1): image x follows floor x, image y runs
// against floor y, and the optical axis points to the floor.
KL_SimCheckerCamera KL_SimCheckerCamera::lookingDown(double x, double y, double z, double yaw, double tilt)
{
    // R = Rz(yaw) * diag(1, -1, -1) * Rx(tilt)
    const double cz = std::cos(yaw), sz = std::sin(yaw), ct = std::cos(tilt), st = std::sin(tilt);
    const double Rz[9] = {cz, -sz, 0, sz, cz, 0, 0, 0, 1};
    const double D[9] = {1, 0, 0, 0, -1, 0, 0, 0, -1};
    const double Rx[9] = {1, 0, 0, 0, ct, -st, 0, st, ct};
    double A[9] = {0};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k)
                A[r * 3 + c] += Rz[r * 3 + k] * D[k * 3 + c];
    // Image size, focal length and principal point keep the struct's defaults; a caller with other
    // optics sets them on the returned camera.
    KL_SimCheckerCamera cam;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            double v = 0;
            for (int k = 0; k < 3; ++k)
                v += A[r * 3 + k] * Rx[k * 3 + c];
            cam.m_rotation[r * 3 + c] = v;
        }
    cam.m_location[0] = x;
    cam.m_location[1] = y;
    cam.m_location[2] = z;
    return cam;
}

// A board of 8 x 7 blocks gives 7 * 6 = 42 corners, since the outer edges of the pattern are left
// out. With the default sizes the first one has r = 6, k = 1: lu = -559 + 139.75 = -419.25 and lw
// = -491 + 841.71 = 350.71, before the yaw and centre are applied.
std::vector<std::vector<double>> KL_SimCheckerboard::innerCorners() const
{
    std::vector<std::vector<double>> out;
    const double sw = double(m_widthMM) / m_blocksWidth, sh = double(m_heightMM) / m_blocksHeight;
    const double c = std::cos(m_yaw), s = std::sin(m_yaw);
    for (int r = m_blocksHeight - 1; r >= 1; --r)
        for (int k = 1; k < m_blocksWidth; ++k) {
            const double lu = -m_widthMM / 2.0 + k * sw, lw = -m_heightMM / 2.0 + r * sh;
            // The height is the board's thickness because the pattern lies on its top face, the
            // same plane that Caster::cast intersects.
            out.push_back({m_centerX + lu * c - lw * s, m_centerY + lu * s + lw * c, double(m_thicknessMM)});
        }
    return out;
}

int KL_SimCheckerboard::shadeLocal(double lu, double lw) const
{
    const double hw = m_widthMM / 2.0, hh = m_heightMM / 2.0;
    // Written as a negated "inside" test so that a NaN coordinate also counts as off the board.
    if (!(std::fabs(lu) <= hw + m_marginMM && std::fabs(lw) <= hh + m_marginMM))
        return -1;
    bool dark = false;
    // The strict comparison leaves the pattern's own edge to the margin and keeps both block
    // indices from reaching the block count. By default (0, 0) falls in block (4, 3), an odd sum
    // and so light, while block (0, 0) is dark.
    if (std::fabs(lu) < hw && std::fabs(lw) < hh) {
        const int iu = static_cast<int>(std::floor((lu + hw) / (double(m_widthMM) / m_blocksWidth)));
        const int iw = static_cast<int>(std::floor((lw + hh) / (double(m_heightMM) / m_blocksHeight)));
        dark = ((iu + iw) % 2) == 0;
    }
    return dark != m_inverted ? 1 : 0;
}

namespace {

// Floor-frame point -> camera axes: R^T (P - location).
void toCameraAxes(const KL_SimCheckerCamera& cam, const double* P, double* p)
{
    const double* R = cam.m_rotation;
    const double* C = cam.m_location;
    const double q[3] = {P[0] - C[0], P[1] - C[1], P[2] - C[2]};
    // Reading the matrix by columns applies its transpose, which is its inverse because a rotation
    // is orthonormal.
    for (int r = 0; r < 3; ++r)
        p[r] = R[r] * q[0] + R[3 + r] * q[1] + R[6 + r] * q[2];
}

// Point in the floor frame and its grey; a grey of -1 means the ray met nothing and p holds no
// position.
struct Hit {
    double p[3];
    int grey;
};

// Per-render constants of the ray caster.
struct Caster {
    const KL_SimCheckerCamera& cam;
    const KL_SimCheckerboard* board;
    const KL_SimCheckerLevels& lv;
    double c = 1, s = 0;

    Caster(const KL_SimCheckerCamera& camera, const KL_SimCheckerboard* b, const KL_SimCheckerLevels& levels)
        : cam(camera), board(b), lv(levels)
    {
        if (board) {
            c = std::cos(board->m_yaw);
            s = std::sin(board->m_yaw);
        }
    }

    // Grey level of the board's top face at (x, y); -1 off the board.
    int shade(double x, double y) const
    {
        // Undoes the board's centre and yaw to reach its own axes. It dereferences board, so cast
        // calls it after its null check.
        const double dx = x - board->m_centerX, dy = y - board->m_centerY;
        const int shadeClass = board->shadeLocal(dx * c + dy * s, -dx * s + dy * c);
        return shadeClass < 0 ? -1 : (shadeClass ? lv.m_dark : lv.m_light);
    }

    Hit cast(double u, double v) const
    {
        // The direction has z = 1 and is not normalised, so t below is the depth along the optical
        // axis, not the distance along the ray.
        const double dc[3] = {(u - cam.m_cx) / cam.m_focal, (v - cam.m_cy) / cam.m_focal, 1.0};
        double d[3];
        for (int r = 0; r < 3; ++r)
            d[r] =
                cam.m_rotation[r * 3] * dc[0] + cam.m_rotation[r * 3 + 1] * dc[1] + cam.m_rotation[r * 3 + 2] * dc[2];
        const double* C = cam.m_location;
        // A level or rising ray cannot reach the floor from above; leaving here also keeps the
        // divisions by d[2] away from zero.
        if (d[2] >= 0)
            return Hit{{0, 0, 0}, -1};
        if (board) {
            // The top face is tried before the floor because it is nearer. From 3000 mm straight
            // down, t = (5 - 3000) / -1 = 2995; a ray that passes beside the board goes on to the
            // floor.
            const double t = (board->m_thicknessMM - C[2]) / d[2];
            if (t > 0) {
                const double P[3] = {C[0] + t * d[0], C[1] + t * d[1], C[2] + t * d[2]};
                const int grey = shade(P[0], P[1]);
                if (grey >= 0)
                    return Hit{{P[0], P[1], P[2]}, grey};
            }
        }
        const double t = -C[2] / d[2];
        return Hit{{C[0] + t * d[0], C[1] + t * d[1], 0.0}, lv.m_floor};
    }
};

}  // namespace

KL_SimCheckerFrame KL_RenderCheckerboard(const KL_SimCheckerCamera& cam, const KL_SimCheckerboard* board,
                                         const KL_SimCheckerLevels& levels, int ss)
{
    KL_SimCheckerFrame f;
    f.m_width = cam.m_width;
    f.m_height = cam.m_height;
    const size_t n = static_cast<size_t>(cam.m_width) * cam.m_height;
    f.m_gray.assign(n, 0);
    f.m_x.assign(n, 0);
    f.m_y.assign(n, 0);
    f.m_z.assign(n, 0);
    if (ss < 1)
        ss = 1;
    const Caster caster(cam, board, levels);
    // Grey at every pixel corner; a pixel whose corners and centre agree is
    // uniform, only the others are supersampled.
    const int gw = cam.m_width + 1;
    // One more row and column than there are pixels, so neighbouring pixels share the rays at
    // their common corners.
    std::vector<int> cornerGrey(static_cast<size_t>(gw) * (cam.m_height + 1));
    for (int v = 0; v <= cam.m_height; ++v)
        for (int u = 0; u <= cam.m_width; ++u)
            cornerGrey[static_cast<size_t>(v) * gw + u] = caster.cast(u - 0.5, v - 0.5).grey;
    for (int v = 0; v < cam.m_height; ++v)
        for (int u = 0; u < cam.m_width; ++u) {
            const size_t idx = static_cast<size_t>(v) * cam.m_width + u;
            const Hit c = caster.cast(u, v);
            const size_t g = static_cast<size_t>(v) * gw + u;
            if (cornerGrey[g] == c.grey && cornerGrey[g + 1] == c.grey && cornerGrey[g + gw] == c.grey &&
                cornerGrey[g + gw + 1] == c.grey) {
                f.m_gray[idx] = c.grey < 0 ? 0 : c.grey;
            } else {
                double sum = 0;
                int count = 0;
                for (int i = 0; i < ss; ++i)
                    for (int j = 0; j < ss; ++j) {
                        // Sample positions are centred in the sub-cells: ss = 4 gives offsets
                        // -0.375, -0.125, 0.125 and 0.375 from the pixel centre.
                        const Hit h = caster.cast(u + (j + 0.5) / ss - 0.5, v + (i + 0.5) / ss - 0.5);
                        // Rays that miss the floor stay out of the mean, so a pixel on the horizon
                        // is not darkened by them. Eight samples of 30 and eight of 220 give 125.
                        if (h.grey >= 0) {
                            sum += h.grey;
                            ++count;
                        }
                    }
                f.m_gray[idx] = count ? static_cast<int32_t>(std::lround(sum / count)) : 0;
            }
            // XYZ comes from the centre ray alone, because averaging across an edge would give a
            // point on neither surface. A centre that misses keeps zeros even if other samples
            // gave the pixel a grey.
            if (c.grey < 0)
                continue;
            double p[3];
            toCameraAxes(cam, c.p, p);
            f.m_x[idx] = static_cast<int32_t>(std::lround(p[0]));
            f.m_y[idx] = static_cast<int32_t>(std::lround(p[1]));
            f.m_z[idx] = static_cast<int32_t>(std::lround(p[2]));
        }
    return f;
}

std::vector<int32_t> KL_SimCheckerFrame::xyzif() const
{
    const size_t n = m_gray.size();
    // The fifth plane, the flags, stays zero.
    std::vector<int32_t> out(5 * n, 0);
    std::copy(m_x.begin(), m_x.end(), out.begin());
    std::copy(m_y.begin(), m_y.end(), out.begin() + n);
    std::copy(m_z.begin(), m_z.end(), out.begin() + 2 * n);
    std::copy(m_gray.begin(), m_gray.end(), out.begin() + 3 * n);
    return out;
}

bool KL_ProjectCheckerCorners(const KL_SimCheckerCamera& cam, const KL_SimCheckerboard& board, std::vector<float>& xs,
                              std::vector<float>& ys)
{
    xs.clear();
    ys.clear();
    bool inside = true;
    for (const auto& P : board.innerCorners()) {
        double p[3];
        toCameraAxes(cam, P.data(), p);
        // The placeholder keeps xs and ys index for index with innerCorners(), and the division by
        // a zero or negative depth is avoided.
        if (p[2] <= 0) {
            inside = false;
            xs.push_back(0.f);
            ys.push_back(0.f);
            continue;
        }
        const double u = cam.m_focal * p[0] / p[2] + cam.m_cx, v = cam.m_focal * p[1] / p[2] + cam.m_cy;
        // The limits are the outermost pixel centres, 0 to 639 for a width of 640. A corner
        // outside them still gets its true coordinates; just the return value changes.
        if (u < 0 || v < 0 || u > cam.m_width - 1 || v > cam.m_height - 1)
            inside = false;
        xs.push_back(static_cast<float>(u));
        ys.push_back(static_cast<float>(v));
    }
    return inside;
}
