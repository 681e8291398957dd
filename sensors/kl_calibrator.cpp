/*
 * Collects the images a calibration works on and builds the virtual reference camera from the
 * calibrated views. addFrame() copies one frame of every camera into the calibration views, closes
 * small holes in the amplitude image, and keeps the frame if lookForCalibrationObject() accepts
 * it. frameCount ties this together: it counts the kept frames and so fixes the ring slot the next
 * grey image goes to. createReferenceCamera() reads the views' poses and calibParameters, so it
 * belongs after the poses are known and before clear().
 */
#include "sensors/kl_calibrator.h"

#include "sensors/kl_calib_reference.h"
#include "sensors/kl_cam_view.h"
#include "utilities/kl_log.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace {

// A pixel the camera gave neither a distance nor an amplitude (an ifm
// camera's invalid pixel: amplitude 0, which the cluster's table makes 1).
bool blanked(const int32_t* amplitude, const int32_t* z, size_t i)
{
    // Both tests must hold: a pixel with a distance counts as measured however dark it is, and so
    // does one without a distance whose amplitude is 2 or more.
    return z[i] == 0 && amplitude[i] <= 1;
}

}  // namespace

// Works in place in two stages: a flood fill marks the small clusters of blanked pixels, then
// repeated passes fill them from their rims inwards. Only the amplitude changes; filled pixels
// still have no distance.
void KL_FillAmplitudeDropouts(int32_t* amplitude, const int32_t* z, int w, int h)
{
    // Scattered dropouts form small clusters (8-connected); a dark region
    // that returned nothing forms a large one and stays as delivered.
    const size_t n = static_cast<size_t>(w) * h;
    // Also bounds the passes below: a pass that reaches a cluster fills at least one of its
    // pixels, so 32 passes are enough for 32 pixels.
    const int kLargest = 32;
    std::vector<uint8_t> fill(n, 0);  // 1: a dropout to fill
    std::vector<int32_t> cluster, queue;
    std::vector<uint8_t> seen(n, 0);
    for (size_t start = 0; start < n; ++start) {
        if (seen[start] || !blanked(amplitude, z, start))
            continue;
        cluster.clear();
        queue.assign(1, static_cast<int32_t>(start));
        seen[start] = 1;
        while (!queue.empty()) {
            const int32_t i = queue.back();
            queue.pop_back();
            cluster.push_back(i);
            const int r = i / w, c = i % w;
            for (int dr = -1; dr <= 1; ++dr)
                for (int dc = -1; dc <= 1; ++dc) {
                    const int rr = r + dr, cc = c + dc;
                    if (rr < 0 || rr >= h || cc < 0 || cc >= w)
                        continue;
                    const size_t k = static_cast<size_t>(rr) * w + cc;
                    if (!seen[k] && blanked(amplitude, z, k)) {
                        // Marked when queued rather than when taken out, so that a pixel with
                        // several blanked neighbours enters the cluster once and the size compared
                        // with kLargest is exact.
                        seen[k] = 1;
                        queue.push_back(static_cast<int32_t>(k));
                    }
                }
        }
        // All or nothing: a cluster of 32 pixels is filled whole, while one of 33 is not even
        // filled along its rim.
        if (static_cast<int>(cluster.size()) <= kLargest)
            for (int32_t i : cluster)
                fill[i] = 1;
    }

    // Each pass fills the dropouts with measured neighbours: the mean of the
    // two facing each other across it that differ least (the pair along a
    // square's edge, not across it), else the mean of the measured ones.
    static const int pairs[4][2] = {{0, 1}, {1, 0}, {1, 1}, {1, -1}};
    // New values wait here until the pass ends, so that a pixel never draws on one filled in the
    // same pass and the result does not depend on the scan order.
    std::vector<std::pair<size_t, int32_t>> filled;
    for (int pass = 0; pass < kLargest; ++pass) {
        filled.clear();
        for (size_t i = 0; i < n; ++i) {
            if (!fill[i])
                continue;
            const int r = static_cast<int>(i / w), c = static_cast<int>(i % w);
            // The value may be unset or meaningless when this returns false, so callers use it
            // only after true.
            auto measured = [&](int rr, int cc, int32_t& value) {
                if (rr < 0 || rr >= h || cc < 0 || cc >= w)
                    return false;
                const size_t k = static_cast<size_t>(rr) * w + cc;
                value = amplitude[k];
                return !fill[k] && !blanked(amplitude, z, k);
            };
            int count = 0, sum = 0;
            for (int dr = -1; dr <= 1; ++dr)
                for (int dc = -1; dc <= 1; ++dc) {
                    int32_t a;
                    if ((dr != 0 || dc != 0) && measured(r + dr, c + dc, a)) {
                        sum += a;
                        ++count;
                    }
                }
            if (count == 0)
                continue;
            // Starts from the rounded mean, which any facing pair replaces because the gap starts
            // at its maximum. With 200 left, 204 right, 40 above, 180 below and no measured
            // diagonals, the mean is 156, but the left-right pair differs by 4 against 140 and
            // gives 202.
            int32_t value = (sum + count / 2) / count, gap = INT32_MAX;
            for (const auto& d : pairs) {
                int32_t a, b;
                if (measured(r + d[0], c + d[1], a) && measured(r - d[0], c - d[1], b) && std::abs(a - b) < gap) {
                    gap = std::abs(a - b);
                    value = (a + b + 1) / 2;
                }
            }
            filled.emplace_back(i, value);
        }
        // Either no dropout is left or the remaining ones have no measured neighbour; those stay
        // as delivered.
        if (filled.empty())
            return;
        // Filled pixels count as measured in the next pass.
        for (const auto& f : filled) {
            amplitude[f.first] = f.second;
            fill[f.first] = 0;
        }
    }
}

