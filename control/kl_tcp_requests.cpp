// What the command server does with one request text.
#include "control/kl_tcp_server.h"

#include "config/kl_capture_definitions.h"
#include "config/kl_config.h"
#include "utilities/kl_number_text.h"
#include "control/kl_thread_error.h"
#include "retriever/kl_retriever.h"
#include "scales/kl_scale.h"
#include "sensors/kl_cam_view.h"
#include "sensors/kl_sensor_cluster.h"
#include "utilities/kl_geometry.h"
#include "utilities/kl_utils.h"

#include <boost/log/trivial.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <arpa/inet.h>
#include <cmath>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>

namespace pt = boost::property_tree;

std::string KL_writeReply(pt::ptree reply);

namespace {

// The calibration steps in command order, for both request forms.
const char* const kCalibrationSteps[] = {"Start", "GrabFrame", "Calibrate", "Save"};

void putServiceError(pt::ptree& reply)
{
    reply.put_child("KLServiceResponse.Error", KL_ThreadError::getErrorTree());
}

std::string peerAddress(int socket)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    char text[INET_ADDRSTRLEN];
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET ||
        !::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text))
        return "xxx.xxx.xxx.xxx";
    return text;
}

// Moves the centres of the work area and the zone of interest to the floor
// point a camera sees at the given fractions of its image.
bool shiftWazoi(KL_Retriever* owner, const pt::ptree& detail)
{
    KL_SensorCluster* cluster = owner->m_sensorCluster;
    if (!cluster || !cluster->referenceView || !cluster->referenceView->isCalibrated)
        return false;
    int sensorId = 1;
    float cxw = 0.f, cyh = 0.f;
    if (!KL_parseInt(detail.get<std::string>("SensorId", "1"), sensorId) ||
        !KL_parseFloat(detail.get<std::string>("CxW", "0"), cxw) ||
        !KL_parseFloat(detail.get<std::string>("CyH", "0"), cyh))
        return false;
    auto found = cluster->idToIndex.find(sensorId);
    const size_t index = found == cluster->idToIndex.end() ? 0 : static_cast<size_t>(found->second);
    const std::vector<KL_CamView*>& views = cluster->calibrateFromColor ? cluster->rgbViews : cluster->views;
    if (index >= views.size() || !views[index])
        return false;  // no such view: nothing to shift from
    const KL_CamView& view = *views[index];
    const KL_CamView& ref = *cluster->referenceView;

    const float u = static_cast<float>(view.width) * cxw - view.cx;
    const float v = static_cast<float>(view.height) * cyh - view.cy;
    const float* R = view.orientation;
    const float f = view.focLength;
    const float s = -(view.location[2] * f) / (R[6] * u + R[7] * v + R[8] * f);
    // A ray parallel to the floor or meeting it behind the camera has no point.
    if (!std::isfinite(s) || s <= 0.f)
        return false;
    const float p[3] = {u * s / f, v * s / f, s};
    float w[3], q[3];
    matVect_plusVect(view.orientation, p, view.location, w);
    matT_VectMinusVect(ref.orientation, w, ref.location, q);
    if (!std::isfinite(q[0]) || !std::isfinite(q[1]))
        return false;
    const std::string x = KL_floatToFixedStr(q[0], 1.0f);
    const std::string y = KL_floatToFixedStr(q[1], 1.0f);
    pt::ptree& doc = owner->m_config->m_config;
    doc.put("Configuration.UnprotectedParameters.ZoneOfInterestMM.Cx", x);
    doc.put("Configuration.UnprotectedParameters.ZoneOfInterestMM.Cy", y);
    doc.put("Configuration.UnprotectedParameters.WorkAreaMM.Cx", x);
    doc.put("Configuration.UnprotectedParameters.WorkAreaMM.Cy", y);
    return true;
}

// Children of a Scale request and the commands they name, in the order they
// are looked for.
const std::pair<const char*, KL_Scale::Command> kScaleCommands[] = {
    {"SetTare", KL_Scale::Command::SetTare},
    {"SetZero", KL_Scale::Command::SetZero},
    {"SetUnit", KL_Scale::Command::SetUnit},
    {"SetFilterSpeed", KL_Scale::Command::SetFilterSpeed},
    {"CalibrateZero", KL_Scale::Command::CalibrateZero},
    {"CalibrateSpan", KL_Scale::Command::CalibrateSpan},
    {"FinalizeConfiguration", KL_Scale::Command::FinalizeConfiguration},
};

// The scale command named in commands, its outcome in the thread's error
// slots. False when a connected scale was given none it knows.
bool scaleCommand(KL_Scale* scale, const pt::ptree& commands)
{
    if (!scale || !scale->isConnected()) {
        KL_ThreadError::dispatchError(1, "No scale is connected");
        return true;
    }
    for (const auto& entry : kScaleCommands) {
        if (auto child = commands.get_child_optional(entry.first)) {
            const KL_Scale::Outcome outcome = scale->runCommand(entry.second, child->data());
            KL_ThreadError::dispatchError(outcome.code, outcome.message);
            return true;
        }
    }
    KL_ThreadError::dispatchError(1, "Unrecognized scale command");
    return false;
}

}  // namespace

