// Pictures of a camera view for people: the intensity or colour image with
// the work area, the zone of interest, the measured item and the camera's
// flagged pixels drawn on it, and caption lines in a band below.
#include "sensors/kl_cam_view.h"

#include "config/kl_config.h"
#include "sensors/kl_media.h"
#include "model/kl_dim_result.h"
#include "utilities/kl_log.h"
#include "utilities/kl_number_text.h"
#include "utilities/kl_files.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

using boost::property_tree::ptree;

namespace {

// Colours use the picture's own 0x00RRGGBB word layout, so they are stored unconverted: yellow,
// green, blue and red.
const int kWorkAreaColour = 0xFFFF00;
const int kZoneColour = 0x00FF00;
const int kOutlineColour = 0x0000FF;
const int kFlaggedColour = 0xFF0000;
// A mask, not a bit position: a flag word of 3 matches, 1 or 4 does not.
const int kFlagBit = 2;  // pixel flag drawn red

// Cuts the segment to the rectangle [lo, hi] in both coordinates
// (Liang-Barsky); false when nothing of it lies inside.
bool clipSegment(double& x0, double& y0, double& x1, double& y1, double loX, double loY, double hiX, double hiY)
{
    const double dx = x1 - x0, dy = y1 - y0;
    double t0 = 0.0, t1 = 1.0;
    // Points of the segment are start + t * (dx, dy), t from 0 to 1. One lies inside edge i when t
    // * p[i] <= q[i], so a negative p[i] means entering across that edge and a positive one
    // leaving.
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {x0 - loX, hiX - x0, y0 - loY, hiY - y0};
    for (int i = 0; i < 4; ++i) {
        if (p[i] == 0.0) {
            if (q[i] < 0.0)
                return false;
            continue;
        }
        // Going from x = -100 to 300 with loX = -2 gives -98 / -400 = 0.245, which moves the start
        // to x = -2.
        const double t = q[i] / p[i];
        if (p[i] < 0.0)
            t0 = std::max(t0, t);
        else
            t1 = std::min(t1, t);
        if (t0 > t1)
            return false;
    }
    const double sx = x0, sy = y0;
    x0 = sx + t0 * dx;
    y0 = sy + t0 * dy;
    x1 = sx + t1 * dx;
    y1 = sy + t1 * dy;
    return true;
}

// Ideal pinhole projection of a camera point, divided by the picture scale;
// points not in front of the camera land on the picture's origin.
cv::Point2f pinhole(const KL_CamView& view, const cv::Vec3d& p, int scale)
{
    // The negated comparison catches a NaN depth as well.
    if (!(p[2] > 0.0))
        return cv::Point2f(0.f, 0.f);
    return cv::Point2f(static_cast<float>((view.focLength * p[0] / p[2] + view.cx) / scale),
                       static_cast<float>((view.focLength * p[1] / p[2] + view.cy) / scale));
}

// Camera point of a reference-frame point: orientation transposed times (P - location).
cv::Vec3d toCamera(const KL_CamView& view, const cv::Vec3d& P)
{
    // Reading the row-major matrix by columns applies its transpose, the inverse of a rotation;
    // KL_drawWazoi reads it by rows for the opposite direction.
    const float* R = view.orientation;
    const cv::Vec3d d(P[0] - view.location[0], P[1] - view.location[1], P[2] - view.location[2]);
    return cv::Vec3d(R[0] * d[0] + R[3] * d[1] + R[6] * d[2], R[1] * d[0] + R[4] * d[1] + R[7] * d[2],
                     R[2] * d[0] + R[5] * d[1] + R[8] * d[2]);
}

// The measured box: eight corners, in the view's camera frame, drawn as six
// faces, solid where they face the camera.
void drawItemOutline(const KL_CamView& view, const KL_DimResult& r, int32_t* pixels, int rows, int cols, int scale)
{
    const double c = std::cos(r.m_angle), s = std::sin(r.m_angle);
    const double halfL = r.m_length / 2.0, halfW = r.m_width / 2.0;
    // Listed round the rectangle so that consecutive indices share an edge; the neighbour
    // arithmetic relies on this order.
    const double ab[4][2] = {{halfL, -halfW}, {halfL, halfW}, {-halfL, halfW}, {-halfL, -halfW}};
    cv::Vec3d corner[8];
    for (int j = 0; j < 8; ++j) {
        const double a = ab[j & 3][0], b = ab[j & 3][1];
        // At angle 0, length 400 and width 200, corner 0 has a = 200 and b = -100 and lies at
        // centre x + 200, y + 100, raised by the height.
        const cv::Vec3d m(r.m_center[0] + a * c + b * s, r.m_center[1] + a * s - b * c,
                          j < 4 ? r.m_center[2] + r.m_height : r.m_center[2]);
        cv::Vec3d P;
        for (int k = 0; k < 3; ++k)
            P[k] = r.m_rotation[3 * k] * m[0] + r.m_rotation[3 * k + 1] * m[1] + r.m_rotation[3 * k + 2] * m[2] +
                   r.m_translation[k];
        corner[j] = toCamera(view, P);
    }
    // Neighbours differ in one of a, b or the level; the opposite corner in all three.
    auto neighbours = [](int j, int out[3]) {
        // The low two bits step round one level and bit 2 switches level: corner 5 has neighbours
        // 6, 4 and 1.
        out[0] = (j & 4) | ((j + 1) & 3);
        out[1] = (j & 4) | ((j + 3) & 3);
        out[2] = j ^ 4;
    };
    int nearest = 0;
    for (int j = 1; j < 8; ++j)
        if (corner[j].dot(corner[j]) < corner[nearest].dot(corner[nearest]))
            nearest = j;
    const int far = ((nearest & 4) ^ 4) | ((nearest + 2) & 3);

    auto project = [&](const cv::Vec3d& p) {
        if (!(p[2] > 1.0))
            return cv::Point2f(0.f, 0.f);
        float u = static_cast<float>(view.focLength * p[0] / p[2] + view.cx);
        float v = static_cast<float>(view.focLength * p[1] / p[2] + view.cy);
        // Distortion applies to full-resolution pixel coordinates, so the scale is divided out
        // afterwards.
        view.distortPoint(&u, &v);
        return cv::Point2f(u / scale, v / scale);
    };
    auto face = [&](const cv::Vec3d& n, const cv::Vec3d& a, const cv::Vec3d& b, bool dashed) {
        const cv::Point2f q[4] = {project(n), project(b), project(a + b - n), project(a)};
        for (int k = 0; k < 4; ++k)
            KL_drawThickLine(pixels, rows, cols, q[k], q[(k + 1) & 3], kOutlineColour, dashed);
    };

    int nb[3];
    neighbours(nearest, nb);
    const cv::Vec3d& N = corner[nearest];
    for (int m = 0; m < 3; ++m) {
        const cv::Vec3d& A = corner[nb[(m + 1) % 3]];
        const cv::Vec3d& B = corner[nb[(m + 2) % 3]];
        // The camera is the origin, and N minus the neighbour off this face points outwards. With
        // N = (0, 0, 2000) and that neighbour at z = 2300 the product is -300 * 2000: the face
        // looks at the camera and is solid.
        face(N, A, B, (N - corner[nb[m]]).dot(N) >= 0.0);
    }
    // The other three faces meet at the far corner. Where they share an edge with a solid face,
    // dashes of the same colour leave it solid.
    neighbours(far, nb);
    for (int m = 0; m < 3; ++m)
        face(corner[far], corner[nb[(m + 1) % 3]], corner[nb[(m + 2) % 3]], true);
}

// The file type follows the extension of the path's last component.
std::string extensionOf(const std::string& path)
{
    const auto dot = path.rfind('.');
    const auto slash = path.rfind('/');
    // A dot inside a directory name does not count: "out.d/view" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return std::string();
    return path.substr(dot);
}

}  // namespace

