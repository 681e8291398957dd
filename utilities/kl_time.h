#pragma once
// The local date and time as the documents write it.
#include <string>

// "2021-03-04 05:06:07 +0100".
std::string KL_DateTime();
