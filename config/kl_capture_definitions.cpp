/*
 * Keeps a map of capture definitions, each a property tree stored under its name. Loading fills
 * the map from the configuration document, or from older XML files when the document has no
 * definitions element, and both routes pass through keep, which strips override settings that a
 * capture may not make. Definitions from a client take the stricter route through addDefinition,
 * which refuses the whole definition instead of repairing it. Changes stay in the map until
 * saveToConfig writes the complete list back into the document.
 */
#include "config/kl_capture_definitions.h"

#include "config/kl_config.h"
#include "config/kl_parameter_rules.h"
#include "utilities/kl_log.h"
#include "utilities/kl_paths.h"
#include "utilities/kl_text.h"
#include "utilities/kl_xml.h"

#include <boost/property_tree/xml_parser.hpp>
#include <boost/regex.hpp>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <iterator>
#include <utility>

namespace pt = boost::property_tree;

namespace {

// Shared by loadFromConfig and saveToConfig, so that a saved list is found again on the next load.
const char* const kDefinitionsPath = "Configuration.UnprotectedParameters.CaptureDefinitions";

// Older keys and where they land in a definition, with their defaults.
struct LegacyKey {
    // Path in the older file, counted from its root.
    const char* from;
    const char* defaultValue;
    // Path in the new definition, counted from the definition itself and not from a
    // CaptureDefinitionDetail element.
    const char* to;
};
// Applied only when the older file has a ConfigurationOverride. A key missing there still gets its
// default, so a file with an override but no SGMarkersDistance yields a MarkersDistance of 560.
const LegacyKey kLegacyKeys[] = {
    {"CaptureDefinitionDetail.TareMode", "None", "ConfigurationOverride.ProtectedParameters.TareParameters.TareMode"},
    {"CaptureDefinitionDetail.ExpectedPalletHeight", "0",
     "ConfigurationOverride.ProtectedParameters.TareParameters.PalletHeight"},
    {"CaptureDefinitionDetail.ExpectedPalletTopDeckThickness", "0",
     "ConfigurationOverride.ProtectedParameters.TareParameters.PalletTopDeckThickness"},
    {"CaptureDefinitionDetail.ConfigurationOverride.Configuration.SGMarkersDistance", "560",
     "ConfigurationOverride.ProtectedParameters.TareParameters.MarkersDistance"},
    {"CaptureDefinitionDetail.ConfigurationOverride.Configuration.SGMarkersLocations", "0 -35 85",
     "ConfigurationOverride.ProtectedParameters.TareParameters.MarkersLocations"},
};

const char* const kOverride = "ConfigurationOverride";

// The sections an override may hold: the document's own, spelt as there, and
// the older form of the marker settings.
const char* const kDefinitionSections[] = {"ProtectedParameters", "UnprotectedParameters", "CalibrationData",
                                           "Configuration"};

// Namespace declarations ("xmlns", "xmlns:k") are no settings: cdget puts
// one on the definition it shows, and a client may write them anywhere.
void dropNamespaceDeclarations(pt::ptree& node)
{
    // The loop has no increment in its head because erase already returns the next element;
    // stepping again after an erase would skip one.
    for (auto it = node.begin(); it != node.end();) {
        if (it->first == "<xmlattr>") {
            pt::ptree& attributes = it->second;
            for (auto a = attributes.begin(); a != attributes.end();)
                a = a->first == "xmlns" || a->first.rfind("xmlns:", 0) == 0 ? attributes.erase(a) : std::next(a);
            // An attribute node that held nothing but declarations goes too, so the element looks
            // as if it had been written without attributes.
            if (attributes.empty()) {
                it = node.erase(it);
                continue;
            }
        } else {
            dropNamespaceDeclarations(it->second);
        }
        ++it;
    }
}

// The name without a namespace prefix, in lower case.
std::string plainName(const std::string& name)
{
    // Cuts after the first colon, so "k:ConfigurationOverride" and "configurationoverride" both
    // become "configurationoverride". This lets definitionFault recognise near misses of the one
    // accepted spelling.
    std::string plain = name.substr(name.find(':') == std::string::npos ? 0 : name.find(':') + 1);
    std::transform(plain.begin(), plain.end(), plain.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return plain;
}

// A name as a message shows it: quoted where its blanks would not show.
std::string shownName(const std::string& name)
{
    const std::string text = KL_printable(name);
    return name.empty() || name.front() == ' ' || name.back() == ' ' ? "\"" + text + "\"" : text;
}

// Returns a clause that addDefinition places after "because", or an empty string when the name
// will do. Bytes are checked singly, so a letter outside ASCII is refused at its first UTF-8 byte.
// Blanks around a name are allowed as long as something else remains.
std::string nameFault(const std::string& name)
{
    if (KL_ltrim(KL_rtrim(name)).empty())
        return "its name is empty";
    for (unsigned char c : name)
        if (c < 0x20 || c > 0x7e)
            return "its name holds " + KL_printable(std::string(1, static_cast<char>(c))) +
                   ": a name is one line of printable characters";
    return std::string();
}

// Why the override may not be stored: what it holds besides the sections,
// or what it sets that a capture may not.
std::string overrideFault(const pt::ptree& override)
{
    // Section names must match exactly, including case. Attributes are let through, and only the
    // first fault found is reported.
    for (const auto& section : override) {
        const bool known = std::any_of(std::begin(kDefinitionSections), std::end(kDefinitionSections),
                                       [&](const char* s) { return section.first == s; });
        if (!known && section.first != "<xmlattr>")
            return "its configuration override holds " + KL_printable(section.first) +
                   ", which is none of ProtectedParameters, UnprotectedParameters and CalibrationData as the "
                   "configuration spells them";
    }
    const auto faults = KL_overrideFaults(override);
    return faults.empty() ? std::string() : "its configuration override sets " + faults.front().describe();
}

// Why a definition may not be stored, "" when it may: a capture applies one
// ConfigurationOverride, and a client selects the definition by its name.
std::string definitionFault(const std::string& name, const pt::ptree& definition)
{
    if (std::string fault = nameFault(name); !fault.empty())
        return fault;
    // Must be tested on the whole definition, since the loop below looks at one child at a time
    // and would accept two overrides that are each valid.
    if (definition.count(kOverride) > 1)
        return "it holds more than one ConfigurationOverride, and a capture applies one";
    for (const auto& child : definition) {
        if (child.first == kOverride) {
            if (std::string fault = overrideFault(child.second); !fault.empty())
                return fault;
        } else if (plainName(child.first) == plainName(kOverride)) {
            // Without this, a misspelt or prefixed override would be stored as an ordinary child:
            // overrideFault would not check it, and keep, which looks for the exact name, would
            // pass over it.
            return "it holds " + KL_printable(child.first) + ", which is not spelt ConfigurationOverride";
        }
    }
    return std::string();
}

}  // namespace

KL_CaptureDefinitions::KL_CaptureDefinitions(KL_Config& config)
{
    loadFromConfig(config);
}

KL_CaptureDefinitions::~KL_CaptureDefinitions() = default;

// Replaces the map when the document has a definitions element, even an empty one, so a list that
// was emptied and saved does not bring the older files back. Without that element the older files
// are imported into the map as it stands, and names not found among them stay.
void KL_CaptureDefinitions::loadFromConfig(KL_Config& config)
{
    auto stored = config.m_config.get_child_optional(kDefinitionsPath);
    if (!stored) {
        importLegacyDefinitions();
        return;
    }
    m_definitions.clear();
    try {
        for (const auto& child : *stored) {
            if (child.first != "CaptureDefinitionDetail")
                continue;
            // The tree is copied into keep, so settings dropped there remain in the document until
            // the list is saved. Of two definitions with the same name, the later one wins.
            keep(child.second.get<std::string>("<xmlattr>.Name", "Unknown"), child.second);
        }
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "Failed to parse the capture definition(s) described in the configuration";
        BOOST_LOG_TRIVIAL(debug) << e.what();
        // All or nothing: definitions kept before the exception are discarded as well, so no
        // partial list is left.
        m_definitions.clear();
    }
}

void KL_CaptureDefinitions::importLegacyDefinitions()
{
    namespace fs = std::filesystem;
    BOOST_LOG_TRIVIAL(warning)
        << "Failed to find any capture definition from the configuration. Looking for legacy definitions...";

    const std::string folder = KL_Path("/var/unprotected/karlon/capturedefinitions/");
    // The captured part becomes the definition's name: "dock2_capturedefinition.xml" gives
    // "dock2".
    static const boost::regex pattern("([^\\r\\n]*)_capturedefinition\\.xml");
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        // No folder of older definitions: nothing to import.
        BOOST_LOG_TRIVIAL(warning) << "Cannot list " << folder << ": " << ec.message();
        return;
    }
    // When increment fails it sets ec and moves the iterator to the end, so the loop stops and the
    // check after it logs the reason. Definitions imported up to then are kept.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        // A separate error code, so that one entry whose type cannot be read is skipped without
        // being taken for a failure of the listing.
        std::error_code typeEc;
        if (!fs::is_regular_file(it->path(), typeEc))
            continue;
        const std::string fileName = it->path().filename().string();
        boost::smatch match;
        if (!boost::regex_search(fileName, match, pattern))
            continue;
        const std::string name = match[1].str();

