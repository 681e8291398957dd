/*
 * Holds the configuration document as a property tree and loads, merges, overrides and saves it.
 * Loading checks version and model before the document is taken over, and merging runs a second
 * file through the same checks. Temporary changes are bracketed by push and pop, which keep full
 * copies on a stack; the "settled" methods reach into that stack so that lasting changes survive a
 * pop and temporary ones stay out of the saved file. Changes made by these methods set m_changed
 * and step the revision.
 */
#include "config/kl_config.h"

#include "config/kl_legacy_config.h"
#include "utilities/kl_log.h"
#include "utilities/kl_paths.h"
#include "utilities/kl_text.h"
#include "utilities/kl_xml.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <boost/regex.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <fstream>

namespace pt = boost::property_tree;

namespace {

const char* const kSections = "ProtectedParameters, UnprotectedParameters, CalibrationData";

// A version text counts only when it is a plain decimal number; anything else
// would otherwise be taken as 0 and silently sent through the conversion.
bool parseVersion(const std::string& text, double& version)
{
    // The whole trimmed text must match: "2", "2." and ".5" pass, while "2.0b" and "1e3" do not.
    static const boost::regex decimal(R"([+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+))");
    const std::string trimmed = KL_ltrim(KL_rtrim(text));
    if (!boost::regex_match(trimmed, decimal))
        return false;
    version = std::strtod(trimmed.c_str(), nullptr);
    return true;
}

std::string upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

}  // namespace

// An empty path gives an empty document, and exact gives the named file alone. Otherwise the
// model's default preset is loaded first and the file is merged over it, so settings the file
// lacks keep their preset values. The order cannot be swapped, since loading clears the document.
KL_Config::KL_Config(const std::string& path, bool exact)
{
    if (path.empty()) {
        m_changed = true;
        stepRevision();
        return;
    }
    if (exact) {
        loadFromFile(path);
        return;
    }
    loadFromFile(defaultConfigPath());
    mergeFromFile(path);
}

void KL_Config::stepRevision()
{
    // The step is 1 to 256 modulo 1000, so the new number always differs from the last but may be
    // smaller: 900 with a step of 201 gives 101. Compare revisions for equality, not for order.
    m_revision = (m_revision + 1 + (std::rand() & 0xff)) % 1000;
}

// The old document and its undo copies are dropped before anything is read, so a missing,
// unparsable or incompatible file leaves the document empty and marked as changed.
bool KL_Config::loadFromFile(const std::string& path)
{
    m_config.clear();
    m_undo.clear();
    m_changed = true;
    stepRevision();

    boost::system::error_code ec;
    if (!boost::filesystem::exists(path, ec) || ec) {
        BOOST_LOG_TRIVIAL(error) << "Cannot find " << path;
        return false;
    }

    pt::ptree doc;
    std::string reason;
    if (!KL_readXmlFile(path, doc, &reason)) {
        BOOST_LOG_TRIVIAL(error) << "Failed to load and parse " << path;
        BOOST_LOG_TRIVIAL(error) << reason;
        return false;
    }

    double version = 0;
    // A file without a Version counts as 1.0 and so goes through the legacy loader, as does any
    // version below 2. That route returns with m_changed still set.
    const std::string versionText = doc.get<std::string>("Configuration.<xmlattr>.Version", "1.0");
    if (!parseVersion(versionText, version)) {
        BOOST_LOG_TRIVIAL(error) << "Failed to load and parse " << path << ": Version \"" << versionText
                                 << "\" is not a decimal number";
        return false;
    }
    if (version < 2)
        return KL_LoadLegacyConfigFile(path, m_config);

    const std::string deviceModel = myCat(KL_Path("/boot/device_info/model_no"));
    // A file without a model takes on the device's. Otherwise its model must occur within the
    // device's: "K10" is accepted on a "K10-B", but "K10-B" is refused on a "K10".
    const std::string modelNo = doc.get<std::string>("Configuration.<xmlattr>.ModelNo", "");
    if (modelNo.empty()) {
        doc.put("Configuration.<xmlattr>.ModelNo", deviceModel);
    } else if (deviceModel.find(modelNo) == std::string::npos) {
        BOOST_LOG_TRIVIAL(error) << "Incompatible configuration";
        return false;
    }
    // Overwrites the file's own serial number, so a configuration copied from another device
    // carries this one's.
    doc.put("Configuration.<xmlattr>.SerialNo", serialNo());

    m_config.swap(doc);
    m_changed = false;
    return true;
}

