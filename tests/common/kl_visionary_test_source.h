#pragma once
// Simulated SICK cameras for tests: a frame source that sees a flat scene
// (one distance and one intensity everywhere, state 0) and the camera
// settings of a small test camera.
#include "platform/visionary/kl_visionary_sim.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

class KL_FlatVisionarySource : public KL_VisionaryFrameSource {
public:
    KL_FlatVisionarySource(int width, int height, uint16_t distance = 8000, uint16_t intensity = 300)
        : distance(distance), intensity(intensity)
    {
        params.width = width;
        params.height = height;
        params.fx = params.fy = width;
        params.cx = (width - 1) / 2.0;
        params.cy = (height - 1) / 2.0;
    }
    bool render(uint64_t timeUs, KL_VisionarySimFrame& frame) override
    {
        (void)timeUs;
        const size_t n = static_cast<size_t>(params.width) * params.height;
        frame.params = params;
        frame.distance.assign(n, distance);
        frame.intensity.assign(n, intensity);
        frame.state.assign(n, 0);
        ++renders;
        return true;
    }

    visionary::CameraParameters params;
    std::atomic<uint16_t> distance;
    std::atomic<uint16_t> intensity;
    std::atomic<int> renders{0};
};

inline KL_VisionarySimSettings KL_TestCameraSettings(const std::string& ip, const std::string& serial)
{
    KL_VisionarySimSettings s;
    s.ip = ip;
    s.serialNumber = serial;
    char mac[18];
    std::snprintf(mac, sizeof mac, "00:06:77:00:00:%02x", std::atoi(ip.substr(ip.rfind('.') + 1).c_str()) & 0xFF);
    s.macAddress = mac;
    s.rebootTime = std::chrono::milliseconds(50);
    return s;
}
