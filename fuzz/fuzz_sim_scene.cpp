// Scene files of the simulated rig.
#include "fuzz/kl_fuzz.h"
#include "sim/kl_sim_scene_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KL_SimRig rig;
    std::string error;
    KL_ParseSimScene(KL_fuzzText(data, size), rig, error);
    return 0;
}
