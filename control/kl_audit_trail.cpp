/*
 * Appends audit records to the trail file, one XML element to a line, and works out how many more
 * the trail may take. append() locks the trail's folder, relies on the count in m_remaining and,
 * once that is used up, measures the trail again from the capture ids of its first and last lines.
 * It then writes the record with its checksum and forces it to disk, cutting the file back if that
 * fails. A thread that already holds the folder lock may take it again, so a caller can hold it
 * around append().
 */
#include "control/kl_audit_trail.h"

#include "utilities/kl_number_text.h"
#include "utilities/kl_log.h"
#include "utilities/kl_paths.h"
#include "utilities/kl_files.h"
#include "utilities/kl_socket_io.h"
#include "utilities/kl_xml.h"

#include <boost/property_tree/xml_parser.hpp>

#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace pt = boost::property_tree;

std::string KL_AuditTrail::folderPath()
{
    return KL_Path("/data/audittrail");
}
std::string KL_AuditTrail::trailPath()
{
    return KL_Path("/data/audittrail/AuditTrail.xml");
}
std::string KL_AuditTrail::oldestPath()
{
    return KL_Path("/data/audittrail/oldest_record");
}
std::string KL_AuditTrail::newestPath()
{
    return KL_Path("/data/audittrail/newest_record");
}

namespace {
// Set while a guard on this thread holds the lock. KL_StateMachine::updateStateMachine() takes one
// before append() takes its own, which would otherwise ask for the same lock through a second
// descriptor.
thread_local bool t_holdsAuditTrail = false;
}  // namespace

KL_AuditTrailLock::KL_AuditTrailLock(std::chrono::milliseconds wait, const KL_Clock& clock)
{
    if (t_holdsAuditTrail) {
        // A nested guard keeps m_fd at -1, so its destructor neither unlocks nor clears the flag;
        // it must therefore not outlive the outer guard.
        m_locked = true;
        return;
    }
    // The folder is locked rather than the trail itself: the trim replaces
    // the trail file, and a lock on the replaced file would guard nothing.
    m_fd = ::open(KL_AuditTrail::folderPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd >= 0 && KL_lockFor(m_fd, wait, clock)) {
        m_locked = t_holdsAuditTrail = true;
        return;
    }
    BOOST_LOG_TRIVIAL(error) << "Failed to lock the audit trail in " << KL_AuditTrail::folderPath();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

KL_AuditTrailLock::~KL_AuditTrailLock()
{
    if (m_fd >= 0) {
        t_holdsAuditTrail = false;
        ::close(m_fd);  // releases the lock
    }
}

std::string KL_AuditTrail::recordCaptureIdText(const pt::ptree& record)
{
    if (auto attr = record.get_optional<std::string>("<xmlattr>.CaptureId"))
        return *attr;
    if (auto child = record.get_child_optional("CaptureId"))
        return child->data();
    return std::string();
}

bool KL_AuditTrail::parseRecordLine(const std::string& line, pt::ptree& record)
{
    pt::ptree doc;
    if (!KL_readXml(line, doc, nullptr, 0))
        return false;
    auto rec = doc.get_child_optional("audit_trail_record");
    if (!rec)
        return false;
    record = *rec;
    return true;
}

namespace {

bool fileExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool lineIsBlank(const std::string& line)
{
    return line.find_first_not_of(" \t\r\n") == std::string::npos;
}

// First and last non-blank lines of the trail; false when it holds none.
bool firstAndLastLine(const std::string& path, std::string& first, std::string& last)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
        if (!lineIsBlank(line)) {
            first = line;
            found = true;
            break;
        }
    }
    if (!found)
        return false;
    // The last line is searched from the end: the trail may be large.
    in.clear();
    in.seekg(0, std::ios::end);
    std::streamoff pos = in.tellg();
    std::string tail;
    const std::streamoff chunk = 4096;
    // Blocks are put in front of the tail until it holds a whole last record. For a 10000-byte
    // trail they start at 5904, 1808 and 0 at most.
    while (pos > 0) {
        const std::streamoff n = pos < chunk ? pos : chunk;
        pos -= n;
        std::string buf(static_cast<size_t>(n), '\0');
        in.seekg(pos);
        in.read(&buf[0], n);
        tail = buf + tail;
        // Enough once a complete non-blank line is preceded by a line feed.
        const size_t end = tail.find_last_not_of(" \t\r\n");
        if (end != std::string::npos && tail.rfind('\n', end) != std::string::npos)
            break;
    }
    const size_t end = tail.find_last_not_of(" \t\r\n");
    const size_t start = tail.rfind('\n', end);
    // For a tail of "a\nbcd\n" end is 4 and start is 1, so three characters from position 2 give
    // "bcd". With no line feed before the text, the tail is the whole file and the line starts at
    // 0.
    last =
        tail.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1));
    return true;
}

