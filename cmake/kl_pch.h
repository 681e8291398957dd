// The heavy library headers most units include, precompiled once for all
// targets when KL_PCH is on (cmake/KlBuildSpeed.cmake). Nothing of the
// project's own: a change to it would rebuild everything.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/log/trivial.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <boost/regex.hpp>

// Where a unit cannot use the precompiled header, GCC reads this file
// instead; targets without OpenCV do not see its folder.
#if __has_include(<opencv2/core.hpp>)
#include <opencv2/core.hpp>
#endif
