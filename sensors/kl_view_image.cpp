// Pictures of a camera view for people: the intensity image with the flagged
// pixels marked and caption lines below.
#include "sensors/kl_cam_view.h"

#include "utilities/kl_log.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <exception>

namespace {

constexpr uint32_t kFlagged = 0xFF0000;   // red
constexpr int kSaturatedFlag = 2;

}  // namespace

bool KL_CamView::saveToImgFile(const std::string& path, const KL_CamView* referenceView, KL_Config* config,
                               const std::vector<std::string>& captions, KL_DimResult* result, int frameIndex,
                               int scale, bool zoneOfInterest) const
{
    (void)referenceView;
    (void)config;
    (void)result;
    (void)zoneOfInterest;
    const KL_FrameBuffer* ring = frameBuffer;
    if (!ring || frameIndex < 0 || frameIndex >= ring->nFrames || scale < 1) {
        BOOST_LOG_TRIVIAL(error) << "Failed to save data to " << path;
        return false;
    }
    try {
        const bool depth = dataType == "XYZIF";
        const size_t plane = static_cast<size_t>(ring->width) * ring->height;
        const int32_t* frame = ring->frames[frameIndex];
        const int32_t* source = depth ? frame + 3 * plane : frame;
        const int32_t* flags = depth ? frame + 4 * plane : nullptr;
        // Four 8-bit channels filled as 0x00RRGGBB words: blue, green, red, 0.
        cv::Mat picture(ring->height / scale, ring->width / scale, CV_8UC4);
        for (int r = 0; r < picture.rows; ++r) {
            uint32_t* row = picture.ptr<uint32_t>(r);
            for (int c = 0; c < picture.cols; ++c) {
                const size_t i = static_cast<size_t>(r) * scale * ring->width + static_cast<size_t>(c) * scale;
                const uint32_t v = static_cast<uint32_t>(source[i]);
                row[c] = dataType == "RGB24" ? v : v * 0x010101u;
                if (flags && (flags[i] & kSaturatedFlag))
                    row[c] = kFlagged;
            }
        }
        if (!captions.empty()) {
            const double fontScale = picture.cols <= 640 ? 0.85 : 2.0;
            int baseline = 0;
            const cv::Size blank = cv::getTextSize(" ", cv::FONT_HERSHEY_PLAIN, fontScale, 1, &baseline);
            const int line = blank.height + 2 * baseline;
            const int rows = picture.rows;
            cv::Mat grown(rows + baseline + static_cast<int>(captions.size()) * line, picture.cols, CV_8UC4,
                          cv::Scalar(1, 1, 1, 0));
            picture.copyTo(grown(cv::Rect(0, 0, picture.cols, rows)));
            for (size_t k = 0; k < captions.size(); ++k)
                cv::putText(grown, captions[k], cv::Point(blank.width / 2, rows + line * static_cast<int>(k + 1)),
                            cv::FONT_HERSHEY_PLAIN, fontScale, cv::Scalar(0, 255, 255, 0), 1, cv::LINE_8);
            picture = grown;
        }
        cv::imwrite(path, picture);
        return true;
    } catch (const std::exception&) {
        BOOST_LOG_TRIVIAL(error) << "Failed to save data to " << path;
        return false;
    }
}
