/*
 * Gathers helpers for text, descriptors, files, XML, time and child processes. The file and XML
 * parts build on each other: KL_writeXml serialises in memory and hands the text to
 * KL_replaceFile, which writes a temporary file, renames it over the target and syncs the folder.
 * In the other direction KL_readXmlFile loads the whole file with KL_readFile, and KL_readXml
 * checks the nesting before it parses. KL_GetCrc32 and KL_oneLineXml both start from the text of
 * KL_compactXml, so a change to that form changes their results too.
 */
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
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pt = boost::property_tree;

std::string KL_ltrim(const std::string& s)
{
    // The character is taken as unsigned char because std::isspace is undefined for negative
    // values, which a plain char above 0x7f can be.
    auto it = std::find_if(s.begin(), s.end(), [](unsigned char c) { return !std::isspace(c); });
    return std::string(it, s.end());
}

std::string KL_rtrim(const std::string& s)
{
    // Searching from the back finds the last character that is not blank; base() then lies just
    // behind it.
    auto it = std::find_if(s.rbegin(), s.rend(), [](unsigned char c) { return !std::isspace(c); });
    return std::string(s.begin(), it.base());
}

std::string KL_stringToHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out = "0x";
    out.reserve(2 + 2 * bytes.size());
    for (unsigned char c : bytes) {
        // The high half of the byte goes first, so 0x0a is written "0a" and each byte keeps two
        // digits.
        out += digits[c >> 4];
        out += digits[c & 0x0f];
    }
    return out;
}

std::string KL_maskUrlCredentials(const std::string& text)
{
    std::string out;
    size_t done = 0;
    for (size_t scheme = text.find("://"); scheme != std::string::npos; scheme = text.find("://", done)) {
        const size_t from = scheme + 3;
        // The authority ends where a path, query or fragment begins, or
        // where the URL does in a longer text.
        size_t end = text.find_first_of("/?#<>\"'", from);
        if (end == std::string::npos)
            end = text.size();
        // The end > from test keeps an empty authority from being searched. rfind runs back to the
        // start of the text, so the later at >= from test rejects an '@' that stands before this
        // URL.
        const auto at = end > from ? text.rfind('@', end - 1) : std::string::npos;
        out.append(text, done, from - done);
        if (at != std::string::npos && at >= from) {
            out += "***";
            done = at;
        } else {
            done = from;
        }
    }
    return out + text.substr(done);
}

std::string KL_printable(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            // Bytes from 0x7f up are escaped as well, so a UTF-8 character comes out as one \x
            // group for each of its bytes.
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
    // Working in whole thousandths lets integer remainders find the last digit that counts. A
    // resolution of 0.05 gives 50, so the value gets two decimals; one of 0 gives none.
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
    // Trimming and lower case make " Yes " count as true. Any other word, and an empty string, is
    // false.
    s = KL_ltrim(KL_rtrim(s));
    return s == "true" || s == "1" || s == "on" || s == "yes";
}

namespace {

// One loop for files and sockets; sockets use send() to avoid SIGPIPE.
bool transferAll(int fd, const char* data, size_t size, bool socket)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n =
            socket ? ::send(fd, data + done, size - done, MSG_NOSIGNAL) : ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A transfer of 0 bytes ends the loop as a failure, since bytes remain and nothing moves.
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

bool KL_sendAllBy(int socket, const char* data, size_t size, std::chrono::steady_clock::time_point deadline,
                  const KL_Clock& clock)
{
    // Short waits, so that the deadline is seen on any clock.
    constexpr std::chrono::milliseconds kSlice(100);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::send(socket, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // Only a full send buffer or a signal leads on to the wait; any other error fails at once
        // with the errno of send.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return false;
        // The deadline is looked at only when send could not go on, so data that fits the socket
        // buffer goes out even when the deadline has passed.
        const auto left = deadline - clock.now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            errno = ETIMEDOUT;
            return false;
        }
        const auto wait = std::min(kSlice, std::chrono::ceil<std::chrono::milliseconds>(left));
        pollfd p{socket, POLLOUT, 0};
        // A poll that times out is no failure: the loop tries send again and then checks the
        // clock.
        if (::poll(&p, 1, static_cast<int>(wait.count())) < 0 && errno != EINTR)
            return false;
    }
    return true;
}

