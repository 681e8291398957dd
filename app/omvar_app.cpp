/*
 * Turns one command line into one command call. The constructor declares the options, run() parses
 * them and looks for the first that is present in a fixed table, and that entry's function gets
 * the application object and the option's values; its return value becomes the exit status. The
 * start command is tried after the table, and calls back into the two factories at the end for its
 * sensor cluster and daemon object.
 */
#include "app/omvar_app.h"

#include "app/kl_commands.h"
#include "config/kl_config.h"
#include "control/kl_tcp_server.h"
#include "retriever/kl_camera_family.h"
#include "retriever/kl_pallet_retriever.h"
#include "sensors/kl_sensor_cluster.h"
#include "sim/kl_sim_scene_clock.h"
#include "utilities/kl_log.h"

#include <boost/program_options.hpp>

#include <exception>
#include <functional>
#include <iostream>

namespace po = boost::program_options;

namespace {

using Values = std::vector<std::string>;

// Options with a list of values; "one or more" ones need at least one.
po::typed_value<Values>* zeroOrMore()
{
    // With zero_tokens a bare option is accepted and stored as an empty list, so the command
    // itself must handle having no value.
    return po::value<Values>()->multitoken()->zero_tokens()->composing();
}

// Without zero_tokens a bare option makes the parser throw, so run() returns 1 before the command
// is called. The raw pointer is owned by the options description it is added to.
po::typed_value<Values>* oneOrMore()
{
    return po::value<Values>()->multitoken()->composing();
}

using Command = std::function<int(OmvarApp&, const KL_Values&)>;

// The option text must equal the long name declared in the constructor. The parser stores an
// abbreviated or differently cased option under that full name, and run() looks it up exactly.
struct DispatchEntry {
    const char* option;
    Command command;
};

}  // namespace

// A new command needs both a declaration here and an entry in the table of run(). With the
// declaration alone it would parse, then end as a missing option. Options declared without a value
// type are plain switches.
OmvarApp::OmvarApp() : m_options(std::make_unique<po::options_description>("Options"))
{
    m_options->add_options()("help,h", "Print help messages")("getconfig", "gets the system's current configuration")(
        "factoryrestore", "Restore the system's configuration to factory settings")(
        "setconfig", oneOrMore(),
        "configFileName Merge the provided file in the system's configuration. Passwords it leaves out or gives as "
        "*** (as -getconfig shows them), and a URL's user:password given as ***, stay as stored; "
        "<Password Remove=\"true\"/> (or ServicePassword, AccessPassword) removes a stored password, and a URL "
        "given without user:password keeps none")(
        "logchange", oneOrMore(), "parameterName newValue [oldValue] [incr] logs a new change event to the certlog")(
        "audit", oneOrMore(), "firstCapureId nbCaptures Fetches the provided range of captures from the audit trail")(
        "trimaudit", zeroOrMore(), "[nbDaysRetention] Trims the audit trail")("slist", "Discover and list sensors")(
        "sadd", zeroOrMore(), "sensorDescriptorsXML Add sensors")("sdel", zeroOrMore(),
                                                                  "sensorDescriptorsXML Delete sensors")(
        "strack", zeroOrMore(), "sensorId Set the ID of the tracking sensor")("cdlist",
                                                                              "List all known capture definitions")(
        "cdget", zeroOrMore(), "captureDefinitionName Get the details of a specific capture definition")(
        "cddel", zeroOrMore(), "captureDefinitionName Delete a known capture definition")(
        "cdset", zeroOrMore(),
        "captureDefinitionDetailXML Add or modify a capture definition: one ConfigurationOverride whose sections are "
        "spelt as in the configuration, a Name of one line of printable characters. Passwords and a URL's "
        "user:password are kept and removed as with -setconfig")("tag_list", "List all active tags")(
        "tag_blank", zeroOrMore(), "[targetEPC] Creates a blank tag")(
        "tag_fork", oneOrMore(),
        "truckID [mDist mY mZ] [handedness] [targetEPC] Writes a truck's RFID tag, if provided handedness "
        "tells which marker is larger and it is either 'right' or 'left' (which is the default)")(
        "target_chk", oneOrMore(), "target Looks for the provided target")("ct_sensors", "Sensors component test")(
        "ct_scales", "Scales component test")("snap", zeroOrMore(),
                                              "configXML Test external camera")("status", "Get the current status")(
        "result", zeroOrMore(),
        "[captureId] Returns the XMLStatus of a specific capture, or the last one if no ID was specified")(
        "stop", zeroOrMore(),
        "[message [code]] Stop the tracker daemon with the specified error code / message. If already stopped "
        "then update the current status.")("start", po::value<std::string>()->implicit_value("dimensioning"),
                                           "Start in the specified mode. arg = calibrating | dimensioning");
}

