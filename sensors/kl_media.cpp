/*
 * Loads the media module on first need and forwards picture and video calls through the table of
 * function pointers it returns. Constructing a KL_VideoCapture already triggers the load, and its
 * capture is both created and deleted by the module. If the table is missing, the calls return
 * false or an empty picture.
 */
#include "sensors/kl_media.h"

#include "sensors/kl_media_calls.h"
#include "utilities/kl_log.h"

#include <dlfcn.h>

#include <mutex>

namespace {

// Loaded once and kept for the life of the process.
const KL_MediaCalls* media()
{
    // Threads that arrive during the first call wait for it. A failed load is not tried again, as
    // calls then stays null.
    static std::once_flag once;
    static const KL_MediaCalls* calls = nullptr;
    std::call_once(once, [] {
        void* module = dlopen(KL_MEDIA_MODULE, RTLD_NOW | RTLD_LOCAL);
        const char* error = nullptr;
        if (!module) {
            // Read at once, because a later dl call would replace the message.
            error = dlerror();
        } else if (auto entry = reinterpret_cast<const KL_MediaCalls* (*)()>(dlsym(module, KL_MEDIA_ENTRY))) {
            calls = entry();
        } else {
            error = dlerror();
        }
        if (!calls)
            BOOST_LOG_TRIVIAL(error) << "Pictures and video streams are not available: "
                                     << (error ? error : "no calls in " KL_MEDIA_MODULE);
    });
    return calls;
}

}  // namespace

bool KL_imencode(const std::string& extension, const cv::Mat& image, std::vector<uchar>& bytes)
{
    const KL_MediaCalls* calls = media();
    return calls && calls->imencode(extension, image, bytes);
}

bool KL_imwrite(const std::string& path, const cv::Mat& image)
{
    const KL_MediaCalls* calls = media();
    return calls && calls->imwrite(path, image);
}

cv::Mat KL_imread(const std::string& path, int flags)
{
    const KL_MediaCalls* calls = media();
    return calls ? calls->imread(path, flags) : cv::Mat();
}

void KL_VideoCapture::Deleter::operator()(cv::VideoCapture* capture) const
{
    // Needs no null check: unique_ptr calls this only for a capture it holds, and such a capture
    // came from a loaded table.
    media()->deleteCapture(capture);
}

KL_VideoCapture::KL_VideoCapture()
{
    if (const KL_MediaCalls* calls = media())
        m_capture.reset(calls->newCapture());
}

KL_VideoCapture::~KL_VideoCapture() = default;

bool KL_VideoCapture::open(const std::string& address)
{
    // m_capture is tested first; when it is set, media() cannot be null.
    return m_capture && media()->open(*m_capture, address);
}

bool KL_VideoCapture::grab()
{
    return m_capture && media()->grab(*m_capture);
}

bool KL_VideoCapture::retrieve(cv::Mat& frame)
{
    return m_capture && media()->retrieve(*m_capture, frame);
}

bool KL_VideoCapture::read(cv::Mat& frame)
{
    return m_capture && media()->read(*m_capture, frame);
}

void KL_VideoCapture::release()
{
    if (m_capture)
        media()->release(*m_capture);
}
