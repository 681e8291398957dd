#include "config/kl_parameter_rules.h"

#include "utilities/kl_number_text.h"

#include <climits>
#include <cmath>
#include <map>
#include <sstream>
#include <utility>

namespace pt = boost::property_tree;

namespace {

enum class Kind {
    Number,   // a number, as KL_parseFloat and KL_parseDouble read it
    Integer,  // a whole number, as KL_parseInt reads it
    Triple,   // three numbers separated by blanks
    Unit,     // a display unit of the dimensions
};

struct Rule {
    const char* key;  // below "Configuration."
    Kind kind;
    double low;
    double high;
    bool lowOpen;  // low itself is refused
};

// Ranges hold every value the appliance can work with; they are there to
// stop what no reader can use (NaN, infinities, numbers past any measuring
// range, negative counts), not to second-guess a setting.
const Rule kRules[] = {
    {"ProtectedParameters.DepthMax", Kind::Integer, 1, 20000, false},
    {"ProtectedParameters.DepthMin", Kind::Integer, 0, 20000, false},
    {"ProtectedParameters.FloorTolerance", Kind::Number, 0, 1, false},
    {"ProtectedParameters.LeniencyThreshold", Kind::Number, 0, 1000, false},
    {"ProtectedParameters.AuditTrail.RetentionDays", Kind::Integer, 0, 36500, false},
    {"ProtectedParameters.AuditTrail.Capacity", Kind::Integer, 1, INT_MAX, false},
    {"ProtectedParameters.Certification.DimUnits", Kind::Unit, 0, 0, false},
    {"ProtectedParameters.Certification.DimRounding", Kind::Integer, -1, 1, false},
    {"ProtectedParameters.Certification.MinTemp", Kind::Number, -100, 200, false},
    {"ProtectedParameters.Certification.MaxTemp", Kind::Number, -100, 200, false},
    {"ProtectedParameters.Certification.DimensioningSpecs.Specs.Division", Kind::Number, 0, 1000, true},
    {"ProtectedParameters.Certification.DimensioningSpecs.Specs.Accuracy", Kind::Number, 0, 1000, false},
    {"ProtectedParameters.Certification.DimensioningSpecs.Specs.MaxLength", Kind::Number, 0, 100000, false},
    {"ProtectedParameters.Certification.DimensioningSpecs.Specs.MaxWidth", Kind::Number, 0, 100000, false},
    {"ProtectedParameters.Certification.DimensioningSpecs.Specs.MaxHeight", Kind::Number, 0, 100000, false},
    {"ProtectedParameters.Certification.DimensioningSpecs.Specs.MinLength", Kind::Number, 0, 100000, false},
    {"ProtectedParameters.Certification.DimensioningSpecs.Specs.MinWidth", Kind::Number, 0, 100000, false},
    {"ProtectedParameters.Certification.DimensioningSpecs.Specs.MinHeight", Kind::Number, 0, 100000, false},
    {"ProtectedParameters.TareParameters.PalletHeight", Kind::Number, 0, 1000, false},
    {"ProtectedParameters.TareParameters.PalletTopDeckThickness", Kind::Number, 0, 500, false},
    {"ProtectedParameters.TareParameters.MarkersDistance", Kind::Number, 0, 10000, true},
    {"ProtectedParameters.TareParameters.MarkersLocations", Kind::Triple, -10000, 10000, false},
    // The older form of the two marker settings, which wins over them.
    {"Configuration.SGMarkersDistance", Kind::Number, 0, 10000, true},
    {"Configuration.SGMarkersLocations", Kind::Triple, -10000, 10000, false},
    {"UnprotectedParameters.WorkAreaMM.Cx", Kind::Integer, -100000, 100000, false},
    {"UnprotectedParameters.WorkAreaMM.Cy", Kind::Integer, -100000, 100000, false},
    {"UnprotectedParameters.WorkAreaMM.W", Kind::Integer, 0, 100000, false},
    {"UnprotectedParameters.WorkAreaMM.H", Kind::Integer, 0, 100000, false},
    {"UnprotectedParameters.ZoneOfInterestMM.Cx", Kind::Integer, -100000, 100000, false},
    {"UnprotectedParameters.ZoneOfInterestMM.Cy", Kind::Integer, -100000, 100000, false},
    {"UnprotectedParameters.ZoneOfInterestMM.W", Kind::Integer, 0, 100000, false},
    {"UnprotectedParameters.ZoneOfInterestMM.H", Kind::Integer, 0, 100000, false},
    {"UnprotectedParameters.ZeroHeight", Kind::Number, -20000, 20000, false},
    {"UnprotectedParameters.MotionDetection.LamdaUp", Kind::Number, 0, 1, false},
    {"UnprotectedParameters.MotionDetection.LambdaUp", Kind::Number, 0, 1, false},
    {"UnprotectedParameters.MotionDetection.LambdaDown", Kind::Number, 0, 1, false},
    {"UnprotectedParameters.MotionDetection.DepthTolerance", Kind::Number, 0, 1, false},
    {"UnprotectedParameters.MotionDetection.Threshold", Kind::Number, 0, 1, false},
    {"UnprotectedParameters.StackabilityAnalysis.ScoreThresh", Kind::Number, 0, 1, false},
    {"UnprotectedParameters.RfidParameters.TxPower", Kind::Integer, 0, 100, false},
    {"UnprotectedParameters.RfidParameters.RxSensitivity", Kind::Integer, 0, 100, false},
};

const char* const kUnits[] = {"in", "cm", "mm", "m"};

// The protected settings a capture chooses for itself.
const char* const kPerCaptureKeys[] = {
    "Configuration.ProtectedParameters.TareParameters.TareMode",
    "Configuration.ProtectedParameters.TareParameters.PalletHeight",
    "Configuration.ProtectedParameters.TareParameters.PalletTopDeckThickness",
    "Configuration.ProtectedParameters.TareParameters.MarkersDistance",
    "Configuration.ProtectedParameters.TareParameters.MarkersLocations",
};

const char* const kDefinitionsPath = "Configuration.UnprotectedParameters.CaptureDefinitions";

// A node holds a value when it has text or nothing else; one that only
// holds elements is a section of its own, whatever its name.
bool holdsValue(const pt::ptree& node)
{
    return !node.data().empty() || node.empty();
}

const Rule* findRule(const std::string& key)
{
    static const std::string prefix = "Configuration.";
    if (key.compare(0, prefix.size(), prefix) != 0)
        return nullptr;
    const std::string below = key.substr(prefix.size());
    for (const Rule& rule : kRules)
        if (below == rule.key)
            return &rule;
    return nullptr;
}

std::string numberText(double v)
{
    std::ostringstream out;
    out.precision(15);
    out << v;
    return out.str();
}

bool inRange(const Rule& rule, double v)
{
    return std::isfinite(v) && (rule.lowOpen ? v > rule.low : v >= rule.low) && v <= rule.high;
}

// Read as the settings' readers read it: whole, in both precisions, so that
// a float reader and a double reader alike get a value within the range.
bool numberPasses(const Rule& rule, const std::string& text)
{
    float f = 0;
    double d = 0;
    return KL_parseFloat(text, f) && KL_parseDouble(text, d) && inRange(rule, f) && inRange(rule, d);
}

bool triplePasses(const Rule& rule, const std::string& text)
{
    std::istringstream words(text);
    std::string word;
    int count = 0;
    while (words >> word) {
        if (++count > 3 || !numberPasses(rule, word))
            return false;
    }
    return count == 3;
}

bool passes(const Rule& rule, const std::string& value)
{
    int i = 0;
    switch (rule.kind) {
    case Kind::Number:
        return numberPasses(rule, value);
    case Kind::Integer:
        return KL_parseInt(value, i) && inRange(rule, i);
    case Kind::Triple:
        return triplePasses(rule, value);
    case Kind::Unit:
        for (const char* unit : kUnits)
            if (value == unit)
                return true;
        return false;
    }
    return false;
}

std::string ruleText(const Rule& rule)
{
    const std::string range = rule.lowOpen ? "above " + numberText(rule.low) + " and up to " + numberText(rule.high)
                                           : "from " + numberText(rule.low) + " to " + numberText(rule.high);
    switch (rule.kind) {
    case Kind::Number:
        return "must be a number " + range;
    case Kind::Integer:
        return "must be a whole number " + range;
    case Kind::Triple:
        return "must be three numbers " + range;
    case Kind::Unit:
        break;
    }
    std::string units;
    for (const char* unit : kUnits)
        units += std::string(units.empty() ? "" : ", ") + unit;
    return "must be one of " + units;
}

// How far a capture's override may reach at a key.
enum class Reach {
    Open,        // not protected
    PerCapture,  // a protected setting a capture chooses for itself
    WayIn,       // an element on the way to one of those, not a setting itself
    Sealed,      // protected
};

bool startsWithKey(const std::string& key, const std::string& prefix)
{
    return key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0 && key[prefix.size()] == '.';
}

// The reason a capture may not set a sealed key; empty for other keys.
std::string sealedReason(const std::string& key)
{
    if (key == "Configuration.ProtectedParameters" || startsWithKey(key, "Configuration.ProtectedParameters"))
        return "is a protected parameter";
    if (key == "Configuration.CalibrationData" || startsWithKey(key, "Configuration.CalibrationData"))
        return "is calibration data";
    if (key == "Configuration.<xmlattr>" || startsWithKey(key, "Configuration.<xmlattr>"))
        return "is an attribute of the configuration document";
    return std::string();
}

Reach reach(const std::string& key)
{
    if (sealedReason(key).empty())
        return Reach::Open;
    for (const char* perCapture : kPerCaptureKeys) {
        if (key == perCapture)
            return Reach::PerCapture;
        if (startsWithKey(perCapture, key))
            return Reach::WayIn;
    }
    return Reach::Sealed;
}

// Every node of a sealed subtree that would change the document: the ones
// with a value and the empty leaves.
void sealedFaults(const pt::ptree& node, const std::string& key, std::vector<KL_ParameterFault>& faults)
{
    if (!node.data().empty() || node.empty())
        faults.push_back({key, sealedReason(key)});
    for (const auto& child : node)
        sealedFaults(child.second, key + "." + child.first, faults);
}

// The faults below one override node, in document order; with erase, each is
// taken out of the tree.
void overrideFaults(pt::ptree& node, const std::string& key, std::vector<KL_ParameterFault>& faults, bool erase)
{
    for (auto it = node.begin(); it != node.end();) {
        const std::string childKey = key + "." + it->first;
        pt::ptree& child = it->second;
        bool drop = false;
        switch (reach(childKey)) {
        case Reach::Sealed:
            sealedFaults(child, childKey, faults);
            drop = true;
            break;
        case Reach::WayIn:
            // Only the way to a per-capture setting: no value, no leaf.
            if (child.empty()) {
                faults.push_back({childKey, sealedReason(childKey)});
                drop = true;
                break;
            }
            if (!child.data().empty()) {
                faults.push_back({childKey, sealedReason(childKey)});
                if (erase)
                    child.data().clear();
            }
            overrideFaults(child, childKey, faults, erase);
            drop = child.empty();  // nothing left to lead to
            break;
        case Reach::PerCapture:
        case Reach::Open:
            if (auto fault = holdsValue(child) ? KL_checkParameter(childKey, child.data()) : std::nullopt) {
                faults.push_back(*fault);
                drop = true;
            } else {
                overrideFaults(child, childKey, faults, erase);
            }
            break;
        }
        if (erase && drop)
            it = node.erase(it);
        else
            ++it;
    }
}

// Every value at a key with a rule, in document order.
template <typename Values>
void ruledValues(const pt::ptree& node, const std::string& key, Values& values)
{
    for (const auto& child : node) {
        const std::string childKey = key.empty() ? child.first : key + "." + child.first;
        if (holdsValue(child.second) && findRule(childKey))
            values.insert(values.end(), std::make_pair(childKey, child.second.data()));
        ruledValues(child.second, childKey, values);
    }
}

bool storedAs(const std::multimap<std::string, std::string>& stored, const std::string& key, const std::string& value)
{
    auto range = stored.equal_range(key);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == value)
            return true;
    return false;
}

}  // namespace