bool KL_setSocketTimeout(int socket, int option, std::chrono::milliseconds timeout)
{
    const long long ms = timeout.count();
    // A timeval needs its microseconds below one million, so 1250 ms is split into 1 s and 250000
    // us.
    const timeval time{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    return ::setsockopt(socket, SOL_SOCKET, option, &time, sizeof time) == 0;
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

// A rename is stored in the folder, not in the file, so the folder needs its own fsync to survive
// a power loss. This is best effort: errors are not reported.
void KL_syncFolderOf(const std::string& path)
{
    const std::string folder = boost::filesystem::path(path).parent_path().string();
    // A bare file name has an empty parent path, which stands for the current folder.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Polls with a non-blocking flock, because a blocking one could not be bounded by the given clock.
// The lock is tried before the deadline is checked, so a wait of 0 still makes one attempt.
bool KL_lockFor(int fd, std::chrono::nanoseconds wait, const KL_Clock& clock)
{
    const auto deadline = clock.now() + wait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if ((errno != EWOULDBLOCK && errno != EINTR) || clock.now() >= deadline)
            return false;
        clock.sleepFor(std::chrono::milliseconds(10));
    }
}

bool KL_readFile(const std::string& path, std::string& content)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The data is collected apart and swapped in only at the end of the file, so a failed read
    // leaves the caller's content as it was.
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // close may change errno, so the error of the read is saved before it.
            const int err = errno;
            ::close(fd);
            if (n < 0) {
                errno = err;
                return false;
            }
            content.swap(text);
            return true;
        }
        text.append(buf, static_cast<size_t>(n));
    }
}

// Readers of the path see either the old file or the complete new one, because rename swaps the
// name in one step. That needs the temporary file on the same file system, which is why its name
// is the target path with a suffix.
bool KL_replaceFile(const std::string& path, const std::string& content)
{
    // Several threads write the status document: the temporary name is
    // created exclusively so two writers never share one.
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = path + boost::filesystem::unique_path("-tmp-%%%%%%%%%%%%").string();
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        // Only a name already taken is worth another try; an error such as a missing folder would
        // come back for each new name.
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return false;
    // The data must reach the disk before the rename, or a crash could leave the target name on an
    // incomplete file. The first failing call ends the chain, so errno is its own.
    bool ok = KL_writeAll(fd, content) && ::fsync(fd) == 0;
    int err = errno;
    // Some file systems report a write error only at close. An earlier error is kept, since it is
    // the cause.
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        errno = err;
        return false;
    }
    KL_syncFolderOf(path);
    return true;
}

// The document is complete in memory before the file is touched, so an exception while serialising
// leaves the old file in place. A failed replacement is thrown as a filesystem_error.
void KL_writeXml(const std::string& path, const pt::ptree& tree, const std::locale& loc, const KL_XmlSettings& settings)
{
    std::ostringstream text;
    text.imbue(loc);
    pt::write_xml(text, tree, settings);
    text << '\n';
    if (!KL_replaceFile(path, text.str()))
        throw boost::filesystem::filesystem_error("KL_writeXml: cannot replace the file", path,
                                                  boost::system::error_code(errno, boost::system::system_category()));
}

