#include "sensors/kl_calib_reference.h"

#include "sensors/kl_cam_view.h"

#include <algorithm>
#include <cmath>

namespace {

// Where the camera's optical axis meets the floor (z = 0); false for a
// camera looking nearly level.
bool floorAhead(const KL_RefCamInput& c, float (&p)[2])
{
    const float* R = c.m_orientation;
    if (!(R[8] < -0.2f))
        return false;
    const float t = -c.m_location[2] / R[8];
    p[0] = c.m_location[0] + t * R[2];
    p[1] = c.m_location[1] + t * R[5];
    return true;
}

}  // namespace

KL_RefCamInput KL_RefCamInputOf(const KL_CamView& view)
{
    KL_RefCamInput c;
    std::copy(view.location, view.location + 3, c.m_location);
    std::copy(view.orientation, view.orientation + 9, c.m_orientation);
    c.m_width = view.width;
    c.m_height = view.height;
    c.m_focal = view.focLength;
    return c;
}

bool KL_ComputeReferenceCamera(const std::vector<KL_RefCamInput>& cams, float pixelSize, float refHeight,
                               float refFocal, KL_RefCamGeometry& out)
{
    const size_t n = cams.size();
    if (n == 0)
        return false;

    float H, F, p;
    if (pixelSize < 0.f) {
        H = refHeight;
        F = refFocal;
        p = H / F;
    } else {
        p = pixelSize;
        float sum = 0.f;
        for (const auto& c : cams)
            sum += c.m_location[2];
        H = sum / static_cast<float>(n);
        F = H / p;
    }

    auto heading = [](const KL_RefCamInput& c) { return std::atan2(c.m_orientation[1], c.m_orientation[0]); };
    // A floor point (x, y) along the heading's axes.
    auto uOf = [](const float* xy, float th) { return xy[0] * std::cos(th) + xy[1] * std::sin(th); };
    auto vOf = [](const float* xy, float th) { return xy[1] * std::cos(th) - xy[0] * std::sin(th); };

    float theta = 0.f, W = 0.f, V = 0.f, X = 0.f, Y = 0.f;
    if (n == 1) {
        const auto& c = cams[0];
        theta = heading(c);
        W = c.m_width * c.m_location[2] / (p * c.m_focal) + 100.f;
        V = c.m_height * c.m_location[2] / (p * c.m_focal) + 100.f;
        // The camera's own position, expressed along the heading's axes.
        X = uOf(c.m_location, theta);
        Y = vOf(c.m_location, theta);
    } else if (n == 2) {
        theta = heading(cams[0]);
        const float dx = cams[0].m_location[0] - cams[1].m_location[0];
        const float dy = cams[0].m_location[1] - cams[1].m_location[1];
        W = V = std::sqrt(dx * dx + dy * dy) / p + 100.f;
        // Midpoint of the two cameras, along the heading's axes.
        X = (uOf(cams[0].m_location, theta) + uOf(cams[1].m_location, theta)) / 2.f;
        Y = (vOf(cams[0].m_location, theta) + vOf(cams[1].m_location, theta)) / 2.f;
    } else {
        size_t a = 0, b = 1;
        if (n == 3) {
            theta = heading(cams[0]);
        } else {
            float best = -1.f;
            for (size_t i = 0; i < n; ++i)
                for (size_t j = i + 1; j < n; ++j) {
                    const float dx = cams[i].m_location[0] - cams[j].m_location[0];
                    const float dy = cams[i].m_location[1] - cams[j].m_location[1];
                    const float d2 = dx * dx + dy * dy;
                    if (d2 > best) {
                        best = d2;
                        a = i;
                        b = j;
                    }
                }
            const auto& ca = cams[a];
            const auto& cb = cams[b];
            theta = std::atan2(ca.m_location[1] - cb.m_location[1], ca.m_location[0] - cb.m_location[0]);
            if (std::fabs(theta) > static_cast<float>(M_PI / 2))
                theta = std::atan2(cb.m_location[1] - ca.m_location[1], cb.m_location[0] - ca.m_location[0]);
        }
        float umin = uOf(cams[0].m_location, theta), umax = umin, vmin = vOf(cams[0].m_location, theta), vmax = vmin;
        const auto reach = [&](const float* xy) {
            umin = std::min(umin, uOf(xy, theta));
            umax = std::max(umax, uOf(xy, theta));
            vmin = std::min(vmin, vOf(xy, theta));
            vmax = std::max(vmax, vOf(xy, theta));
        };
        for (const auto& c : cams)
            reach(c.m_location);
        if (n > 3) {
            umin = std::min(uOf(cams[a].m_location, theta), uOf(cams[b].m_location, theta));
            umax = std::max(uOf(cams[a].m_location, theta), uOf(cams[b].m_location, theta));
        }
        // Cameras on one beam, or on two masts, look out over the floor to
        // either side of it: the image reaches where their axes meet the
        // floor too, else the zone is cut to a strip along the beam.
        for (const auto& c : cams) {
            float f[2];
            if (floorAhead(c, f))
                reach(f);
        }
        V = std::fabs(vmax - vmin) / p + 100.f;
        Y = (vmin + vmax) / 2.f;
        W = std::fabs(umax - umin) / p + 100.f;
        X = (umin + umax) / 2.f;
    }

    // A camera without focal length, or a zero pixel size, leaves no usable image.
    if (!std::isfinite(W) || !std::isfinite(V) || !std::isfinite(F) || W < 0.f || V < 0.f || W > 1e6f || V > 1e6f)
        return false;
    out.m_width = static_cast<int>(W);
    out.m_height = static_cast<int>(V);
    out.m_focal = F;
    out.m_pixelSize = p;
    out.m_heading = theta;
    const float c = std::cos(theta), s = std::sin(theta);
    const float R[9] = {c, s, 0.f, s, -c, 0.f, 0.f, 0.f, -1.f};
    std::copy(R, R + 9, out.m_orientation);
    out.m_location[0] = X * c - Y * s;
    out.m_location[1] = X * s + Y * c;
    out.m_location[2] = H;
    return true;
}

