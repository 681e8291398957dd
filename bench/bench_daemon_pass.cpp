// Motion and presence detection of one dimensioning-daemon pass: the
// settings read from the configuration, the motion test against the frame
// four places older and the item test, on the tracking camera of four SICK
// cameras of 512 x 424 pixels whose rings hold the last five frames. Scenes:
// the empty floor (the item test visits every pixel), a loaded pallet
// standing still, and the same pallet set down between the two frames the
// motion test compares.
#include "dimensioning/kl_drop_and_clear_dim.h"
#include "retriever/kl_scene_watch.h"
#include "sensors/kl_cam_view.h"
#include "tests/dimensioning/kl_dim_rig.h"

#include <benchmark/benchmark.h>
#include <boost/log/core.hpp>

namespace {

enum Scene { EmptyFloor, PalletStill, PalletArriving };

void BM_MotionAndPresence(benchmark::State& state)
{
    boost::log::core::get()->set_logging_enabled(false);
    const Scene scene = static_cast<Scene>(state.range(0));
    KL_DimRig rig;
    rig.frames = 5;
    rig.workArea[2] = rig.workArea[3] = 2745;
    KL_AddCameras(rig.rig, 4);
    KL_SetCameraClocks(rig.rig);
    KL_SetRangeNoise(rig.rig, -1);
    double sceneTime = 1.0;
    if (scene != EmptyFloor) {
        KL_SimPalletSpec spec;
        spec.loadSize[0] = 1150;
        spec.loadSize[1] = 760;
        spec.loadSize[2] = 1050;
        KL_SimObject pallet = KL_SimMakePallet(spec);
        pallet.position = KL_SimVec(150, -80, 0);
        pallet.yaw = 0.14;
        // Arriving: in the newest frames, not yet in the oldest.
        pallet.timeline.appear = scene == PalletArriving ? 0.95 : 0.0;
        rig.rig.scene.add(pallet);
    }
    if (!rig.build() || !rig.render(sceneTime)) {
        state.SkipWithError("the simulated rig could not be built");
        return;
    }
    KL_DropAndClearDim dim(rig.cluster.get(), rig.settings(), false, false);
    const KL_CamView& tracker = *rig.cluster->views[rig.cluster->trackerIndex()];
    const KL_CamView& reference = *rig.cluster->referenceView;
    float level = 0.f;
    bool item = false;
    for (auto _ : state) {
        const KL_SceneWatch watch(*rig.config);
        level = watch.nextMotionLevel(level, watch.motionRatio(tracker, reference, dim));
        item = watch.itemInSight(tracker, reference, dim);
        benchmark::DoNotOptimize(level);
        benchmark::DoNotOptimize(item);
    }
    state.counters["motion_level"] = level;
    state.counters["item"] = item;
}

}  // namespace

BENCHMARK(BM_MotionAndPresence)
    ->ArgNames({"scene"})
    ->Arg(EmptyFloor)
    ->Arg(PalletStill)
    ->Arg(PalletArriving)
    ->Unit(benchmark::kMillisecond);
