#include "utilities/kl_number_text.h"

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace {

bool isBlank(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The number of a text in the plain decimal form, without the blanks around
// it; false when the text is not in that form. wholeOnly: a fraction, if
// any, holds only zeros.
bool plainNumber(const std::string& text, std::string& number, bool wholeOnly)
{
    size_t begin = 0, end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    size_t at = begin;
    if (at < end && (text[at] == '-' || text[at] == '+'))
        ++at;
    bool digits = false, point = false;
    for (; at < end; ++at) {
        const char c = text[at];
        if (c == '.' && !point)
            point = true;
        else if (isDigit(c))
            digits = true;
        else
            return false;
        if (wholeOnly && point && c != '.' && c != '0')
            return false;
    }
    if (!digits)
        return false;
    number = text.substr(begin, end - begin);
    return true;
}

// A floating-point value of a plain number, refused where the type cannot
// hold it: past its range, or only as a denormal or as zero for a text
// that is not zero.
template <typename T>
bool plainReal(const std::string& text, T& value, T (*convert)(const char*, char**), T smallest)
{
    std::string number;
    if (!plainNumber(text, number, false))
        return false;
    errno = 0;
    const T v = convert(number.c_str(), nullptr);
    if (errno == ERANGE || !std::isfinite(v))
        return false;
    const bool zeroText = number.find_first_of("123456789") == std::string::npos;
    if (!zeroText && std::fabs(v) < smallest)
        return false;
    value = v;
    return true;
}

}  // namespace

bool KL_parseInt(const std::string& text, int& value)
{
    std::string number;
    if (!plainNumber(text, number, true))
        return false;
    // The fraction, if any, is zeros: strtol stops at the point.
    errno = 0;
    const long v = std::strtol(number.c_str(), nullptr, 10);
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    value = static_cast<int>(v);
    return true;
}

bool KL_parseFloat(const std::string& text, float& value)
{
    return plainReal<float>(text, value, std::strtof, FLT_MIN);
}

bool KL_parseDouble(const std::string& text, double& value)
{
    return plainReal<double>(text, value, std::strtod, DBL_MIN);
}

bool KL_parseLeadingInt(const std::string& text, int& value)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    value = static_cast<int>(v);
    return true;
}

bool KL_parseLeadingFloat(const std::string& text, float& value)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    const float v = std::strtof(begin, &end);
    if (end == begin || !std::isfinite(v))
        return false;
    value = v;
    return true;
}
