#pragma once
// How a capture request ended, for the client that waits for it.
#include <boost/property_tree/ptree.hpp>

#include <string>

struct KL_CaptureOutcome {
    bool ended = false;
    int code = 0;
    std::string message;
    boost::property_tree::ptree capturedData;  // the request's own capture, when it had one
};
