#pragma once
// The appliance's configuration document: protected parameters, user
// parameters and calibration data, with an undo stack for per-capture
// overrides. Saving with the certification log lives in kl_config_save.cpp.
#include <boost/property_tree/ptree.hpp>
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

    // Saving and the certification log.
    bool saveToFile(const std::string& path, bool certify);
    static bool restoreDefault();
    static int getCertLogCounter();
    static bool setCertLogCounter(int counter);
    static void lockCertLog();
    static void unlockCertLog();
    // Remounts "/var/protected/" read-write (or read-only); false, with a
    // warning, when the mount command fails.
    static bool remountProtected(bool writable);
    // True when the path lies in the protected partition "/var/protected/".
    static bool isProtectedPath(const std::string& path);
    // A cert_log_record tree as its one line of the certification log (no line feed).
    static std::string certLogLine(const boost::property_tree::ptree& record);
    // Path of a file of the certification log's folder ("CERTLOG", "COUNTER", ...).
    static std::string certLogFile(const std::string& name);

    static std::string defaultConfigPath();
    static std::string serialNo();
    static bool checkTarget(std::string target);
    static std::string myCat(const std::string& path);

    // Appliance path of the configuration document.
    static std::string configPath();

    boost::property_tree::ptree m_config;               // the document
    std::vector<boost::property_tree::ptree> m_undo;    // earlier copies, last one restored by pop
    bool m_changed = false;
    int m_revision = 0;

private:
    friend class KL_CaptureDefinitions;  // steps the revision on write-back
    void stepRevision();
};
