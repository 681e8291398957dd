/*
 * Turns the configuration document into the plain settings structs that the dimensioners work
 * with. Each public reader fills one struct by looking up texts at dotted paths, with a fallback
 * text for a missing element, and parsing them through the small helpers above it.
 * KL_DimSettingsOf runs the other readers and gathers their results. A text that does not parse
 * leaves its field at the value it had before; for the settings needed to find and pair markers it
 * also clears the struct's valid flag. Nothing is cached, so a changed document takes effect only
 * when it is read again.
 */
#include "config/kl_dim_settings.h"

#include "config/kl_config.h"
#include "utilities/kl_log.h"
#include "utilities/kl_number_text.h"
#include "utilities/kl_text.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/regex.hpp>

#include <sstream>

namespace pt = boost::property_tree;

namespace {

// The prefixes end in a dot because keys are appended to them directly: Tare + "TareMode" gives
// Configuration.ProtectedParameters.TareParameters.TareMode.
const std::string Protected = "Configuration.ProtectedParameters.";
const std::string Tare = "Configuration.ProtectedParameters.TareParameters.";
const std::string Unprotected = "Configuration.UnprotectedParameters.";

// The default stands in only for a missing element. One that is present but empty gives an empty
// text, which goes to the caller's parser as it is.
std::string text(const KL_Config& config, const std::string& path, const char* defaultText)
{
    return config.m_config.get<std::string>(path, defaultText);
}

// A numeric setting; false, after an error log, when its text is no number
// (value is then left as it was).
template <typename T>
bool readNumber(const KL_Config& config, const std::string& path, const char* defaultText,
                bool (*parse)(const std::string&, T&), T& value)
{
    const std::string t = text(config, path, defaultText);
    if (parse(t, value))
        return true;
    BOOST_LOG_TRIVIAL(error) << "The setting " << path << " is not a number: \"" << t << "\"";
    return false;
}

bool readInt(const KL_Config& config, const std::string& path, const char* defaultText, int32_t& value)
{
    return readNumber(config, path, defaultText, KL_parseInt, value);
}

bool readFloat(const KL_Config& config, const std::string& path, const char* defaultText, float& value)
{
    return readNumber(config, path, defaultText, KL_parseFloat, value);
}

// Shared by the drop-and-clear and the forklift settings, so both get the same switch and
// threshold. KL_DimSettingsOf reads both, so a bad ScoreThresh is logged twice there.
void readStackability(const KL_Config& config, KL_StackabilitySettings& out)
{
    out.enabled = KL_strToBool(text(config, Unprotected + "StackabilityAnalysis.Enabled", "true"));
    readFloat(config, Unprotected + "StackabilityAnalysis.ScoreThresh", "0.9", out.scoreThreshold);
}

// A mode counts when its text contains "Pallet", case included. "None" and the
// "AutodetectForktruck" of converted documents give false.
bool palletTare(const KL_Config& config)
{
    return text(config, Tare + "TareMode", "None").find("Pallet") != std::string::npos;
}

// A marker setting of the tare parameters, or its older form in
// Configuration.Configuration when the document holds that.
std::string markerText(const KL_Config& config, const char* name, const char* olderName, const char* defaultText)
{
    // Presence alone decides: an older element that is empty still hides the newer setting.
    if (auto older = config.m_config.get_optional<std::string>(std::string("Configuration.Configuration.") + olderName))
        return *older;
    return text(config, Tare + name, defaultText);
}

// The markers' offset from the fork origin: up to three numbers one after
// the other; a missing or malformed one, and those after it, read as 0.
void readLocation(const std::string& words, float (&location)[3])
{
    std::istringstream in(words);
    std::string word;
    bool good = true;
    for (float& v : location) {
        v = 0.f;
        // Once good is false nothing more is read, so later numbers never move up a place: "10 x
        // 500" gives 10, 0, 0.
        good = good && (in >> word) && KL_parseFloat(word, v);
    }
}

// The pairing's settings; false when one is no number.
bool readPairing(const KL_Config& config, bool sick, KL_MarkerSettings& out)
{
    // Parsed here and not through readFloat, which looks at one path only, while this text may
    // come from the older one.
    const std::string distance = markerText(config, "MarkersDistance", "SGMarkersDistance", "785");
    bool good = KL_parseFloat(distance, out.distance);
    if (!good)
        BOOST_LOG_TRIVIAL(error) << "The markers distance is not a number: \"" << distance << "\"";
    // A bad location does not count against the pairing; its numbers just become 0.
    readLocation(markerText(config, "MarkersLocations", "SGMarkersLocations", "0 -135 500"), out.location);
    // The read stands left of && so that it runs even after an earlier failure. Swapping the
    // operands would leave later fields unread and their errors unlogged.
    good = readFloat(config, Tare + "BladesHeightMax", "432", out.bladesHeightMax) && good;
    good = readFloat(config, Tare + "MarkersHalo", sick ? "15.0" : "25.0", out.halo) && good;
    good = readFloat(config, Tare + "DeltaZThresh", sick ? "160.0" : "250.0", out.deltaZThreshold) && good;
    return readFloat(config, Tare + "PairTolerance", sick ? "32.0" : "45.0", out.pairTolerance) && good;
}

}  // namespace

