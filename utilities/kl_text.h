#pragma once
// Text helpers: trimming, hex and printable forms of device bytes, numbers
// to fixed decimals, switches read from words.
#include <cstddef>
#include <string>
#include <vector>

std::string KL_ltrim(const std::string& s);
std::string KL_rtrim(const std::string& s);
std::string KL_stringToHex(const std::string& bytes);
// Device bytes made safe for a log line or a reply: printable ASCII stays,
// a backslash and CR, LF and tab are escaped, every other byte becomes \xNN.
std::string KL_printable(const std::string& bytes);
// Text a peer sent, made fit for an XML document, a log line or a file: at
// most maxLength bytes, each byte outside printable ASCII replaced by '?'.
std::string KL_peerText(const std::string& bytes, std::size_t maxLength);
// The text with the user:password part of every URL's authority replaced by
// "***" ("rtsp://***@host/path"); the rest as it is.
std::string KL_maskUrlCredentials(const std::string& text);
// Where each URL of a text ("scheme://") has its authority: it begins at
// from and ends at end (a path, query, fragment or the end of the URL in a
// longer text); at is the '@' after a user:password part, npos without one.
struct KL_UrlAuthority {
    size_t from = 0;
    size_t at = 0;
    size_t end = 0;
};
std::vector<KL_UrlAuthority> KL_findUrlAuthorities(const std::string& text);
std::string KL_floatToFixedStr(float value, float resolution);
bool KL_strToBool(std::string s);
