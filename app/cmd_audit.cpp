#include "app/kl_commands.h"

#include "config/kl_config.h"
#include "control/kl_audit_trail.h"
#include "utilities/kl_number_text.h"
#include "utilities/kl_log.h"
#include "utilities/kl_utils.h"

#include <boost/property_tree/xml_parser.hpp>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace pt = boost::property_tree;

namespace {

// The audit_trail_record element of one trail line; false when the line is
// no such record.
bool parseRecord(const std::string& line, pt::ptree& record)
{
    try {
        std::istringstream in(line);
        pt::ptree doc;
        pt::read_xml(in, doc, pt::xml_parser::trim_whitespace);
        auto rec = doc.get_child_optional("audit_trail_record");
        if (!rec)
            return false;
        record = *rec;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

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

// Replaces the trail by its part from byte offset on, then records the
// capture id of its new first record.
int keepFrom(std::streamoff offset, int captureId)
{
    const std::string trail = KL_AuditTrail::trailPath();
    const std::string tmp = trail + ".tmp";
    auto fail = [&tmp] {
        BOOST_LOG_TRIVIAL(error) << "Failed to trim the audit trail";
        ::unlink(tmp.c_str());
        return 1;
    };
    {
        std::ifstream in(trail, std::ios::binary);
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!in || !out)
            return fail();
        in.seekg(offset);
        out << in.rdbuf();
        out.flush();
        if (!out)
            return fail();
    }
    if (std::rename(tmp.c_str(), trail.c_str()) != 0)
        return fail();
    std::ofstream oldest(KL_AuditTrail::oldestPath(), std::ios::binary | std::ios::trunc);
    oldest << captureId;
    oldest.flush();
    return oldest ? 0 : 1;
}

}  // namespace

int KL_cmd_audit(OmvarApp&, const KL_Values& values)
{
    if (values.size() != 2) {
        BOOST_LOG_TRIVIAL(error) << "Expects two arguments for -audit and received " << values.size() << " instead.";
        return 1;
    }
    int first = 0, count = 0;
    if (!KL_parseInt(values[0], first) || !KL_parseInt(values[1], count)) {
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
        if (!parseRecord(line, record) || !recordCaptureId(record, id) || id < first)
            continue;
        const std::string stored = record.get<std::string>("Crc", "");
        const bool valid = stored == KL_GetCrc32(record);
        record.add("CrcCheck", valid ? "true" : "false");
        record.put("<xmlattr>.CaptureId", id);
        pt::ptree doc;
        doc.add_child("audit_trail_record", record);
        std::cout << KL_compactXml(doc) << '\n';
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
    int days = 0;
    if (!KL_parseInt(daysText, days)) {
        BOOST_LOG_TRIVIAL(error) << "Invalid number of days";
        return 1;
    }

    const std::string trail = KL_AuditTrail::trailPath();
    if (!fileExists(trail))
        return 0;
    // The daemon appends under the same lock, so no record is lost while the
    // trail is rewritten.
    KL_AuditTrailLock lock;
    if (!lock.locked()) {
        BOOST_LOG_TRIVIAL(error) << "Failed to lock the audit trail";
        return 1;
    }
    if (!fileExists(trail))
        return 0;
    if (days <= 0)
        return removeTrail();

    const std::time_t cutoff =
        static_cast<std::time_t>(static_cast<long long>(std::time(nullptr)) - static_cast<long long>(days) * 86400LL);

    std::ifstream in(trail, std::ios::binary);
    if (!in)
        return 1;
    long long dropped = 0;
    int captureId = 0;
    std::streamoff keepOffset = 0;
    std::string line;
    for (;;) {
        const std::streamoff offset = in.tellg();
        if (!std::getline(in, line))
            break;
        pt::ptree record;
        std::time_t when = 0;
        int id = 0;
        if (!parseRecord(line, record) || !recordTime(record.get<std::string>("DateTime", ""), when)) {
            BOOST_LOG_TRIVIAL(warning) << "Bad record detected in the audit trail";
            ++dropped;
            continue;
        }
        if (when > cutoff) {
            if (!recordCaptureId(record, id)) {
                BOOST_LOG_TRIVIAL(warning) << "Bad record detected in the audit trail";
                ++dropped;
                continue;
            }
            captureId = id;
            keepOffset = offset;
            break;
        }
        ++dropped;
    }
    in.close();

    if (dropped == 0)
        return 0;
    if (captureId == 0)
        return removeTrail();
    return keepFrom(keepOffset, captureId);
}
