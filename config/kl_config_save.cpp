// Saving the configuration document with its certification log, and the
// factory reset.
#include "config/kl_config.h"

#include "config/kl_parameter_rules.h"
#include "utilities/kl_log.h"
#include "utilities/kl_number_text.h"
#include "utilities/kl_paths.h"
#include "utilities/kl_files.h"
#include "utilities/kl_process.h"
#include "utilities/kl_socket_io.h"
#include "utilities/kl_text.h"
#include "utilities/kl_time.h"
#include "utilities/kl_xml.h"

#include <boost/property_tree/xml_parser.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace pt = boost::property_tree;
namespace fs = std::filesystem;

namespace {

const char* const kLockText = "Lock of the cert. log, held with flock by its writer";
const char* const kJournal = "CERTLOG.journal";
const std::chrono::milliseconds kRetryWait(300);
const int kTries = 3;

// Set while this thread holds the certification log.
thread_local bool t_holdsCertLog = false;
// The hold taken by lockCertLog for unlockCertLog.
thread_local std::unique_ptr<KL_CertLogLock> t_explicitHold;

bool step(const char* name)
{
    return !KL_Config::s_certSaveStep || KL_Config::s_certSaveStep(name);
}

fs::path normalised(const std::string& path)
{
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    if (ec)
        p = fs::path(path);
    fs::path canonical = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : canonical;
}

std::string documentText(const pt::ptree& doc, const std::string& path, bool& ok)
{
    try {
        std::ostringstream out;
        pt::write_xml(out, doc, KL_XmlSettings('\t', 1, "utf-8"));
        out << '\n';
        ok = true;
        return out.str();
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "Failed to save the configuration to " << path;
        BOOST_LOG_TRIVIAL(debug) << e.what();
        ok = false;
        return std::string();
    }
}

bool writeDocument(const std::string& path, const std::string& text)
{
    if (step("document") && KL_replaceFile(path, text))
        return true;
    BOOST_LOG_TRIVIAL(error) << "Failed to save the configuration to " << path;
    BOOST_LOG_TRIVIAL(debug) << std::strerror(errno);
    return false;
}

struct CertChange {
    std::string name;
    pt::ptree oldSection;
    pt::ptree newSection;
};

pt::ptree makeRecord(const std::string& counter, const std::string& date, const CertChange& change)
{
    pt::ptree record;
    record.put("counter", counter);
    record.put("date", date);
    record.put("name", change.name);
    pt::ptree oldNode, newNode;
    oldNode.add_child(change.name, change.oldSection);
    newNode.add_child(change.name, change.newSection);
    KL_Config::removeSecrets(oldNode);
    KL_Config::removeSecrets(newNode);
    record.add_child("old", oldNode);
    record.add_child("new", newNode);
    return record;
}

// The protected sections that changed, in document order.
std::vector<CertChange> changedSections(const pt::ptree& newSections, const pt::ptree& oldSections)
{
    std::vector<CertChange> changes;
    if (newSections == oldSections)
        return changes;
    for (const auto& child : newSections) {
        auto old = oldSections.find(child.first);
        pt::ptree oldSection = old != oldSections.not_found() ? old->second : pt::ptree();
        if (oldSection != child.second)
            changes.push_back({child.first, oldSection, child.second});
    }
    return changes;
}

// A group of records in flight, kept in "CERTLOG.journal" from before its
// first record until it stands or is undone.
struct CertJournal {
    int counter = 0;        // the group's number
    long long logSize = 0;  // size of "CERTLOG" before the group
    std::string path;       // the document's file; empty for a logchange record
    std::string document;   // the document's text as it is written
};

std::string journalPath()
{
    return KL_Config::certLogFile(kJournal);
}

bool writeJournal(const CertJournal& j)
{
    const std::string text = std::to_string(j.counter) + " " + std::to_string(j.logSize) + " " +
                             std::to_string(j.path.size()) + "\n" + j.path + j.document;
    if (step("journal") && KL_replaceFile(journalPath(), text))
        return true;
    BOOST_LOG_TRIVIAL(error) << "Failed to write the certification journal " << journalPath();
    return false;
}

bool parseJournal(const std::string& text, CertJournal& j)
{
    std::istringstream in(text);
    size_t pathSize = 0;
    if (!(in >> j.counter >> j.logSize >> pathSize) || in.get() != '\n' || j.counter <= 0 || j.logSize < 0)
        return false;
    const auto start = static_cast<size_t>(in.tellg());
    if (pathSize > text.size() - start)
        return false;
    j.path = text.substr(start, pathSize);
    j.document = text.substr(start + pathSize);
    return true;
}

// Settles a group in flight. It stands when its document reached the file
// (for a logchange record: when its counter was stored); the counter is then
// made sure. Otherwise its lines are cut off the log and the counter goes
// back. Running it again changes nothing more, so a kill here is settled by
// the next holder. False when the journal had to stay.
bool settle(const CertJournal& j, bool interrupted)
{
    bool stands;
    if (j.path.empty()) {
        stands = KL_Config::getCertLogCounter() == j.counter;
    } else {
        std::string current;
        if (KL_readFile(j.path, current)) {
            stands = current == j.document;
        } else if (errno == ENOENT || errno == EISDIR) {
            stands = false;  // no document there: it was never replaced
        } else {
            // Unreadable for now: which state it is in cannot be told.
            BOOST_LOG_TRIVIAL(error) << "Failed to read " << j.path << " to settle the cert. log group " << j.counter;
            return false;
        }
    }
    bool ok = true;
    if (stands) {
        if (KL_Config::getCertLogCounter() != j.counter)
            ok = KL_Config::setCertLogCounter(j.counter);
        if (interrupted)
            BOOST_LOG_TRIVIAL(warning) << "Completed the cert. log group " << j.counter << " of an interrupted save";
    } else {
        const std::string log = KL_Config::certLogFile("CERTLOG");
        struct stat st;
        if (::stat(log.c_str(), &st) == 0 && st.st_size > j.logSize && ::truncate(log.c_str(), j.logSize) != 0) {
            BOOST_LOG_TRIVIAL(error) << "Failed to cut the cert. log back to " << j.logSize << " bytes";
            ok = false;
        }
        if (KL_Config::getCertLogCounter() != j.counter - 1)
            ok = KL_Config::setCertLogCounter(j.counter - 1) && ok;
        if (interrupted)
            BOOST_LOG_TRIVIAL(warning) << "Rolled back the cert. log group " << j.counter << " of an interrupted save";
    }
    if (!ok || !step("settle"))
        return false;
    if (::unlink(journalPath().c_str()) != 0 && errno != ENOENT) {
        BOOST_LOG_TRIVIAL(error) << "Failed to remove the certification journal " << journalPath();
        return false;
    }
    return true;
}

// Appends the lines of one group to the open log, each whole, then flushes
// it to disk. Records go in one at a time so a test can cut a group off
// between two of them.
bool appendLines(int fd, const std::vector<std::string>& lines)
{
    for (const auto& line : lines) {
        if (!step("record") || !KL_writeAll(fd, line + "\n")) {
            BOOST_LOG_TRIVIAL(error) << "Failed to write the change Log";
            return false;
        }
    }
    if (::fsync(fd) != 0) {
        BOOST_LOG_TRIVIAL(error) << "Failed to write the change Log";
        return false;
    }
    return true;
}

// Appends a group of lines as one transaction (see saveToFile). With a
// document path, the group stands once that document is in place; without
// one, once the counter is stored. Uncounted lines (counter 0) need no
// journal. documentWritten tells whether the document reached its file.
bool appendGroup(int counter, const std::vector<std::string>& lines, const std::string& path,
                 const std::string& document, bool& documentWritten)
{
    documentWritten = false;
    const std::string logPath = KL_Config::certLogFile("CERTLOG");
    const int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        BOOST_LOG_TRIVIAL(error) << "Failed to open the change Log";
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        BOOST_LOG_TRIVIAL(error) << "Failed to open the change Log";
        return false;
    }
    if (counter == 0) {
        const bool ok = appendLines(fd, lines);
        ::close(fd);
        return ok;
    }
    const CertJournal journal{counter, static_cast<long long>(st.st_size),
                              path.empty() ? std::string() : normalised(path).string(), document};
    if (!writeJournal(journal)) {
        ::close(fd);
        return false;
    }
    bool ok = appendLines(fd, lines);
    ::close(fd);
    ok = ok && step("counter") && KL_Config::setCertLogCounter(counter);
    if (ok && !path.empty())
        ok = documentWritten = writeDocument(path, document);
    if (!settle(journal, false))
        BOOST_LOG_TRIVIAL(error) << "The cert. log group " << counter << " is left to the next save";
    return ok;
}

