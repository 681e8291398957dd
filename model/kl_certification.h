#pragma once
// What a result's certified form needs of the configuration, as plain values
// taken from the document once (config/kl_model_settings.h builds it). The
// numbers stay the document's texts: the result checks them where it uses
// them, and logs the one it cannot read.
#include <optional>
#include <string>
#include <vector>

// One DimensioningSpecs "Specs" element: its mode of operation and the limits it sets.
struct KL_DimSpecs {
    std::string modeOfOp;  // attribute ModeOfOp
    bool empty = false;    // the element has neither an attribute nor a child
    std::optional<std::string> division;
    std::optional<std::string> accuracy;
    std::optional<std::string> maxLength;
    std::optional<std::string> maxWidth;
    std::optional<std::string> maxHeight;
    std::optional<std::string> minLength;
    std::optional<std::string> minWidth;
    std::optional<std::string> minHeight;
};

struct KL_Certification {
    std::string certificateNo;
    std::string certificateType;
    std::string dimUnits = "in";
    std::string dimRounding = "0";
    std::vector<KL_DimSpecs> specs;    // in the document's order
    bool stackabilityAnalysis = true;  // StackabilityAnalysis.Enabled
};