        pt::ptree file;
        std::string reason;
        // One unreadable file is logged and passed over; the remaining files are still imported.
        if (!KL_readXmlFile(it->path().string(), file, &reason)) {
            BOOST_LOG_TRIVIAL(error) << "Failed to load and parse " << fileName;
            BOOST_LOG_TRIVIAL(debug) << reason;
            continue;
        }

        // Built from nothing instead of copied: only the name, the markings and the keys in
        // kLegacyKeys are carried over, and the rest of the older file is left behind.
        pt::ptree definition;
        definition.put("<xmlattr>.Name", name);
        if (auto markings = file.get_child_optional("CaptureDefinitionDetail.LowResImages.LowResCamCapture.Markings"))
            definition.put_child("LowResImages.Markings", *markings);
        // Without this test the defaults alone would give an override to a definition that never
        // had one.
        if (file.get_child_optional("CaptureDefinitionDetail.ConfigurationOverride")) {
            for (const auto& key : kLegacyKeys)
                definition.put(key.to, file.get<std::string>(key.from, key.defaultValue));
        }
        keep(name, definition);
        BOOST_LOG_TRIVIAL(info) << "Imported legacy capture definition from " << fileName;
    }
    if (ec)
        BOOST_LOG_TRIVIAL(warning) << "Cannot list " << folder << ": " << ec.message();
}

