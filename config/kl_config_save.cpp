// Saving the configuration document with its certification log, and the
// factory reset.
#include "config/kl_config.h"

#include "utilities/kl_log.h"
#include "utilities/kl_number_text.h"
#include "utilities/kl_paths.h"
#include "utilities/kl_utils.h"

#include <boost/property_tree/xml_parser.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

namespace pt = boost::property_tree;
namespace fs = std::filesystem;

namespace {

const char* const kLockText = "Remove this file to unlock the cert. log";
const std::chrono::milliseconds kRetryWait(300);
const int kTries = 3;

// Set while this thread holds CERTLOGLOCK, so that it never removes a lock
// file that another writer created.
thread_local bool t_holdsCertLogLock = false;

fs::path normalised(const std::string& path)
{
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    if (ec)
        p = fs::path(path);
    fs::path canonical = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : canonical;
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

}  // namespace

std::string KL_Config::certLogFile(const std::string& name)
{
    return KL_Path("/var/protected/karlon/") + name;
}

bool KL_Config::remountProtected(bool writable)
{
    const int status =
        KL_Run({"sudo", "mount", "-o", writable ? "remount,rw" : "remount,ro", "/var/protected/"});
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
    return KL_compactXml(root);
}

int KL_Config::getCertLogCounter()
{
    const std::string path = certLogFile("COUNTER");
    std::error_code ec;
    if (!fs::exists(path, ec) || ec)
        return 0;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        int value = 0;
        if (KL_parseInt(myCat(path), value))
            return value;
        std::this_thread::sleep_for(kRetryWait);
    }
    BOOST_LOG_TRIVIAL(error) << "Could not access the certlog counter";
    return -1;
}

bool KL_Config::setCertLogCounter(int counter)
{
    const std::string path = certLogFile("COUNTER");
    for (int attempt = 0; attempt < kTries; ++attempt) {
        std::ofstream out(path, std::ios::trunc);
        if (!out.is_open())
            continue;
        out << counter;
        out.close();
        if (out)
            return true;
    }
    BOOST_LOG_TRIVIAL(error) << "Could not update the certlog counter";
    return false;
}

void KL_Config::lockCertLog()
{
    const std::string path = certLogFile("CERTLOGLOCK");
    for (int attempt = 0; attempt < kTries; ++attempt) {
        // Created exclusively: whoever creates it holds the log.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            const size_t len = std::strlen(kLockText);
            ssize_t written = ::write(fd, kLockText, len);
            (void)written;
            ::close(fd);
            t_holdsCertLogLock = true;
            return;
        }
        std::this_thread::sleep_for(kRetryWait);
    }
    BOOST_LOG_TRIVIAL(error) << "Failed to lock the certlog";
}

void KL_Config::unlockCertLog()
{
    if (!t_holdsCertLogLock)
        return;  // the lock file, if any, belongs to another writer
    const std::string path = certLogFile("CERTLOGLOCK");
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        t_holdsCertLogLock = false;
        return;
    }
    for (int attempt = 0; attempt < kTries; ++attempt) {
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
            t_holdsCertLogLock = false;
            return;
        }
        BOOST_LOG_TRIVIAL(error) << "Failed to remove the cert. log's lock";
        std::this_thread::sleep_for(kRetryWait);
    }
    BOOST_LOG_TRIVIAL(error) << "Failed to unlock the certlog";
}

bool KL_Config::saveToFile(const std::string& path, bool certify)
{
    // 1. Firmware seal, in memory whatever the outcome.
    if (KL_strToBool(m_config.get<std::string>("Configuration.ProtectedParameters.FirmwareUpdate.BreakSeal",
                                               "true"))) {
        m_config.put("Configuration.ProtectedParameters.FirmwareUpdate.BreakSeal", "true");
        m_config.put("Configuration.ProtectedParameters.FirmwareUpdate.Version",
                     myCat(KL_Path("/var/karlon/version")));
    }
    m_config.put("Configuration.<xmlattr>.Version", "2.1");

    // 2. A file that already holds the document is left alone.
    KL_Config stored;
    std::error_code ec;
    if (fs::exists(path, ec) && !ec) {
        if (stored.loadFromFile(path) && stored.m_config == m_config)
            return true;
    }

    // 3. Only the protected partition is remounted, and it goes back to
    // read-only on every way out of this save.
    const bool remount = isProtectedPath(path);
    if (remount && !remountProtected(true))
        return false;
    auto finish = [remount](bool ok) {
        if (remount && !remountProtected(false))
            ok = false;
        return ok;
    };

    // 4. Certification: records are prepared now and appended only once the
    // document reached the file; the counter is stored before, so a group
    // number is never handed out twice.
    std::vector<CertChange> changes;
    if (certify) {
        if (auto sections = m_config.get_child_optional("Configuration.ProtectedParameters")) {
            auto oldSections = stored.m_config.get_child_optional("Configuration.ProtectedParameters");
            changes = changedSections(*sections, oldSections ? *oldSections : pt::ptree());
        }
    }
    std::ofstream certLog;
    int counter = 0;
    if (!changes.empty()) {
        lockCertLog();
        certLog.open(certLogFile("CERTLOG"), std::ios::app);
        if (!certLog.is_open()) {
            BOOST_LOG_TRIVIAL(error) << "Failed to open the change Log";
            unlockCertLog();
            return finish(false);
        }
        const long long next = static_cast<long long>(getCertLogCounter()) + 1;
        if (next <= 0 || next > INT_MAX) {
            unlockCertLog();
            return finish(false);
        }
        counter = static_cast<int>(next);
        if (!setCertLogCounter(counter)) {
            unlockCertLog();
            return finish(false);
        }
    }

    // 5./6. The document itself.
    bool written = false;
    try {
        KL_writeXml(path, m_config, std::locale(), KL_XmlSettings('\t', 1, "utf-8"));
        written = true;
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "Failed to save the configuration to " << path;
        BOOST_LOG_TRIVIAL(debug) << e.what();
    }
    if (!written) {
        if (!changes.empty()) {
            // Nothing was recorded under this number: hand it back.
            setCertLogCounter(counter - 1);
            unlockCertLog();
        }
        return finish(false);
    }
    m_changed = false;

    bool ok = true;
    if (!changes.empty()) {
        const std::string counterText = std::to_string(counter);
        const std::string date = KL_DateTime();
        for (const auto& change : changes)
            certLog << certLogLine(makeRecord(counterText, date, change)) << '\n';
        certLog.close();
        if (!certLog) {
            BOOST_LOG_TRIVIAL(error) << "Failed to write the change Log";
            ok = false;
        }
        unlockCertLog();
    }
    return finish(ok);
}

bool KL_Config::restoreDefault()
{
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
