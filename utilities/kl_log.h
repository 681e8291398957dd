#pragma once
// One process-wide severity logger: log with BOOST_LOG_TRIVIAL(level) << ...
#include <boost/log/trivial.hpp>
#include <string>

// Installs the one sink (syslog when JOURNAL_STREAM names standard error,
// else standard error) and the filter at the named level ("debug" when the
// text names no level). Safe to call again: the previous sink is replaced.
void KL_InitLogging(const std::string& levelText);

// Level text of the appliance configuration: LogLevel read straight from
// "/var/protected/karlon/config.xml", "debug" on any failure.
std::string KL_LogLevelFromConfig();

// Parses a severity name in any letter case; false when it names none.
bool KL_ParseSeverity(const std::string& text, boost::log::trivial::severity_level& level);
