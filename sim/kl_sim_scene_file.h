#pragma once
// Scene files of the simulated rig: JSON documents describing the cameras,
// the objects and their timelines (fields in sim/README.md).
#include "sim/kl_sim_rig.h"

#include <string>

// Reads a scene file into rig (its cameras, scene, seed and epoch are
// replaced). False with error naming the field and what was expected, or
// where the text stops being JSON; rig is then left unchanged.
bool KL_LoadSimScene(const std::string& path, KL_SimRig& rig, std::string& error);
bool KL_ParseSimScene(const std::string& text, KL_SimRig& rig, std::string& error);
