#pragma once
// One camera as the system sees it: data type, pinhole intrinsics with an
// eight-coefficient lens model, pose in the measuring frame, calibration
// state, and a ring of its most recent frames.
#include "model/kl_frame.h"

#include <boost/property_tree/ptree.hpp>
#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class KL_Config;
class KL_DimResult;
class KL_RepeatLog;

// The lens model of a view on an ideal pixel position (u, v), in place:
// coefficients k1 k2 p1 p2 k3 k4 k5 k6, the squared normalized radius
// limited to clamp. T is the arithmetic: double for KL_CamView::distortPoint,
// float where every pixel of a frame goes through it.
template <typename T>
inline void KL_ApplyLensModel(const T* k, T f, T cx, T cy, T clamp, float* u, float* v)
{
    const T x = (static_cast<T>(*u) - cx) / f;
    const T y = (static_cast<T>(*v) - cy) / f;
    T r2 = x * x + y * y;
    if (r2 > clamp)
        r2 = clamp;
    const T r4 = r2 * r2, r6 = r4 * r2;
    const T num = 1 + k[0] * r2 + k[1] * r4 + k[4] * r6;
    const T den = 1 + k[5] * r2 + k[6] * r4 + k[7] * r6;
    // Without the rational terms den is exactly 1 and the division changes
    // nothing; made always, it keeps the pixel loops free of branches.
    const T radial = num / den;
    const T xd = x * radial + 2 * k[2] * x * y + k[3] * (r2 + 2 * x * x);
    const T yd = y * radial + k[2] * (r2 + 2 * y * y) + 2 * k[3] * x * y;
    *u = static_cast<float>(xd * f + cx);
    *v = static_cast<float>(yd * f + cy);
}

class KL_CamView {
public:
    // Builds the view from its tree form with a ring of nFrames frames
    // (none for "VIRTUAL"). A value that does not convert throws the
    // conversion error to the caller.
    KL_CamView(const boost::property_tree::ptree& tree, int nFrames);
    ~KL_CamView();
    KL_CamView(const KL_CamView&) = delete;
    KL_CamView& operator=(const KL_CamView&) = delete;

    boost::property_tree::ptree getPropertyTree() const;
    // Frame slot of the ring (0 the newest) read-only; empty without a ring or such a slot.
    KL_FrameView frame(int slot, int camera = -1) const { return KL_FrameViewAt(frameBuffer, slot, camera); }
    // The frame of an index counted either way round the ring (-1 the oldest).
    KL_FrameView ringFrame(int index, int camera = -1) const { return frame(KL_RingSlot(frameBuffer, index), camera); }
    // Frame slot of the ring writable, for the converters that fill it.
    KL_Frame writableFrame(int slot, int camera = -1) { return KL_FrameAt(frameBuffer, slot, camera); }
    // Frame slot as this view's points: five XYZIF planes of the view's
    // size; empty when the ring holds no such frame.
    KL_FrameView pointFrame(int slot) const;
    KL_Frame writablePointFrame(int slot);
    // Frames in the ring; 0 without one.
    int ringLength() const { return frameBuffer ? frameBuffer->nFrames : 0; }
    // Changes the ring's frame count (see KL_ResizeFrameBuffer): false
    // without a ring or when the frames could not be allocated.
    bool resizeRing(int n) { return frameBuffer && KL_ResizeFrameBuffer(frameBuffer, n) == 1; }
    // Makes room for a new frame in slot 0, stamped stampUs (see KL_RotateFrameBuffer).
    void rotateRing(uint64_t stampUs) { KL_RotateFrameBuffer(frameBuffer, stampUs); }
    // Copies the calibration of another view (not its data type, ring or radius clamp).
    void copyFrom(const KL_CamView* other);
    void setIntrinsics(float focalLength, float cx, float cy);
    // Sets radiusClamp to the squared normalized radius of the image corner.
    void fitRadiusClamp();
    // Note the argument order: radial terms first.
    void setDistortionModel(float k1, float k2, float k3, float k4, float k5, float k6, float p1, float p2);
    // Ideal pixel position -> where the lens shows it, in place.
    void distortPoint(float* x, float* y) const;
    // Distorted pixel position -> ideal position, in place. With normalized
    // true the answer is the normalized ray (x, y, 1) of pixel pixelIndex
    // (row x width + column; x and y are then its column and row), taken
    // from a per-view cache built on first use.
    void undistortPoint(float* x, float* y, int pixelIndex = -1, bool normalized = false);
    // Writes frameCount frames from firstFrame (the whole ring when
    // frameCount is 0), then their stamps, as raw bytes.
    bool exportDataToFile(const std::string& path, int frameCount, int firstFrame) const;
    // A picture of frame frameIndex for people, every scale-th pixel of every
    // scale-th row: the amplitude (grey or colour), with the work area and,
    // when zoneOfInterest, the zone of interest of config as seen through
    // referenceView (both needed), the result's box (may be null), flagged
    // pixels in red and the captions in a band below. The file type follows
    // the path's extension; the file is replaced whole. False, with "Failed
    // to save data to <path>" logged, when it could not be made or written;
    // a caller that writes the picture on every pass hands in a repeat log,
    // which then takes the failures and successes (keyed by the path).
    bool saveToImgFile(const std::string& path, const KL_CamView* referenceView, const KL_Config* config,
                       const std::vector<std::string>& captions, const KL_DimResult* result, int frameIndex, int scale,
                       bool zoneOfInterest, KL_RepeatLog* failures = nullptr) const;

