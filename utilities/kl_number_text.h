#pragma once
// Numbers read from documents and command values: the leading part of the
// text counts (leading blanks and a sign allowed, trailing text ignored), as
// the standard string-to-number conversions do. They never throw.
#include <string>

// False when the text has no leading digits or the value is outside int.
bool KL_parseInt(const std::string& text, int& value);
// False when the text has no leading number or the value is not finite.
bool KL_parseFloat(const std::string& text, float& value);
// The same in double precision.
bool KL_parseDouble(const std::string& text, double& value);
