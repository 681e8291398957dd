#pragma once
// The command-line commands of kltracker. Each gets the values given with its
// option (empty for a switch) and returns the process exit status.
#include <iosfwd>
#include <string>
#include <vector>

class KL_Clock;
class OmvarApp;
using KL_Values = std::vector<std::string>;

// Configuration (cmd_config.cpp)
int KL_cmd_getconfig(OmvarApp& app, const KL_Values& values);
int KL_cmd_factoryrestore(OmvarApp& app, const KL_Values& values);
int KL_cmd_setconfig(OmvarApp& app, const KL_Values& values);
int KL_cmd_logchange(OmvarApp& app, const KL_Values& values);
// Audit trail (cmd_audit.cpp)
int KL_cmd_audit(OmvarApp& app, const KL_Values& values);
int KL_cmd_trimaudit(OmvarApp& app, const KL_Values& values);
// Sensors (cmd_sensors.cpp)
int KL_cmd_slist(OmvarApp& app, const KL_Values& values);
int KL_cmd_sadd(OmvarApp& app, const KL_Values& values);
int KL_cmd_sdel(OmvarApp& app, const KL_Values& values);
int KL_cmd_strack(OmvarApp& app, const KL_Values& values);
int KL_cmd_snap(OmvarApp& app, const KL_Values& values);
// Capture definitions (cmd_capture_definitions.cpp)
int KL_cmd_cdlist(OmvarApp& app, const KL_Values& values);
int KL_cmd_cdget(OmvarApp& app, const KL_Values& values);
int KL_cmd_cddel(OmvarApp& app, const KL_Values& values);
int KL_cmd_cdset(OmvarApp& app, const KL_Values& values);
// Component tests (cmd_component_tests.cpp)
int KL_cmd_ct_sensors(OmvarApp& app, const KL_Values& values);
int KL_cmd_ct_scales(OmvarApp& app, const KL_Values& values);
// The scale test itself, paced by the clock and written to out.
int KL_ct_scales(const KL_Clock& clock, std::ostream& out);
// The camera test itself, paced by the clock and written to out.
int KL_ct_sensors(OmvarApp& app, const KL_Clock& clock, std::ostream& out);
// Result (cmd_result.cpp)
int KL_cmd_result(OmvarApp& app, const KL_Values& values);
// Daemon commands (cmd_daemon.cpp)
int KL_cmd_status(OmvarApp& app, const KL_Values& values);
int KL_cmd_stop(OmvarApp& app, const KL_Values& values);
int KL_cmd_tag_list(OmvarApp& app, const KL_Values& values);
int KL_cmd_tag_blank(OmvarApp& app, const KL_Values& values);
int KL_cmd_tag_fork(OmvarApp& app, const KL_Values& values);
int KL_cmd_target_chk(OmvarApp& app, const KL_Values& values);
// Daemon start (cmd_start.cpp); mode is the option's one value.
int KL_cmd_start(OmvarApp& app, const std::string& mode);

// True when exactly one value was given with the option; else logs the count.
bool KL_singleValue(const KL_Values& values, const std::string& option);