// Walks the line in steps of about one pixel and paints three dots per step, the point itself and
// half a step to either side, so that slanted lines show no holes. The buffer must hold rows *
// cols words; dots outside it are dropped.
void KL_drawThickLine(int32_t* pixels, int rows, int cols, cv::Point2f from, cv::Point2f to, int colour, bool dashed)
{
    double x0 = from.x, y0 = from.y, x1 = to.x, y1 = to.y;
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1))
        return;
    // A line far longer than the picture (a corner projected from close to
    // the lens) is first cut to the picture's surroundings.
    const double margin = 2.0;
    // For 640 x 480 the limit is 4 * 1122 = 4488 pixels. Shorter lines stay uncut, as the bounds
    // test in set() is enough for them; cutting the others bounds the number of steps.
    if (std::hypot(x1 - x0, y1 - y0) > 4.0 * (rows + cols + margin) &&
        !clipSegment(x0, y0, x1, y1, -margin, -margin, cols + margin, rows + margin))
        return;
    long n = static_cast<long>(std::hypot(x1 - x0, y1 - y0) + 0.5);
    if (n == 0)
        return;  // nothing to draw, and no step to divide by
    // Makes n an odd multiple of 4, so the four-on, four-off pattern ends on a drawn run: 10
    // becomes 12, with steps 0-3 and 8-11 drawn. Anything below 8 becomes 4.
    if (dashed)
        n = (n & ~3L) | 4L;
    const double dx = (x1 - x0) / n, dy = (y1 - y0) / n;
    auto set = [&](double x, double y) {
        // Floor, unlike a cast, keeps -0.3 from turning into column 0.
        const double fx = std::floor(x), fy = std::floor(y);
        if (fx >= 0 && fx < cols && fy >= 0 && fy < rows)
            pixels[static_cast<size_t>(fy) * cols + static_cast<size_t>(fx)] = colour;
    };
    for (long k = 0; k <= n; ++k) {
        if (dashed && (k & 4))
            continue;
        const double qx = x0 + k * dx, qy = y0 + k * dy;
        set(qx + 0.5, qy + 0.5);
        set(qx + 0.5 + dy / 2, qy + 0.5 - dx / 2);
        set(qx + 0.5 - dy / 2, qy + 0.5 + dx / 2);
    }
}

