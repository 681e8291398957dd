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
#include <optional>
#include <sstream>
#include <sys/socket.h>

namespace pt = boost::property_tree;

// Declared ahead and outside the unnamed namespace, because the handlers use it while its
// definition follows them.
std::string KL_writeReply(pt::ptree reply);

namespace {

// The calibration steps in command order, for both request forms.
const char* const kCalibrationSteps[] = {"Start", "GrabFrame", "Calibrate", "Save"};

// Success is reported through the same element as failure, for instance code 0 with "Target [x]
// was found". The slots belong to the calling thread, so this must run on the thread that did the
// work.
void putServiceError(pt::ptree& reply)
{
    reply.put_child("KLServiceResponse.Error", KL_ThreadError::getErrorTree());
}

// The reply of a request whose outcome is all in the error slots.
std::string serviceReply(pt::ptree& reply)
{
    putServiceError(reply);
    return KL_writeReply(reply);
}

// Gives the peer's IPv4 address as text. A failed look-up or a socket of another address family
// gives the placeholder, so callers always have something to log and pass on.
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

// What a request's handler gets.
struct Call {
    // The members are references into the frame of the function handling the request, so a Call
    // must not be kept after the handler returns.
    KL_TcpServer& server;
    KL_CommandOwner& owner;
    pt::ptree& request;  // the whole request
    pt::ptree& body;     // the element the request is named by
    const std::string& client;
    pt::ptree& reply;  // begun with the date and the serial number (empty for the older forms)
};

// A handler's reply text; nothing when the request is left to the older
// clients' forms.
using Handler = std::optional<std::string> (*)(const Call&);

// Read by processCommand for the rows of kRequests; a request that matches none of them is treated
// as a command.
enum class Needs {
    nothing,  // a look-up: answered at once, not logged, the error slots as they are
    client,   // a command: logged with the client's address, the error slots cleared first
};

struct RequestRow {
    const char* name;
    Needs needs;
    Handler handler;
};

std::optional<std::string> serveStatus(const Call& call)
{
    return KL_writeReply(call.owner.statusDocument());
}

// Both outcomes travel in the error slots: code 0 for a match, 404 for a missing name or no match.
std::optional<std::string> serveTargetCheck(const Call& call)
{
    const std::string target = call.body.get<std::string>("Target", "");
    if (target.empty())
        KL_ThreadError::dispatchError(404, "No target was provided");
    else if (call.owner.checkTarget(target))
        KL_ThreadError::dispatchError(0, "Target [" + target + "] was found");
    else
        KL_ThreadError::dispatchError(404, "No match found for target [" + target + "]");
    return serviceReply(call.reply);
}

// A stored document is returned whole, with its own root, in place of the service response. An
// empty tree means the look-up failed and left its reason in the error slots, which the service
// response then carries.
std::optional<std::string> serveResult(const Call& call)
{
    int id = 0;
    pt::ptree result;
    if (KL_StateMachine::readCaptureId(call.body.get<std::string>("CaptureId", "0"), id))
        result = KL_StateMachine::getResultTree(id);
    if (!result.empty())
        return KL_writeReply(result);
    return serviceReply(call.reply);
}

// The captured data is added only when the request succeeded and produced some; the Error element
// follows in either case, so the client can read the outcome there.
std::optional<std::string> serveCapture(const Call& call)
{
    pt::ptree captured;
    if (call.owner.captureRequest(call.client, call.body, captured) && !captured.empty())
        call.reply.put_child("KLServiceResponse.CapturedData", captured);
    return serviceReply(call.reply);
}

std::optional<std::string> serveCalibration(const Call& call)
{
    int command = -1;
    // The order of the table decides, not the order in the request: a body holding both Save and
    // GrabFrame runs step 1, GrabFrame. The bound of 4 has to match the length of
    // kCalibrationSteps.
    for (int i = 0; i < 4 && command < 0; ++i)
        if (call.body.get_child_optional(kCalibrationSteps[i]))
            command = i;
    if (command < 0)
        KL_ThreadError::dispatchError(1, "Unrecognized calibration command");
    else
        call.owner.triggerCalibration(command);
    return serviceReply(call.reply);
}

std::optional<std::string> serveZeroHeight(const Call& call)
{
    call.owner.triggerZeroHeight(call.body);
    return serviceReply(call.reply);
}

// With a List element this only reports the active tags; otherwise it enrols a tag and adds it to
// the service response if one came back.
std::optional<std::string> serveEnroll(const Call& call)
{
    if (!call.body.get_child_optional("List")) {
        pt::ptree tag = call.owner.triggerEnrollment(call.body);
        if (!tag.empty())
            call.reply.put_child("KLServiceResponse.NewRfidTag", tag);
        return serviceReply(call.reply);
    }
    // The list has a root of its own, so the reply already begun is left unused and the date and
    // serial number are written again.
    pt::ptree list;
    list.put("KLRfidTagList.DateTime", KL_DateTime());
    list.put("KLRfidTagList.SerialNo", call.server.serialNo);
    pt::ptree tags;
    if (call.owner.getActiveTags(tags))
        list.put_child("KLRfidTagList.RfidTags", tags);
    else
        list.put_child("KLRfidTagList.Error", KL_ThreadError::getErrorTree());
    return KL_writeReply(list);
}

// Get is tested first and wins over the other sub-commands. Set and Shift also need their detail
// element; without it, the test moves on to the next sub-command. The results of the owner's calls
// are not examined here, as the client gets the error slots.
std::optional<std::string> serveWazoi(const Call& call)
{
    const pt::ptree& wazoi = call.body;
    if (wazoi.get_child_optional("Get")) {
        // The mere presence of Reload counts; its content is not read.
        pt::ptree detail = call.owner.getWazoi(static_cast<bool>(wazoi.get_child_optional("Reload")));
        if (detail.empty())
            return serviceReply(call.reply);
        pt::ptree reply;
        reply.put_child("WazoiDetail", detail);
        return KL_writeReply(reply);
    }
    // When no sub-command is found inside the element, nothing is returned, so that a request with
    // Wazoi and Get side by side reaches serveOlderWazoi.
    if (wazoi.get_child_optional("Set") && wazoi.get_child_optional("WazoiDetail"))
        call.owner.setWazoi(call.body.get_child("WazoiDetail"));
    else if (wazoi.get_child_optional("Shift") && wazoi.get_child_optional("WazoiShiftDetail"))
        call.owner.shiftWazoi(wazoi.get_child("WazoiShiftDetail"));
    else if (wazoi.get_child_optional("Save"))
        call.owner.saveWazoi();
    else
        return std::nullopt;
    return serviceReply(call.reply);
}

// Stops the daemon first; only if that succeeds and the request carries an Error element is the
// stop status written with the client's code and message. A missing Code attribute is read as 0,
// while one without a usable number writes no status and reports error 1.
std::optional<std::string> serveTerminate(const Call& call)
{
    if (call.owner.stopDaemon(0, "") && call.body.get_child_optional("Error")) {
        int code = 0;
        if (KL_parseLeadingInt(call.body.get<std::string>("Error.<xmlattr>.Code", "0"), code))
            KL_StateMachine::dumpStopStatus(code, call.body.get<std::string>("Error.<xmlattr>.Message", ""));
        else
            KL_ThreadError::dispatchError(1, "Bad Error format in the Terminate command");
    }
    return serviceReply(call.reply);
}

// A refusal by scaleCommand hands the request to the older forms, where serveOlderScale passes the
// whole request instead of the element.
std::optional<std::string> serveScale(const Call& call)
{
    if (!call.owner.scaleCommand(call.body))
        return std::nullopt;
    return serviceReply(call.reply);
}

// Older clients: the command and its sub-commands side by side at the top
// level.

template <int Step>
std::optional<std::string> serveCameraStep(const Call& call)
{
    // Step is the index in kCalibrationSteps, so the Camera rows of kOlderRequests must keep the
    // numbering of that array: Camera.Save is 3.
    call.owner.triggerCalibration(Step);
    return serviceReply(call.reply);
}

// The reply root is WazoiDetail for every sub-command. After Set or Save it holds just the Error
// element; after a successful Get the error stands beside the data.
std::optional<std::string> serveOlderWazoi(const Call& call)
{
    const pt::ptree& request = call.request;
    pt::ptree detail;
    if (request.get_child_optional("Get")) {
        detail = call.owner.getWazoi(false);
        if (detail.empty())
            KL_ThreadError::dispatchError(1, "Failed to get the work area and the zone of interest");
    } else if (request.get_child_optional("Set") && request.get_child_optional("WazoiDetail")) {
        if (!call.owner.setWazoi(call.request.get_child("WazoiDetail")))
            KL_ThreadError::dispatchError(1, "Failed to set the work area and the zone of interest");
    } else if (request.get_child_optional("Save")) {
        if (!call.owner.saveWazoi())
            KL_ThreadError::dispatchError(1, "Failed to save the work area and the zone of interest to disk");
    }
    detail.put_child("Error", KL_ThreadError::getErrorTree());
    call.reply.put_child("WazoiDetail", detail);
    return KL_writeReply(call.reply);
}

void putCaptureDefinition(const Call& call, const std::string& name)
{
    pt::ptree definition;
    if (call.owner.getCaptureDefinition(name, definition)) {
        // Done before the definition is copied into the reply, because put_child stores a copy and
        // a later removal would not reach it.
        KL_Config::removeSecrets(definition);
        call.reply.put_child("CaptureDefinitionDetail", definition);
        return;
    }
    // An unknown definition is answered with an element marked xsi:nil rather than with an error.
    // The reference points at the child inside the reply, so the attributes land there.
    pt::ptree& nil = call.reply.put_child("CaptureDefinitionDetail", pt::ptree());
    nil.put("<xmlattr>.xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
    nil.put("<xmlattr>.xsi:nil", "true");
}

// Sub-commands are tried in the order List, Get, Del, Set, and the first one present is carried
// out. Del and Set answer with the error slots alone, as does a request with no known sub-command.
std::optional<std::string> serveCaptureDefinition(const Call& call)
{
    const pt::ptree& request = call.request;
    const std::string name = request.get<std::string>("Name", "");
    if (request.get_child_optional("List")) {
        pt::ptree list = call.owner.listCaptureDefinitions();
        if (!list.empty())
            call.reply.put_child("KLCaptureDefinitionList.CaptureDefinitions", list);
        else
            call.reply.put_child("KLCaptureDefinitionList.Error", KL_ThreadError::getErrorTree());
        return KL_writeReply(call.reply);
    }
    if (request.get_child_optional("Get")) {
        putCaptureDefinition(call, name);
        return KL_writeReply(call.reply);
    }
    if (request.get_child_optional("Del"))
        call.owner.removeCaptureDefinition(name);
    else if (request.get_child_optional("Set") && request.get_child_optional("String"))
        call.owner.setCaptureDefinition(request.get_child("String"));
    return serviceReply(call.reply);
}

std::optional<std::string> serveOlderScale(const Call& call)
{
    // The sub-command is beside Scale, not inside it.
    call.owner.scaleCommand(call.request);
    return serviceReply(call.reply);
}

// The first row whose element the request holds serves it.
// clang-format off
const RequestRow kRequests[] = {
    {"Status",      Needs::nothing, serveStatus},
    {"TargetCheck", Needs::nothing, serveTargetCheck},
    {"Result",      Needs::nothing, serveResult},
    {"Capture",     Needs::client,  serveCapture},
    {"Calibration", Needs::client,  serveCalibration},
    {"ZeroHeight",  Needs::client,  serveZeroHeight},
    {"Enroll",      Needs::client,  serveEnroll},
    {"Wazoi",       Needs::client,  serveWazoi},
    {"Terminate",   Needs::client,  serveTerminate},
    {"Scale",       Needs::client,  serveScale},
};
// clang-format on

// The older forms, tried when no row above serves the request.
// clang-format off
const RequestRow kOlderRequests[] = {
    {"Camera.Start",      Needs::client, serveCameraStep<0>},
    {"Camera.GrabFrame",  Needs::client, serveCameraStep<1>},
    {"Camera.Calibrate",  Needs::client, serveCameraStep<2>},
    {"Camera.Save",       Needs::client, serveCameraStep<3>},
    {"Wazoi",             Needs::client, serveOlderWazoi},
    {"CaptureDefinition", Needs::client, serveCaptureDefinition},
    {"Scale",             Needs::client, serveOlderScale},
};
// clang-format on

template <size_t N>
const RequestRow* findRow(const RequestRow (&rows)[N], pt::ptree& request, pt::ptree*& body)
{
    // Rows are tried in table order, whatever the order of elements in the request. A dot in a
    // name is a path step, so "Camera.Start" matches a Start inside Camera.
    for (const RequestRow& row : rows) {
        if (auto found = request.get_child_optional(row.name)) {
            // Points into the request tree itself, so that tree must outlive the body and keep
            // this element in place while a handler runs.
            body = &*found;
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

// Every reply: the namespace on its root, written compact.
std::string KL_writeReply(pt::ptree reply)
{
    // An empty tree has no first child to dereference. The tree is taken by value, so the
    // attribute does not appear in the caller's copy.
    if (!reply.empty())
        reply.begin()->second.put("<xmlattr>.xmlns", KL_XML_NAMESPACE);
    std::ostringstream out;
    pt::write_xml(out, reply, KL_XmlSettings(' ', 0, "utf-8"));
    return out.str();
}

// Parses the text, picks a row and returns the handler's reply. A handler that returns nothing
// passes the request on to the older forms, which end in an "Unrecognized input command" reply if
// they cannot serve it either.
std::string KL_TcpServer::processCommand(int socket, const std::string& text)
{
    pt::ptree reply;
    reply.put("KLServiceResponse.DateTime", KL_DateTime());
    reply.put("KLServiceResponse.SerialNo", serialNo);

    pt::ptree request;
    if (!KL_readXml(text, request)) {
        KL_ThreadError::dispatchError(1, "XML parsing error for the input command");
        BOOST_LOG_TRIVIAL(error) << "Bad input command: " << text;
        return serviceReply(reply);
    }

    pt::ptree* body = nullptr;
    const RequestRow* row = findRow(kRequests, request, body);
    std::string address;
    // The look-up handlers always return a reply, so a request goes on to the older forms only
    // after passing through this block, with the slots cleared.
    if (!row || row->needs == Needs::client) {
        address = peerAddress(socket);
        if (auto ip = request.get_child_optional("ClientIp"))
            address = ip->data();
        BOOST_LOG_TRIVIAL(info) << "Processing command from " << address;
        {
            // A configuration override or a capture definition may carry credentials.
            pt::ptree shown = request;
            // Works on a copy: the handlers still need the credentials that are kept out of the
            // log.
            KL_Config::removeSecrets(shown);
            BOOST_LOG_TRIVIAL(debug) << KL_compactXml(shown);
        }
        // Without this, a command that sets no error would report whatever an earlier request left
        // on this thread.
        KL_ThreadError::clearError();
    }
    if (row) {
        if (auto served = row->handler({*this, *owner, request, *body, address, reply}))
            return *served;
    }
    return processCommand_Legacy(request);
}

// Works on its own copy of the request, so the body is looked up again in that copy. The reply
// starts empty, and older clients therefore get no date or serial number, even in the error reply.
std::string KL_TcpServer::processCommand_Legacy(pt::ptree request)
{
    pt::ptree reply;
    pt::ptree* body = nullptr;
    if (const RequestRow* row = findRow(kOlderRequests, request, body)) {
        // The empty client string is a temporary that lives until the handler has returned, long
        // enough for the reference in Call.
        if (auto served = row->handler({*this, *owner, request, *body, std::string(), reply}))
            return *served;
    }
    KL_ThreadError::dispatchError(1, "Unrecognized input command");
    return serviceReply(reply);
}
