#include "app/kl_commands.h"

#include "config/kl_config.h"
#include "control/kl_audit_trail.h"
#include "utilities/kl_number_text.h"
#include "utilities/kl_log.h"
#include "utilities/kl_files.h"
#include "utilities/kl_socket_io.h"
#include "utilities/kl_xml.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cerrno>
#include <fcntl.h>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fstream>
#include <iostream>
#include <sys/stat.h>
#include <vector>
#include <unistd.h>

namespace pt = boost::property_tree;

namespace {

// Capture id of a record: the attribute, else the child element, else 0.
bool recordCaptureId(const pt::ptree& record, int& id)
{
    const std::string text = KL_AuditTrail::recordCaptureIdText(record);
    if (text.empty()) {
        id = 0;
        return true;
    }
    return KL_parseInt(text, id);
}

bool fileExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Local time of a record's DateTime ("2021-03-04 05:06:07 +0100"); the zone
// offset plays no part.
bool recordTime(std::string text, std::time_t& when)
{
    if (text.size() > 20)
        text = text.substr(0, 19);
    const size_t blank = text.find(' ');
    if (blank == std::string::npos)
        return false;
    const std::string date = text.substr(0, blank);
    const std::string time = text.substr(blank + 1);
    int y, mo, d, h, mi, s, n = 0;
    if (std::sscanf(date.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &n) != 3 || static_cast<size_t>(n) != date.size())
        return false;
    n = 0;
    if (std::sscanf(time.c_str(), "%2d:%2d:%2d%n", &h, &mi, &s, &n) != 3 || static_cast<size_t>(n) != time.size())
        return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60)
        return false;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    when = std::mktime(&tm);
    return when != static_cast<std::time_t>(-1);
}

// Deletes the trail and its record files (the trail is switched off or
// holds nothing worth keeping).
int removeTrail()
{
    int rc = 0;
    for (const std::string& path :
         {KL_AuditTrail::trailPath(), KL_AuditTrail::oldestPath(), KL_AuditTrail::newestPath()}) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            BOOST_LOG_TRIVIAL(error) << "Failed to remove " << path;
            rc = 1;
        }
    }
    return rc;
}

// Trims the trail while holding its lock only briefly: the daemon needs that
// lock for every capture. The first record to keep is looked for and the
// trail copied from it on without the lock; with the lock, what was appended
// meanwhile is taken in and the copy replaces the trail.
class TrailTrim {
public:
    explicit TrailTrim(std::time_t cutoff) : m_path(KL_AuditTrail::trailPath()), m_cutoff(cutoff) {}
    ~TrailTrim() { reset(); }

    // (Re)opens the trail from its start; false when it cannot be read.
    bool open()
    {
        reset();
        m_in.open(m_path, std::ios::binary);
        m_fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        return m_in.is_open() && m_fd >= 0;
    }

    // True while the trail is the file opened (no other trim replaced it).
    bool sameFile() const
    {
        struct stat opened, now;
        return ::fstat(m_fd, &opened) == 0 && ::stat(m_path.c_str(), &now) == 0 && opened.st_ino == now.st_ino &&
               opened.st_dev == now.st_dev;
    }

