/*
 * Sets up the process-wide Boost.Log core and thins out records that repeat. KL_InitLogging looks
 * at where standard error goes, installs one sink to match and filters by severity. The two
 * classes decide what reaches that logger: the limiter counts records per period whatever their
 * text, while the repeat log follows one run of identical messages for each key. Both guard their
 * counters with a mutex, so threads can share an object, and both hold their clock by reference,
 * so the clock must outlive them.
 */
#include "utilities/kl_log.h"

#include "utilities/kl_paths.h"
#include "utilities/kl_xml.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/core/null_deleter.hpp>
#include <boost/log/attributes/current_process_id.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/syslog_backend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/make_shared.hpp>

#include <cstdlib>
#include <iostream>
#include <sys/stat.h>

namespace logging = boost::log;
namespace expr = boost::log::expressions;
namespace sinks = boost::log::sinks;
using boost::log::trivial::severity_level;

namespace {

BOOST_LOG_ATTRIBUTE_KEYWORD(kl_line_id, "LineID", unsigned int)
BOOST_LOG_ATTRIBUTE_KEYWORD(kl_thread_id, "ThreadID", logging::attributes::current_thread_id::value_type)
BOOST_LOG_ATTRIBUTE_KEYWORD(kl_time_stamp, "TimeStamp", boost::posix_time::ptime)

bool journalStreamIsStderr()
{
    // systemd sets JOURNAL_STREAM to "device:inode" of the journal's stream. The variable is
    // inherited, so a process whose standard error was redirected to a file can still see it; only
    // the comparison with descriptor 2 tells the two cases apart.
    const char* js = std::getenv("JOURNAL_STREAM");
    if (!js)
        return false;
    struct stat st;
    if (fstat(2, &st) != 0)
        return false;
    return std::string(js) == std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                                  std::to_string(static_cast<unsigned long long>(st.st_ino));
}

}  // namespace

// level keeps its value when the text names none; KL_InitLogging relies on that for its default.
bool KL_ParseSeverity(const std::string& text, severity_level& level)
{
    // The order must match severity_level, which runs from trace = 0 to fatal = 5, because the
    // index becomes the level: "Warning" is found at 3.
    static const char* const names[] = {"trace", "debug", "info", "warning", "error", "fatal"};
    const std::string lower = boost::algorithm::to_lower_copy(text);
    for (int i = 0; i < 6; ++i) {
        if (lower == names[i]) {
            level = static_cast<severity_level>(i);
            return true;
        }
    }
    return false;
}

std::string KL_LogLevelFromConfig()
{
    std::string level = "debug";
    const std::string path = KL_Path("/var/protected/karlon/config.xml");
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return level;
    boost::property_tree::ptree doc;
    if (KL_readXmlFile(path, doc))
        level = doc.get<std::string>("Configuration.UnprotectedParameters.LogLevel", "debug");
    return level;
}

void KL_InitLogging(const std::string& levelText)
{
    severity_level level = boost::log::trivial::debug;
    KL_ParseSeverity(levelText, level);  // a text that names no level keeps debug

    auto core = logging::core::get();
    // Sinks add up in the core, so without this a second call would write each record twice.
    core->remove_all_sinks();
    logging::add_common_attributes();

    if (journalStreamIsStderr()) {
        using backend_t = sinks::syslog_backend;
        auto backend = boost::make_shared<backend_t>(logging::keywords::facility = sinks::syslog::user,
                                                     logging::keywords::use_impl = sinks::syslog::native);
        // syslog has no priority below debug, so trace shares it.
        sinks::syslog::custom_severity_mapping<severity_level> mapping("Severity");
        mapping[boost::log::trivial::trace] = sinks::syslog::debug;
        mapping[boost::log::trivial::debug] = sinks::syslog::debug;
        mapping[boost::log::trivial::info] = sinks::syslog::info;
        mapping[boost::log::trivial::warning] = sinks::syslog::warning;
        mapping[boost::log::trivial::error] = sinks::syslog::error;
        mapping[boost::log::trivial::fatal] = sinks::syslog::critical;
        backend->set_severity_mapper(mapping);
        auto sink = boost::make_shared<sinks::synchronous_sink<backend_t>>(backend);
        sink->set_formatter(expr::stream << "[" << kl_thread_id << "] [" << kl_line_id << "] " << expr::smessage);
        core->add_sink(sink);
    } else {
        using backend_t = sinks::text_ostream_backend;
        auto backend = boost::make_shared<backend_t>();
        // std::clog must not be deleted, hence the null deleter in the shared pointer.
        backend->add_stream(boost::shared_ptr<std::ostream>(&std::clog, boost::null_deleter()));
        backend->auto_flush(true);
        auto sink = boost::make_shared<sinks::synchronous_sink<backend_t>>(backend);
        sink->set_formatter(expr::stream << expr::format_date_time(kl_time_stamp, "%Y-%m-%d %H:%M:%S.%f") << " ["
                                         << kl_thread_id << "] [" << kl_line_id << "] <" << logging::trivial::severity
                                         << "> " << expr::smessage);
        core->add_sink(sink);
    }
    // A record below the level is refused before its << operands are evaluated, so a heldBack()
    // among them does not run and its count is kept.
    core->set_filter(logging::trivial::severity >= level);
}

// A period starts with the first record after the previous one ran out, not on a fixed grid. With
// a burst of 2 and a period of 1 s, records at 0, 100 and 200 ms give true, true and false, and
// one at 1000 ms opens a new period.
bool KL_LogLimiter::allow()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto now = m_clock.now();
    if (!m_started || now - m_periodStart >= m_period) {
        m_started = true;
        m_periodStart = now;
        // m_refused is not reset here: it carries over into the new period for heldBack() to
        // report.
        m_allowed = 0;
    }
    if (m_allowed >= m_burst) {
        ++m_refused;
        return false;
    }
    ++m_allowed;
    return true;
}

// Takes the lock anew after allow() has released it, so among several threads the whole count goes
// to whichever asks first.
std::string KL_LogLimiter::heldBack()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_refused == 0)
        return std::string();
    const std::string text = " (" + std::to_string(m_refused) + " similar records held back)";
    m_refused = 0;
    return text;
}

void KL_RepeatLog::failed(const std::string& key, const std::string& message)
{
    std::string record;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto now = m_clock.now();
        auto it = m_runs.find(key);
        // A changed message under the same key starts a new run and is logged at once.
        if (it == m_runs.end() || it->second.message != message) {
            m_runs[key] = Run{message, now, 0};
            record = message;
        } else if (now - it->second.reported >= m_period) {
            // The 1 is the present failure. With one every 10 s and a period of a minute, the
            // first is logged, five are counted, and the one at 60 s reports 6 times.
            record = message + " (" + std::to_string(it->second.unreported + 1) + " times since the last report)";
            it->second.reported = now;
            it->second.unreported = 0;
        } else {
            ++it->second.unreported;
        }
    }
    // Written after the lock is released, so a slow sink does not hold up threads that report
    // other keys.
    if (!record.empty())
        BOOST_LOG_TRIVIAL(error) << record;
}

void KL_RepeatLog::succeeded(const std::string& key)
{
    Run ended;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_runs.find(key);
        if (it == m_runs.end())
            return;
        // Copied because the erase destroys the entry, while the record is written later, outside
        // the lock.
        ended = it->second;
        m_runs.erase(it);
    }
    if (ended.unreported > 0)
        BOOST_LOG_TRIVIAL(info) << ended.message << " (" << ended.unreported
                                << " times since the last report); it works again";
}