// Temporary files of writers that were killed. Every writer of this folder
// holds the certification log, so none is in use while it is held.
void removeStaleTemporaries()
{
    std::error_code ec;
    for (fs::directory_iterator it(KL_Config::certLogFile(""), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().find("-tmp-") != std::string::npos)
            fs::remove(it->path(), ec);
    }
}

// Without a limit the wait blocks in the kernel, which wakes the waiter as
// soon as the holder lets go (a poll could keep missing the moment).
bool takeLock(int fd, std::chrono::milliseconds wait)
{
    if (wait != KL_CertLogLock::kNoLimit)
        return KL_lockFor(fd, wait);
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

}  // namespace

bool (*KL_Config::s_certSaveStep)(const char*) = nullptr;

KL_CertLogLock::KL_CertLogLock(std::chrono::milliseconds wait)
{
    if (t_holdsCertLog) {
        m_locked = true;
        return;
    }
    const std::string path = KL_Config::certLogFile("CERTLOGLOCK");
    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0 && errno == ENOENT) {
        // First use: made once, on a partition that may still be read-only.
        m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (m_fd < 0 && errno == EROFS && KL_Config::remountProtected(true)) {
            m_remounted = true;
            m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        }
        struct stat st;
        if (m_fd >= 0 && ::fstat(m_fd, &st) == 0 && st.st_size == 0)
            KL_writeAll(m_fd, kLockText);
    }
    if (m_fd < 0 || !takeLock(m_fd, wait)) {
        BOOST_LOG_TRIVIAL(error) << "Failed to lock the certlog";
        release();
        return;
    }
    m_locked = m_outer = t_holdsCertLog = true;

    // A save that was cut off is settled before anything is read.
    std::string text;
    if (!KL_readFile(journalPath(), text))
        return;
    CertJournal journal;
    if (!m_remounted)
        m_remounted = KL_Config::remountProtected(true);
    if (!parseJournal(text, journal)) {
        BOOST_LOG_TRIVIAL(error) << "Discarding the unreadable certification journal " << journalPath();
        if (::unlink(journalPath().c_str()) != 0 && errno != ENOENT)
            m_locked = false;
    } else if (!settle(journal, true)) {
        m_locked = false;
    }
    if (!m_locked) {
        BOOST_LOG_TRIVIAL(error) << "Failed to lock the certlog: an interrupted save could not be settled";
        release();
    }
}

