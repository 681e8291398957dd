#pragma once
// The user's route through the appliance, run by the accuracy program in a
// folder of its own and, by the caller, in a network namespace of its own:
// a fresh appliance root (scripts/make-root.sh), the configuration merged in
// with `kltracker -setconfig`, then either
//
// - the calibration: `kltracker -start calibrating` on a checkerboard scene,
//   `Start`, one `GrabFrame` per board place, `Calibrate`, `Save` on the
//   command port; or
// - one capture: `kltracker -start` on the scene, a `Capture` request once
//   the daemon sees the item as a user would (standing still in the zone, or
//   a forklift driving in), `kltracker -result`, `kltracker -stop`.
//
// The run's folder holds what the caller prepared ("config.xml",
// "scene.json", for a capture "plan.txt") and gets what the run leaves:
// "kltracker.log", "outcome.txt" (lines key=value), and "calibrated.xml"
// (the configuration after the calibration's Save) or "reply.xml" and
// "result.xml" (the capture's reply and `kltracker -result`).
#include <map>
#include <string>

struct KL_RouteTools {
    std::string sourceDir;  // scripts/make-root.sh
    std::string kltracker;  // the program
};

// Both return the process's exit status: 0 when the run went through the
// route (a refused capture included), 1 when it could not.
int KL_RouteCalibrate(const std::string& runDir, const KL_RouteTools& tools);
int KL_RouteCapture(const std::string& runDir, const KL_RouteTools& tools);

// The key=value lines of a file (an outcome or a plan); empty when missing.
std::map<std::string, std::string> KL_ReadKeyValues(const std::string& path);

// The serial the appliance records for an ifm camera of that MAC
// ("O3D303-" and its last three bytes); empty for a MAC of another form.
std::string KL_IfmSerialOf(const std::string& mac);