std::optional<KL_ParameterFault> KL_checkParameter(const std::string& key, const std::string& value)
{
    const Rule* rule = findRule(key);
    if (!rule || passes(*rule, value))
        return std::nullopt;
    return KL_ParameterFault{key, ruleText(*rule)};
}

std::vector<KL_ParameterFault> KL_overrideFaults(const pt::ptree& override)
{
    pt::ptree copy = override;
    std::vector<KL_ParameterFault> faults;
    overrideFaults(copy, "Configuration", faults, false);
    return faults;
}

std::vector<KL_ParameterFault> KL_dropOverrideFaults(pt::ptree& override)
{
    std::vector<KL_ParameterFault> faults;
    overrideFaults(override, "Configuration", faults, true);
    return faults;
}

std::string KL_certifiedSaveFault(const pt::ptree& document, const pt::ptree& stored)
{
    std::vector<std::pair<std::string, std::string>> values;
    std::multimap<std::string, std::string> storedValues;
    ruledValues(document, std::string(), values);
    ruledValues(stored, std::string(), storedValues);
    for (const auto& entry : values) {
        if (storedAs(storedValues, entry.first, entry.second))
            continue;
        if (auto fault = KL_checkParameter(entry.first, entry.second))
            return "it sets " + fault->describe();
    }

    const pt::ptree none;
    const pt::ptree& storedDefinitions = stored.get_child(kDefinitionsPath, none);
    for (const auto& definition : document.get_child(kDefinitionsPath, none)) {
        if (definition.first != "CaptureDefinitionDetail")
            continue;
        bool unchanged = false;
        for (const auto& old : storedDefinitions)
            unchanged = unchanged || (old.first == definition.first && old.second == definition.second);
        auto override = definition.second.get_child_optional("ConfigurationOverride");
        if (unchanged || !override)
            continue;
        const auto faults = KL_overrideFaults(*override);
        if (!faults.empty())
            return "the configuration override of its capture definition " +
                   definition.second.get<std::string>("<xmlattr>.Name", "Unknown") + " sets " +
                   faults.front().describe();
    }
    return std::string();
}
