// Commands that talk to the running daemon over the command channel.
#include "app/kl_commands.h"

#include "config/kl_config.h"
#include "utilities/kl_number_text.h"
#include "control/kl_daemon_state.h"
#include "control/kl_state_machine.h"
#include "control/kl_tcp_client.h"
#include "control/kl_tcp_server.h"
#include "control/kl_thread_error.h"
#include "utilities/kl_paths.h"
#include "utilities/kl_time.h"
#include "utilities/kl_xml.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/log/trivial.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cstdlib>
#include <iostream>
#include <sstream>

namespace pt = boost::property_tree;

namespace {

const KL_XmlSettings kCompact(' ', 0, "utf-8");

// Requests are built as trees and written by the XML writer, so values from
// the command line or the environment can never change the request's shape.
std::string requestText(const pt::ptree& request)
{
    std::ostringstream out;
    pt::write_xml(out, request, kCompact);
    return out.str();
}

// The client address goes first when the web server gave one.
pt::ptree newRequest()
{
    pt::ptree request;
    const char* remote = std::getenv("REMOTE_ADDR");
    if (remote && *remote)
        request.put("ClientIp", remote);
    return request;
}

boost::optional<std::string> send(const pt::ptree& request)
{
    KL_TcpClient client(KL_TcpServer::kCommandPort);
    return client.sendRequest(requestText(request));
}

// The status document left by the last daemon; throws when it is missing or
// unreadable.
pt::ptree storedStatus()
{
    pt::ptree doc;
    pt::read_xml(KL_Path("/dev/shm/karlon/KarlonStatus.xml"), doc, pt::xml_parser::trim_whitespace);
    return doc;
}

// The state the stored status document shows; starting when it cannot be read.
KL_DaemonState storedState()
{
    KL_DaemonState state = KL_DaemonState::starting;
    try {
        KL_stateFromWord(storedStatus().get<std::string>("KLStatus.<xmlattr>.Status", ""), state);
    } catch (const std::exception&) {
    }
    return state;
}

int printReply(const boost::optional<std::string>& reply)
{
    if (!reply)
        return 1;
    std::cout << *reply << '\n';
    return 0;
}

}  // namespace

int KL_cmd_status(OmvarApp&, const KL_Values&)
{
    pt::ptree request = newRequest();
    request.put("Status", "");
    auto reply = send(request);
    if (reply)
        return printReply(reply);
    try {
        const pt::ptree doc = storedStatus();
        KL_DaemonState state = KL_DaemonState::starting;
        if (KL_stateFromWord(doc.get<std::string>("KLStatus.<xmlattr>.Status", ""), state) &&
            state == KL_DaemonState::stopped) {
            pt::write_xml(std::cout, doc, kCompact);
            std::cout << '\n';
            return 0;
        }
    } catch (const std::exception&) {
    }
    BOOST_LOG_TRIVIAL(error) << "Failed to get status";
    return 1;
}

int KL_cmd_stop(OmvarApp&, const KL_Values& values)
{
    if (values.size() > 2) {
        BOOST_LOG_TRIVIAL(error) << "Expects two or fewer arguments for -stop and received " << values.size()
                                 << " instead.";
        return 1;
    }
    const std::string message = values.empty() ? std::string() : values[0];
    int code = 0;
    if (values.size() == 2 && !values[1].empty() && !KL_parseLeadingInt(values[1], code)) {
        BOOST_LOG_TRIVIAL(error) << "Invalid arguments. -stop expects an error message and an error code.";
        return 1;
    }
    pt::ptree request = newRequest();
    request.put("Terminate.Error.<xmlattr>.Code", code);
    request.put("Terminate.Error.<xmlattr>.Message", message);
    if (const auto reply = send(request)) {
        // The daemon answers once it has stopped and written STOPPED; a
        // document that shows anything else (a full disk, a daemon that did
        // not stop in time) is a failed stop.
        if (storedState() == KL_DaemonState::stopped)
            return 0;
        pt::ptree answer;
        if (KL_readXml(*reply, answer) && answer.get<std::string>("KLServiceResponse.Error.<xmlattr>.Code", "0") != "0")
            BOOST_LOG_TRIVIAL(error) << answer.get<std::string>("KLServiceResponse.Error.<xmlattr>.Message", "");
        BOOST_LOG_TRIVIAL(error) << "Failed to stop";
        return 1;
    }
    try {
        // Only a document that is there and readable is rewritten.
        storedStatus();
        if (KL_StateMachine::dumpStopStatus(code, message))
            return 0;
    } catch (const std::exception&) {
    }
    BOOST_LOG_TRIVIAL(error) << "Failed to stop";
    return 1;
}

int KL_cmd_tag_list(OmvarApp&, const KL_Values&)
{
    pt::ptree request = newRequest();
    request.put("Enroll.List", "");
    return printReply(send(request));
}

int KL_cmd_tag_blank(OmvarApp&, const KL_Values& values)
{
    pt::ptree request = newRequest();
    if (values.empty())
        request.put("Enroll", "");
    else
        request.put("Enroll.TagMatchData", values[0]);
    return printReply(send(request));
}

int KL_cmd_tag_fork(OmvarApp&, const KL_Values& values)
{
    if (values.empty()) {
        BOOST_LOG_TRIVIAL(error) << "Expects at least a truckId as argument for -tag_fork";
        return 1;
    }
    pt::ptree request = newRequest();
    pt::ptree& enroll = request.add_child("Enroll", pt::ptree());
    enroll.add("TruckId", values[0]);
    size_t further = 1;
    if (values.size() >= 4) {
        enroll.add("MarkersDescriptor", values[1] + " " + values[2] + " " + values[3]);
        further = 4;
    }
    for (size_t i = further; i < values.size(); ++i) {
        const std::string lower = boost::algorithm::to_lower_copy(values[i]);
        if (std::string("left right").find(lower) != std::string::npos)
            enroll.add("Handedness", lower);
        else
            enroll.add("TagMatchData", values[i]);
    }
    return printReply(send(request));
}

int KL_cmd_target_chk(OmvarApp&, const KL_Values& values)
{
    if (values.empty()) {
        BOOST_LOG_TRIVIAL(error) << "Expects at target string as argument for -target_chk";
        return 1;
    }
    const std::string& target = values[0];
    KL_TcpClient client(KL_TcpServer::kCommandPort);
    if (client.isConnected()) {
        pt::ptree request;
        request.put("TargetCheck.Target", target);
        return printReply(client.sendRequest(requestText(request)));
    }
    // No daemon: answer from the device identity files. Error is written with
    // an explicit closing tag; the values are escaped like the writer does.
    using boost::property_tree::xml_parser::encode_char_entities;
    const bool found = KL_Config::checkTarget(target);
    const std::string message =
        found ? "Target [" + target + "] was found" : "No match found for target [" + target + "]";
    std::cout << "<KLServiceResponse><DateTime>" << encode_char_entities(KL_DateTime()) << "</DateTime><SerialNo>"
              << encode_char_entities(KL_Config::serialNo()) << "</SerialNo><Error Code=\"" << (found ? 0 : 404)
              << "\" Message=\"" << encode_char_entities(message) << "\"></Error></KLServiceResponse>";
    return 0;
}