bool lineCaptureId(const std::string& line, int& id)
{
    pt::ptree record;
    return KL_AuditTrail::parseRecordLine(line, record) && KL_parseInt(KL_AuditTrail::recordCaptureIdText(record), id);
}

// checkCapacity with the trail's lock already held.
int checkCapacityLocked(int capacity)
{
    const std::string trail = KL_AuditTrail::trailPath();
    if (!fileExists(trail))
        return capacity;
    std::string first, last;
    if (!firstAndLastLine(trail, first, last)) {
        std::ifstream probe(trail);
        if (probe)
            return capacity;  // a trail without any record
    }
    // If the trail could not be opened, both lines are empty here and fail the parse, so an
    // unreadable trail gives 0 rather than the full capacity.
    int oldest = 0, newest = 0;
    if (!lineCaptureId(first, oldest) || !lineCaptureId(last, newest)) {
        BOOST_LOG_TRIVIAL(error) << "checkCapacity() failed to retrieve the capture Ids of the oldest and the "
                                    "newest record from the audit trail";
        return 0;
    }
    KL_replaceFile(KL_AuditTrail::oldestPath(), std::to_string(oldest));
    KL_replaceFile(KL_AuditTrail::newestPath(), std::to_string(newest));
    // Counts the span of ids, not the lines, so a gap in the ids uses up room. With a capacity of
    // 100 and ids 5 to 14 the result is 100 + 5 - 14 - 1 = 90. The sum is made in long long since
    // capacity + oldest might not fit an int.
    return static_cast<int>(static_cast<long long>(capacity) + oldest - newest - 1);
}

}  // namespace

int KL_AuditTrail::checkCapacity(int capacity)
{
    if (!fileExists(trailPath()))
        return capacity;
    KL_AuditTrailLock lock;
    return checkCapacityLocked(capacity);
}

bool KL_AuditTrail::append(const pt::ptree& record)
{
    const std::string idText = recordCaptureIdText(record);
    int id = 0;
    if (!KL_parseInt(idText, id)) {
        BOOST_LOG_TRIVIAL(error) << "The capture Id of the audit record is not a number: " << idText;
        return false;
    }

    // The folder has to exist before the lock is taken, because the lock opens it.
    const std::string folder = folderPath();
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        BOOST_LOG_TRIVIAL(error) << "Failed to create " << folder;
        return false;
    }
    KL_AuditTrailLock lock;
    if (!lock.locked())
        return false;

    const std::string trail = trailPath();
    struct stat st;
    // An empty trail counts as new too, so after a first append that failed and was cut back, the
    // next try writes oldest_record afresh.
    const bool newTrail = ::stat(trail.c_str(), &st) != 0 || (S_ISREG(st.st_mode) && st.st_size == 0);
    if (newTrail && !KL_replaceFile(oldestPath(), std::to_string(id))) {
        BOOST_LOG_TRIVIAL(error) << "Failed to write " << oldestPath();
        return false;
    }

    // A capacity below the span already in the trail gives a negative count.
    if (m_remaining <= 0) {
        // The count is kept between appends, so room made by a trim in another process shows once
        // the old count is used up. An object made with the default 0 measures at its first
        // append.
        m_remaining = checkCapacityLocked(m_capacity);
        if (m_remaining <= 0) {
            BOOST_LOG_TRIVIAL(error) << "Audit Trail has reached its full capacity :-(";
            return false;
        }
    }

    std::string line;
    try {
        pt::ptree rec = record;
        // The checksum covers the record as it stands before the Crc node is added.
        const std::string crc = KL_GetCrc32(rec);
        rec.put("Crc", crc);
        pt::ptree doc;
        doc.add_child("audit_trail_record", rec);
        line = KL_oneLineXml(doc) + "\n";
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "Failed to build the audit record: " << e.what();
        return false;
    }

    // Must be asked before the open creates the file: it decides whether a failed append removes
    // the trail or shortens it.
    const bool existed = fileExists(trail);
    const int fd = ::open(trail.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        BOOST_LOG_TRIVIAL(error) << "Failed to open " << trail;
        return false;
    }
    // The record is on disk before the capture is reported finished.
    const off_t before = ::lseek(fd, 0, SEEK_END);
    // With 5000 bytes before and 300 of the record written when the disk fills up, the trail is
    // cut to 5000 again.
    if (before < 0 || !KL_writeAll(fd, line) || ::fsync(fd) != 0) {
        // Cut a partly written record off so the next one starts on a clean line.
        if (!existed)
            ::unlink(trail.c_str());
        else if (before >= 0 && ::ftruncate(fd, before) != 0)
            BOOST_LOG_TRIVIAL(error) << "Failed to cut the audit trail back after a failed append";
        ::close(fd);
        BOOST_LOG_TRIVIAL(error) << "Failed to write the audit record to " << trail;
        return false;
    }
    ::close(fd);
    if (KL_replaceFile(newestPath(), std::to_string(id)))
        --m_remaining;
    return true;
}
