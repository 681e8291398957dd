/*
 * Builds a temporary folder tree in place of the appliance's filesystem, points KL_ROOT at it, and
 * puts the variable back and removes the tree in the destructor. The constructor sets m_dir before
 * it writes anything, because path and write put it in front of each appliance path. The readers
 * open the file anew on each call, so a test sees what the code under test has left on disk.
 * KL_ROOT belongs to the whole process, so nested objects must end in the reverse order of their
 * making.
 */
#include "tests/common/kl_test_root.h"

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = boost::filesystem;

std::string KL_SourceDir()
{
    return KL_TEST_SOURCE_DIR;
}

std::string KL_BuildDir()
{
    return KL_TEST_BUILD_DIR;
}

std::string KL_BuildProgram(const std::string& relative)
{
    return KL_BuildDir() + "/" + relative;
}

KL_TestRoot::KL_TestRoot(const std::string& serialNo, const std::string& modelNo)
{
    fs::path dir = fs::temp_directory_path() / fs::unique_path("klroot-%%%%-%%%%-%%%%");
    fs::create_directories(dir);
    m_dir = dir.string();
    // Copied before setenv, which may invalidate the pointer from getenv. The flag tells an unset
    // variable from one set to "", which the string alone could not.
    if (const char* old = std::getenv("KL_ROOT")) {
        m_hadOldRoot = true;
        m_oldRoot = old;
    }
    setenv("KL_ROOT", m_dir.c_str(), 1);

    write("/boot/device_info/serial_no", serialNo + "\n");
    write("/boot/device_info/model_no", modelNo + "\n");
    write("/var/protected/network/hostname", "karlon-test\n");
    write("/var/karlon/version", "1.0.0-test\n");
    for (const char* d : {"/var/protected/karlon", "/dev/shm/karlon", "/data/karlon", "/data/audittrail",
                          "/var/unprotected/karlon/capturedefinitions"})
        fs::create_directories(m_dir + d);
    fs::path presets = fs::path(KL_SourceDir()) / "presets";
    if (fs::exists(presets)) {
        fs::create_directories(m_dir + "/var/karlon/configuration_presets");
        for (auto& e : fs::directory_iterator(presets))
            fs::copy_file(e.path(), fs::path(m_dir + "/var/karlon/configuration_presets") / e.path().filename());
    }
}

KL_TestRoot::~KL_TestRoot()
{
    if (m_hadOldRoot)
        setenv("KL_ROOT", m_oldRoot.c_str(), 1);
    else
        unsetenv("KL_ROOT");
    // The error_code overload keeps a filesystem error from throwing out of the destructor.
    boost::system::error_code ec;
    fs::remove_all(m_dir, ec);
}

void KL_TestRoot::write(const std::string& absolute, const std::string& content) const
{
    fs::path p(path(absolute));
    fs::create_directories(p.parent_path());
    std::ofstream out(p.string(), std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + p.string());
    out << content;
}

std::string KL_TestRoot::read(const std::string& absolute) const
{
    // A missing file reads as "", just like an empty one; exists tells them apart.
    std::ifstream in(path(absolute), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> KL_TestRoot::lines(const std::string& absolute) const
{
    std::vector<std::string> result;
    std::ifstream in(path(absolute));
    std::string line;
    while (std::getline(in, line))
        result.push_back(line);
    return result;
}

bool KL_TestRoot::exists(const std::string& absolute) const
{
    return fs::exists(path(absolute));
}