KL_CertLogLock::~KL_CertLogLock()
{
    release();
}

void KL_CertLogLock::release()
{
    if (m_outer)
        t_holdsCertLog = false;
    m_outer = m_locked = false;
    if (m_remounted)
        KL_Config::remountProtected(false);
    m_remounted = false;
    if (m_fd >= 0)
        ::close(m_fd);  // releases the flock
    m_fd = -1;
}

std::string KL_Config::certLogFile(const std::string& name)
{
    return KL_Path("/var/protected/karlon/") + name;
}

bool KL_Config::remountProtected(bool writable)
{
    // Under a sample root the command names the root's folder, never the
    // machine's own partition.
    const int status =
        KL_Run({"sudo", "mount", "-o", writable ? "remount,rw" : "remount,ro", KL_Path("/var/protected/")});
    if (status != 0) {
        BOOST_LOG_TRIVIAL(warning) << "Failed to remount partition";
        return false;
    }
    return true;
}

bool KL_Config::isProtectedPath(const std::string& path)
{
    const fs::path target = normalised(path);
    const fs::path root = normalised(KL_Path("/var/protected/"));
    auto t = target.begin();
    for (auto r = root.begin(); r != root.end(); ++r) {
        if (r->empty())
            continue;  // trailing separator of the folder
        if (t == target.end() || *t != *r)
            return false;
        ++t;
    }
    return true;
}

