// Rendering cost of the simulated rig: one SICK frame (512 x 424), one ifm
// frame (352 x 264) and one synchronised set of four SICK cameras, each in
// an example scene with objects in view.
#include "sim/kl_sim_scene_file.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

KL_SimRig load(const char* scene)
{
    KL_SimRig rig;
    std::string error;
    if (!KL_LoadSimScene(std::string(KL_SIM_SCENES) + "/" + scene, rig, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
    return rig;
}

void BM_SickFrame(benchmark::State& state)
{
    const KL_SimRig rig = load("forklift_pass.json");
    const int64_t n = rig.frameAt(0, 4.5);
    KL_SimSickFrame frame;
    for (auto _ : state) {
        rig.renderSick(0, n, frame);
        benchmark::DoNotOptimize(frame.distance.data());
    }
    state.counters["pixels"] = static_cast<double>(frame.distance.size());
}
BENCHMARK(BM_SickFrame)->Unit(benchmark::kMillisecond);

void BM_IfmFrame(benchmark::State& state)
{
    const KL_SimRig rig = load("ifm_dock.json");
    KL_SimIfmFrame frame;
    uint64_t trigger = 0;
    for (auto _ : state) {
        rig.renderIfm(0, 3.0, ++trigger, frame);
        benchmark::DoNotOptimize(frame.xyz.data());
    }
}
BENCHMARK(BM_IfmFrame)->Unit(benchmark::kMillisecond);

// The XYZIF frames of all four cameras at one moment, as a dimensioner's
// input set (SICK conversion included).
void BM_FourCameraSet(benchmark::State& state)
{
    const KL_SimRig rig = load(state.range(0) ? "forklift_pass.json" : "pallet_set_down.json");
    std::vector<std::vector<int32_t>> planes;
    for (size_t c = 0; c < rig.cameras.size(); ++c)
        planes.emplace_back(rig.frameValues(static_cast<int>(c)));
    for (auto _ : state)
        for (size_t c = 0; c < rig.cameras.size(); ++c)
            rig.renderXyzif(static_cast<int>(c), rig.frameAt(static_cast<int>(c), 4.5), planes[c].data());
    state.SetLabel(state.range(0) ? "forklift passing" : "pallet with load");
}
BENCHMARK(BM_FourCameraSet)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
