/*
 * Builds a nested version 2 document from a flat older one. KL_LoadLegacyConfigFile reads the file
 * into one tree, fills a second one section by section and swaps that into the caller's tree as
 * its last step. The length of the calibration board picks one of two setups, and that choice
 * decides which values are fixed, which are carried over and which sections are filled. Settings
 * travel as text: only the board length and the rectangles are parsed, so a malformed value
 * elsewhere passes through unchanged to whoever reads the new document.
 */
#include "config/kl_legacy_config.h"

#include "utilities/kl_xml.h"

#include <boost/property_tree/xml_parser.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <sstream>

namespace pt = boost::property_tree;

namespace {

// Text at the dotted path, or the default when it is missing or empty.
std::string myGet(const pt::ptree& tree, const std::string& path, const std::string& def)
{
    // An empty element counts as missing here, so a converted setting is empty only where its
    // default is.
    auto value = tree.get_optional<std::string>(path);
    if (!value || value->empty())
        return def;
    return *value;
}

// Child text of one old Sensor element; only a missing child takes the default.
std::string sensorGet(const pt::ptree& sensor, const std::string& key, const std::string& def)
{
    // Unlike in myGet, an empty element stays empty: an empty CalibrationImagesize is not replaced
    // by "0 0".
    auto value = sensor.get_optional<std::string>(key);
    return value ? *value : def;
}

// Only the exact text "1" means calibrated; even "true" becomes "false".
std::string calibratedFlag(const std::string& oldValue)
{
    return oldValue == "1" ? "true" : "false";
}

// Reads the leading whole number and ignores what follows, so "1118 mm" gives 1118.
int boardLength(const std::string& text)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so a leftover ERANGE would otherwise look
    // like an overflow here.
    errno = 0;
    long value = std::strtol(begin, &end, 10);
    if (end == begin)
        return 1118;  // not a number: the usual large board
    // The second test matters where long is wider than int: "3000000000" then parses without an
    // error but would not survive the cast. Either way the result is INT_MAX.
    if (errno == ERANGE || value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// Four integers separated by white space into Cx, Cy, W, H; fields the old
// text lacks take the default rectangle's.
void putRectangle(pt::ptree& tree, const std::string& path, const std::string& text, const std::string& def)
{
    // The default rectangle goes in first and the old text overwrites it from the left: "10 20"
    // over "0 0 1220 1220" gives 10, 20, 1220, 1220.
    long values[4] = {0, 0, 0, 0};
    std::istringstream defaults(def);
    for (long& v : values)
        defaults >> v;
    std::istringstream in(text);
    for (long& v : values) {
        // Read into a separate variable because a failed extraction stores 0 in its target, which
        // would wipe out the default. The first word that is no number ends the reading.
        long parsed;
        if (!(in >> parsed))
            break;
        v = parsed;
    }
    static const char* const names[4] = {"Cx", "Cy", "W", "H"};
    for (int i = 0; i < 4; ++i)
        tree.put(path + "." + names[i], std::to_string(values[i]));
}

// The suffix goes at the end of the old key, as in CertifiedMaxLengthStopNGo. A missing suffixed
// key takes the fixed default, not the value of the key without suffix. Specs is added with
// add_child, so a second call appends a sibling instead of replacing the first.
void addSpecs(pt::ptree& specs, const pt::ptree& old, const std::string& mode, const std::string& suffix)
{
    pt::ptree s;
    s.put("<xmlattr>.ModeOfOp", mode);
    const std::string base = "Configuration.Certified";
    s.put("MaxLength", myGet(old, base + "MaxLength" + suffix, "96"));
    s.put("MaxWidth", myGet(old, base + "MaxWidth" + suffix, "96"));
    s.put("MaxHeight", myGet(old, base + "MaxHeight" + suffix, "96"));
    s.put("MinLength", myGet(old, base + "MinLength" + suffix, "12"));
    s.put("MinWidth", myGet(old, base + "MinWidth" + suffix, "12"));
    s.put("MinHeight", myGet(old, base + "MinHeight" + suffix, "12"));
    s.put("Division", myGet(old, base + "Division" + suffix, "0.5"));
    specs.add_child("Specs", s);
}

}  // namespace

bool KL_LoadLegacyConfigFile(const std::string& path, pt::ptree& tree)
{
    pt::ptree old;
    // Nothing has touched the caller's tree at this point, so a failed read leaves it as it was.
    if (!KL_readXmlFile(path, old)) {
        std::cout << "Failed to load and parse " << path << std::endl;
        return false;
    }

    auto get = [&old](const std::string& key, const std::string& def) {
        return myGet(old, "Configuration." + key, def);
    };

    // A missing, empty or non-numeric length counts as 1118 and so selects the large setup.
    // Exactly 500 is still small.
    const bool large = boardLength(get("StereoCalibrationBoardLMM", "1118")) > 500;

    pt::ptree out;
    out.put("Configuration.<xmlattr>.Version", "2.0");
    // get_child throws when the path is absent, so the Version attribute has to be put first: that
    // creates the Configuration element. The reference stays valid while children are added below
    // it.
    pt::ptree& cfg = out.get_child("Configuration");

    // The large setup ignores the old depth limits and takes fixed ones; only the small setup
    // carries them over.
    cfg.put("ProtectedParameters.DepthMax", large ? std::string("4500") : get("DepthMax", "4500"));
    cfg.put("ProtectedParameters.DepthMin", large ? std::string("700") : get("DepthMin", "700"));
    cfg.put("ProtectedParameters.FloorTolerance", get("ProtrusionFloorTolerance", "0.03"));
    // The default is given twice: once for a missing or empty text, once for single numbers
    // lacking in a text that is there.
    putRectangle(cfg, "UnprotectedParameters.ZoneOfInterestMM", get("Zoi", "0 0 1220 1220"), "0 0 1220 1220");
    putRectangle(cfg, "UnprotectedParameters.WorkAreaMM", get("WorkArea", "0 0 2745 2745"), "0 0 2745 2745");
    cfg.put("ProtectedParameters.EdgeThreshold", get("EdgeThreshold", "0.3"));

    const std::string cert = "ProtectedParameters.Certification.";
    cfg.put(cert + "CertificateType", get("CertificateType", ""));
    cfg.put(cert + "CertificateNo", get("CertificateNo", ""));
    cfg.put(cert + "DimUnits", get("DimUnits", "in"));
    cfg.put(cert + "DimRounding", get("CertifiedDimRounding", "0"));
    cfg.put(cert + "OperationNote", get("CertifiedOperationNote", ""));
    cfg.put(cert + "MinTemp", get("CertifiedMinTemp", "0"));
    cfg.put(cert + "MaxTemp", get("CertifiedMaxTemp", "40"));
    // Created in both setups, but it stays without Specs for the small board.
    pt::ptree& specs = cfg.put_child(cert + "DimensioningSpecs", pt::ptree());
    if (large) {
        addSpecs(specs, old, "Drop and Clear", "");
        addSpecs(specs, old, "Stop and Go", "StopNGo");
    }

    pt::ptree& tare = cfg.put_child("ProtectedParameters.TareParameters", pt::ptree());
    if (large) {
        // This mode does not contain "Pallet", so KL_DropAndClearSettingsOf leaves the pallet
        // height alone for converted documents.
        tare.put("TareMode", "AutodetectForktruck");
        tare.put("PalletHeight", "127");
        tare.put("PalletTopDeckThickness", "13");
        tare.put("MarkersDistance", get("SGMarkersDistance", "785"));
        tare.put("MarkersLocations", get("SGMarkersLocations", "0 -135 500"));
        tare.put("BladesWidth", get("SGBladesWidthMM", "700"));
        tare.put("BladesHeightMin", get("SGBladesHeightMinMM", "100"));
        tare.put("BladesHeightMax", get("SGBladesHeightManMM", "432"));
        // The fallback here is 7, while KL_ForkliftSetupOf uses 7.5 when the element is missing.
        // Since the element is always written for the large setup, that other fallback does not
        // apply to it.
        tare.put("BladeMaxInclineDeg", get("SGBladeMaxInclineDeg", "7"));
        tare.put("CentroidMinSize", get("SGCentroidMinSize", "5"));
        tare.put("CentroidMaxSize", get("SGCentroidMaxSize", "70"));
        tare.put("CentroidAspectRatio", get("SGCentroidAspectRatio", "0.6"));
        // Fixed, whatever the old document holds. Being written out, it also takes the place of
        // the 254 that KL_MarkerSettingsOf falls back on.
        tare.put("BlobIntensityThreshold", "400");
    } else {
        // No other tare setting is written for the small setup, so readers use their own
        // fallbacks.
        tare.put("TareMode", "None");
    }

    const std::string ref = "ProtectedParameters.ReferenceCamView.";
    cfg.put(ref + "DataType", "VIRTUAL");
    cfg.put(ref + "IsCalibrated", calibratedFlag(get("DepthCalibrationIsCalibrated", "0")));
    cfg.put(ref + "CalibrationScore", get("DepthCalibrationScore", "0"));
    cfg.put(ref + "ImageSize", get("DepthCalibrationImagesize", "0 0"));
    cfg.put(ref + "ImageCenter", get("DepthCalibrationImageCenter", "0 0"));
    cfg.put(ref + "FocLength", get("DepthCalibrationFocLength", "400"));
    cfg.put(ref + "Location", get("DepthCalibrationLocation", "0 0 0"));
    cfg.put(ref + "Orientation", get("DepthCalibrationOrientation", "1 0 0 0 1 0 0 0 1"));
    cfg.put(ref + "LensDistortions", get("DepthCalibrationDistortions", ""));

    pt::ptree& cluster = cfg.put_child("ProtectedParameters.SensorCluster", pt::ptree());
    // The hardware model follows from the board length alone; no old setting names it.
    cluster.put("<xmlattr>.HwModel", large ? "IFM_O3D3" : "INTEL_D415");
    cluster.put("<xmlattr>.TrackerId", get("RemoteSensorTrackingId", "0"));

    pt::ptree& calib = cluster.put_child("CalibrationParameters", pt::ptree());
    calib.put("<xmlattr>.CalibrationType", "CHECKERBOARD");
    calib.put("NeedsRadialRectification", "false");
    calib.put("MinNbFrames", "4");
    calib.put("ComputeCxCyDistCoeffs", large ? "true" : "false");
    calib.put("RmsThreshold", "0.5");
    calib.put("ReferenceHeight", large ? "3353" : "600");
    calib.put("ReferenceFocalLength", large ? "400" : "600");
    // The old length (L) becomes the width and the old width (W) the height, for the block counts
    // and the millimetres alike.
    calib.put("CheckerBoard.BlocksWidth", get("StereoCalibrationBoardBlocksL", "8"));
    calib.put("CheckerBoard.BlocksHeight", get("StereoCalibrationBoardBlocksW", "7"));
    // The text is copied as it stands: a non-numeric length selects the large setup above but
    // still arrives here unchanged.
    calib.put("CheckerBoard.WidthMM", get("StereoCalibrationBoardLMM", "1118"));
    calib.put("CheckerBoard.HeightMM", get("StereoCalibrationBoardWMM", "982"));
    calib.put("CheckerBoard.ThicknessMM", get("CalibrationObjectHeight", "5"));

    // Without a RemoteSensors element the cluster simply gets no Sensor children.
    if (auto remote = old.get_child_optional("Configuration.RemoteSensors")) {
        for (const auto& entry : *remote) {
            // The children also include entries such as attributes and comments, which the XML
            // parser stores as nodes of their own.
            if (entry.first != "Sensor")
                continue;
            const pt::ptree& s = entry.second;
            pt::ptree sensor;
            sensor.put("Id", sensorGet(s, "Id", "-1"));
            // For the small setup the element is left out altogether, not written empty.
            if (large)
                sensor.put("DeviceConfig.IpHostname", sensorGet(s, "IpHostname", ""));
            sensor.put("DeviceConfig.SerialNo", sensorGet(s, "SerialNo", ""));
            sensor.put("CamView.DataType", "XYZIF");
            sensor.put("CamView.IsCalibrated", calibratedFlag(sensorGet(s, "CalibrationIsCalibrated", "0")));
            sensor.put("CamView.CalibrationScore", sensorGet(s, "CalibrationScore", "0"));
            sensor.put("CamView.ImageSize", sensorGet(s, "CalibrationImagesize", "0 0"));
            sensor.put("CamView.ImageCenter", sensorGet(s, "CalibrationImageCenter", "0 0"));
            sensor.put("CamView.FocLength", sensorGet(s, "CalibrationFocLength", "352"));
            sensor.put("CamView.Location", sensorGet(s, "CalibrationLocation", "0 0 0"));
            sensor.put("CamView.Orientation", sensorGet(s, "CalibrationOrientation", "1 0 0 0 1 0 0 0 1"));
            sensor.put("CamView.LensDistortions", sensorGet(s, "CalibrationDistortions", ""));
            // add_child keeps one Sensor element for each old one, in document order; put_child
            // would overwrite the first each time.
            cluster.add_child("Sensor", sensor);
        }
    }

    const std::string mot = "UnprotectedParameters.MotionDetection.";
    cfg.put(mot + "LambdaUp", get("LpMotionUp", "0.9"));
    cfg.put(mot + "LambdaDown", get("LpMotionDn", "0.5"));
    // Fixed, like the display settings below, while the other motion values come from the old
    // document when it has them.
    cfg.put(mot + "DepthTolerance", "0.03");
    cfg.put(mot + "Threshold", get("LockMotionThreshold", "0.01"));
    const std::string disp = "UnprotectedParameters.DisplaySettings.";
    cfg.put(disp + "OperatorDisplayUrl", "/certified/displays/touchdisplay_v2.php?scanbutton=default");
    cfg.put(disp + "CustomerDisplayUrl", "/certified/displays/touchdisplay_v2.php?pgtype=customer");
    cfg.put(disp + "OperatorDisplayQrCodeFormat", "");

    // Swapping last means the caller sees either the old tree or the complete new one, and no copy
    // is made. The caller's former content is freed with out.
    tree.swap(out);
    return true;
}
