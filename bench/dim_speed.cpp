// Speed of the drop-and-clear dimensioner on simulated captures: 1, 2 and 4
// cameras of 512 x 424 pixels, one frame set (ifm path) or a ring of 16
// (SICK path). The frames are rendered once; each iteration is one capture.
// The first capture of a dimensioner just configured is timed against the
// captures after it (and the pages each touches for the first time).
#include "model/kl_dim_result.h"
#include "dimensioning/kl_drop_and_clear_dim.h"
#include "dimensioning/kl_fork_marker_buffer.h"
#include "dimensioning/kl_forklift_dim.h"
#include "sensors/kl_cam_view.h"
#include "tests/dimensioning/kl_dim_rig.h"

#include <benchmark/benchmark.h>
#include <boost/log/core.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <sys/resource.h>

namespace {

// CPU time of every thread of the process, milliseconds.
double processCpuMs()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec * 1e-6;
}

// The capture both drop-and-clear benchmarks dimension: a loaded pallet, a
// little turned and off the middle, seen with the family's own noise and a
// mild lens distortion. False when the rig could not be built.
bool buildPalletRig(KL_DimRig& rig, int cameras, int frames)
{
    rig.hwModel = frames > 1 ? "SICKVIZ" : "IFM_O3D3";
    rig.frames = frames;
    KL_AddCameras(rig.rig, cameras);
    KL_SimPalletSpec spec;
    spec.length = 1200;
    spec.width = 1000;
    spec.loadSize[0] = 1100;
    spec.loadSize[1] = 900;
    spec.loadSize[2] = 900;
    KL_SimObject pallet = KL_SimMakePallet(spec);
    pallet.position = KL_SimVec(80, -60, 0);
    pallet.yaw = 0.3;
    rig.rig.scene.add(pallet);
    for (KL_SimCamera& cam : rig.rig.cameras)
        cam.k1 = -0.05;
    return rig.build() && rig.render();
}