// Draws a rectangle given in mm on the plane at the reference view's distance as the target camera
// sees it. A missing key counts as centre 0 or size 300, but text that is no number cancels the
// drawing.
void KL_drawWazoi(const KL_CamView* referenceView, const KL_CamView* target, int32_t* pixels, int colour,
                  const ptree& rectangle, int scale)
{
    if (!referenceView || !target || !pixels || scale < 1)
        return;
    float cxmm = 0.f, cymm = 0.f, w = 0.f, h = 0.f;
    if (!KL_parseFloat(rectangle.get<std::string>("Cx", "0"), cxmm) ||
        !KL_parseFloat(rectangle.get<std::string>("Cy", "0"), cymm) ||
        !KL_parseFloat(rectangle.get<std::string>("W", "300"), w) ||
        !KL_parseFloat(rectangle.get<std::string>("H", "300"), h)) {
        BOOST_LOG_TRIVIAL(warning) << "A rectangle of the configuration holds no number; it is not drawn";
        return;
    }
    const KL_CamView& ref = *referenceView;
    const double Z = ref.location[2], f = ref.focLength;
    // With Z = 2000 and f = 500 a pixel covers 4 mm, so a W of 300 centred at 0 spans 282.5 to
    // 357.5 in a view 640 wide.
    const double mmPerPixel = Z / f;
    const int wr = ref.width / 2, hr = ref.height / 2;
    const double left = (cxmm - w / 2) / mmPerPixel + wr, right = (cxmm + w / 2) / mmPerPixel + wr;
    const double top = (cymm - h / 2) / mmPerPixel + hr, bottom = (cymm + h / 2) / mmPerPixel + hr;
    const double uv[4][2] = {{left, top}, {right, top}, {right, bottom}, {left, bottom}};

    const float* Rr = ref.orientation;
    cv::Point2f q[4];
    for (int k = 0; k < 4; ++k) {
        // Lifted onto the floor through the reference view's centre.
        const cv::Vec3d p((uv[k][0] - ref.cx) * Z / f, (uv[k][1] - ref.cy) * Z / f, Z);
        cv::Vec3d P;
        for (int i = 0; i < 3; ++i)
            P[i] = Rr[3 * i] * p[0] + Rr[3 * i + 1] * p[1] + Rr[3 * i + 2] * p[2] + ref.location[i];
        q[k] = pinhole(*target, toCamera(*target, P), scale);
    }
    const int rows = target->height / scale, cols = target->width / scale;
    for (int k = 0; k < 4; ++k)
        KL_drawThickLine(pixels, rows, cols, q[k], q[(k + 1) & 3], colour, false);
}

