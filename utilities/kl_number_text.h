#pragma once
// Numbers read from text. They never throw.
//
// Settings, and every value a rule checks, are read whole, in one plain
// decimal form: blanks around it allowed, an optional sign, digits with at
// most one decimal point ("12", "-0.5", "+.25", "3."). No exponent, no
// hexadecimal, no "inf" or "nan", nothing after the number. A value that
// does not fit the type (past its range, or so close to zero that it only
// fits as a denormal) is refused, never rounded to something else.
#include <string>

// A whole number: the plain form without a fraction, or with a fraction of
// zeros only ("1220.0" is 1220). False outside int.
bool KL_parseInt(const std::string& text, int& value);
// The plain form, as the nearest float; false when that is infinite, or
// zero or denormal for a text that is not zero.
bool KL_parseFloat(const std::string& text, float& value);
// The same in double precision.
bool KL_parseDouble(const std::string& text, double& value);

// The number at the start of a text, as the C library's conversions read it:
// leading blanks and a sign allowed, whatever follows ignored. Only for the
// command-line values, request fields and counter files whose formats are
// read that way; never for a setting.
// False when the text has no leading digits or the value is outside int.
bool KL_parseLeadingInt(const std::string& text, int& value);
// False when the text has no leading number or the value is not finite.
bool KL_parseLeadingFloat(const std::string& text, float& value);
