// What the command server does with one request text.
#include "control/kl_tcp_server.h"

#include "config/kl_config.h"
#include "control/kl_command_owner.h"
#include "control/kl_state_machine.h"
#include "control/kl_thread_error.h"
#include "utilities/kl_number_text.h"
#include "utilities/kl_time.h"
#include "utilities/kl_xml.h"

#include <boost/log/trivial.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <arpa/inet.h>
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
        return KL_writeReply(owner->statusDocument());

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
        pt::ptree result;
        if (KL_StateMachine::readCaptureId(request.get<std::string>("Result.CaptureId", "0"), id))
            result = KL_StateMachine::getResultTree(id);
        if (!result.empty())
            return KL_writeReply(result);
        putServiceError(reply);
        return KL_writeReply(reply);
    }

    std::string address = peerAddress(socket);
    if (auto ip = request.get_child_optional("ClientIp"))
        address = ip->data();
    BOOST_LOG_TRIVIAL(info) << "Processing command from " << address;
    {
        // A configuration override or a capture definition may carry credentials.
        pt::ptree shown = request;
        KL_Config::removeSecrets(shown);
        BOOST_LOG_TRIVIAL(debug) << KL_compactXml(shown);
    }
    KL_ThreadError::clearError();

    if (auto capture = request.get_child_optional("Capture")) {
        pt::ptree captured;
        if (owner->captureRequest(address, *capture, captured) && !captured.empty())
            reply.put_child("KLServiceResponse.CapturedData", captured);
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
            owner->shiftWazoi(wazoi->get_child("WazoiShiftDetail"));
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
        if (!owner->scaleCommand(*scaleRequest))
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
        const std::string name = request.get<std::string>("Name", "");
        if (request.get_child_optional("List")) {
            pt::ptree list = owner->listCaptureDefinitions();
            if (!list.empty())
                reply.put_child("KLCaptureDefinitionList.CaptureDefinitions", list);
            else
                reply.put_child("KLCaptureDefinitionList.Error", KL_ThreadError::getErrorTree());
        } else if (request.get_child_optional("Get")) {
            pt::ptree definition;
            if (owner->getCaptureDefinition(name, definition)) {
                KL_Config::removeSecrets(definition);
                reply.put_child("CaptureDefinitionDetail", definition);
            } else {
                pt::ptree& nil = reply.put_child("CaptureDefinitionDetail", pt::ptree());
                nil.put("<xmlattr>.xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
                nil.put("<xmlattr>.xsi:nil", "true");
            }
        } else {
            if (request.get_child_optional("Del"))
                owner->removeCaptureDefinition(name);
            else if (request.get_child_optional("Set") && request.get_child_optional("String"))
                owner->setCaptureDefinition(request.get_child("String"));
            putServiceError(reply);
        }
        return KL_writeReply(reply);
    }

    if (request.get_child_optional("Scale")) {
        // Older clients put the sub-command beside Scale, not inside it.
        owner->scaleCommand(request);
        putServiceError(reply);
        return KL_writeReply(reply);
    }

    KL_ThreadError::dispatchError(1, "Unrecognized input command");
    putServiceError(reply);
    return KL_writeReply(reply);
}