// Defined here because the header only forward-declares the types held by the two unique_ptr
// members, and deleting them needs the complete types.
OmvarApp::~OmvarApp() = default;

int OmvarApp::run(int argc, char** argv)
{
    KL_InitLogging(KL_LogLevelFromConfig());

    po::variables_map vm;
    try {
        // A single dash works for long names, case is ignored, and an unambiguous beginning is
        // enough: -stat means status, but -sta fits both start and status, so the parser throws. A
        // new option can therefore make an abbreviation in use ambiguous.
        const int style = po::command_line_style::allow_long | po::command_line_style::allow_long_disguise |
                          po::command_line_style::long_allow_adjacent | po::command_line_style::long_allow_next |
                          po::command_line_style::allow_short | po::command_line_style::allow_dash_for_short |
                          po::command_line_style::short_allow_next | po::command_line_style::allow_guessing |
                          po::command_line_style::case_insensitive;
        po::store(po::command_line_parser(argc, argv).options(*m_options).style(style).run(), vm);
        po::notify(vm);
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        return 1;
    }

    // Tested before the table, so help given together with a command prints the text and runs
    // nothing.
    if (vm.count("help")) {
        std::cout << *m_options << std::endl;
        return 0;
    }

    // The first present option of this list runs, whatever else is given.
    static const DispatchEntry kDispatch[] = {
        {"getconfig", KL_cmd_getconfig},
        {"factoryrestore", KL_cmd_factoryrestore},
        {"setconfig", KL_cmd_setconfig},
        {"logchange", KL_cmd_logchange},
        {"audit", KL_cmd_audit},
        {"trimaudit", KL_cmd_trimaudit},
        {"slist", KL_cmd_slist},
        {"sadd", KL_cmd_sadd},
        {"sdel", KL_cmd_sdel},
        {"strack", KL_cmd_strack},
        {"cdlist", KL_cmd_cdlist},
        {"cdget", KL_cmd_cdget},
        {"cddel", KL_cmd_cddel},
        {"cdset", KL_cmd_cdset},
        {"ct_sensors", KL_cmd_ct_sensors},
        {"ct_scales", KL_cmd_ct_scales},
        {"snap", KL_cmd_snap},
        {"result", KL_cmd_result},
        {"status", KL_cmd_status},
        {"stop", KL_cmd_stop},
        {"tag_list", KL_cmd_tag_list},
        {"tag_blank", KL_cmd_tag_blank},
        {"tag_fork", KL_cmd_tag_fork},
        {"target_chk", KL_cmd_target_chk},
    };
    // Table order decides, not the order typed: "-status -getconfig" runs getconfig and ignores
    // status.
    for (const auto& entry : kDispatch) {
        auto it = vm.find(entry.option);
        if (it == vm.end())
            continue;
        KL_Values values;
        // The pointer form of any_cast gives null on a type mismatch instead of throwing. A switch
        // holds a string, not a list, so its command receives empty values.
        if (auto list = boost::any_cast<KL_Values>(&it->second.value()))
            values = *list;
        return entry.command(*this, values);
    }
    // Kept out of the table because its value is a single string, which the list cast above would
    // miss. Coming last, it gives way to any table command on the same line. A bare -start arrives
    // as "dimensioning".
    if (vm.count("start"))
        return KL_cmd_start(*this, vm["start"].as<std::string>());

    BOOST_LOG_TRIVIAL(error) << "Missing command line option";
    return 1;
}

OmvarPallet::~OmvarPallet() = default;

// The start command calls this when no sensor is configured and auto-discovery is on, then
// discovers, checks and adds cameras through the result.
std::unique_ptr<KL_SensorCluster> OmvarPallet::newSensorCluster(KL_Config& config)
{
    // The commands take a configuration without a known family for an ifm one.
    const KL_CameraFamily family = KL_configuredFamily(config);
    // Only unknown is replaced; a recognised family is passed on unchanged.
    return KL_makeSensorCluster(family == KL_CameraFamily::unknown ? KL_CameraFamily::ifm : family, config);
}

// The start command keeps the result in m_retriever. Getting an object is not yet success: the
// caller also requires a running command server and an error code of 0 before it starts the
// daemon.
std::unique_ptr<KL_Retriever> OmvarPallet::newRetriever(std::string configPath)
{
    // Its waits (request deadlines, the heartbeat, frame waits) stand for the
    // time the cameras see: on simulated cameras the scene's.
    return std::make_unique<KL_PalletRetriever>(configPath, KL_TcpServer::kCommandPort, KL_CameraTimeClock());
}