KL_CloudSettings KL_CloudSettingsOf(const KL_Config& config)
{
    KL_CloudSettings out;
    // The results are not checked in this function: a bad text costs only its own field, which
    // keeps the struct's initial value and not the fallback text given here.
    readInt(config, Protected + "DepthMin", "700", out.depthMin);
    readInt(config, Protected + "DepthMax", "4500", out.depthMax);
    readInt(config, Protected + "SensorCluster.SensorSharedProperties.FlagMask", "0", out.flagMask);
    readFloat(config, Protected + "FloorTolerance", "0.03", out.floorTolerance);
    readFloat(config, Protected + "LeniencyThreshold", "5.0", out.leniencyThreshold);
    static const char* const areaKeys[4] = {"Cx", "Cy", "W", "H"};
    // Both arrays use the order of areaKeys, so index 2 is the width W in each.
    for (int i = 0; i < 4; ++i) {
        readInt(config, Unprotected + "WorkAreaMM." + areaKeys[i], "0", out.workArea[i]);
        readInt(config, Unprotected + "ZoneOfInterestMM." + areaKeys[i], "0", out.zoneOfInterest[i]);
    }
    return out;
}

KL_DropAndClearSettings KL_DropAndClearSettingsOf(const KL_Config& config)
{
    KL_DropAndClearSettings out;
    readStackability(config, out.stackability);
    if (palletTare(config)) {
        // Set before the read so that a PalletHeight that is no number still gives 127. Without
        // pallet tare the field keeps the struct's initial value.
        out.palletHeight = 127.f;
        readFloat(config, Tare + "PalletHeight", "127", out.palletHeight);
    }
    return out;
}

KL_MarkerSettings KL_MarkerSettingsOf(const KL_Config& config, bool sick)
{
    KL_MarkerSettings out;
    out.valid = readInt(config, Tare + "BlobIntensityThreshold", "254", out.blobIntensityThreshold);
    // As in readPairing, the read comes before the old flag, so one pass logs the errors of all
    // these settings.
    out.valid = readInt(config, Tare + "SaturationFlags", sick ? "524290" : "2", out.saturationFlags) && out.valid;
    out.valid = readPairing(config, sick, out) && out.valid;
    if (!out.valid)
        BOOST_LOG_TRIVIAL(error) << "Bad marker settings: no fork marker is found";
    // Only the exact text "right" counts; "Right" is taken as left-handed. Neither this setting
    // nor the difference threshold below affects valid.
    out.rightHanded = text(config, Tare + "MarkersHandedness", "left") == "right";
    readFloat(config, Tare + "MarkersDiffThreshold", "8.0", out.diffThreshold);
    return out;
}

