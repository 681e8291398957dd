/*
 * Turns strings into other strings or values without changing the caller's text, and shares no
 * state between calls. Masking credentials has two steps: KL_findUrlAuthorities records offsets
 * into the text, and KL_maskUrlCredentials copies the text around them, so the offsets hold only
 * for the very string that was searched.
 */
#include "utilities/kl_text.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

std::string KL_ltrim(const std::string& s)
{
    auto it = std::find_if(s.begin(), s.end(), [](unsigned char c) { return !std::isspace(c); });
    return std::string(it, s.end());
}

std::string KL_rtrim(const std::string& s)
{
    // The base of a reverse iterator points just after the character found, which makes it the end
    // of the kept part. An all-blank string gives begin(), hence an empty result.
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

std::vector<KL_UrlAuthority> KL_findUrlAuthorities(const std::string& text)
{
    std::vector<KL_UrlAuthority> found;
    for (size_t scheme = text.find("://"); scheme != std::string::npos;) {
        KL_UrlAuthority url;
        url.from = scheme + 3;
        url.end = text.find_first_of("/?#<>\"'", url.from);
        if (url.end == std::string::npos)
            url.end = text.size();
        url.at = url.end > url.from ? text.rfind('@', url.end - 1) : std::string::npos;
        if (url.at != std::string::npos && url.at < url.from)
            url.at = std::string::npos;
        found.push_back(url);
        scheme = text.find("://", url.at != std::string::npos ? url.at : url.from);
    }
    return found;
}

std::string KL_maskUrlCredentials(const std::string& text)
{
    std::string out;
    size_t done = 0;
    for (const KL_UrlAuthority& url : KL_findUrlAuthorities(text)) {
        if (url.at == std::string::npos)
            continue;
        out.append(text, done, url.from - done);
        out += "***";
        done = url.at;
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
        // The backslash is doubled so that an escape written here differs from the same characters
        // in the input.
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

std::string KL_peerText(const std::string& bytes, std::size_t maxLength)
{
    // Cutting comes first, and each replacement is one byte for one byte, so the limit still holds
    // afterwards.
    std::string out = bytes.substr(0, maxLength);
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f)
            c = '?';
    }
    return out;
}

std::string KL_floatToFixedStr(float value, float resolution)
{
    const float k = std::floor(resolution * 1000.0f);
    const int n = static_cast<int>(k);
    int decimals = 0;
    // The last nonzero digit of the resolution in thousandths sets the decimals: 0.25 gives 250
    // and two decimals, 0.5 gives 500 and one, 1 gives 1000 and none.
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