// Later layers cover earlier ones: image, work area, zone, item outline, flagged pixels. Null
// pointers for the views, configuration, result or failures switch off what depends on them. Any
// standard exception, OpenCV's included, ends as a logged failure and false.
bool KL_CamView::saveToImgFile(const std::string& path, const KL_CamView* referenceView, const KL_Config* config,
                               const std::vector<std::string>& captions, const KL_DimResult* result, int frameIndex,
                               int scale, bool zoneOfInterest, KL_RepeatLog* failures) const
{
    const auto failed = [&](const char* detail) {
        const std::string message = "Failed to save data to " + path;
        // With a repeat log the failure is filed under the path and the detail is dropped.
        if (failures) {
            failures->failed(path, message);
            return false;
        }
        BOOST_LOG_TRIVIAL(error) << message;
        if (detail)
            BOOST_LOG_TRIVIAL(debug) << detail;
        return false;
    };
    const KL_FrameView shown = ringFrame(frameIndex);
    // The sampling below indexes the planes with the view's own width, so a frame of another size
    // is refused.
    if (shown.empty() || shown.width() != width || shown.height() != height || scale < 1)
        return failed(nullptr);
    try {
        // Rounds down: width 642 at scale 4 gives 160 columns, the last one sampled from column
        // 636.
        const int rows = height / scale, cols = width / scale;
        cv::Mat picture(rows, cols, CV_8UC4);
        int32_t* pixels = picture.ptr<int32_t>(0);  // continuous: one word per pixel, 0x00RRGGBB
        const bool xyzif = dataType == "XYZIF";
        const int32_t* source = shown.plane(xyzif ? 3 : 0);
        const bool colour = dataType == "RGB24";
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                const uint32_t v = static_cast<uint32_t>(source[static_cast<size_t>(scale) * r * width + scale * c]);
                // The factor copies a grey value into all three channels: 0x7F becomes 0x7F7F7F.
                pixels[static_cast<size_t>(r) * cols + c] = static_cast<int32_t>(colour ? v : v * 0x010101u);
            }
        }

        if (referenceView && config) {
            const ptree& doc = config->m_config;
            if (auto area = doc.get_child_optional("Configuration.UnprotectedParameters.WorkAreaMM"))
                KL_drawWazoi(referenceView, this, pixels, kWorkAreaColour, *area, scale);
            if (zoneOfInterest) {
                if (auto zone = doc.get_child_optional("Configuration.UnprotectedParameters.ZoneOfInterestMM"))
                    KL_drawWazoi(referenceView, this, pixels, kZoneColour, *zone, scale);
            }
        }
        if (result && result->m_length >= 1.f && result->m_width >= 1.f)
            drawItemOutline(*this, *result, pixels, rows, cols, scale);

        if (xyzif) {
            const int32_t* flags = shown.plane(4);
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < cols; ++c)
                    if (flags[static_cast<size_t>(scale) * r * width + scale * c] & kFlagBit)
                        pixels[static_cast<size_t>(r) * cols + c] = kFlaggedColour;
        }

        if (!captions.empty()) {
            const int font = cv::FONT_HERSHEY_PLAIN;
            const double fontScale = cols <= 640 ? 0.85 : 2.0;
            int baseline = 0;
            const cv::Size blank = cv::getTextSize(" ", font, fontScale, 1, &baseline);
            // The band is n lines plus one baseline high. The last caption stands at rows + n *
            // line, which leaves that baseline for its descenders.
            const int line = blank.height + 2 * baseline;
            const int n = static_cast<int>(captions.size());
            cv::Mat grown(rows + baseline + n * line, cols, CV_8UC4, cv::Scalar(1, 1, 1, 0));
            picture.copyTo(grown(cv::Rect(0, 0, cols, rows)));
            for (int i = 0; i < n; ++i)
                cv::putText(grown, captions[i], cv::Point(blank.width / 2, rows + line + i * line), font, fontScale,
                            cv::Scalar(0, 255, 255, 0), 1, cv::LINE_8);
            // This releases the buffer that pixels points into, so drawing through pixels has to
            // be finished by now.
            picture = grown;
        }

        // The fourth channel is 0: written as colour only, so no encoder takes it for transparency.
        cv::Mat bgr;
        cv::cvtColor(picture, bgr, cv::COLOR_BGRA2BGR);
        std::vector<uchar> encoded;
        // Encoding goes to memory first, so a picture that cannot be encoded never reaches the
        // existing file.
        if (!KL_imencode(extensionOf(path), bgr, encoded) ||
            !KL_replaceFile(path, std::string(encoded.begin(), encoded.end())))
            return failed(nullptr);
        if (failures)
            failures->succeeded(path);
        return true;
    } catch (const std::exception& e) {
        return failed(e.what());
    }
}
