/*
 * Turns property trees into XML text and back, and computes a checksum over that text. Writing
 * serialises the whole document in memory before handing it to KL_replaceFile. Reading from a path
 * loads the file and then takes the same route as reading from text, where a depth scan comes
 * before the parser. The one-line form and the checksum both build on the compact form, so a
 * change to KL_compactXml alters stored records and checksums alike.
 */
#include "utilities/kl_xml.h"

#include "utilities/kl_files.h"

#include <boost/crc.hpp>
#include <boost/filesystem.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace pt = boost::property_tree;

void KL_writeXml(const std::string& path, const pt::ptree& tree, const std::locale& loc, const KL_XmlSettings& settings)
{
    // Serialising to memory first means that a writer exception leaves the target file untouched.
    std::ostringstream text;
    text.imbue(loc);
    pt::write_xml(text, tree, settings);
    text << '\n';
    if (!KL_replaceFile(path, text.str()))
        throw boost::filesystem::filesystem_error("KL_writeXml: cannot replace the file", path,
                                                  boost::system::error_code(errno, boost::system::system_category()));
}

namespace {

// Deepest element nesting of an XML text, found without parsing it (comments,
// CDATA sections, declarations and quoted attribute values are skipped).
// Stops as soon as it passes limit.
int nestingDepth(const std::string& text, int limit)
{
    const size_t n = text.size();
    size_t i = 0;
    auto skipPast = [&](const char* end) {
        // An unterminated construct moves i to the end, which finishes the scan; judging malformed
        // text is left to the parser.
        const size_t at = text.find(end, i);
        i = at == std::string::npos ? n : at + std::strlen(end);
    };
    int depth = 0;
    int deepest = 0;
    while (i < n) {
        if (text[i] != '<') {
            ++i;
        } else if (text.compare(i, 4, "<!--") == 0) {
            i += 4;
            skipPast("-->");
        } else if (text.compare(i, 9, "<![CDATA[") == 0) {
            i += 9;
            skipPast("]]>");
        } else if (text.compare(i, 2, "<?") == 0) {
            i += 2;
            skipPast("?>");
        } else if (text.compare(i, 2, "<!") == 0) {
            i += 2;
            skipPast(">");
        } else if (text.compare(i, 2, "</") == 0) {
            --depth;
            i += 2;
            skipPast(">");
        } else {
            // A start tag runs to its '>' outside quotes; "/>" closes it at once.
            char quote = 0;
            // Quotes are tracked so that the '>' inside <a b="x>y"> does not end the tag.
            for (++i; i < n; ++i) {
                const char c = text[i];
                if (quote) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            const bool empty = i < n && text[i - 1] == '/';
            ++i;
            // Empty elements never change depth: <a><b/><c></c></a> gives 2, reached at c. The
            // result exceeds limit by at most one.
            if (!empty && ++depth > deepest) {
                deepest = depth;
                if (deepest > limit)
                    break;
            }
        }
    }
    return deepest;
}

}  // namespace

bool KL_readXml(const std::string& text, pt::ptree& tree, std::string* error, int flags)
{
    // This must precede read_xml, because running out of stack in the recursive parser is not an
    // exception the catch below could handle.
    if (nestingDepth(text, KL_XML_MAX_DEPTH) > KL_XML_MAX_DEPTH) {
        if (error)
            *error = "elements nested deeper than " + std::to_string(KL_XML_MAX_DEPTH) + " levels";
        return false;
    }
    try {
        std::istringstream in(text);
        pt::read_xml(in, tree, flags);
        return true;
    } catch (const std::exception& e) {
        if (error)
            *error = e.what();
        return false;
    }
}

bool KL_readXmlFile(const std::string& path, pt::ptree& tree, std::string* error, int flags)
{
    std::string text;
    if (!KL_readFile(path, text)) {
        if (error)
            *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    return KL_readXml(text, tree, error, flags);
}

std::string KL_compactXml(const pt::ptree& tree)
{
    std::ostringstream out;
    // Depth -1 marks the root, for which the writer emits no tag of its own, only its content.
    pt::xml_parser::write_xml_element(out, std::string(), tree, -1, KL_XmlSettings(' ', 0, "utf-8"));
    return out.str();
}

std::string KL_oneLineXml(const pt::ptree& tree)
{
    const std::string compact = KL_compactXml(tree);
    std::string line;
    line.reserve(compact.size());
    // Replacing after serialisation keeps the writer from escaping the new ampersands; a line feed
    // between a and b becomes a&#10;b.
    for (char c : compact) {
        if (c == '\n')
            line += "&#10;";
        else if (c == '\r')
            line += "&#13;";
        else
            line += c;
    }
    return line;
}

std::string KL_GetCrc32(pt::ptree tree)
{
    // The tree is a by-value copy, so the caller keeps its Crc entries. Deeper ones still count.
    tree.erase("Crc");
    const std::string text = KL_compactXml(tree);
    boost::crc_32_type crc;
    crc.process_bytes(text.data(), text.size());
    char buf[16];
    // Zero-padded to eight digits: 0x1a2b gives "0x00001a2b".
    std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(crc.checksum()));
    return buf;
}
