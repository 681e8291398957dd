#pragma once
// A stand-in "sudo" put first on PATH for the life of the object: it records
// every command line it is given (one line each) and exits 0, or 1 for the
// remount mode named by failOn(). Nothing is mounted for real.
#include "utilities/kl_paths.h"

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

class KL_FakeSudo {
public:
    KL_FakeSudo()
    {
        namespace fs = boost::filesystem;
        m_dir = (fs::temp_directory_path() / fs::unique_path("klsudo-%%%%-%%%%-%%%%")).string();
        fs::create_directories(m_dir);
        const std::string script = m_dir + "/sudo";
        std::ofstream out(script);
        out << "#!/bin/sh\n"
            << "echo \"$*\" >> '" << m_dir << "/calls'\n"
            << "case \"$*\" in\n"
            << "  *remount,rw*) [ -e '" << m_dir << "/fail-rw' ] && exit 1 ;;\n"
            << "  *remount,ro*) [ -e '" << m_dir << "/fail-ro' ] && exit 1 ;;\n"
            << "esac\n"
            << "exit 0\n";
        out.close();
        fs::permissions(script, fs::owner_all | fs::group_read | fs::group_exe | fs::others_read | fs::others_exe);
        const char* path = std::getenv("PATH");
        m_oldPath = path ? path : "";
        setenv("PATH", (m_dir + ":" + m_oldPath).c_str(), 1);
    }
    ~KL_FakeSudo()
    {
        setenv("PATH", m_oldPath.c_str(), 1);
        boost::system::error_code ec;
        boost::filesystem::remove_all(m_dir, ec);
    }
    KL_FakeSudo(const KL_FakeSudo&) = delete;
    KL_FakeSudo& operator=(const KL_FakeSudo&) = delete;

    // The recorded command lines, oldest first.
    std::vector<std::string> calls() const
    {
        std::vector<std::string> lines;
        std::ifstream in(m_dir + "/calls");
        std::string line;
        while (std::getline(in, line))
            lines.push_back(line);
        return lines;
    }
    void clear() const { boost::filesystem::remove(m_dir + "/calls"); }
    // "rw" or "ro": that remount fails from now on.
    void failOn(const std::string& mode) const { std::ofstream(m_dir + "/fail-" + mode) << "1"; }

    // The remounts of the protected partition under the current root.
    static std::string rw() { return "mount -o remount,rw " + KL_Path("/var/protected/"); }
    static std::string ro() { return "mount -o remount,ro " + KL_Path("/var/protected/"); }

private:
    std::string m_dir;
    std::string m_oldPath;
};
