#include "utilities/kl_utils.h"

#include <boost/crc.hpp>
#include <boost/filesystem.hpp>
#include <boost/log/trivial.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pt = boost::property_tree;

std::string KL_ltrim(const std::string& s)
{
    auto it = std::find_if(s.begin(), s.end(), [](unsigned char c) { return !std::isspace(c); });
    return std::string(it, s.end());
}

std::string KL_rtrim(const std::string& s)
{
    auto it = std::find_if(s.rbegin(), s.rend(), [](unsigned char c) { return !std::isspace(c); });
    return std::string(s.begin(), it.base());
}

std::string KL_stringToHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out = "0x";
    out.reserve(2 + 2 * bytes.size());
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0x0f];
    }
    return out;
}

std::string KL_printable(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                out += static_cast<char>(c);
            } else {
                out += "\\x";
                out += digits[c >> 4];
                out += digits[c & 0x0f];
            }
        }
    }
    return out;
}

std::string KL_floatToFixedStr(float value, float resolution)
{
    const float k = std::floor(resolution * 1000.0f);
    const int n = static_cast<int>(k);
    int decimals = 0;
    if (n % 10 != 0)
        decimals = 3;
    else if ((n / 10) % 10 != 0)
        decimals = 2;
    else if ((n / 100) % 10 != 0)
        decimals = 1;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, static_cast<double>(value));
    return buf;
}

bool KL_strToBool(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    s = KL_ltrim(KL_rtrim(s));
    return s == "true" || s == "1" || s == "on" || s == "yes";
}

namespace {

// One loop for files and sockets; sockets use send() to avoid SIGPIPE.
bool transferAll(int fd, const char* data, size_t size, bool socket)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = socket ? ::send(fd, data + done, size - done, MSG_NOSIGNAL)
                                 : ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool KL_writeAll(int fd, const std::string& data)
{
    return transferAll(fd, data.data(), data.size(), false);
}

bool KL_sendAll(int socket, const char* data, size_t size)
{
    return transferAll(socket, data, size, true);
}

bool KL_pokeLoopback(int port)
{
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (sock < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(sock);
    return connected;
}

void KL_writeXml(const std::string& path, const pt::ptree& tree, const std::locale& loc,
                 const KL_XmlSettings& settings)
{
    std::ostringstream text;
    text.imbue(loc);
    pt::write_xml(text, tree, settings);
    text << '\n';
    const std::string data = text.str();

    // Several threads write the status document: the temporary name must be
    // created exclusively so two writers never share one.
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = path + boost::filesystem::unique_path("-tmp-%%%%%%%%%%%%").string();
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        throw boost::filesystem::filesystem_error("KL_writeXml: cannot create temporary file", tmp,
                                                  boost::system::error_code(errno, boost::system::system_category()));
    if (!KL_writeAll(fd, data)) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        throw boost::filesystem::filesystem_error("KL_writeXml: cannot write temporary file", tmp,
                                                  boost::system::error_code(err, boost::system::system_category()));
    }
    ::close(fd);
    boost::system::error_code ec;
    boost::filesystem::rename(tmp, path, ec);
    if (ec) {
        ::unlink(tmp.c_str());
        throw boost::filesystem::filesystem_error("KL_writeXml: cannot replace target", tmp, path, ec);
    }
}

namespace {

std::string utcOffsetText()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!localtime_r(&now, &local))
        throw std::runtime_error("could not convert calendar time to local time");
    std::tm utc{};
    if (!gmtime_r(&now, &utc))
        throw std::runtime_error("could not convert calendar time to UTC time");
    // Both broken-down times read as UTC: their difference is the offset.
    long minutes = static_cast<long>(std::difftime(timegm(&local), timegm(&utc))) / 60;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%c%02ld%02ld", minutes >= 0 ? '+' : '-', std::labs(minutes) / 60,
                  std::labs(minutes) % 60);
    return buf;
}

}  // namespace

std::string KL_DateTime()
{
    static const std::string offset = utcOffsetText();
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!localtime_r(&now, &local))
        throw std::runtime_error("could not convert calendar time to local time");
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d %s", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, offset.c_str());
    return buf;
}

std::string KL_compactXml(const pt::ptree& tree)
{
    std::ostringstream out;
    pt::xml_parser::write_xml_element(out, std::string(), tree, -1, KL_XmlSettings(' ', 0, "utf-8"));
    return out.str();
}

std::string KL_GetCrc32(pt::ptree tree)
{
    tree.erase("Crc");
    const std::string text = KL_compactXml(tree);
    boost::crc_32_type crc;
    crc.process_bytes(text.data(), text.size());
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(crc.checksum()));
    return buf;
}

std::string KL_Exec(const std::string& command, int*)
{
    std::string result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        BOOST_LOG_TRIVIAL(error) << "KL_Exec() failed to open a pipe";
        return result;
    }
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        result.append(buf, n);
    ::pclose(pipe);
    return result;
}

int KL_Run(const std::vector<std::string>& argv, std::string* output)
{
    if (argv.empty())
        return -1;
    int fds[2] = {-1, -1};
    if (output && ::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) {
        if (output) {
            ::close(fds[0]);
            ::close(fds[1]);
        }
        return -1;
    }
    if (pid == 0) {
        if (output)
            ::dup2(fds[1], 1);
        ::execvp(args[0], args.data());
        _exit(127);
    }
    if (output) {
        ::close(fds[1]);
        char buf[256];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) != 0) {
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            output->append(buf, static_cast<size_t>(n));
        }
        ::close(fds[0]);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
