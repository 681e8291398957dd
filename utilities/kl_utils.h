#pragma once
// Text, number, time, XML and checksum helpers shared by every subsystem.
#include "utilities/kl_clock.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <chrono>
#include <locale>
#include <string>
#include <vector>

using KL_XmlSettings = boost::property_tree::xml_writer_settings<std::string>;

std::string KL_ltrim(const std::string& s);
std::string KL_rtrim(const std::string& s);
std::string KL_stringToHex(const std::string& bytes);
// Device bytes made safe for a log line or a reply: printable ASCII stays,
// a backslash and CR, LF and tab are escaped, every other byte becomes \xNN.
std::string KL_printable(const std::string& bytes);
// The text with the user:password part of every URL's authority replaced by
// "***" ("rtsp://***@host/path"); the rest as it is.
std::string KL_maskUrlCredentials(const std::string& text);
std::string KL_floatToFixedStr(float value, float resolution);
bool KL_strToBool(std::string s);

// Writes all of data to fd, going on after short writes and EINTR. False
// on failure, with errno as the failing write left it.
bool KL_writeAll(int fd, const std::string& data);

// The same for a connected socket, without SIGPIPE when the peer has gone.
bool KL_sendAll(int socket, const char* data, size_t size);

// The same, all of it by a deadline on the clock: a peer that has not taken
// the whole data by then fails it (errno ETIMEDOUT), however much of it went
// through, so a peer that reads slowly cannot stretch the wait.
bool KL_sendAllBy(int socket, const char* data, size_t size, std::chrono::steady_clock::time_point deadline,
                  const KL_Clock& clock = KL_Clock::real());

// Bounds a socket's blocking receives (SO_RCVTIMEO) or sends (SO_SNDTIMEO):
// past the time they fail with EAGAIN, a send possibly after part of its data.
// A zero time waits for ever.
bool KL_setSocketTimeout(int socket, int option, std::chrono::milliseconds timeout);

// Connects to the port on the loopback address and hangs up at once: wakes a
// server blocked in accept. False when no connection could be made.
bool KL_pokeLoopback(int port);

// Whole content of a file; false (errno set) when it cannot be read.
bool KL_readFile(const std::string& path, std::string& content);

// Replaces the file at path whole: a unique temporary file in the same folder
// ("-tmp-" in its name), written, flushed to disk, then renamed over the
// target, and the folder flushed. A reader or a crash sees the old content or
// the new, never a mix. False on failure (errno as the failing call left it;
// the temporary file is removed).
bool KL_replaceFile(const std::string& path, const std::string& content);

// Flushes the entries of the folder holding path (a rename into it) to disk;
// best effort.
void KL_syncFolderOf(const std::string& path);

// Takes an exclusive flock on fd, waiting at most the given time (measured
// and slept on the clock) for another holder. False when it was not taken.
bool KL_lockFor(int fd, std::chrono::nanoseconds wait, const KL_Clock& clock = KL_Clock::real());

// The same for an XML document written by the property-tree writer, with a
// line feed appended. Throws the writer's or file system's exception.
void KL_writeXml(const std::string& path, const boost::property_tree::ptree& tree,
                 const std::locale& loc = std::locale(),
                 const KL_XmlSettings& settings = KL_XmlSettings(' ', 0, "utf-8"));

// Deepest element nesting KL_readXml accepts; the parser recurses once per level.
constexpr int KL_XML_MAX_DEPTH = 256;

// Reads an XML document (text, or the file at path) into tree with the
// property-tree reader and the given flags (default: whitespace trimmed).
// Documents nested deeper than KL_XML_MAX_DEPTH are refused before parsing.
// False, with the reason in *error when given, on any failure; never throws.
bool KL_readXml(const std::string& text, boost::property_tree::ptree& tree, std::string* error = nullptr,
                int flags = boost::property_tree::xml_parser::trim_whitespace);
bool KL_readXmlFile(const std::string& path, boost::property_tree::ptree& tree, std::string* error = nullptr,
                    int flags = boost::property_tree::xml_parser::trim_whitespace);

// "2021-03-04 05:06:07 +0100".
std::string KL_DateTime();

// "0x" + CRC-32 of the compact XML of the tree's children, direct Crc children left out.
std::string KL_GetCrc32(boost::property_tree::ptree tree);

// Compact XML of a tree's children (no declaration, no indentation).
std::string KL_compactXml(const boost::property_tree::ptree& tree);
// The same on one line: line breaks inside values are written as character
// references, so a record is always one line of its file (the audit trail,
// the certification log). Reads back to the same tree.
std::string KL_oneLineXml(const boost::property_tree::ptree& tree);

// Output of a fixed shell command line. Never pass data in the command text:
// use KL_Run for that.
std::string KL_Exec(const std::string& command, int* status = nullptr);

// Runs a program (looked up on PATH) with an argument vector, no shell.
// Returns its exit status, or -1 when it could not be started or ended by a
// signal. When output is given it receives the program's standard output.
int KL_Run(const std::vector<std::string>& argv, std::string* output = nullptr);