// Every reply: the namespace on its root, written compact.
std::string KL_writeReply(pt::ptree reply)
{
    if (!reply.empty())
        reply.begin()->second.put("<xmlattr>.xmlns", KL_XML_NAMESPACE);
    std::ostringstream out;
    pt::write_xml(out, reply, KL_XmlSettings(' ', 0, "utf-8"));
    return out.str();
}

std::string KL_TcpServer::processCommand(int socket, const std::string& text)
{
    pt::ptree reply;
    reply.put("KLServiceResponse.DateTime", KL_DateTime());
    reply.put("KLServiceResponse.SerialNo", serialNo);

    pt::ptree request;
    if (!KL_readXml(text, request)) {
        KL_ThreadError::dispatchError(1, "XML parsing error for the input command");
        BOOST_LOG_TRIVIAL(error) << "Bad input command: " << text;
        putServiceError(reply);
        return KL_writeReply(reply);
    }

    if (request.get_child_optional("Status"))
        return KL_writeReply(owner->getStatusTree());

    if (request.get_child_optional("TargetCheck")) {
        const std::string target = request.get<std::string>("TargetCheck.Target", "");
        if (target.empty())
            KL_ThreadError::dispatchError(404, "No target was provided");
        else if (owner->checkTarget(target))
            KL_ThreadError::dispatchError(0, "Target [" + target + "] was found");
        else
            KL_ThreadError::dispatchError(404, "No match found for target [" + target + "]");
        putServiceError(reply);
        return KL_writeReply(reply);
    }

    if (request.get_child_optional("Result")) {
        int id = 0;
        if (!KL_parseInt(request.get<std::string>("Result.CaptureId", "0"), id))
            id = 0;
        pt::ptree result = KL_StateMachine::getResultTree(id);
        if (!result.empty())
            return KL_writeReply(result);
        putServiceError(reply);
        return KL_writeReply(reply);
    }

    std::string address = peerAddress(socket);
    if (auto ip = request.get_child_optional("ClientIp"))
        address = ip->data();
    BOOST_LOG_TRIVIAL(info) << "Processing command from " << address;
    BOOST_LOG_TRIVIAL(debug) << text;
    KL_ThreadError::clearError();

    if (auto capture = request.get_child_optional("Capture")) {
        if (owner->triggerCapture(address, *capture)) {
            std::unique_lock<boost::shared_mutex> lock(owner->m_smMutex);
            if (!owner->m_captureRequest)
                reply.put_child("KLServiceResponse.CapturedData", owner->getCapturedDataTree(false));
        }
        putServiceError(reply);
    } else if (auto calibration = request.get_child_optional("Calibration")) {
        int command = -1;
        for (int i = 0; i < 4 && command < 0; ++i)
            if (calibration->get_child_optional(kCalibrationSteps[i]))
                command = i;
        if (command < 0)
            KL_ThreadError::dispatchError(1, "Unrecognized calibration command");
        else
            owner->triggerCalibration(command);
        putServiceError(reply);
    } else if (auto zero = request.get_child_optional("ZeroHeight")) {
        owner->triggerZeroHeight(*zero);
        putServiceError(reply);
    } else if (auto enroll = request.get_child_optional("Enroll")) {
        if (enroll->get_child_optional("List")) {
            reply.clear();
            reply.put("KLRfidTagList.DateTime", KL_DateTime());
            reply.put("KLRfidTagList.SerialNo", serialNo);
            pt::ptree tags;
            if (owner->getActiveTags(tags))
                reply.put_child("KLRfidTagList.RfidTags", tags);
            else
                reply.put_child("KLRfidTagList.Error", KL_ThreadError::getErrorTree());
        } else {
            pt::ptree tag = owner->triggerEnrollment(*enroll);
            if (!tag.empty())
                reply.put_child("KLServiceResponse.NewRfidTag", tag);
            putServiceError(reply);
        }
    } else if (auto wazoi = request.get_child_optional("Wazoi")) {
        if (wazoi->get_child_optional("Get")) {
            pt::ptree detail = owner->getWazoi(static_cast<bool>(wazoi->get_child_optional("Reload")));
            if (!detail.empty()) {
                reply.clear();
                reply.put_child("WazoiDetail", detail);
            } else {
                putServiceError(reply);
            }
        } else if (wazoi->get_child_optional("Set") && wazoi->get_child_optional("WazoiDetail")) {
            owner->setWazoi(wazoi->get_child("WazoiDetail"));
            putServiceError(reply);
        } else if (wazoi->get_child_optional("Shift") && wazoi->get_child_optional("WazoiShiftDetail")) {
            std::unique_lock<std::mutex> config(owner->m_configMutex);
            const bool shifted = shiftWazoi(owner, wazoi->get_child("WazoiShiftDetail"));
            config.unlock();
            if (!shifted)
                KL_ThreadError::dispatchError(1, "Failed to shift the work area and the zone of interest");
            putServiceError(reply);
        } else if (wazoi->get_child_optional("Save")) {
            owner->saveWazoi();
            putServiceError(reply);
        } else {
            return processCommand_Legacy(request);
        }
    } else if (request.get_child_optional("Terminate")) {
        if (owner->stopDaemon(0, "") && request.get_child_optional("Terminate.Error")) {
            int code = 0;
            if (KL_parseInt(request.get<std::string>("Terminate.Error.<xmlattr>.Code", "0"), code))
                KL_StateMachine::dumpStopStatus(code,
                                                request.get<std::string>("Terminate.Error.<xmlattr>.Message", ""));
            else
                KL_ThreadError::dispatchError(1, "Bad Error format in the Terminate command");
        }
        putServiceError(reply);
    } else if (auto scaleRequest = request.get_child_optional("Scale")) {
        if (!scaleCommand(owner->m_scale, *scaleRequest))
            return processCommand_Legacy(request);
        putServiceError(reply);
    } else {
        return processCommand_Legacy(request);
    }
    return KL_writeReply(reply);
}

