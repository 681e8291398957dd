#ifndef KL_MEDIA_CALLS_H
#define KL_MEDIA_CALLS_H

// What the module kl_media hands its loader (sensors/kl_media.cpp): both are
// built from this tree with one compiler, so C++ types cross freely.

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace cv {
class VideoCapture;
}

struct KL_MediaCalls {
    bool (*imencode)(const std::string& extension, const cv::Mat& image, std::vector<uchar>& bytes);
    bool (*imwrite)(const std::string& path, const cv::Mat& image);
    cv::Mat (*imread)(const std::string& path, int flags);
    cv::VideoCapture* (*newCapture)();
    void (*deleteCapture)(cv::VideoCapture* capture);
    bool (*open)(cv::VideoCapture& capture, const std::string& address);
    bool (*grab)(cv::VideoCapture& capture);
    bool (*retrieve)(cv::VideoCapture& capture, cv::Mat& frame);
    bool (*read)(cv::VideoCapture& capture, cv::Mat& frame);
    void (*release)(cv::VideoCapture& capture);
};

#define KL_MEDIA_ENTRY "KL_mediaCalls"
extern "C" const KL_MediaCalls* KL_mediaCalls();

#endif
