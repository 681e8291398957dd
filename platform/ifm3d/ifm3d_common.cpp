/*
 * Provides the support parts of the ifm3d namespace: an error with a ready-made text, a version
 * type that is parsed, compared and printed, and one shared logger. SemVer::Parse reads from left
 * to right with two local helpers and gives nothing on the first mismatch, while printing puts the
 * same parts back together.
 */
#include "platform/ifm3d/ifm3d_common.h"

#include <cctype>
#include <sstream>

namespace ifm3d {

const std::string DEFAULT_IP = "192.168.0.69";
const std::string DEFAULT_PASSWORD = "";

Error::Error(int code, std::string message) : m_code(code), m_message(std::move(message))
{
    // Uses the member because the parameter has already been moved from. Code 5 with the message
    // "busy" gives "ifm3d error 5: busy".
    m_what = "ifm3d error " + std::to_string(code) + (m_message.empty() ? "" : ": " + m_message);
}

namespace {

// Digits at pos (at least one, no sign); advances pos.
bool number(const std::string& s, std::size_t& pos, std::size_t& out)
{
    const std::size_t start = pos;
    out = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
        // Stops before the multiplication could wrap around; the 9 leaves room for the largest
        // next digit.
        if (out > (static_cast<std::size_t>(-1) - 9) / 10)
            return false;
        out = out * 10 + static_cast<std::size_t>(s[pos++] - '0');
    }
    return pos > start;
}

bool identifiers(const std::string& s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
            return false;
    // A dot at either end, or two in a row, would enclose an empty identifier.
    return s.front() != '.' && s.back() != '.' && s.find("..") == std::string::npos;
}

}  // namespace

std::optional<SemVer> SemVer::Parse(const std::string& text)
{
    SemVer v;
    std::size_t pos = 0;
    if (!number(text, pos, v.major_num) || pos >= text.size() || text[pos++] != '.' ||
        !number(text, pos, v.minor_num) || pos >= text.size() || text[pos++] != '.' || !number(text, pos, v.patch_num))
        return std::nullopt;
    // The plus sign ends the prerelease. In "1.2.3-rc.1+b7" it is at index 10 and the hyphen at 5,
    // so four characters, "rc.1", are taken and "b7" is left as build metadata.
    const std::size_t plus = text.find('+', pos);
    if (pos < text.size() && text[pos] == '-') {
        v.prerelease = text.substr(pos + 1, plus == std::string::npos ? std::string::npos : plus - pos - 1);
        if (!identifiers(*v.prerelease))
            return std::nullopt;
        pos = plus == std::string::npos ? text.size() : plus;
    }
    if (pos < text.size()) {
        if (text[pos] != '+')
            return std::nullopt;
        v.build_meta = text.substr(pos + 1);
        if (!identifiers(*v.build_meta))
            return std::nullopt;
    }
    return v;
}

bool SemVer::operator==(const SemVer& o) const
{
    // Build metadata counts too, so 1.2.3+a and 1.2.3+b are different.
    return major_num == o.major_num && minor_num == o.minor_num && patch_num == o.patch_num &&
           prerelease == o.prerelease && build_meta == o.build_meta;
}

std::ostream& operator<<(std::ostream& out, const SemVer& v)
{
    out << v.major_num << '.' << v.minor_num << '.' << v.patch_num;
    if (v.prerelease)
        out << '-' << *v.prerelease;
    if (v.build_meta)
        out << '+' << *v.build_meta;
    return out;
}

std::string to_string(const SemVer& v)
{
    std::ostringstream out;
    out << v;
    return out.str();
}

Logger& Logger::Get()
{
    // Created on the first call, which the language makes safe between threads, and shared by
    // later callers.
    static Logger logger;
    return logger;
}

}  // namespace ifm3d