KL_Calibrator::KL_Calibrator() = default;

KL_Calibrator::~KL_Calibrator()
{
    KL_Calibrator::clear();
}

std::string KL_Calibrator::viewName(int view) const
{
    // An index out of range or an empty name falls back to the number, such as "sensor #2", so log
    // messages can use any index.
    if (view >= 0 && static_cast<size_t>(view) < viewNames.size() && !viewNames[view].empty())
        return viewNames[view];
    return "sensor #" + std::to_string(view);
}

float KL_Calibrator::calibrationObjectHeight()
{
    return 0.f;
}

// Leaves viewCount, trackerIndex and the frame minimums alone;
// KL_SensorCluster::initializeCalibration() sets them anew after calling this.
void KL_Calibrator::clear()
{
    calibViews.clear();
    viewNames.clear();
    frameCount = 0;
    trackerDetections.clear();
    calibParameters.clear();
}

// Returns true only if the frame was kept. On every false return frameCount is as before, so the
// next call writes to the same grey slot. Views beyond the number of calibration views are
// ignored.
bool KL_Calibrator::addFrame(const std::vector<KL_CamView*>& views)
{
    const int k = frameCount;
    if (views.size() < calibViews.size()) {
        BOOST_LOG_TRIVIAL(error) << "KL_Calibrator::addFrame(): expected " << calibViews.size()
                                 << " camera views and received " << views.size();
        return false;
    }
    for (size_t i = 0; i < calibViews.size(); ++i) {
        KL_CamView* calib = calibViews[i].get();
        const KL_CamView* input = views[i];
        // Three depth slots, k grey images already kept and the new one: the first frame needs 4
        // slots and its image goes to slot 3.
        if (!calib->resizeRing(k + 4)) {
            BOOST_LOG_TRIVIAL(error)
                << "KL_Calibrator::addFrame(): Failed to resize a frame buffer for calibration frames";
            return false;
        }
        const size_t plane = static_cast<size_t>(calib->width) * calib->height;
        const KL_FrameView in = input ? input->frame(0) : KL_FrameView();
        // Compares pixel counts, which keeps the copies of `plane` values below within the input's
        // planes.
        const bool fits = !in.empty() && in.size().pixels() >= plane;
        // Slots 0 to 2 take the depth planes X, Y, Z; slot k + 3 the k-th
        // calibration frame's grey image.
        KL_Frame grey = calib->writableFrame(k + 3);
        if (input && input->dataType == "XYZIF" && fits && in.channels() >= 4) {
            for (int p = 0; p < 3; ++p)
                std::memcpy(calib->writableFrame(p).plane(0), in.plane(p), plane * sizeof(int32_t));
            std::memcpy(grey.plane(0), in.plane(3), plane * sizeof(int32_t));
            // Needs the Z plane copied above, since a missing distance is part of what marks a
            // dropout.
            KL_FillAmplitudeDropouts(grey.plane(0), calib->writableFrame(2).plane(0), calib->width, calib->height);
        } else if (input && input->dataType == "RGB24" && fits) {
            const int32_t* src = in.plane(0);
            int32_t* dst = grey.plane(0);
            for (size_t p = 0; p < plane; ++p) {
                const uint32_t w = static_cast<uint32_t>(src[p]);
                // The weights add up to 1000, so the grey value stays within 0 to 255; bytes 100,
                // 150 and 200 give 140750 / 1000 = 140.
                const int b0 = w & 0xff, b1 = (w >> 8) & 0xff, b2 = (w >> 16) & 0xff;
                dst[p] = (299 * b0 + 587 * b1 + 114 * b2) / 1000;
            }
        } else if (input && (input->dataType == "XYZIF" || input->dataType == "RGB24")) {
            // A view without frames, or smaller than its calibration view.
            BOOST_LOG_TRIVIAL(error) << "KL_Calibrator::addFrame(): camera view " << i
                                     << " holds no frame of the calibration view's size";
            return false;
        } else {
            BOOST_LOG_TRIVIAL(error) << "KL_Calibrator::addFrame() does not support "
                                     << (input ? input->dataType : std::string("(no view)")) << " data type.";
            return false;
        }
        for (int p = 0; p < 3; ++p)
            calib->writableFrame(p).setStampUs(in.stampUs());
        grey.setStampUs(in.stampUs());
    }

    // Raised before the search so that the count already covers frame k while
    // lookForCalibrationObject() runs, and taken back if it finds nothing.
    frameCount = k + 1;
    if (lookForCalibrationObject(k)) {
        BOOST_LOG_TRIVIAL(info) << "Collected a calibration frame for a total of " << frameCount;
        return true;
    }
    frameCount = k;
    BOOST_LOG_TRIVIAL(info) << "No calibration object found. The calibrator contains " << k << " frames";
    // Drops the rejected grey image and keeps the three depth slots and the k earlier images.
    for (const auto& calib : calibViews)
        calib->resizeRing(k + 3);
    return false;
}