// Merges child by child one level below the sections. A child that differs is replaced whole, so
// another document's CaptureDefinitions displaces the full list here, while children the other
// document lacks stay.
bool KL_Config::mergeConfig(const KL_Config& other)
{
    auto root = other.m_config.get_child_optional("Configuration");
    if (!root)
        return true;

    bool replaced = false;
    const std::string sections(kSections);
    for (const auto& section : *root) {
        // Skips what is not a section, such as the root's attributes, so Version, ModelNo and
        // SerialNo stay this document's own.
        if (sections.find(section.first) == std::string::npos)
            continue;
        for (const auto& child : section.second) {
            const auto path = "Configuration." + section.first + "." + child.first;
            auto mine = m_config.get_child_optional(path);
            // A child missing here equals an empty one there, so merging it neither adds an empty
            // node nor counts as a change.
            const bool same = mine ? (*mine == child.second) : (child.second == pt::ptree());
            if (same)
                continue;
            m_config.put_child(path, child.second);
            replaced = true;
        }
    }
    if (replaced) {
        m_changed = true;
        stepRevision();
    }
    return true;
}

// Loads into a separate object, so a file that fails leaves this document untouched.
bool KL_Config::mergeFromFile(const std::string& path)
{
    KL_Config other;
    if (!other.loadFromFile(path))
        return false;
    return mergeConfig(other);
}

void KL_Config::push()
{
    m_undo.push_back(m_config);
}

void KL_Config::pop()
{
    if (m_undo.empty())
        return;
    // The swap puts the current document in the last slot, where pop_back then discards it.
    m_config.swap(m_undo.back());
    m_undo.pop_back();
    m_changed = true;
    stepRevision();
}

// Writes to the undo copies as well as the current document; otherwise the next pop would restore
// the old value.
void KL_Config::putSettled(const std::string& path, const pt::ptree& value)
{
    m_config.put_child(path, value);
    for (pt::ptree& copy : m_undo)
        copy.put_child(path, value);
    m_changed = true;
    stepRevision();
}

// The front of the stack is the document as it was before the first push, so what is saved holds
// none of the temporary overrides, only the values that putSettled wrote into the copies.
bool KL_Config::saveSettled(const std::string& path, bool certify)
{
    if (m_undo.empty())
        return saveToFile(path, certify);
    KL_Config settled;
    settled.m_config = m_undo.front();
    const bool saved = settled.saveToFile(path, certify);
    // The save stamps the document it stores (firmware seal, version).
    m_undo.front().swap(settled.m_config);
    return saved;
}

void KL_Config::overrideConfig(const pt::ptree& tree, const std::string& prefix)
{
    if (!tree.data().empty()) {
        const auto dot = prefix.rfind('.');
        BOOST_LOG_TRIVIAL(info) << "Overriding [" << prefix << "] to "
                                << shownValue(dot == std::string::npos ? prefix : prefix.substr(dot + 1), tree.data());
    }
    // Sets the text at this path and leaves children already there in place, so keys the override
    // does not name survive. An empty element in the override clears the text of its counterpart.
    m_config.put(prefix, tree.data());
    for (const auto& child : tree)
        overrideConfig(child.second, prefix + "." + child.first);
    m_changed = true;
    stepRevision();
}

std::string KL_Config::defaultConfigPath()
{
    return KL_Path("/var/karlon/configuration_presets/") + myCat(KL_Path("/boot/device_info/model_no")) +
           "_default_config.xml";
}

std::string KL_Config::serialNo()
{
    return myCat(KL_Path("/boot/device_info/serial_no"));
}

bool KL_Config::checkTarget(std::string target)
{
    const std::string identity = serialNo() + " " + myCat(KL_Path("/var/protected/network/hostname"));
    // Matches any part of the serial number or hostname regardless of case: "dock" fits the
    // hostname "DOCK-3".
    return upper(identity).find(upper(target)) != std::string::npos;
}

// Returns the first line without its line break, "Unknown" when the file cannot be opened, and an
// empty string when it opens but holds nothing.
std::string KL_Config::myCat(const std::string& path)
{
    std::string result = "Unknown";
    std::ifstream in(path);
    if (in.is_open()) {
        result.clear();
        std::getline(in, result);
    }
    return result;
}

std::string KL_Config::configPath()
{
    return KL_Path("/var/protected/karlon/config.xml");
}
