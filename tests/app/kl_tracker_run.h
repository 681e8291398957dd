#pragma once
// Runs the kltracker program of the build tree with the given arguments and
// collects its exit status, standard output and standard error. The process
// inherits KL_ROOT and PATH (with the stand-in sudo) from the test; what it
// wrote is printed when the test fails. A run that has not ended within the
// patience is killed (status -1).
#include "tests/common/kl_child.h"

#include <chrono>
#include <string>
#include <vector>

// The device document and the certification log, below the test's root.
constexpr const char* kConfig = "/var/protected/karlon/config.xml";
constexpr const char* kCertLog = "/var/protected/karlon/CERTLOG";

struct KL_TrackerRun {
    int status = -1;
    std::string out;
    std::string err;
};

KL_TrackerRun KL_RunTracker(const std::vector<std::string>& args,
                            std::chrono::milliseconds patience = KL_Child::kPatience);
