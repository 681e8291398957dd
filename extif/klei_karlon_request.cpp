#include "extif/klei_karlon_request.h"

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

// A match starts at the first character of a run of non-digits (the command
// must hold one). For the run [start, runEnd), followed by the digits
// [runEnd, digitsEnd) and the non-digits [digitsEnd, nextEnd):
// - with digits and a carriage return among the following non-digits, the
//   command is the run after its white space (or its last blank when it is
//   nothing else), the digits follow, and the separator runs to the last
//   carriage return of those non-digits;
// - otherwise the run itself must hold a carriage return after its first
//   character: the command runs from after the white space (keeping at least
//   one character) to the run's last carriage return, with no digits and no
//   separator;
// - otherwise no match starts in this run, and the search goes on with the
//   next run.
bool KLEI_parseKarlonRequest(const std::string& text, KLEI_karlon_request& request)
{
    const size_t none = std::string::npos;
    const size_t size = text.size();
    size_t start = 0;
    while (start < size) {
        if (isDigit(text[start])) {
            ++start;
            continue;
        }
        size_t runEnd = start;
        size_t runCr = none;
        for (; runEnd < size && !isDigit(text[runEnd]); ++runEnd)
            if (text[runEnd] == '\r')
                runCr = runEnd;
        size_t digitsEnd = runEnd;
        while (digitsEnd < size && isDigit(text[digitsEnd]))
            ++digitsEnd;
        size_t nextCr = none;
        for (size_t i = digitsEnd; i < size && !isDigit(text[i]); ++i)
            if (text[i] == '\r')
                nextCr = i;
        size_t blanksEnd = start;
        while (blanksEnd < runEnd && isSpace(text[blanksEnd]))
            ++blanksEnd;

        if (digitsEnd > runEnd && nextCr != none) {
            const size_t from = blanksEnd < runEnd ? blanksEnd : blanksEnd - 1;
            request.command = text.substr(from, runEnd - from);
            request.digits = text.substr(runEnd, digitsEnd - runEnd);
            request.separator = text.substr(digitsEnd, nextCr - digitsEnd);
            return true;
        }
        if (runCr != none && runCr > start) {
            const size_t from = blanksEnd < runCr ? blanksEnd : runCr - 1;
            request.command = text.substr(from, runCr - from);
            request.digits.clear();
            request.separator.clear();
            return true;
        }
        start = runEnd;
    }
    return false;
}