std::string KL_Config::certLogLine(const pt::ptree& record)
{
    pt::ptree root;
    root.add_child("cert_log_record", record);
    return KL_oneLineXml(root);
}

int KL_Config::getCertLogCounter()
{
    const std::string path = certLogFile("COUNTER");
    std::error_code ec;
    if (!fs::exists(path, ec) || ec)
        return 0;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        int value = 0;
        if (KL_parseLeadingInt(myCat(path), value))
            return value;
        std::this_thread::sleep_for(kRetryWait);
    }
    BOOST_LOG_TRIVIAL(error) << "Could not access the certlog counter";
    return -1;
}

bool KL_Config::setCertLogCounter(int counter)
{
    // Replaced whole: a kill never leaves it empty.
    const std::string path = certLogFile("COUNTER");
    for (int attempt = 0; attempt < kTries; ++attempt) {
        if (KL_replaceFile(path, std::to_string(counter)))
            return true;
    }
    BOOST_LOG_TRIVIAL(error) << "Could not update the certlog counter";
    return false;
}

void KL_Config::lockCertLog()
{
    if (!t_explicitHold)
        t_explicitHold.reset(new KL_CertLogLock);
}

void KL_Config::unlockCertLog()
{
    t_explicitHold.reset();
}

bool KL_Config::appendCertLogRecord(pt::ptree record, bool counted)
{
    int counter = 0;
    if (counted) {
        const int previous = getCertLogCounter();
        if (previous < 0 || previous == INT_MAX)
            return false;
        counter = previous + 1;
        record.push_front(pt::ptree::value_type("counter", pt::ptree(std::to_string(counter))));
    }
    if (!remountProtected(true))
        return false;
    bool documentWritten = false;  // there is none
    bool ok = appendGroup(counter, {certLogLine(record)}, std::string(), std::string(), documentWritten);
    // Back to read-only on every path once it was made writable.
    if (!remountProtected(false))
        ok = false;
    return ok;
}

