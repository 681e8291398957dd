// The module kl_media: OpenCV's image and video calls behind KL_MediaCalls.

#include "sensors/kl_media_calls.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

namespace {

// The entries must follow the member order of KL_MediaCalls. retrieve and read share one
// signature, so swapping them would still compile.
const KL_MediaCalls kCalls = {
    [](const std::string& extension, const cv::Mat& image, std::vector<uchar>& bytes) {
        return cv::imencode(extension, image, bytes);
    },
    [](const std::string& path, const cv::Mat& image) { return cv::imwrite(path, image); },
    [](const std::string& path, int flags) { return cv::imread(path, flags); },
    []() { return new cv::VideoCapture(); },
    [](cv::VideoCapture* capture) { delete capture; },
    [](cv::VideoCapture& capture, const std::string& address) { return capture.open(address, cv::CAP_ANY); },
    [](cv::VideoCapture& capture) { return capture.grab(); },
    [](cv::VideoCapture& capture, cv::Mat& frame) { return capture.retrieve(frame); },
    [](cv::VideoCapture& capture, cv::Mat& frame) { return capture.read(frame); },
    [](cv::VideoCapture& capture) { capture.release(); },
};

}  // namespace

// C linkage keeps the name unmangled, so that dlsym finds it under KL_MEDIA_ENTRY. The table is
// static, so the caller must not free it.
extern "C" const KL_MediaCalls* KL_mediaCalls()
{
    return &kCalls;
}