namespace {

// Deepest element nesting of an XML text, found without parsing it (comments,
// CDATA sections, declarations and quoted attribute values are skipped).
// Stops as soon as it passes limit.
int nestingDepth(const std::string& text, int limit)
{
    const size_t n = text.size();
    size_t i = 0;
    auto skipPast = [&](const char* end) {
        const size_t at = text.find(end, i);
        // A missing terminator moves to the end of the text, which ends the scan.
        i = at == std::string::npos ? n : at + std::strlen(end);
    };
    int depth = 0;
    int deepest = 0;
    while (i < n) {
        if (text[i] != '<') {
            // Comments and CDATA must be tested before the general "<!" case, which would end them
            // at the first '>' inside.
            ++i;
        } else if (text.compare(i, 4, "<!--") == 0) {
            // Stepping over the opening first keeps its own dashes from being taken as part of the
            // closing "-->".
            i += 4;
            skipPast("-->");
        } else if (text.compare(i, 9, "<![CDATA[") == 0) {
            i += 9;
            skipPast("]]>");
        } else if (text.compare(i, 2, "<?") == 0) {
            i += 2;
            skipPast("?>");
        } else if (text.compare(i, 2, "<!") == 0) {
            i += 2;
            skipPast(">");
        } else if (text.compare(i, 2, "</") == 0) {
            --depth;
            i += 2;
            skipPast(">");
        } else {
            // A start tag runs to its '>' outside quotes; "/>" closes it at once.
            char quote = 0;
            for (++i; i < n; ++i) {
                const char c = text[i];
                if (quote) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            // In "<b/>" the scan stops on '>' with '/' just before it, so the element opens no
            // level.
            const bool empty = i < n && text[i - 1] == '/';
            ++i;
            // The depth is raised only for a tag that is not empty: "<a><b/></a>" gives 1. Past
            // the limit the scan stops, returning limit + 1.
            if (!empty && ++depth > deepest) {
                deepest = depth;
                if (deepest > limit)
                    break;
            }
        }
    }
    return deepest;
}

}  // namespace

// The parser goes one call deeper for each nested element, so the depth is checked first to bound
// its stack use. Both a refusal and a parser exception come back as false, with the reason in
// error when it is given.
bool KL_readXml(const std::string& text, pt::ptree& tree, std::string* error, int flags)
{
    if (nestingDepth(text, KL_XML_MAX_DEPTH) > KL_XML_MAX_DEPTH) {
        if (error)
            *error = "elements nested deeper than " + std::to_string(KL_XML_MAX_DEPTH) + " levels";
        return false;
    }
    try {
        std::istringstream in(text);
        pt::read_xml(in, tree, flags);
        return true;
    } catch (const std::exception& e) {
        if (error)
            *error = e.what();
        return false;
    }
}

bool KL_readXmlFile(const std::string& path, pt::ptree& tree, std::string* error, int flags)
{
    std::string text;
    // KL_readFile restores errno after its close, so the message can name the cause.
    if (!KL_readFile(path, text)) {
        if (error)
            *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    return KL_readXml(text, tree, error, flags);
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
    // 330 minutes gives "+0530": 330 / 60 is 5 and 330 % 60 is 30.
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
    // The element writer is called directly because write_xml would put an XML declaration first.
    // The empty key with indent -1 writes the tree's contents without a tag of their own, and the
    // indent count of 0 adds no line breaks.
    pt::xml_parser::write_xml_element(out, std::string(), tree, -1, KL_XmlSettings(' ', 0, "utf-8"));
    return out.str();
}

// Line breaks inside values become character references, which an XML parser turns back into the
// same characters. This is done on the finished text: earlier, the writer would have escaped the
// '&' again.
std::string KL_oneLineXml(const pt::ptree& tree)
{
    const std::string compact = KL_compactXml(tree);
    std::string line;
    line.reserve(compact.size());
    for (char c : compact) {
        if (c == '\n')
            line += "&#10;";
        else if (c == '\r')
            line += "&#13;";
        else
            line += c;
    }
    return line;
}

// The tree is a copy, so erasing leaves the caller's untouched. Only direct children named "Crc"
// are removed, so the caller must pass the element that holds it. Both sides of a comparison need
// the same compact text, byte for byte.
std::string KL_GetCrc32(pt::ptree tree)
{
    tree.erase("Crc");
    const std::string text = KL_compactXml(tree);
    boost::crc_32_type crc;
    crc.process_bytes(text.data(), text.size());
    char buf[16];
    // Leading zeros are kept, so a checksum of 0xabc reads "0x00000abc".
    std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(crc.checksum()));
    return buf;
}

// The command goes through the shell, which expands it; KL_Run passes its arguments on as they
// are. Only standard output is collected, and a pipe that cannot be opened gives an empty string.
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

// Runs a program without a shell and waits for it to end. With output given, its standard output
// is appended there; otherwise it writes to the caller's own. The result is the exit code, or -1
// when the child could not be created or waited for, or was ended by a signal.
int KL_Run(const std::vector<std::string>& argv, std::string* output)
{
    if (argv.empty())
        return -1;
    int fds[2] = {-1, -1};
    // With O_CLOEXEC the started program does not inherit the pipe ends; the copy that dup2 makes
    // on descriptor 1 stays open.
    if (output && ::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    // The argument list is built before fork, because allocating in the child could hang on a lock
    // that another thread held at that moment. The pointers refer to argv, which must stay
    // unchanged meanwhile.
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
        // Reached only when execvp failed. _exit skips the exit handlers and the stdio buffers
        // copied from the parent; a caller sees 127, just as if the program had returned it.
        _exit(127);
    }
    // The parent's write end must be closed first, or read would never see the end of the stream.
    // Reading comes before waitpid, since a child that fills the pipe would otherwise block while
    // the parent waits for it.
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
    // The wait is repeated after a signal, so the child is collected and does not stay behind as a
    // zombie.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
