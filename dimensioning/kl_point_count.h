#pragma once
// Guards the total point count that the per-camera digest threads add to.
#include <boost/thread/mutex.hpp>

extern boost::mutex mtx_;