void BM_DropAndClear(benchmark::State& state)
{
    boost::log::core::get()->set_logging_enabled(false);
    const int cameras = static_cast<int>(state.range(0));
    const int frames = static_cast<int>(state.range(1));
    KL_DimRig rig;
    if (!buildPalletRig(rig, cameras, frames)) {
        state.SkipWithError("the simulated rig could not be built");
        return;
    }
    KL_DropAndClearDim dim(rig.cluster.get(), rig.settings(), false, false);
    KL_DimResult result;
    int code = 0;
    const double cpu0 = processCpuMs();
    for (auto _ : state) {
        code = dim.dimension(&result);
        benchmark::DoNotOptimize(code);
    }
    // The work of one capture over all threads, whatever else the machine runs.
    state.counters["cpu_ms_all_threads"] = (processCpuMs() - cpu0) / static_cast<double>(state.iterations());
    const double pixels = static_cast<double>(cameras) * 512 * 424 * frames;
    state.counters["Mpixels"] = pixels * 1e-6;
    state.counters["time_per_pixel"] =
        benchmark::Counter(pixels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["code"] = code;
}

// The digest alone (every camera's pixels into classified points, one
// thread per camera) of each frame of the same capture.
void BM_Digest(benchmark::State& state)
{
    boost::log::core::get()->set_logging_enabled(false);
    const int cameras = static_cast<int>(state.range(0));
    const int frames = static_cast<int>(state.range(1));
    KL_DimRig rig;
    if (!buildPalletRig(rig, cameras, frames)) {
        state.SkipWithError("the simulated rig could not be built");
        return;
    }
    KL_DropAndClearDim dim(rig.cluster.get(), rig.settings(), false, false);
    const float floorLevel = dim.floorTolerance * dim.refView->location[2];
    int points = 0;
    const double cpu0 = processCpuMs();
    for (auto _ : state) {
        for (int f = frames - 1; f >= 0; --f)
            points = dim.digestAllSensors(dim.measuringOrigin, dim.measuringRotation, floorLevel, 0, f);
        benchmark::DoNotOptimize(points);
    }
    state.counters["cpu_ms_all_threads"] = (processCpuMs() - cpu0) / static_cast<double>(state.iterations());
    state.counters["points"] = points;
}

// A forklift with a loaded pallet on its blades, standing or driving at
// 3 m/s, seen by four SICK cameras with their own clocks, rings of 16 frames.
void BM_Forklift(benchmark::State& state)
{
    boost::log::core::get()->set_logging_enabled(false);
    const double speed = static_cast<double>(state.range(0));
    KL_DimRig rig;
    rig.frames = 16;
    KL_AddCameras(rig.rig, 4);
    KL_SetCameraClocks(rig.rig);
    KL_SimForkliftSpec spec;
    spec.loadSize[0] = 1000;
    spec.loadSize[1] = 800;
    spec.loadSize[2] = 600;
    spec.loadOnPallet = true;
    rig.rig.scene.add(KL_ForkliftAlongX(spec, speed > 0 ? 300 : -450, speed));
    if (!rig.build() || !rig.render(speed > 0 ? KL_ForkliftTime : 1.0)) {
        state.SkipWithError("the simulated rig could not be built");
        return;
    }
    KL_DimResult result;
    int code = 0;
    double cpuMs = 0;
    for (auto _ : state) {
        // A dimensioner of its own for each capture: one that has seen the
        // frames would register only a frame newer than those, and fail.
        state.PauseTiming();
        auto dim = std::make_unique<KL_ForkliftDim>(rig.cluster.get(), rig.settings(), false, false);
        state.ResumeTiming();
        const double cpu0 = processCpuMs();
        code = dim->dimension(&result);
        cpuMs += processCpuMs() - cpu0;
        benchmark::DoNotOptimize(code);
        state.PauseTiming();
        dim.reset();
        state.ResumeTiming();
    }
    state.counters["cpu_ms_all_threads"] = cpuMs / static_cast<double>(state.iterations());
    state.counters["code"] = code;
}

// Minor page faults of the process so far: memory touched for the first time.
long minorFaults()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

double elapsedMs(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// The first capture of a dimensioner just configured against the captures
// after it, as the daemon sees them: the dimensioner is built (not timed),
// then measures a capture, and again after each `next` (not timed either),
// which may bring newer frames. The time reported is the first capture's;
// steady_ms is the median of the later ones.
template <typename Dim>
void firstAndSteady(benchmark::State& state, KL_DimRig& rig, const std::function<void(int)>& next)
{
    constexpr int Later = 5;
    KL_DimResult result;
    double firstSum = 0, steadySum = 0;
    long firstFaults = 0, laterFaults = 0;
    int code = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto dim = std::make_unique<Dim>(rig.cluster.get(), rig.settings(), false, false);
        const long f0 = minorFaults();
        const auto t0 = std::chrono::steady_clock::now();
        code = dim->dimension(&result);
        const double first = elapsedMs(t0);
        firstFaults += minorFaults() - f0;
        double later[Later];
        for (int k = 0; k < Later; ++k) {
            next(k);
            const long f1 = minorFaults();
            const auto t1 = std::chrono::steady_clock::now();
            code = dim->dimension(&result);
            later[k] = elapsedMs(t1);
            laterFaults += minorFaults() - f1;
        }
        std::sort(later, later + Later);
        firstSum += first;
        steadySum += later[Later / 2];
        dim.reset();
        state.SetIterationTime(first / 1e3);
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["first_ms"] = firstSum / n;
    state.counters["steady_ms"] = steadySum / n;
    state.counters["first_over_steady"] = firstSum / steadySum;
    // Pages the captures touched for the first time, per capture.
    state.counters["first_faults"] = static_cast<double>(firstFaults) / n;
    state.counters["steady_faults"] = static_cast<double>(laterFaults) / (n * Later);
    state.counters["code"] = code;
}

// A loaded pallet set down before four SICK cameras, rings of 16 frames.
void BM_FirstCaptureDropAndClear(benchmark::State& state)
{
    boost::log::core::get()->set_logging_enabled(false);
    KL_DimRig rig;
    if (!buildPalletRig(rig, 4, 16)) {
        state.SkipWithError("the simulated rig could not be built");
        return;
    }
    firstAndSteady<KL_DropAndClearDim>(state, rig, [](int) {});
}

// The standing forklift of BM_Forklift; every later capture has the frames
// of the next second, which the marker buffer takes as new.
void BM_FirstCaptureForklift(benchmark::State& state)
{
    boost::log::core::get()->set_logging_enabled(false);
    KL_DimRig rig;
    rig.frames = 16;
    KL_AddCameras(rig.rig, 4);
    KL_SetCameraClocks(rig.rig);
    KL_SimForkliftSpec spec;
    spec.loadSize[0] = 1000;
    spec.loadSize[1] = 800;
    spec.loadSize[2] = 600;
    spec.loadOnPallet = true;
    rig.rig.scene.add(KL_ForkliftAlongX(spec, -450, 0));
    double t = 1.0;
    if (!rig.build() || !rig.render(t)) {
        state.SkipWithError("the simulated rig could not be built");
        return;
    }
    firstAndSteady<KL_ForkliftDim>(state, rig, [&](int) { rig.render(t += 1.0); });
}

}  // namespace

BENCHMARK(BM_FirstCaptureDropAndClear)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_FirstCaptureForklift)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

BENCHMARK(BM_Digest)
    ->ArgNames({"cameras", "frames"})
    ->Args({1, 16})
    ->Args({4, 16})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_Forklift)->ArgNames({"mps"})->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_DropAndClear)
    ->ArgNames({"cameras", "frames"})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({4, 1})
    ->Args({1, 16})
    ->Args({2, 16})
    ->Args({4, 16})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
