#include "config/kl_legacy_config.h"

#include <boost/property_tree/xml_parser.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <sstream>

namespace pt = boost::property_tree;

namespace {

pt::ptree::path_type dotted(const std::string& path)
{
    return pt::ptree::path_type(path, '.');
}

// Text at the dotted path, or the default when it is missing or empty.
std::string myGet(const pt::ptree& tree, const std::string& path, const std::string& def)
{
    auto value = tree.get_optional<std::string>(dotted(path));
    if (!value || value->empty())
        return def;
    return *value;
}

// Child text of one old Sensor element; only a missing child takes the default.
std::string sensorGet(const pt::ptree& sensor, const std::string& key, const std::string& def)
{
    auto value = sensor.get_optional<std::string>(dotted(key));
    return value ? *value : def;
}

std::string calibratedFlag(const std::string& oldValue)
{
    return oldValue == "1" ? "true" : "false";
}

int boardLength(const std::string& text)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(begin, &end, 10);
    if (end == begin)
        return 1118;  // not a number: the usual large board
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
    long values[4] = {0, 0, 0, 0};
    std::istringstream defaults(def);
    for (long& v : values)
        defaults >> v;
    std::istringstream in(text);
    for (long& v : values) {
        long parsed;
        if (!(in >> parsed))
            break;
        v = parsed;
    }
    static const char* const names[4] = {"Cx", "Cy", "W", "H"};
    for (int i = 0; i < 4; ++i)
        tree.put(dotted(path + "." + names[i]), std::to_string(values[i]));
}

