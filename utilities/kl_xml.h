#pragma once
// XML documents: read safely, written whole, in compact and one-line form,
// and their checksum.
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <locale>
#include <string>

using KL_XmlSettings = boost::property_tree::xml_writer_settings<std::string>;

// Replaces the file at path whole (KL_replaceFile) with an XML document
// written by the property-tree writer, with a line feed appended. Throws the
// writer's or file system's exception.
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

// "0x" + CRC-32 of the compact XML of the tree's children, direct Crc children left out.
std::string KL_GetCrc32(boost::property_tree::ptree tree);

// Compact XML of a tree's children (no declaration, no indentation).
std::string KL_compactXml(const boost::property_tree::ptree& tree);
// The same on one line: line breaks inside values are written as character
// references, so a record is always one line of its file (the audit trail,
// the certification log). Reads back to the same tree.
std::string KL_oneLineXml(const boost::property_tree::ptree& tree);
