#include "extif_test_util.h"

#include "utilities/kl_paths.h"
#include "utilities/kl_utils.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

std::string statusPath()
{
    return KL_Path("/dev/shm/karlon/KarlonStatus.xml");
}

void writeStatus(const StatusDoc& doc)
{
    boost::property_tree::ptree tree;
    auto& root = tree.put_child("KLStatus", boost::property_tree::ptree());
    root.put("<xmlattr>.Status", doc.status);
    root.put("<xmlattr>.CaptureId", doc.captureId);
    if (doc.captured) {
        auto& data = root.put_child("CapturedData", boost::property_tree::ptree());
        data.put("Dimensions.<xmlattr>.DimUnit", doc.dimUnit);
        data.put("Dimensions.Length", doc.length);
        data.put("Dimensions.Width", doc.width);
        data.put("Dimensions.Height", doc.height);
        data.put("ScaleData.Weight", doc.weight);
        data.put("ScaleData.ScaleFactor", doc.scaleFactor);
        data.put("ScaleData.WeightUnit", doc.weightUnit);
        data.put("ScaleData.DisplayWeight", doc.displayWeight);
        data.put("ExternalData.Barcode.TextData", doc.barcode);
    }
    KL_writeXml(statusPath(), tree);
}

void removeStatus()
{
    std::remove(statusPath().c_str());
}

TestClient::TestClient(int port, int receiveWindow)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveWindow > 0)
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveWindow, sizeof receiveWindow);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        close();
}

bool TestClient::floodUntilFull(const std::string& request)
{
    std::string burst;
    while (burst.size() < 4096)
        burst += request;
    // Full once a send has found no room for a while: the server reads no more.
    int fullFor = 0;
    while (fullFor < 20) {
        const ssize_t n = ::send(m_fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        if (n > 0) {
            fullFor = 0;
        } else {
            ++fullFor;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return true;
}

TestClient::~TestClient()
{
    close();
}

void TestClient::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void TestClient::send(const std::string& bytes)
{
    if (m_fd >= 0)
        KL_sendAll(m_fd, bytes.data(), bytes.size());
}

namespace {
long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Reads until the time-out passes or, with a suffix, until the text ends with
// it; then byte-wise, so nothing past the reply is consumed.
std::string readPolled(int fd, int timeoutMs, const std::string* suffix)
{
    std::string got;
    const long long end = nowMs() + timeoutMs;
    while (fd >= 0) {
        if (suffix && got.size() >= suffix->size() &&
            got.compare(got.size() - suffix->size(), suffix->size(), *suffix) == 0)
            break;
        const long long left = end - nowMs();
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buffer[1024];
        const ssize_t n = ::recv(fd, buffer, suffix ? 1 : sizeof(buffer), 0);
        if (n <= 0)
            break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}
}  // namespace

std::string TestClient::readUntil(const std::string& suffix, int timeoutMs)
{
    return readPolled(m_fd, timeoutMs, &suffix);
}

std::string TestClient::readFor(int timeoutMs)
{
    return readPolled(m_fd, timeoutMs, nullptr);
}

bool TestClient::closedWithin(int timeoutMs)
{
    const long long end = nowMs() + timeoutMs;
    while (m_fd >= 0) {
        const long long left = end - nowMs();
        if (left <= 0)
            return false;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        char buffer[1024];
        const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            return true;
    }
    return true;
}

std::string LogCapture::text()
{
    std::string all;
    for (const std::string& line : m_capture.lines())
        all += line + "\n";
    return all;
}

size_t LogCapture::count(const std::string& part)
{
    const std::string all = text();
    size_t n = 0;
    for (size_t pos = all.find(part); pos != std::string::npos; pos = all.find(part, pos + 1))
        ++n;
    return n;
}

bool LogCapture::await(const std::string& part, int timeoutMs)
{
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
        if (contains(part))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}
