/*
 * Stands in for the daemon behind a command server. Each override first writes a short line about
 * the call to a shared list and then, in most cases, reports the outcome last set with answer():
 * the code goes to the calling thread's error and the return value says whether it was 0. A test
 * sets the answer, sends a request and compares calls() with what it expects. One mutex guards the
 * list and the answer, since server threads and the test use them at the same time.
 */
#pragma once
// A command server's owner for tests: records each call and answers as told.
#include "control/kl_command_owner.h"
#include "control/kl_thread_error.h"

#include <boost/property_tree/ptree.hpp>

#include <mutex>
#include <string>
#include <vector>

class KL_StubOwner : public KL_CommandOwner {
public:
    using ptree = boost::property_tree::ptree;

    ptree statusDocument() override
    {
        record("status");
        ptree doc;
        doc.put("KLStatus.<xmlattr>.Status", "READY");
        return doc;
    }
    // Decides by the name alone and leaves the thread's error untouched, so answer() has no
    // influence on it.
    bool checkTarget(std::string target) override
    {
        record("checkTarget " + target);
        return target == "mine";
    }
    bool captureRequest(const std::string& source, ptree& request, ptree& captured) override
    {
        record("capture " + source + " " + request.get<std::string>("Name", ""));
        // Only a request with a Wait element gets dimensions back. They are filled in before the
        // outcome is known, so a failing capture returns them too.
        if (request.get_child_optional("Wait"))
            captured.put("Dimensions.Length", "12");
        return outcome();
    }
    void triggerCalibration(int command) override
    {
        record("calibration " + std::to_string(command));
        // There is no return value, so a failure shows only in the calling thread's error.
        outcome();
    }
    bool triggerZeroHeight(ptree&) override
    {
        record("zeroHeight");
        return outcome();
    }
    ptree triggerEnrollment(ptree& request) override
    {
        record("enroll " + request.get<std::string>("TruckId", ""));
        ptree tag;
        // A failure gives an empty tree; the reason is in the thread's error.
        if (outcome())
            tag.put("Epc", "52");
        return tag;
    }
    bool getActiveTags(ptree& tags) override
    {
        record("tags");
        // The tag is written even when the outcome is a failure, so a caller has to go by the
        // return value.
        tags.put("RfidTag.Epc", "52");
        return outcome();
    }
    ptree getWazoi(bool reload) override
    {
        record(reload ? "getWazoi reload" : "getWazoi");
        ptree detail;
        if (outcome())
            detail.put("ThetaDEG", "7");
        return detail;
    }
    bool setWazoi(ptree& detail) override
    {
        record("setWazoi " + detail.get<std::string>("ThetaDEG", ""));
        return outcome();
    }
    bool shiftWazoi(const ptree& detail) override
    {
        record("shiftWazoi " + detail.get<std::string>("SensorId", ""));
        return outcome();
    }
    bool saveWazoi() override
    {
        record("saveWazoi");
        return outcome();
    }
    bool stopDaemon(int, const std::string&) override
    {
        record("stop");
        return outcome();
    }
    bool scaleCommand(const ptree& commands) override
    {
        std::string names;
        for (const auto& child : commands)
            names += " " + child.first;
        record("scale" + names);
        // Without SetTare the command fails with code 1 whatever answer() has set.
        if (!commands.get_child_optional("SetTare")) {
            KL_ThreadError::dispatchError(1, "Unrecognized scale command");
            return false;
        }
        // A recognized command returns true even when answer() set a failure. That failure reaches
        // the caller through the thread's error alone.
        outcome();
        return true;
    }
    ptree listCaptureDefinitions() override
    {
        record("listDefinitions");
        ptree list;
        if (outcome())
            list.put("CaptureDefinition.<xmlattr>.Name", "default");
        return list;
    }
    bool getCaptureDefinition(const std::string& name, ptree& definition) override
    {
        record("getDefinition " + name);
        definition.put("<xmlattr>.Name", name);
        return outcome();
    }
    bool removeCaptureDefinition(const std::string& name) override
    {
        record("removeDefinition " + name);
        return outcome();
    }
    bool setCaptureDefinition(const ptree& definition) override
    {
        // The name is read one level down, so the tree passed in must hold CaptureDefinitionDetail
        // as a child.
        record("setDefinition " + definition.get<std::string>("CaptureDefinitionDetail.<xmlattr>.Name", ""));
        return outcome();
    }

    // The outcome of every call from now on: code 0 succeeds.
    void answer(int code, const std::string& message)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_code = code;
        m_message = message;
    }
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Returns a copy made under the lock, so the test can go through it while calls still
        // arrive.
        return m_calls;
    }
    void forget()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Empties the list only; the answer stays in force.
        m_calls.clear();
    }

private:
    void record(const std::string& call)
    {
        // The lock ends with this method, before outcome() takes it again. The mutex is not
        // recursive, so neither method may call the other while holding it.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
    }
    bool outcome()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Code 0 is dispatched as well, so a success replaces an error that an earlier call left
        // on the same thread.
        KL_ThreadError::dispatchError(m_code, m_message);
        return m_code == 0;
    }

    std::mutex m_mutex;
    std::vector<std::string> m_calls;
    // Calls succeed until answer() says otherwise.
    int m_code = 0;
    std::string m_message;
};
