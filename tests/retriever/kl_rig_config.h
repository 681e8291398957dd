#pragma once
// The appliance's stored configuration for the cameras of a simulated rig
// (those of its first camera's family): one sensor per camera (Ids 1, 2, ...)
// at its address, the camera model at the true pose, and no scale or RFID
// reader to probe. Saved certified, so the certification log tells its whole
// story.
#include "config/kl_config.h"
#include "sensors/kl_sensor_cluster.h"
#include "sim/kl_sim_rig.h"
#include "sim/kl_sim_scene_file.h"

#include <boost/property_tree/ptree.hpp>

#include <string>

inline void KL_StoreRigConfiguration(const KL_SimRig& rig, bool calibrated)
{
    const KL_SimFamily family = rig.cameras.empty() ? KL_SimFamily::Ifm : rig.cameras.front().family;
    KL_Config config(KL_Config::configPath(), false);
    boost::property_tree::ptree& doc = config.m_config;
    doc.put("Configuration.ProtectedParameters.SensorCluster.<xmlattr>.HwModel",
            family == KL_SimFamily::Sick ? "SICKVIZ" : "IFM_O3D3");
    doc.put("Configuration.UnprotectedParameters.RfidParameters.ReaderType", "NONE");
    doc.put("Configuration.UnprotectedParameters.ScaleParameters.ScaleType", "NONE");
    doc.erase("Configuration.CalibrationData");
    boost::property_tree::ptree reference;
    if (calibrated) {
        reference.put("DataType", "VIRTUAL");
        reference.put("IsCalibrated", "true");
        reference.put("ImageSize", "640 480");
        reference.put("ImageCenter", "320 240");
        reference.put("FocLength", "400");
        reference.put("Location", "0 0 3353");
        reference.put("Orientation", "1 0 0 0 -1 0 0 0 -1");
    }
    KL_SensorCluster cluster(config);
    int id = 0;
    for (const KL_SimCamera& camera : rig.cameras) {
        if (camera.family != family)
            continue;
        boost::property_tree::ptree sensor;
        sensor.put("Id", ++id);
        sensor.put("DeviceConfig.IpHostname", camera.address);
        // An ifm camera's serial number carries its MAC's last three bytes.
        const std::string& mac = camera.mac;
        if (family == KL_SimFamily::Sick)
            sensor.put("DeviceConfig.SerialNo", camera.serial);
        else if (mac.size() == 17)
            sensor.put("DeviceConfig.SerialNo",
                       "O3D303-" + mac.substr(9, 2) + "-" + mac.substr(12, 2) + "-" + mac.substr(15, 2));
        boost::property_tree::ptree view = camera.camViewTree();
        view.put("IsCalibrated", calibrated ? "true" : "false");
        sensor.put_child("CamView", view);
        cluster.addSensor(sensor);
    }
    cluster.saveToConfig(config);
    // The cluster stores the reference view it loaded (none): the top-down
    // view goes in afterwards.
    if (calibrated)
        doc.put_child("Configuration.CalibrationData.ReferenceCamView", reference);
    config.saveToFile(KL_Config::configPath(), true);
}

// Two ifm cameras 3 m above an empty floor, stored as the appliance's
// configuration with the reader type given (the factory's ReaderType).
inline void KL_StoreFloorRig(const std::string& readerType = "NONE")
{
    static const char* const rigText = R"({
      "seed": 3,
      "cameras": [
        {"name": "left", "family": "ifm", "address": "127.0.0.1", "mac": "00:02:01:40:7C:31",
         "firmware": "1.23.1522", "position": [-600, 0, 3000], "lookingDown": {"yaw": 0, "tilt": 4}},
        {"name": "right", "family": "ifm", "address": "127.0.0.32", "mac": "00:02:01:40:7C:32",
         "firmware": "1.23.1522", "position": [600, 30, 2980], "lookingDown": {"yaw": 2, "tilt": -3}}
      ],
      "objects": [{"type": "floor", "reflectivity": 0.3}]
    })";
    KL_SimRig rig;
    std::string error;
    if (!KL_ParseSimScene(rigText, rig, error))
        return;
    KL_StoreRigConfiguration(rig, true);
    if (readerType != "NONE") {
        KL_Config config(KL_Config::configPath(), true);
        config.m_config.put("Configuration.UnprotectedParameters.RfidParameters.ReaderType", readerType);
        config.saveToFile(KL_Config::configPath(), true);
    }
}