bool KL_Config::saveToFile(const std::string& path, bool certify)
{
    // 1. Firmware seal, in memory whatever the outcome.
    if (KL_strToBool(m_config.get<std::string>("Configuration.ProtectedParameters.FirmwareUpdate.BreakSeal", "true"))) {
        m_config.put("Configuration.ProtectedParameters.FirmwareUpdate.BreakSeal", "true");
        m_config.put("Configuration.ProtectedParameters.FirmwareUpdate.Version", myCat(KL_Path("/var/karlon/version")));
    }
    m_config.put("Configuration.<xmlattr>.Version", "2.1");

    // From reading the stored document to the end of the write, the save
    // holds the certification log, so no other writer's change can come in
    // between (nor be recorded against an older document).
    const bool remount = isProtectedPath(path);
    std::optional<KL_CertLogLock> hold;
    if (certify || remount) {
        hold.emplace();
        if (!hold->locked())
            return false;
    }

    // 2. A file that already holds the document is left alone.
    KL_Config stored;
    std::error_code ec;
    if (fs::exists(path, ec) && !ec) {
        if (stored.loadFromFile(path) && stored.m_config == m_config)
            return true;
    }
    // A certified save stores no value its setting cannot take, nor a
    // capture definition whose override a capture may not apply.
    if (certify) {
        const std::string fault = KL_certifiedSaveFault(m_config, stored.m_config);
        if (!fault.empty()) {
            BOOST_LOG_TRIVIAL(error) << "Refused to save the configuration to " << path << " because " << fault;
            return false;
        }
    }

    // 3. Only the protected partition is remounted, and it goes back to
    // read-only on every way out of this save.
    if (remount && !remountProtected(true))
        return false;
    auto finish = [remount](bool ok) {
        if (remount && !remountProtected(false))
            ok = false;
        return ok;
    };
    if (hold)
        removeStaleTemporaries();

    std::vector<CertChange> changes;
    if (certify) {
        if (auto sections = m_config.get_child_optional("Configuration.ProtectedParameters")) {
            auto oldSections = stored.m_config.get_child_optional("Configuration.ProtectedParameters");
            changes = changedSections(*sections, oldSections ? *oldSections : pt::ptree());
        }
    }
    bool ok = false;
    const std::string text = documentText(m_config, path, ok);
    if (!ok)
        return finish(false);
    if (changes.empty()) {
        if (!writeDocument(path, text))
            return finish(false);
        m_changed = false;
        return finish(true);
    }

    // 4.-6. A group of records and the document go to disk as one
    // transaction, ordered so that a kill at any point leaves either the old
    // state or the new one, fully recorded:
    //   a. the journal "CERTLOG.journal" is written whole: the group's
    //      number, the size of "CERTLOG" before it and the new document;
    //   b. the records are appended and flushed to disk;
    //   c. "COUNTER" is replaced by the group's number;
    //   d. the document replaces its file - this rename is the commit;
    //   e. the journal is removed.
    // Records and counter reach the disk before the document, so a document
    // on disk always has its records. Cut off before (a), nothing happened.
    // Between (a) and (e) the next holder of the log (KL_CertLogLock)
    // compares the document file with the journal: equal means (d) happened
    // and the group stands; different means it did not, and the group's
    // lines are cut off the log and the counter goes back. A step that fails
    // here is undone the same way at once.
    const long long next = static_cast<long long>(getCertLogCounter()) + 1;
    if (next <= 0 || next > INT_MAX)
        return finish(false);
    const int counter = static_cast<int>(next);
    const std::string counterText = std::to_string(counter);
    const std::string date = KL_DateTime();
    std::vector<std::string> lines;
    for (const auto& change : changes)
        lines.push_back(certLogLine(makeRecord(counterText, date, change)));
    bool written = false;
    ok = appendGroup(counter, lines, path, text, written);
    if (written)
        m_changed = false;
    return finish(ok);
}

bool KL_Config::restoreDefault()
{
    // Held from reading the stored document to the end of the save.
    KL_CertLogLock hold;
    if (!hold.locked())
        return false;
    KL_Config current(configPath(), true);
    current.m_config.put_child("Configuration.ProtectedParameters", pt::ptree());

    auto workArea = current.m_config.get_child_optional("Configuration.UnprotectedParameters.WorkAreaMM");
    auto zone = current.m_config.get_child_optional("Configuration.UnprotectedParameters.ZoneOfInterestMM");
    const bool calibrated = KL_strToBool(
        current.m_config.get<std::string>("Configuration.CalibrationData.ReferenceCamView.IsCalibrated", "false"));
    pt::ptree unprotected;
    if (calibrated && workArea && zone) {
        unprotected.add_child("WorkAreaMM", *workArea);
        unprotected.add_child("ZoneOfInterestMM", *zone);
    }
    current.m_config.put_child("Configuration.UnprotectedParameters", unprotected);

    KL_Config reset;
    if (!reset.loadFromFile(defaultConfigPath())) {
        // Without the preset there is nothing to restore to: keep the stored document.
        BOOST_LOG_TRIVIAL(error) << "Failed to restore the factory configuration";
        return false;
    }
    reset.mergeConfig(current);
    return reset.saveToFile(configPath(), true);
}
