// Secret settings (the cameras' and the RFID tags' passwords, the credentials
// of URLs) stay out of what the configuration shows, logs and records.
#include "config/kl_config.h"
#include "tests/common/kl_fake_sudo.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_test_root.h"

#include <gtest/gtest.h>

namespace pt = boost::property_tree;

TEST(ConfigSecrets, RemovedAtAnyDepthAndNothingElse)
{
    pt::ptree doc;
    doc.put("Configuration.ProtectedParameters.SensorCluster.SensorSharedProperties.ServicePassword", "S3CRET");
    doc.put("Configuration.ProtectedParameters.SensorCluster.SensorSharedProperties.FrameRate", "30");
    doc.put("ServicePassword", "top");
    KL_Config::removeSecrets(doc);
    EXPECT_FALSE(doc.get_optional<std::string>("ServicePassword"));
    EXPECT_FALSE(doc.get_optional<std::string>(
        "Configuration.ProtectedParameters.SensorCluster.SensorSharedProperties.ServicePassword"));
    EXPECT_EQ(doc.get<std::string>("Configuration.ProtectedParameters.SensorCluster.SensorSharedProperties.FrameRate"),
              "30");
}

TEST(ConfigSecrets, TheCertificationLogRecordsAChangedSectionWithoutThePassword)
{
    KL_TestRoot root;
    KL_FakeSudo sudo;
    KL_Config config(KL_Config::configPath());
    ASSERT_TRUE(config.saveToFile(KL_Config::configPath(), true));
    config.m_config.put("Configuration.ProtectedParameters.SensorCluster.SensorSharedProperties.ServicePassword",
                        "S3CRET_PW");
    ASSERT_TRUE(config.saveToFile(KL_Config::configPath(), true));
    const std::string log = root.read("/var/protected/karlon/CERTLOG");
    EXPECT_NE(log.find("<name>SensorCluster</name>"), std::string::npos) << "the change is recorded";
    EXPECT_EQ(log.find("S3CRET_PW"), std::string::npos);
    EXPECT_NE(root.read("/var/protected/karlon/config.xml").find("S3CRET_PW"), std::string::npos)
        << "the document itself keeps the setting";
}

TEST(ConfigSecrets, EveryCredentialKeyGoesAndUrlsLoseTheirUserAndPassword)
{
    pt::ptree doc;
    const char* const secrets[] = {
        "Configuration.ProtectedParameters.SensorCluster.SensorSharedProperties.ServicePassword",
        "Configuration.ProtectedParameters.SensorCluster.SensorSharedProperties.Password",
        "Configuration.UnprotectedParameters.RfidParameters.AccessPassword",
    };
    for (const char* key : secrets)
        doc.put(key, "S3CRET");
    const struct {
        const char* key;
        const char* value;
        const char* shown;
    } urls[] = {
        {"Configuration.UnprotectedParameters.ExternalCameras.ExternalCamera.Path", "rtsp://u:S3CRET@10.0.0.8/s",
         "rtsp://***@10.0.0.8/s"},
        {"Configuration.UnprotectedParameters.ExternalCameras.Other.Path", "rtsp://10.0.0.9/s", "rtsp://10.0.0.9/s"},
        {"Configuration.UnprotectedParameters.Display.Url", "/certified/displays/touchdisplay_v2.php?a=b@c",
         "/certified/displays/touchdisplay_v2.php?a=b@c"},
    };
    for (const auto& u : urls)
        doc.put(u.key, u.value);
    doc.put("Configuration.UnprotectedParameters.RfidParameters.TxPower", "100");

    KL_Config::removeSecrets(doc);
    for (const char* key : secrets)
        EXPECT_FALSE(doc.get_optional<std::string>(key)) << key;
    for (const auto& u : urls)
        EXPECT_EQ(doc.get<std::string>(u.key, ""), u.shown) << u.key;
    EXPECT_EQ(doc.get<std::string>("Configuration.UnprotectedParameters.RfidParameters.TxPower", ""), "100");
}

TEST(ConfigSecrets, AnOverrideLogsNoCredential)
{
    KL_TestRoot root;
    KL_LogCapture log;
    KL_Config config;
    pt::ptree override;
    override.put("ProtectedParameters.SensorCluster.SensorSharedProperties.Password", "S3CRET");
    override.put("UnprotectedParameters.ExternalCameras.ExternalCamera.Path", "rtsp://u:S3CRET@10.0.0.8/s");
    override.put("UnprotectedParameters.RfidParameters.TxPower", "90");
    config.overrideConfig(override, "Configuration");
    EXPECT_EQ(log.count("S3CRET"), 0);
    EXPECT_EQ(log.count("Overriding [Configuration.ProtectedParameters.SensorCluster.SensorSharedProperties.Password]"
                        " to ***"),
              1);
    EXPECT_EQ(log.count("to rtsp://***@10.0.0.8/s"), 1);
    EXPECT_EQ(log.count("Overriding [Configuration.UnprotectedParameters.RfidParameters.TxPower] to 90"), 1);
    // The configuration in force carries them all the same.
    EXPECT_EQ(config.m_config.get<std::string>(
                  "Configuration.ProtectedParameters.SensorCluster.SensorSharedProperties.Password", ""),
              "S3CRET");
}
