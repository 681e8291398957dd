/*
 * Formats the current local time with its offset from UTC, which utcOffsetText derives by
 * comparing the local and UTC views of one instant. Either function throws std::runtime_error when
 * the C library cannot convert the time.
 */
#include "utilities/kl_time.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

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
    // The sign is written apart and both fields use the absolute value, since division and
    // remainder would each carry the minus: -210 minutes gives "-0330".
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
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
    std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d %s", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, offset.c_str());
    return buf;
}