void KL_CaptureDefinitions::keep(const std::string& name, pt::ptree definition)
{
    // Stored before such overrides were refused: the rest of the definition
    // still holds.
    if (auto override = definition.get_child_optional("ConfigurationOverride")) {
        // Works on the override inside this function's own copy of the definition, so the faulty
        // keys are gone before the copy is moved into the map.
        for (const KL_ParameterFault& fault : KL_dropOverrideFaults(*override))
            BOOST_LOG_TRIVIAL(warning) << "Loaded the capture definition " << name << " without " << fault.key
                                       << " of its configuration override, which " << fault.reason;
    }
    m_definitions[name] = std::move(definition);
}

// Hands out a copy, which the caller may change freely. When the name is unknown, definition is
// left as it was.
bool KL_CaptureDefinitions::getCaptureDefinition(const std::string& name, pt::ptree& definition) const
{
    auto it = m_definitions.find(name);
    if (it == m_definitions.end())
        return false;
    definition = it->second;
    return true;
}

// The order matters: declarations are removed, credentials are restored, and only then is the
// result checked, so the check sees exactly what would be stored. A refusal leaves an existing
// definition of that name in place. The refusal text is set only for a fault found by
// definitionFault, not for a missing element or name.
bool KL_CaptureDefinitions::addDefinition(const pt::ptree& tree, std::string* refusal)
{
    auto detail = tree.get_child_optional("CaptureDefinitionDetail");
    auto name = detail ? detail->get_optional<std::string>("<xmlattr>.Name") : boost::none;
    if (!name) {
        BOOST_LOG_TRIVIAL(error) << "Failed to find a CaptureDefinitionDetail";
        return false;
    }
    pt::ptree definition = *detail;
    dropNamespaceDeclarations(definition);
    // A definition shown by cdget comes back without its credentials.
    auto stored = m_definitions.find(*name);
    // The credentials come from the definition now stored under the same name; for a new name
    // there is only an empty tree to take them from.
    KL_Config::keepSecrets(definition, stored != m_definitions.end() ? stored->second : pt::ptree());
    const std::string fault = definitionFault(*name, definition);
    if (!fault.empty()) {
        const std::string reason = "Refused the capture definition " + shownName(*name) + " because " + fault;
        BOOST_LOG_TRIVIAL(error) << reason;
        if (refusal)
            *refusal = reason;
        return false;
    }
    // Replaces a definition of the same name as a whole; the two are not merged.
    m_definitions[*name] = std::move(definition);
    return true;
}

// Returns false when there was no definition of that name.
bool KL_CaptureDefinitions::removeDefinition(const std::string& name)
{
    return m_definitions.erase(name) > 0;
}

// Gives names only, without contents, in the order of the map.
pt::ptree KL_CaptureDefinitions::listDefinitions() const
{
    pt::ptree list;
    for (const auto& entry : m_definitions) {
        pt::ptree item;
        item.put("<xmlattr>.Name", entry.first);
        // Appended with push_back because the items share one key; put_child would replace each
        // item with the next.
        list.push_back(std::make_pair("CaptureDefinition", item));
    }
    return list;
}

// Replaces the whole stored list, so definitions removed from the map vanish from the document
// too. It goes through putSettled so that a later pop of the configuration cannot bring the old
// list back.
bool KL_CaptureDefinitions::saveToConfig(KL_Config& config) const
{
    try {
        pt::ptree element;
        for (const auto& entry : m_definitions)
            element.push_back(std::make_pair("CaptureDefinitionDetail", entry.second));
        config.putSettled(kDefinitionsPath, element);
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "Failed to save the capture definitions to the configuration";
        BOOST_LOG_TRIVIAL(debug) << e.what();
        return false;
    }
    return true;
}