void addSpecs(pt::ptree& specs, const pt::ptree& old, const std::string& mode, const std::string& suffix)
{
    pt::ptree s;
    s.put(dotted("<xmlattr>.ModeOfOp"), mode);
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
    try {
        pt::read_xml(path, old, pt::xml_parser::trim_whitespace);
    } catch (const std::exception&) {
        std::cout << "Failed to load and parse " << path << std::endl;
        return false;
    }

    auto get = [&old](const std::string& key, const std::string& def) {
        return myGet(old, "Configuration." + key, def);
    };

    const bool large = boardLength(get("StereoCalibrationBoardLMM", "1118")) > 500;

    pt::ptree out;
    out.put(dotted("Configuration.<xmlattr>.Version"), "2.0");
    pt::ptree& cfg = out.get_child("Configuration");

    cfg.put(dotted("ProtectedParameters.DepthMax"), large ? std::string("4500") : get("DepthMax", "4500"));
    cfg.put(dotted("ProtectedParameters.DepthMin"), large ? std::string("700") : get("DepthMin", "700"));
    cfg.put(dotted("ProtectedParameters.FloorTolerance"), get("ProtrusionFloorTolerance", "0.03"));
    putRectangle(cfg, "UnprotectedParameters.ZoneOfInterestMM", get("Zoi", "0 0 1220 1220"), "0 0 1220 1220");
    putRectangle(cfg, "UnprotectedParameters.WorkAreaMM", get("WorkArea", "0 0 2745 2745"), "0 0 2745 2745");
    cfg.put(dotted("ProtectedParameters.EdgeThreshold"), get("EdgeThreshold", "0.3"));

    const std::string cert = "ProtectedParameters.Certification.";
    cfg.put(dotted(cert + "CertificateType"), get("CertificateType", ""));
    cfg.put(dotted(cert + "CertificateNo"), get("CertificateNo", ""));
    cfg.put(dotted(cert + "DimUnits"), get("DimUnits", "in"));
    cfg.put(dotted(cert + "DimRounding"), get("CertifiedDimRounding", "0"));
    cfg.put(dotted(cert + "OperationNote"), get("CertifiedOperationNote", ""));
    cfg.put(dotted(cert + "MinTemp"), get("CertifiedMinTemp", "0"));
    cfg.put(dotted(cert + "MaxTemp"), get("CertifiedMaxTemp", "40"));
    pt::ptree& specs = cfg.put_child(dotted(cert + "DimensioningSpecs"), pt::ptree());
    if (large) {
        addSpecs(specs, old, "Drop and Clear", "");
        addSpecs(specs, old, "Stop and Go", "StopNGo");
    }

    pt::ptree& tare = cfg.put_child(dotted("ProtectedParameters.TareParameters"), pt::ptree());
    if (large) {
        tare.put("TareMode", "AutodetectForktruck");
        tare.put("PalletHeight", "127");
        tare.put("PalletTopDeckThickness", "13");
        tare.put("MarkersDistance", get("SGMarkersDistance", "785"));
        tare.put("MarkersLocations", get("SGMarkersLocations", "0 -135 500"));
        tare.put("BladesWidth", get("SGBladesWidthMM", "700"));
        tare.put("BladesHeightMin", get("SGBladesHeightMinMM", "100"));
        tare.put("BladesHeightMax", get("SGBladesHeightManMM", "432"));
        tare.put("BladeMaxInclineDeg", get("SGBladeMaxInclineDeg", "7"));
        tare.put("CentroidMinSize", get("SGCentroidMinSize", "5"));
        tare.put("CentroidMaxSize", get("SGCentroidMaxSize", "70"));
        tare.put("CentroidAspectRatio", get("SGCentroidAspectRatio", "0.6"));
        tare.put("BlobIntensityThreshold", "400");
    } else {
        tare.put("TareMode", "None");
    }

    const std::string ref = "ProtectedParameters.ReferenceCamView.";
    cfg.put(dotted(ref + "DataType"), "VIRTUAL");
    cfg.put(dotted(ref + "IsCalibrated"), calibratedFlag(get("DepthCalibrationIsCalibrated", "0")));
    cfg.put(dotted(ref + "CalibrationScore"), get("DepthCalibrationScore", "0"));
    cfg.put(dotted(ref + "ImageSize"), get("DepthCalibrationImagesize", "0 0"));
    cfg.put(dotted(ref + "ImageCenter"), get("DepthCalibrationImageCenter", "0 0"));
    cfg.put(dotted(ref + "FocLength"), get("DepthCalibrationFocLength", "400"));
    cfg.put(dotted(ref + "Location"), get("DepthCalibrationLocation", "0 0 0"));
    cfg.put(dotted(ref + "Orientation"), get("DepthCalibrationOrientation", "1 0 0 0 1 0 0 0 1"));
    cfg.put(dotted(ref + "LensDistortions"), get("DepthCalibrationDistortions", ""));

    pt::ptree& cluster = cfg.put_child(dotted("ProtectedParameters.SensorCluster"), pt::ptree());
    cluster.put(dotted("<xmlattr>.HwModel"), large ? "IFM_O3D3" : "INTEL_D415");
    cluster.put(dotted("<xmlattr>.TrackerId"), get("RemoteSensorTrackingId", "0"));

    pt::ptree& calib = cluster.put_child("CalibrationParameters", pt::ptree());
    calib.put(dotted("<xmlattr>.CalibrationType"), "CHECKERBOARD");
    calib.put("NeedsRadialRectification", "false");
    calib.put("MinNbFrames", "4");
    calib.put("ComputeCxCyDistCoeffs", large ? "true" : "false");
    calib.put("RmsThreshold", "0.5");
    calib.put("ReferenceHeight", large ? "3353" : "600");
    calib.put("ReferenceFocalLength", large ? "400" : "600");
    calib.put(dotted("CheckerBoard.BlocksWidth"), get("StereoCalibrationBoardBlocksL", "8"));
    calib.put(dotted("CheckerBoard.BlocksHeight"), get("StereoCalibrationBoardBlocksW", "7"));
    calib.put(dotted("CheckerBoard.WidthMM"), get("StereoCalibrationBoardLMM", "1118"));
    calib.put(dotted("CheckerBoard.HeightMM"), get("StereoCalibrationBoardWMM", "982"));
    calib.put(dotted("CheckerBoard.ThicknessMM"), get("CalibrationObjectHeight", "5"));

    if (auto remote = old.get_child_optional(dotted("Configuration.RemoteSensors"))) {
        for (const auto& entry : *remote) {
            if (entry.first != "Sensor")
                continue;
            const pt::ptree& s = entry.second;
            pt::ptree sensor;
            sensor.put("Id", sensorGet(s, "Id", "-1"));
            if (large)
                sensor.put(dotted("DeviceConfig.IpHostname"), sensorGet(s, "IpHostname", ""));
            sensor.put(dotted("DeviceConfig.SerialNo"), sensorGet(s, "SerialNo", ""));
            sensor.put(dotted("CamView.DataType"), "XYZIF");
            sensor.put(dotted("CamView.IsCalibrated"), calibratedFlag(sensorGet(s, "CalibrationIsCalibrated", "0")));
            sensor.put(dotted("CamView.CalibrationScore"), sensorGet(s, "CalibrationScore", "0"));
            sensor.put(dotted("CamView.ImageSize"), sensorGet(s, "CalibrationImagesize", "0 0"));
            sensor.put(dotted("CamView.ImageCenter"), sensorGet(s, "CalibrationImageCenter", "0 0"));
            sensor.put(dotted("CamView.FocLength"), sensorGet(s, "CalibrationFocLength", "352"));
            sensor.put(dotted("CamView.Location"), sensorGet(s, "CalibrationLocation", "0 0 0"));
            sensor.put(dotted("CamView.Orientation"), sensorGet(s, "CalibrationOrientation", "1 0 0 0 1 0 0 0 1"));
            sensor.put(dotted("CamView.LensDistortions"), sensorGet(s, "CalibrationDistortions", ""));
            cluster.add_child("Sensor", sensor);
        }
    }

    const std::string mot = "UnprotectedParameters.MotionDetection.";
    cfg.put(dotted(mot + "LambdaUp"), get("LpMotionUp", "0.9"));
    cfg.put(dotted(mot + "LambdaDown"), get("LpMotionDn", "0.5"));
    cfg.put(dotted(mot + "DepthTolerance"), "0.03");
    cfg.put(dotted(mot + "Threshold"), get("LockMotionThreshold", "0.01"));
    const std::string disp = "UnprotectedParameters.DisplaySettings.";
    cfg.put(dotted(disp + "OperatorDisplayUrl"), "/certified/displays/touchdisplay_v2.php?scanbutton=default");
    cfg.put(dotted(disp + "CustomerDisplayUrl"), "/certified/displays/touchdisplay_v2.php?pgtype=customer");
    cfg.put(dotted(disp + "OperatorDisplayQrCodeFormat"), "");

    tree.swap(out);
    return true;
}