KL_ForkliftSetup KL_ForkliftSetupOf(const KL_Config& config)
{
    KL_ForkliftSetup out;
    readFloat(config, Tare + "BladesHeightMin", "100", out.bladesHeightMin);
    // readPairing reads this setting too, with the same fallback. Change both together, or the two
    // structs disagree when the element is missing.
    readFloat(config, Tare + "BladesHeightMax", "432", out.bladesHeightMax);
    readFloat(config, Tare + "MarkersMinScore", "0.75", out.markersMinScore);
    // Both limits are stored in m/s whatever unit the text names: "10 kph" becomes 2.78.
    out.maxSpeedForward = speedStrToMps(text(config, Protected + "Certification.MaxSpeedFwd", "4.5 mps"));
    out.maxSpeedReverse = speedStrToMps(text(config, Protected + "Certification.MaxSpeedRev", "2.7 mps"));
    readFloat(config, Tare + "XrayPixelSize", "6.35", out.xrayPixelSize);
    readFloat(config, Tare + "BladeInclineDivision", "0.25", out.inclineDivision);
    readFloat(config, Tare + "BladeMinInclineDeg", "-3.5", out.minInclineDeg);
    readFloat(config, Tare + "BladeMaxInclineDeg", "7.5", out.maxInclineDeg);
    return out;
}

KL_ForkliftSettings KL_ForkliftSettingsOf(const KL_Config& config, bool sick)
{
    KL_ForkliftSettings out;
    out.markers = KL_MarkerSettingsOf(config, sick);
    readStackability(config, out.stackability);
    // Read whatever the tare mode is, unlike in KL_DropAndClearSettingsOf; palletTare below
    // carries the mode.
    readFloat(config, Tare + "PalletHeight", "127", out.palletHeight);
    readFloat(config, Tare + "PalletTopDeckThickness", "13", out.topDeck);
    out.palletTare = palletTare(config);
    // Any unit but "in" gives kph, so "cm", "mm" and "m" all do. The speed limits of
    // KL_ForkliftSetup stay in m/s.
    out.speedUnit = text(config, Protected + "Certification.DimUnits", "in") == "in" ? "mph" : "kph";
    return out;
}

KL_DimSettings KL_DimSettingsOf(const KL_Config& config, bool sick)
{
    KL_DimSettings out;
    out.cloud = KL_CloudSettingsOf(config);
    out.dropAndClear = KL_DropAndClearSettingsOf(config);
    out.forkliftSetup = KL_ForkliftSetupOf(config);
    // The sensor family matters only to this part, where it picks the fallbacks of some marker
    // settings.
    out.forklift = KL_ForkliftSettingsOf(config, sick);
    return out;
}

float speedStrToMps(const std::string& speedText)
{
    // Anchored at the start but not at the end, so "10 kph max" still reads as 10 kph.
    static const boost::regex pattern("^\\s*([\\d.]+)\\s*(mps|kph|mph|fpm|fps)");
    // Lower case lets "4.5 MPS" match. The copy has to outlive m, whose sub-matches point into it.
    const std::string lower = boost::algorithm::to_lower_copy(speedText);
    boost::smatch m;
    try {
        if (!boost::regex_search(lower, m, pattern))
            return 4.5f;
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "Speed text not understood: " << e.what();
        return 4.5f;
    }
    float value = 0.f;
    // The pattern's number part also accepts texts such as "1.2.3", so parsing can still fail
    // after a match.
    if (!KL_parseFloat(m[1].str(), value))
        return 4.5f;
    const std::string unit = m[2].str();
    // Factors to m/s, rounded to three decimals: "600 fpm" gives 0.005 * 600 = 3. The last case is
    // mps.
    const float factor = unit == "kph"   ? 0.278f
                         : unit == "mph" ? 0.447f
                         : unit == "fpm" ? 0.005f
                         : unit == "fps" ? 0.305f
                                         : 1.f;
    return factor * value;
}
