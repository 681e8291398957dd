// Secret settings (the cameras' service password) stay out of what the
// configuration shows and records.
#include "config/kl_config.h"
#include "tests/common/kl_fake_sudo.h"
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