    // The model, in declaration order of the appliance's camera model.
    std::string dataType;
    bool isCalibrated = false;
    float calibrationScore = 0.f;
    int height = 0;
    int width = 0;
    float cx = 0.f;
    float cy = 0.f;
    float focLength = 0.f;
    float parallax = 0.f;
    float focalRatio = 1.f;
    float baseline = -1.f;
    float depthBias = 0.f;
    float location[3] = {0.f, 0.f, 0.f};
    float orientation[9] = {1.f, 0.f, 0.f, 0.f, -1.f, 0.f, 0.f, 0.f, -1.f};
    KL_FrameBuffer* frameBuffer = nullptr;
    cv::Mat distCoeffs;    // 1x8 doubles: k1 k2 p1 p2 k3 k4 k5 k6
    cv::Mat cameraMatrix;  // 3x3 doubles: f 0 cx / 0 f cy / 0 0 1
    float radiusClamp = 0.f;

    // Undistortion cache (width x height entries each, row-major), null until built.
    float* undistRayX = nullptr;
    float* undistRayY = nullptr;
    int32_t* undistIndex = nullptr;

private:
    void rebuildCameraMatrix();
    void dropUndistortionCache();
    bool buildUndistortionCache();
    bool undistortPlain(float* x, float* y) const;
};

// The views of an owning list, in its order, for code that reads them
// without owning them.
inline std::vector<KL_CamView*> KL_viewList(const std::vector<std::unique_ptr<KL_CamView>>& owners)
{
    std::vector<KL_CamView*> list;
    list.reserve(owners.size());
    for (const auto& view : owners)
        list.push_back(view.get());
    return list;
}

// Draws a floor rectangle of the configuration (keys Cx, Cy, W, H in mm;
// defaults 0, 0, 300, 300) as the reference view lays it out, into the
// picture words (0x00RRGGBB) of target at the given scale.
void KL_drawWazoi(const KL_CamView* referenceView, const KL_CamView* target, int32_t* pixels, int colour,
                  const boost::property_tree::ptree& rectangle, int scale);

// A line three pixels wide from one picture position to another (columns,
// rows) in colour, dashed in runs of four samples; pixels outside the
// rows x cols picture are skipped. A line of length 0 draws nothing.
void KL_drawThickLine(int32_t* pixels, int rows, int cols, cv::Point2f from, cv::Point2f to, int colour, bool dashed);