KL_RefImageGrowth KL_ReachWorkArea(const std::vector<KL_RefCamInput>& cams, const KL_RefCamGeometry& ref, float cx,
                                   float cy, const float area[4], float range)
{
    KL_RefImageGrowth grow;
    const float* Rr = ref.m_orientation;
    const float* tr = ref.m_location;
    // What the cameras see, along the reference axes: where the rays through
    // their images' corners, edges and middle meet the floor, or end at the
    // cameras' range.
    float lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
    for (const auto& c : cams) {
        if (!(c.m_focal > 0.f))
            continue;
        const float* R = c.m_orientation;
        for (int i = 0; i < 9; ++i) {
            const float d[3] = {(static_cast<float>(i % 3) / 2.f - 0.5f) * c.m_width / c.m_focal,
                                (static_cast<float>(i / 3) / 2.f - 0.5f) * c.m_height / c.m_focal, 1.f};
            float w[3];
            for (int r = 0; r < 3; ++r)
                w[r] = R[3 * r] * d[0] + R[3 * r + 1] * d[1] + R[3 * r + 2] * d[2];
            const float norm = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
            if (!(w[2] < 0.f) || !(norm > 0.f))
                continue;  // a ray that never comes down sees no floor
            const float t = std::min(-c.m_location[2] / w[2], range / norm);
            const float g[3] = {c.m_location[0] + t * w[0] - tr[0], c.m_location[1] + t * w[1] - tr[1],
                                c.m_location[2] + t * w[2] - tr[2]};
            for (int a = 0; a < 2; ++a) {
                const float v = Rr[a] * g[0] + Rr[3 + a] * g[1] + Rr[6 + a] * g[2];
                lo[a] = std::min(lo[a], v);
                hi[a] = std::max(hi[a], v);
            }
        }
    }
    const float ppm = ref.m_focal / ref.m_location[2];
    const float centre[2] = {cx, cy};
    const int size[2] = {ref.m_width, ref.m_height};
    int* out[2] = {&grow.m_cols, &grow.m_rows};
    for (int a = 0; a < 2; ++a) {
        const float from = std::max(lo[a], area[a] - area[2 + a] / 2.f);
        const float to = std::min(hi[a], area[a] + area[2 + a] / 2.f);
        if (!(from < to) || !std::isfinite(ppm) || !(ppm > 0.f))
            continue;
        // A few bins beyond the area's edge, so that what crosses it shows.
        const float margin = 10.f;
        const float need = std::max(margin - centre[a] - from * ppm, to * ppm + centre[a] + margin - size[a]);
        // The grid's planes grow with the image: a work area and range set
        // far too wide stop at 1024 pixels a side (8.6 m at the preset scale).
        const int most = std::max(0, (1024 - size[a]) / 2);
        *out[a] = std::min(most, std::max(0, static_cast<int>(std::ceil(need))));
    }
    return grow;
}
