#pragma once
#include <string>

// Every absolute appliance path goes through here. With KL_ROOT set (and the
// override compiled in) the path is taken below that folder, so tests and
// demos never touch the real appliance files.
std::string KL_Path(const std::string& absolutePath);

// The prefix in force ("" on an appliance).
std::string KL_RootPrefix();
