#pragma once
// Simulated SICK cameras for tests: a frame source that sees a flat scene
// (one distance and one intensity everywhere, state 0) on a schedule of its
// own, and the settings of a small test camera.
#include "platform/visionary/kl_visionary_sim.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

class KL_FlatVisionarySource : public KL_VisionaryFrameSource {
public:
    static constexpr uint64_t kEpochMs = 1704067200000ULL;  // stamps count from here

    // Frame n is taken at phaseMs + n x 1000 / fps ms of scene time and
    // stamped with that time (plus kEpochMs); time synchronisation drops the phase.
    KL_FlatVisionarySource(int width, int height, uint16_t distance = 8000, uint16_t intensity = 300, int phaseMs = 0)
        : distance(distance), intensity(intensity), m_phaseUs(phaseMs * 1000LL), m_ownPhaseUs(phaseMs * 1000LL)
    {
        params.width = width;
        params.height = height;
        params.fx = params.fy = width;
        params.cx = (width - 1) / 2.0;
        params.cy = (height - 1) / 2.0;
    }

    int64_t frameAt(double sceneTime) const override
    {
        const long long us = std::llround(sceneTime * 1e6);
        int64_t n = static_cast<int64_t>(std::floor((us - m_phaseUs) * double(fps) / 1e6));
        while (takenUs(n) > us)
            --n;
        while (takenUs(n + 1) <= us)
            ++n;
        return n;
    }
    double frameTime(int64_t n) const override { return takenUs(n) / 1e6; }
    bool render(int64_t n, KL_VisionarySimFrame& frame) override
    {
        const size_t pixels = static_cast<size_t>(params.width) * params.height;
        frame.timeStampMs = kEpochMs + static_cast<uint64_t>(takenUs(n) / 1000);
        frame.params = params;
        frame.distance.assign(pixels, distance);
        frame.intensity.assign(pixels, intensity);
        frame.state.assign(pixels, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(renderMs.load()));
        ++renders;
        return true;
    }
    void synchronise(int framesPerSecond) override
    {
        fps = framesPerSecond > 0 ? framesPerSecond : 30;
        m_phaseUs = framesPerSecond > 0 ? 0 : m_ownPhaseUs;
    }

    visionary::CameraParameters params;
    std::atomic<uint16_t> distance;
    std::atomic<uint16_t> intensity;
    std::atomic<int> fps{30};
    std::atomic<int> renders{0};
    std::atomic<int> renderMs{0};  // what a frame costs the machine to render

private:
    long long takenUs(int64_t n) const { return m_phaseUs + n * 1000000LL / fps; }
    std::atomic<long long> m_phaseUs;
    const long long m_ownPhaseUs;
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