    // Reads on to the first record to keep and copies the trail from there
    // as far as it goes now. False when the copy cannot be written.
    bool advance()
    {
        findFirstKept();
        if (!m_found)
            return true;
        if (m_out < 0) {
            for (int attempt = 0; attempt < 16 && m_out < 0; ++attempt) {
                m_tmp = m_path + boost::filesystem::unique_path("-tmp-%%%%%%%%%%%%").string();
                m_out = ::open(m_tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (m_out < 0 && errno != EEXIST)
                    return false;
            }
            if (m_out < 0)
                return false;
            m_copied = m_keep;
        }
        std::vector<char> buf(1 << 16);
        for (;;) {
            const ssize_t n = ::pread(m_fd, buf.data(), buf.size(), m_copied);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            if (n == 0)
                return true;
            if (!KL_writeAll(m_out, std::string(buf.data(), static_cast<size_t>(n))))
                return false;
            m_copied += n;
        }
    }

    // With the lock held: the trail keeps its records from the first one to
    // keep on, and "oldest_record" names that record.
    int finish()
    {
        if (m_dropped == 0)
            return 0;
        if (!m_found)
            return removeTrail();
        const bool synced = ::fsync(m_out) == 0;
        const bool closed = ::close(m_out) == 0;
        m_out = -1;
        if (!synced || !closed || ::rename(m_tmp.c_str(), m_path.c_str()) != 0) {
            ::unlink(m_tmp.c_str());
            BOOST_LOG_TRIVIAL(error) << "Failed to trim the audit trail";
            return 1;
        }
        KL_syncFolderOf(m_path);
        return KL_replaceFile(KL_AuditTrail::oldestPath(), std::to_string(m_captureId)) ? 0 : 1;
    }

private:
    void reset()
    {
        m_in.close();
        m_in.clear();
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        if (m_out >= 0) {
            ::close(m_out);
            ::unlink(m_tmp.c_str());
        }
        m_out = -1;
        m_dropped = 0;
        m_found = false;
        m_captureId = 0;
        m_keep = m_scanned = m_copied = 0;
    }

    // Whole lines only, from where the last call stopped: a last line
    // without its line feed may be a record the daemon is appending.
    void findFirstKept()
    {
        m_in.clear();
        m_in.seekg(m_scanned);
        std::string line;
        while (!m_found && std::getline(m_in, line) && !m_in.eof()) {
            const std::streamoff offset = m_scanned;
            m_scanned = m_in.tellg();
            pt::ptree record;
            std::time_t when = 0;
            int id = 0;
            if (!KL_AuditTrail::parseRecordLine(line, record) ||
                !recordTime(record.get<std::string>("DateTime", ""), when) ||
                (when > m_cutoff && !recordCaptureId(record, id))) {
                BOOST_LOG_TRIVIAL(warning) << "Bad record detected in the audit trail";
                ++m_dropped;
            } else if (when > m_cutoff) {
                m_found = true;
                m_captureId = id;
                m_keep = offset;
            } else {
                ++m_dropped;
            }
        }
    }

    const std::string m_path;
    const std::time_t m_cutoff;
    std::ifstream m_in;  // the trail, read line by line
    int m_fd = -1;       // the trail, read for the copy
    std::string m_tmp;
    int m_out = -1;             // the copy
    long long m_dropped = 0;    // lines before the first record to keep
    bool m_found = false;       // that record was found
    int m_captureId = 0;        // its capture id (0 when it has none)
    std::streamoff m_keep = 0;  // its offset
    std::streamoff m_scanned = 0;
    std::streamoff m_copied = 0;
};

}  // namespace

int KL_cmd_audit(OmvarApp&, const KL_Values& values)
{
    if (values.size() != 2) {
        BOOST_LOG_TRIVIAL(error) << "Expects two arguments for -audit and received " << values.size() << " instead.";
        return 1;
    }
    int first = 0, count = 0;
    if (!KL_parseLeadingInt(values[0], first) || !KL_parseLeadingInt(values[1], count)) {
        BOOST_LOG_TRIVIAL(error) << "Invalid arguments. -audit expects two numbers.";
        return 1;
    }
    std::ifstream in(KL_AuditTrail::trailPath());
    if (!in)
        return 1;

    std::cout << "<AUDITTRAIL>\n";
    std::string line;
    while (count > 0 && std::getline(in, line)) {
        pt::ptree record;
        int id = 0;
        if (!KL_AuditTrail::parseRecordLine(line, record) || !recordCaptureId(record, id) || id < first)
            continue;
        const std::string stored = record.get<std::string>("Crc", "");
        const bool valid = stored == KL_GetCrc32(record);
        record.add("CrcCheck", valid ? "true" : "false");
        record.put("<xmlattr>.CaptureId", id);
        pt::ptree doc;
        doc.add_child("audit_trail_record", record);
        std::cout << KL_oneLineXml(doc) << '\n';
        --count;
    }
    std::cout << "</AUDITTRAIL>\n";
    std::cout.flush();
    return 0;
}

int KL_cmd_trimaudit(OmvarApp&, const KL_Values& values)
{
    std::string daysText;
    if (!values.empty()) {
        daysText = values[0];
    } else {
        KL_Config config(KL_Config::configPath(), false);
        daysText = config.m_config.get<std::string>("Configuration.ProtectedParameters.AuditTrail.RetentionDays", "0");
    }
    // The stored setting reads as the daemon reads it: its leading number, so
    // a "30 days" stored before settings were checked whole still keeps the
    // trail for 30 days rather than switching it off.
    int days = 0;
    if (!KL_parseLeadingInt(daysText, days)) {
        BOOST_LOG_TRIVIAL(error) << "Invalid number of days";
        return 1;
    }

    if (!fileExists(KL_AuditTrail::trailPath()))
        return 0;
    if (days <= 0) {
        KL_AuditTrailLock lock;
        return lock.locked() ? removeTrail() : 1;
    }

    const std::time_t cutoff =
        static_cast<std::time_t>(static_cast<long long>(std::time(nullptr)) - static_cast<long long>(days) * 86400LL);
    TrailTrim trim(cutoff);
    if (!trim.open())
        return 1;
    bool ok = trim.advance();
    // The daemon appends under the same lock, so no record is lost while the
    // trail is replaced.
    KL_AuditTrailLock lock;
    if (!lock.locked())
        return 1;
    if (!fileExists(KL_AuditTrail::trailPath()))
        return 0;
    if (!trim.sameFile())
        ok = trim.open();  // another trim replaced it: start again, now under the lock
    if (!ok || !trim.advance()) {
        BOOST_LOG_TRIVIAL(error) << "Failed to trim the audit trail";
        return 1;
    }
    return trim.finish();
}
