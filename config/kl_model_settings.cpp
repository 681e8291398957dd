/*
 * Copies the certification and calibration check settings out of the configuration document into
 * plain values. The certification keeps its limits as optional texts and leaves their parsing to
 * others, while the monitor settings are parsed here and carry a valid flag. Neither function
 * changes the document or keeps a reference to it.
 */
#include "config/kl_model_settings.h"

#include "config/kl_config.h"
#include "utilities/kl_number_text.h"
#include "utilities/kl_text.h"

namespace pt = boost::property_tree;

namespace {

// Keeps a missing element apart from an empty one: the first gives nullopt, the second an empty
// string.
std::optional<std::string> textOf(const pt::ptree& node, const char* key)
{
    if (auto value = node.get_optional<std::string>(key))
        return *value;
    return std::nullopt;
}

}  // namespace

KL_Certification KL_CertificationOf(const KL_Config* config)
{
    KL_Certification out;
    if (!config)
        return out;
    const pt::ptree& doc = config->m_config;
    const std::string prefix = "Configuration.ProtectedParameters.Certification.";
    out.certificateNo = doc.get<std::string>(prefix + "CertificateNo", "");
    out.certificateType = doc.get<std::string>(prefix + "CertificateType", "");
    out.dimUnits = doc.get<std::string>(prefix + "DimUnits", "in");
    out.dimRounding = doc.get<std::string>(prefix + "DimRounding", "0");
    if (auto list = doc.get_child_optional(prefix + "DimensioningSpecs")) {
        for (const auto& child : *list) {
            // Skips attributes, comments and other elements; the Specs are collected in document
            // order, repeated modes included.
            if (child.first != "Specs")
                continue;
            const pt::ptree& node = child.second;
            KL_DimSpecs specs;
            specs.modeOfOp = node.get<std::string>("<xmlattr>.ModeOfOp", "");
            // True when the node has no children. Attributes are stored as a child, so an element
            // with only a ModeOfOp does not count as empty.
            specs.empty = node.empty();
            specs.division = textOf(node, "Division");
            specs.accuracy = textOf(node, "Accuracy");
            specs.maxLength = textOf(node, "MaxLength");
            specs.maxWidth = textOf(node, "MaxWidth");
            specs.maxHeight = textOf(node, "MaxHeight");
            specs.minLength = textOf(node, "MinLength");
            specs.minWidth = textOf(node, "MinWidth");
            specs.minHeight = textOf(node, "MinHeight");
            out.specs.push_back(std::move(specs));
        }
    }
    // The same path and "true" fallback as readStackability in the dimensioner settings; keep them
    // equal, or the two sides disagree when the element is missing.
    out.stackabilityAnalysis =
        KL_strToBool(doc.get<std::string>("Configuration.UnprotectedParameters.StackabilityAnalysis.Enabled", "true"));
    return out;
}

KL_MonitorSettings KL_MonitorSettingsOf(const KL_Config& config)
{
    const pt::ptree& doc = config.m_config;
    KL_MonitorSettings out;
    // && stops at the first failure: with a bad FloorTolerance, calErrorThresh is not read and
    // keeps its initial value. Check valid before using either number.
    out.valid =
        KL_parseFloat(doc.get<std::string>("Configuration.ProtectedParameters.FloorTolerance", "0.03"),
                      out.floorTolerance) &&
        KL_parseFloat(doc.get<std::string>(
                          "Configuration.ProtectedParameters.SensorCluster.CalibrationParameters.CalibrationMonitor."
                          "CalErrorThresh",
                          "100.0"),
                      out.calErrorThresh);
    return out;
}
