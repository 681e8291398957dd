#pragma once
// A video camera on the loopback address, for the tests of the external
// cameras: multipart JPEG frames over HTTP.
#include "sensors/kl_media.h"

#include <opencv2/core.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Every stream that does not open is offered to each video back end in turn;
// libgphoto2's (USB still cameras) leaks the USB device list it scans. No
// test uses such a camera.
inline bool KL_NoGphotoStreams()
{
    static const bool done = ::setenv("OPENCV_VIDEOIO_PRIORITY_GPHOTO2", "0", 0) == 0;
    return done;
}

// A camera that streams multipart JPEG frames over HTTP on 127.0.0.1, one
// every 40 ms, each a plain picture in the colour set by the test.
class KL_MjpegCamera {
public:
    KL_MjpegCamera()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listen, 8) != 0)
            throw std::runtime_error("cannot listen on loopback");
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_accept = std::thread([this] { acceptLoop(); });
    }

    ~KL_MjpegCamera()
    {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        m_accept.join();
        for (std::thread& t : m_clients)
            t.join();
        ::close(m_listen);
    }

    std::string url(const std::string& credentials = "") const
    {
        return "http://" + credentials + "127.0.0.1:" + std::to_string(m_port) + "/cam";
    }

    void setColour(const cv::Scalar& bgr)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_colour = bgr;
    }
    // Cuts every open stream; with refuse, later connections are closed at once.
    void cut(bool refuse)
    {
        std::lock_guard<std::mutex> g(m_lock);
        ++m_epoch;
        m_refuse = refuse;
        m_wake.notify_all();
    }
    // Streams stay open but send nothing more until cut.
    void stall()
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_stalled = true;
    }
    void resume()
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_stalled = false;
        m_refuse = false;
    }

private:
    void acceptLoop()
    {
        for (;;) {
            {
                std::lock_guard<std::mutex> g(m_lock);
                if (m_stop)
                    return;
            }
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                m_clients.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd)
    {
        // The request: read up to its blank line.
        std::string request;
        char buf[512];
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0)
                break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            request.append(buf, static_cast<size_t>(n));
        }
        std::unique_lock<std::mutex> g(m_lock);
        const int epoch = m_epoch;
        bool ok = !m_refuse && !m_stop;
        g.unlock();
        if (ok)
            ok = send(fd, "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=frame\r\n\r\n");
        while (ok) {
            g.lock();
            if (m_wake.wait_for(g, std::chrono::milliseconds(40), [&] { return m_stop || m_epoch != epoch; }))
                break;
            const bool stalled = m_stalled;
            const cv::Scalar colour = m_colour;
            g.unlock();
            if (stalled)
                continue;
            std::vector<uchar> jpeg;
            KL_imencode(".jpg", cv::Mat(48, 64, CV_8UC3, colour), jpeg);
            ok = send(fd, "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) +
                              "\r\n\r\n") &&
                 send(fd, std::string(jpeg.begin(), jpeg.end()) + "\r\n");
        }
        ::close(fd);
    }

    static bool send(int fd, const std::string& data)
    {
        return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }

    int m_listen = -1;
    int m_port = 0;
    std::thread m_accept;
    std::vector<std::thread> m_clients;  // touched by the accept thread only until it is joined
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_refuse = false;
    bool m_stalled = false;
    int m_epoch = 0;
    cv::Scalar m_colour{0, 0, 255};
};
