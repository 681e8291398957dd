#pragma once
// The appliance's configuration document: protected parameters, user
// parameters and calibration data, with an undo stack for per-capture
// overrides. Saving with the certification log lives in kl_config_save.cpp.
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <string>
#include <vector>

class KL_Config {
public:
    KL_Config(const std::string& path = std::string(), bool exact = false);

    bool loadFromFile(const std::string& path);
    bool mergeConfig(const KL_Config& other);
    bool mergeFromFile(const std::string& path);
    void push();
    void pop();
    void overrideConfig(const boost::property_tree::ptree& tree, const std::string& prefix);
    // While overrides are pushed (a capture's), the document as it stands
    // without them is the bottom of the undo stack. A change made by a user
    // goes into it and every pushed copy too, so the pop keeps it; a save for
    // good stores it, never the overrides.
    void putSettled(const std::string& path, const boost::property_tree::ptree& value);
    bool saveSettled(const std::string& path, bool certify);

    // Saving and the certification log.
    bool saveToFile(const std::string& path, bool certify);
    static bool restoreDefault();
    static int getCertLogCounter();
    static bool setCertLogCounter(int counter);
    // Take and release the certification log on this thread (KL_CertLogLock
    // below, for callers that cannot hold a guard object).
    static void lockCertLog();
    static void unlockCertLog();
    // Remounts "/var/protected/" read-write (or read-only); false, with a
    // warning, when the mount command fails.
    static bool remountProtected(bool writable);
    // True when the path lies in the protected partition "/var/protected/".
    static bool isProtectedPath(const std::string& path);
    // A cert_log_record tree as its one line of the certification log (no line feed).
    static std::string certLogLine(const boost::property_tree::ptree& record);
    // Appends one hand-made record (the logchange command) with the partition
    // remounted around it; counted: numbered as the next group, its counter
    // put first and stored. The caller holds the log (KL_CertLogLock).
    static bool appendCertLogRecord(boost::property_tree::ptree record, bool counted);
    // Path of a file of the certification log's folder ("CERTLOG", "COUNTER", ...).
    static std::string certLogFile(const std::string& name);

    static std::string defaultConfigPath();
    static std::string serialNo();
    static bool checkTarget(std::string target);
    static std::string myCat(const std::string& path);

    // Appliance path of the configuration document.
    static std::string configPath();
    // Drops every secret setting (the cameras' passwords, the RFID tag access
    // password) and masks the credentials of every URL (a camera stream's
    // "rtsp://user:password@host") in a copy of the document or of one of its
    // parts, before it is shown or written into a record.
    static void removeSecrets(boost::property_tree::ptree& tree);
    // The other way back: a document (or capture definition) that comes in
    // edited from what was shown keeps every stored credential it leaves out
    // or gives as the mask "***" (a secret setting; the user:password part of
    // a URL, for the URL's own scheme and host only), matched by place with
    // the stored one. A credential changes only when a new value is given;
    // <Password Remove="true"/> (any secret setting) removes it. Tree roots
    // at the same level: documents, or two definitions' contents.
    static void keepSecrets(boost::property_tree::ptree& incoming, const boost::property_tree::ptree& stored);
    static bool isSecretKey(const std::string& name);
    // A setting's value as a log line may show it.
    static std::string shownValue(const std::string& name, const std::string& value);

    // Test seam: called before each step of a certified save and of its
    // recovery ("journal", "record", "counter", "document", "commit",
    // "settled"); a false result fails that step as if its file could not be
    // written. Null outside tests.
    static bool (*s_certSaveStep)(const char* step);

    boost::property_tree::ptree m_config;             // the document
    std::vector<boost::property_tree::ptree> m_undo;  // earlier copies, last one restored by pop
    bool m_changed = false;
    int m_revision = 0;

private:
    void stepRevision();
};

// Exclusive hold of the certification log between processes and threads:
// the stored document, "CERTLOG" and "COUNTER" are read and changed only by
// its holder. It is an flock on "CERTLOGLOCK", which the kernel releases when
// the holder dies, so a lock left behind never blocks the next writer. The
// lock file is made once and kept: removing it on release would let two
// writers hold two different files. Taking the log first settles a certified
// save that was cut off (see kl_config_save.cpp). A guard made on a thread
// that already holds the log shares that hold, so a command can keep it from
// loading the stored document to the end of its save.
class KL_CertLogLock {
public:
    // No limit by default: a holder only reads and writes a few files and the
    // kernel frees the lock of one that dies, so a save waits for the saves
    // before it, however slow they are on a busy machine, instead of failing.
    static constexpr std::chrono::milliseconds kNoLimit = std::chrono::milliseconds::max();

    explicit KL_CertLogLock(std::chrono::milliseconds wait = kNoLimit);
    ~KL_CertLogLock();
    KL_CertLogLock(const KL_CertLogLock&) = delete;
    KL_CertLogLock& operator=(const KL_CertLogLock&) = delete;

    // False when the log could not be taken within the wait (logged as
    // "Failed to lock the certlog"); nothing may then be written to it.
    bool locked() const { return m_locked; }

private:
    void release();

    int m_fd = -1;
    bool m_locked = false;
    bool m_outer = false;      // this guard took the lock (not a nested one)
    bool m_remounted = false;  // made the partition writable itself
};
