#pragma once
// What the accuracy program makes of a scene file before the appliance sees
// it: the scene as the appliance is given it (its timeline moved so that
// the zone is empty until the daemon is ready), when and how a user
// captures it, the true size of what the capture measures and what kind of
// item that is; and the checkerboard scene its cameras are calibrated on.
#include "sim/kl_sim_rig.h"
#include "sim/kl_sim_truth.h"

#include <nlohmann/json.hpp>

#include <string>

struct KL_ScenePlan {
    std::string path;    // the scene file given
    std::string name;    // its file name without the folder and ".json"
    std::string error;   // why the scene cannot be run; empty when it can
    std::string family;  // "sick" or "ifm": the family of its first camera
    std::string kind;    // parcel, pallet, stack/overhang, dark/glossy, zone edge, forklift standing, forklift driving
    std::string cameraKey;   // its cameras as a text: scenes with equal keys share a calibration
    nlohmann::json cameras;  // the scene's cameras as the file gives them
    nlohmann::json floor;    // its floor object, null without one
    nlohmann::json shifted;  // the scene the appliance is given
    double shift = 0.0;      // s added to the scene's times
    bool carried = false;    // a forklift's load: the capture asks for the forklift dimensioner
    bool moving = false;     // the load drives through: capture while it moves
    KL_SimSpan span;         // when to capture, in the shifted scene's time
    KL_SimTrueItem truth;    // what the capture measures
    KL_SimRig rig;           // the shifted scene
};

// Reads the scene file and plans its run; plan.error tells why it cannot run.
KL_ScenePlan KL_PlanScene(const std::string& path, double settleSeconds);

// A checkerboard scene on the cameras given (a scene file's "cameras"): the
// board laid at places over the zone, each for placeSeconds, the places
// repeated `rounds` times, so that every camera sees the board whole at
// three places or more. False with the reason when a camera cannot.
// `floor` is the scene's floor object (null: the rig's usual floor).
bool KL_CalibrationScene(const nlohmann::json& cameras, const nlohmann::json& floor, double placeSeconds, int rounds,
                         nlohmann::json& scene, std::string& error);
