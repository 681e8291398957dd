#pragma once
// The ifm3d camera library's common pieces as this system uses them: the
// library's error, semantic versions, its process-wide logger and the
// defaults of a camera's network interfaces. Simulated cameras stand behind
// the devices (platform/ifm3d/ifm3d_sim.h).
#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <ostream>
#include <string>

namespace ifm3d {

extern const std::string DEFAULT_IP;
constexpr std::uint16_t DEFAULT_XMLRPC_PORT = 80;
constexpr std::uint16_t DEFAULT_PCIC_PORT = 50010;
constexpr std::uint16_t SWUPDATER_RECOVERY_PORT = 8080;
// The factory password of a camera (none); the system reads its own setting.
extern const std::string DEFAULT_PASSWORD;

// Error codes of the library.
constexpr int IFM3D_NO_ERROR = 0;
constexpr int IFM3D_XMLRPC_TIMEOUT = -100002;
constexpr int IFM3D_XMLRPC_FAILURE = -100003;
constexpr int IFM3D_INVALID_PASSWORD = -100004;
constexpr int IFM3D_BUFFER_ID_NOT_AVAILABLE = -100005;
constexpr int IFM3D_RECOVERY_CONNECTION_ERROR = -100006;
constexpr int IFM3D_PCIC_BAD_REPLY = -100007;

class Error : public std::exception {
public:
    explicit Error(int code, std::string message = "");
    int code() const noexcept { return m_code; }
    const std::string& message() const noexcept { return m_message; }
    const char* what() const noexcept override { return m_what.c_str(); }

private:
    int m_code;
    std::string m_message;
    std::string m_what;
};

struct SemVer {
    std::size_t major_num = 0;
    std::size_t minor_num = 0;
    std::size_t patch_num = 0;
    std::optional<std::string> prerelease;
    std::optional<std::string> build_meta;

    // "major.minor.patch[-prerelease][+build]"; empty when the text is no version.
    static std::optional<SemVer> Parse(const std::string& text);
    bool operator==(const SemVer& o) const;
    bool operator!=(const SemVer& o) const { return !(*this == o); }
};
std::ostream& operator<<(std::ostream& out, const SemVer& version);
std::string to_string(const SemVer& version);

enum class LogLevel : int { None = 0, Critical = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Verbose = 6 };

class Logger {
public:
    static Logger& Get();
    ifm3d::LogLevel LogLevel() const { return static_cast<ifm3d::LogLevel>(m_level.load()); }
    void SetLogLevel(ifm3d::LogLevel level) { m_level = static_cast<int>(level); }

private:
    Logger() = default;
    std::atomic<int> m_level{static_cast<int>(ifm3d::LogLevel::Warning)};
};

}  // namespace ifm3d
