#pragma once
// What the command server asks of the daemon object it serves. Every
// operation runs on one of the server's client threads and leaves its outcome
// in that thread's error slots (KL_ThreadError), from which the server builds
// its reply; the server knows nothing else of its owner.
#include <boost/property_tree/ptree.hpp>

#include <string>

class KL_CommandOwner {
public:
    // The status document (root holding KLStatus).
    virtual boost::property_tree::ptree statusDocument() = 0;
    // True when the target names this appliance (or what it serves).
    virtual bool checkTarget(std::string target) = 0;

    // A Capture request from triggerSource; false when refused. The captured
    // data when the request was served before the call returned (it waited),
    // else nothing.
    virtual bool captureRequest(const std::string& triggerSource, boost::property_tree::ptree& request,
                                boost::property_tree::ptree& capturedData) = 0;
    // 0 start, 1 add a frame, 2 calibrate, 3 save.
    virtual void triggerCalibration(int command) = 0;
    virtual bool triggerZeroHeight(boost::property_tree::ptree& request) = 0;
    // The tag written, or an empty tree.
    virtual boost::property_tree::ptree triggerEnrollment(boost::property_tree::ptree& request) = 0;
    virtual bool getActiveTags(boost::property_tree::ptree& tags) = 0;

    // Work area and zone of interest: an empty tree when they cannot be given.
    virtual boost::property_tree::ptree getWazoi(bool reload) = 0;
    virtual bool setWazoi(boost::property_tree::ptree& detail) = 0;
    // Centres both on the floor point a camera sees at the given image fractions.
    virtual bool shiftWazoi(const boost::property_tree::ptree& detail) = 0;
    virtual bool saveWazoi() = 0;

    // Terminate: true when the daemon no longer runs.
    virtual bool stopDaemon(int code, const std::string& message) = 0;

    // Runs the scale command named among the children; false when none of
    // them names one (the request is then not a scale command).
    virtual bool scaleCommand(const boost::property_tree::ptree& commands) = 0;

    // Capture definitions; a change is saved before the call returns.
    virtual boost::property_tree::ptree listCaptureDefinitions() = 0;
    virtual bool getCaptureDefinition(const std::string& name, boost::property_tree::ptree& definition) = 0;
    virtual bool removeCaptureDefinition(const std::string& name) = 0;
    virtual bool setCaptureDefinition(const boost::property_tree::ptree& definition) = 0;

protected:
    ~KL_CommandOwner() = default;
};