// Requests of older clients: the command and its sub-commands side by side at
// the top level.
std::string KL_TcpServer::processCommand_Legacy(pt::ptree request)
{
    pt::ptree reply;

    for (int i = 0; i < 4; ++i) {
        if (request.get_child_optional(std::string("Camera.") + kCalibrationSteps[i])) {
            owner->triggerCalibration(i);
            putServiceError(reply);
            return KL_writeReply(reply);
        }
    }

    if (request.get_child_optional("Wazoi")) {
        pt::ptree detail;
        if (request.get_child_optional("Get")) {
            detail = owner->getWazoi(false);
            if (detail.empty())
                KL_ThreadError::dispatchError(1, "Failed to get the work area and the zone of interest");
        } else if (request.get_child_optional("Set") && request.get_child_optional("WazoiDetail")) {
            if (!owner->setWazoi(request.get_child("WazoiDetail")))
                KL_ThreadError::dispatchError(1, "Failed to set the work area and the zone of interest");
        } else if (request.get_child_optional("Save")) {
            if (!owner->saveWazoi())
                KL_ThreadError::dispatchError(1, "Failed to save the work area and the zone of interest to disk");
        }
        detail.put_child("Error", KL_ThreadError::getErrorTree());
        reply.put_child("WazoiDetail", detail);
        return KL_writeReply(reply);
    }

    if (request.get_child_optional("CaptureDefinition")) {
        // The definitions, the document they are written into and its save
        // change together.
        std::lock_guard<std::mutex> config(owner->m_configMutex);
        KL_CaptureDefinitions* definitions = owner->m_captureDefinitions;
        const std::string name = request.get<std::string>("Name", "");
        // A change the save could not store is reported as a failure.
        auto save = [this, definitions] {
            if (!definitions->saveToConfig(*owner->m_config) ||
                !owner->m_config->saveToFile(KL_Config::configPath(), true))
                KL_ThreadError::dispatchError(1, "Failed to save the capture definitions");
        };
        if (request.get_child_optional("List")) {
            pt::ptree list = definitions->listDefinitions();
            if (!list.empty())
                reply.put_child("KLCaptureDefinitionList.CaptureDefinitions", list);
            else
                reply.put_child("KLCaptureDefinitionList.Error", KL_ThreadError::getErrorTree());
        } else if (request.get_child_optional("Get")) {
            pt::ptree definition;
            if (definitions->getCaptureDefinition(name, definition)) {
                reply.put_child("CaptureDefinitionDetail", definition);
            } else {
                KL_ThreadError::dispatchError(16, "Unknown capture definition name");
                pt::ptree& nil = reply.put_child("CaptureDefinitionDetail", pt::ptree());
                nil.put("<xmlattr>.xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
                nil.put("<xmlattr>.xsi:nil", "true");
            }
        } else if (request.get_child_optional("Del")) {
            if (definitions->removeDefinition(name))
                save();
            else
                KL_ThreadError::dispatchError(16, "Unknown capture definition name");
            putServiceError(reply);
        } else if (request.get_child_optional("Set") && request.get_child_optional("String")) {
            if (definitions->addDefinition(request.get_child("String")))
                save();
            else
                KL_ThreadError::dispatchError(16, "Bad capture definition XML");
            putServiceError(reply);
        } else {
            putServiceError(reply);
        }
        return KL_writeReply(reply);
    }

    if (request.get_child_optional("Scale")) {
        // Older clients put the sub-command beside Scale, not inside it.
        scaleCommand(owner->m_scale, request);
        putServiceError(reply);
        return KL_writeReply(reply);
    }

    KL_ThreadError::dispatchError(1, "Unrecognized input command");
    putServiceError(reply);
    return KL_writeReply(reply);
}
