// What the test programs precompile (cmake/KlBuildSpeed.cmake): the
// libraries' set, the test framework and the log capture's sinks.
#pragma once
#include "kl_pch.h"

#include <gtest/gtest.h>

#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
