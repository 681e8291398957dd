#pragma once
// A throw-away appliance root for tests: a temporary folder with the device
// identity files, the model preset and the shared-memory folder, exported as
// KL_ROOT for the life of the object.
#include <string>
#include <vector>

class KL_TestRoot {
public:
    explicit KL_TestRoot(const std::string& serialNo = "KL1234567", const std::string& modelNo = "KLPD-100");
    ~KL_TestRoot();
    KL_TestRoot(const KL_TestRoot&) = delete;
    KL_TestRoot& operator=(const KL_TestRoot&) = delete;

    const std::string& dir() const { return m_dir; }
    // The appliance path below the root ("/dev/shm/karlon/x" -> "<root>/dev/shm/karlon/x").
    std::string path(const std::string& absolute) const { return m_dir + absolute; }
    // Writes a file below the root, creating its folders.
    void write(const std::string& absolute, const std::string& content) const;
    std::string read(const std::string& absolute) const;
    // The file's lines without their line feeds (none when it is missing).
    std::vector<std::string> lines(const std::string& absolute) const;
    bool exists(const std::string& absolute) const;

private:
    std::string m_dir;
    std::string m_oldRoot;
    bool m_hadOldRoot = false;
};

// The source tree and the build tree, compiled in, so a test binary runs by
// hand as well as under ctest.
std::string KL_SourceDir();
std::string KL_BuildDir();
// A program of the build tree ("app/kltracker").
std::string KL_BuildProgram(const std::string& relative);
