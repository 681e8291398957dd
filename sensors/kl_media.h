#ifndef KL_MEDIA_H
#define KL_MEDIA_H

// Picture files and video streams, through OpenCV's image and video modules.
// Those bring some 230 shared libraries, whose loading made every start of a
// program a fifth of a CPU-second slower (twice that under the sanitizers)
// although most runs neither write a picture nor open a stream. They live in
// the module kl_media, loaded on the first call here. Each function does what
// the OpenCV function it is named after does; where the module cannot be
// loaded it fails (false, an empty picture, a stream that does not open) and
// the reason is logged once.

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <memory>
#include <string>
#include <vector>

namespace cv {
class VideoCapture;
}

bool KL_imencode(const std::string& extension, const cv::Mat& image, std::vector<uchar>& bytes);
bool KL_imwrite(const std::string& path, const cv::Mat& image);
cv::Mat KL_imread(const std::string& path, int flags = cv::IMREAD_COLOR);

// A video stream opened with any back end.
class KL_VideoCapture {
public:
    KL_VideoCapture();
    ~KL_VideoCapture();
    KL_VideoCapture(const KL_VideoCapture&) = delete;
    KL_VideoCapture& operator=(const KL_VideoCapture&) = delete;

    bool open(const std::string& address);
    bool grab();
    bool retrieve(cv::Mat& frame);
    bool read(cv::Mat& frame);
    void release();

private:
    struct Deleter {
        void operator()(cv::VideoCapture* capture) const;
    };
    std::unique_ptr<cv::VideoCapture, Deleter> m_capture;
};

#endif