// A missing key yields `def`. Text after the number is ignored, so "400 px" reads as 400. A failed
// read may overwrite `out`, so callers must not use it after false.
bool KL_ReadCalibNumber(const boost::property_tree::ptree& params, const char* key, const char* def, float& out,
                        const char* who)
{
    std::istringstream in(params.get<std::string>(key, def));
    // Keeps the decimal point a point whatever the program's global locale is.
    in.imbue(std::locale::classic());
    in >> out;
    if (in.fail()) {
        BOOST_LOG_TRIVIAL(error) << who << key << " is not a number";
        return false;
    }
    return true;
}

namespace {

std::string joined(const float* v, int n)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    // Nine significant digits are enough to read the same float back.
    out.precision(9);
    for (int i = 0; i < n; ++i)
        out << (i ? " " : "") << v[i];
    return out.str();
}

}  // namespace

std::unique_ptr<KL_CamView> KL_Calibrator::createReferenceCamera()
{
    float pixelSize = -1.f, refHeight = 3353.f, refFocal = 400.f;
    const char* who = "KL_createReferenceCamera: ";
    if (!KL_ReadCalibNumber(calibParameters, "ReferencePixelSize", "-1", pixelSize, who) ||
        !KL_ReadCalibNumber(calibParameters, "ReferenceHeight", "3353", refHeight, who) ||
        !KL_ReadCalibNumber(calibParameters, "ReferenceFocalLength", "400", refFocal, who))
        return nullptr;
    if (calibViews.empty()) {
        BOOST_LOG_TRIVIAL(error) << "KL_createReferenceCamera: no calibration views";
        return nullptr;
    }
    // A negative size selects the scale from height and focal length, which then needs a focal
    // length other than 0; with a positive size a ReferenceFocalLength of 0 passes.
    if (pixelSize == 0.f || (pixelSize < 0.f && refFocal == 0.f)) {
        BOOST_LOG_TRIVIAL(error) << "KL_createReferenceCamera: the reference pixel size must not be 0";
        return nullptr;
    }

    std::vector<KL_RefCamInput> cams;
    for (const auto& v : calibViews)
        cams.push_back(KL_RefCamInputOf(*v));
    KL_RefCamGeometry g;
    if (!KL_ComputeReferenceCamera(cams, pixelSize, refHeight, refFocal, g)) {
        BOOST_LOG_TRIVIAL(error) << "KL_createReferenceCamera: the calibration views give no usable reference image";
        return nullptr;
    }

    boost::property_tree::ptree tree;
    tree.put("DataType", "VIRTUAL");
    tree.put("ImageSize", std::to_string(g.m_width) + " " + std::to_string(g.m_height));
    tree.put("FocLength", joined(&g.m_focal, 1));
    std::unique_ptr<KL_CamView> ref;
    try {
        ref = std::make_unique<KL_CamView>(tree, 1);
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "KL_createReferenceCamera: " << e.what();
        return nullptr;
    }
    // The principal point is the image centre; dividing by 2.f keeps the half pixel, so 641
    // columns give 320.5.
    ref->setIntrinsics(g.m_focal, g.m_width / 2.f, g.m_height / 2.f);
    BOOST_LOG_TRIVIAL(debug) << "KL_createReferenceCamera: refCam created with a " << g.m_width << "x" << g.m_height
                             << " image size";
    std::copy(g.m_orientation, g.m_orientation + 9, ref->orientation);
    std::copy(g.m_location, g.m_location + 3, ref->location);
    // The pose was computed rather than measured, so the camera counts as calibrated from the
    // start.
    ref->isCalibrated = true;
    return ref;
}
