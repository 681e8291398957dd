// Costs of the SICK cluster's per-frame work: the library's point cloud of a
// 512 x 424 frame, the conversion of a frame into its camera view (the point
// cloud, depth bias, intensity table and obstruction test), a grab of four
// cameras (the search for the set and the conversion of its frames, in
// parallel), and the search for a synchronised set among four cameras' rings
// when none matches (every candidate walked, under the frame lock).
#include "bench/kl_bench_cores.h"
#include "config/kl_config.h"
#include "sensors/kl_cam_view.h"
#include "sensors/sick/kl_sick_cluster.h"
#include "sim/kl_sim_scene_file.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// A frame of the first camera of the pallet scene, the pallet in view.
std::shared_ptr<visionary::VisionaryTMiniData> palletFrame()
{
    KL_SimRig rig;
    std::string error;
    if (!KL_LoadSimScene(std::string(KL_SIM_SCENES) + "/pallet_set_down.json", rig, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
    KL_SimSickFrame sick;
    rig.renderSick(0, rig.frameAt(0, 4.0), sick);
    visionary::CameraParameters p;
    p.width = sick.parameters.width;
    p.height = sick.parameters.height;
    p.fx = sick.parameters.fx;
    p.fy = sick.parameters.fy;
    p.cx = sick.parameters.cx;
    p.cy = sick.parameters.cy;
    p.k1 = sick.parameters.k1;
    p.k2 = sick.parameters.k2;
    p.f2rc = sick.parameters.f2rc;
    auto frame = std::make_shared<visionary::VisionaryTMiniData>();
    frame->setFrame(sick.timeStampMs, p, sick.distance, sick.intensity, sick.state);
    return frame;
}

std::unique_ptr<KL_Config> sickConfig(int cameras)
{
    std::unique_ptr<KL_Config> config(new KL_Config());
    auto& doc = config->m_config;
    doc.put("Configuration.ProtectedParameters.SensorCluster.<xmlattr>.HwModel", "SICKVIZ");
    doc.put_child("Configuration.ProtectedParameters.SensorCluster.CalibrationParameters", {});
    doc.put("Configuration.CalibrationData.Sensors.<xmlattr>.HwModel", "SICKVIZ");
    for (int i = 0; i < cameras; ++i) {
        boost::property_tree::ptree s;
        s.put("Id", i + 1);
        s.put("DeviceConfig.IpHostname", "127.0.0." + std::to_string(11 + i));
        s.put("CamView.DataType", "XYZIF");
        s.put("CamView.ImageSize", "512 424");
        s.put("CamView.ImageCenter", "256 212");
        s.put("CamView.FocLength", "365");
        s.put("CamView.DepthBias", "12");
        doc.add_child("Configuration.CalibrationData.Sensors.Sensor", s);
    }
    return config;
}

void BM_SickPointCloud(benchmark::State& state)
{
    auto frame = palletFrame();
    std::vector<visionary::PointXYZ> cloud;
    for (auto _ : state) {
        frame->generatePointCloud(cloud);
        benchmark::DoNotOptimize(cloud.data());
    }
}
BENCHMARK(BM_SickPointCloud)->Unit(benchmark::kMillisecond);

void BM_SickConversionIntoView(benchmark::State& state)
{
    auto frame = palletFrame();
    auto config = sickConfig(1);
    KL_SickCluster cluster(*config);
    // Every frame of the ring written once before, as in a running cluster:
    // the first writes fault their pages in.
    for (int i = 0; i < cluster.views[0]->frameBuffer->nFrames; ++i)
        cluster.loadCamviewFromDataHandler(frame, 0);
    for (auto _ : state)
        cluster.loadCamviewFromDataHandler(frame, 0);
    state.counters["pixels"] = 512.0 * 424.0;
}
BENCHMARK(BM_SickConversionIntoView)->Unit(benchmark::kMillisecond);

// CPU time of every thread of the process, milliseconds.
double processCpuMs()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec * 1e-6;
}

// Pauses pass at once, so only the search is timed.
class NoWait : public KL_Clock {
public:
    void sleepFor(std::chrono::nanoseconds) const override {}
};

// A grab of four connected cameras whose rings hold the pallet frame: the
// set is found at once (its stamp is made new again for every grab) and
// each camera's frame is converted into its view, all four in parallel.
void BM_SickGrabOfFourCameras(benchmark::State& state)
{
    auto config = sickConfig(4);
    NoWait clock;
    KL_SickCluster cluster(*config, clock);
    cluster.dataHandlers.resize(4);
    cluster.lastFrameIdx.assign(4, 0);
    cluster.sensorStatus.assign(4, KL_SENSOR_OK);
    for (int s = 0; s < 4; ++s)
        cluster.dataHandlers[s][0] = palletFrame();
    for (int i = 0; i < cluster.views[0]->frameBuffer->nFrames; ++i) {
        cluster.lastSyncTimestamp = 0;
        cluster.grabDataFrame(0, 0);
    }
    const double cpu0 = processCpuMs();
    for (auto _ : state) {
        cluster.lastSyncTimestamp = 0;
        benchmark::DoNotOptimize(cluster.grabDataFrame(0, 0));
    }
    // The work of one grab over all threads, whatever else the machine runs.
    state.counters["cpu_ms_all_threads"] = (processCpuMs() - cpu0) / static_cast<double>(state.iterations());
    state.counters["syncFailures"] = cluster.syncFailures;
    state.counters["obstructed"] = cluster.obstructionBits;
    state.counters["cores"] = KL_BenchCores();
}
BENCHMARK(BM_SickGrabOfFourCameras)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SickSyncSearchWithoutAMatch(benchmark::State& state)
{
    auto config = sickConfig(4);
    NoWait clock;
    KL_SickCluster cluster(*config, clock);
    cluster.dataHandlers.resize(4);
    cluster.lastFrameIdx.assign(4, 9);
    const std::vector<uint16_t> one(1, 0);
    for (int s = 0; s < 4; ++s) {
        for (int k = 0; k < 10; ++k) {
            // The other sensors' frames are all newer than sensor 0's: every
            // candidate walks through all their slots and fails.
            visionary::CameraParameters p;
            p.width = p.height = 1;
            auto f = std::make_shared<visionary::VisionaryTMiniData>();
            f->setFrame((s ? 200000 : 100000) + 33 * k, p, one, one, one);
            cluster.dataHandlers[s][k] = f;
        }
    }
    for (auto _ : state) {
        cluster.lastSyncTimestamp = 0;
        // A budget below one pause: one search over all nine candidates.
        benchmark::DoNotOptimize(cluster.getSyncFramesIdx(1));
    }
}
BENCHMARK(BM_SickSyncSearchWithoutAMatch)->Unit(benchmark::kMicrosecond);

}  // namespace
