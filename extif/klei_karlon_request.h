#pragma once
// A request of the appliance's line protocol split into its parts: the parts
// that the pattern \s*(\D+)(\d*)(\D*)\r finds at its first match in the text
// (Perl rules: leftmost start, each quantifier as long as the rest allows),
// found in one pass over the text instead of by backtracking.
#include <string>

struct KLEI_karlon_request {
    std::string command;    // the non-digits after leading white space
    std::string digits;     // the wait time's digits, empty when none
    std::string separator;  // the non-digits between the digits and the last carriage return
};

// False when the text holds no request (no match of the pattern).
bool KLEI_parseKarlonRequest(const std::string& text, KLEI_karlon_request& request);
