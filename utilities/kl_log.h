#pragma once
// One process-wide severity logger: log with BOOST_LOG_TRIVIAL(level) << ...
#include "utilities/kl_clock.h"

#include <boost/log/trivial.hpp>

#include <chrono>
#include <map>
#include <mutex>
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

// Keeps a record that can repeat without end (a failing accept, a flood of
// bad datagrams) to at most `burst` records per period. Use:
//   if (m_limit.allow()) BOOST_LOG_TRIVIAL(error) << "..." << m_limit.heldBack();
class KL_LogLimiter {
public:
    KL_LogLimiter(int burst, std::chrono::milliseconds period, const KL_Clock& clock = KL_Clock::real())
        : m_burst(burst), m_period(period), m_clock(clock)
    {
    }
    // True when this record may be logged now.
    bool allow();
    // " (N similar records held back)" for the records refused since the
    // last one let through, or nothing; call it once per record let through.
    std::string heldBack();

private:
    const int m_burst;
    const std::chrono::milliseconds m_period;
    const KL_Clock& m_clock;
    std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_periodStart{};
    bool m_started = false;
    int m_allowed = 0;
    unsigned long long m_refused = 0;
};

// Failures that can come again on every pass (a picture that cannot be
// written while the storage is full), each under its own key (the file):
// the first is logged at error severity at once; identical repeats are
// counted and logged with their count at most once a period; a success ends
// the run, with an information record of the repeats not yet reported.
class KL_RepeatLog {
public:
    explicit KL_RepeatLog(const KL_Clock& clock = KL_Clock::real(),
                          std::chrono::milliseconds period = std::chrono::minutes(1))
        : m_clock(clock), m_period(period)
    {
    }
    void failed(const std::string& key, const std::string& message);
    void succeeded(const std::string& key);

private:
    struct Run {
        std::string message;
        std::chrono::steady_clock::time_point reported;
        unsigned long long unreported = 0;
    };
    const KL_Clock& m_clock;
    const std::chrono::milliseconds m_period;
    std::mutex m_mutex;
    std::map<std::string, Run> m_runs;  // failing now, by key
};
