// The usual edit cycle of an installer, through the real commands:
// -getconfig, edit, -setconfig, and -cdget, edit, -cdset. What the commands
// show leaves the credentials out (or masks them in URLs); what comes back
// keeps the stored ones unless a new value or the removal form is given,
// and certifies only what changed.
#include "tests/app/kl_tracker_run.h"
#include "tests/common/kl_case_name.h"
#include "tests/common/kl_fake_sudo.h"
#include "tests/common/kl_test_root.h"
#include "tests/common/kl_xml_text.h"
#include "utilities/kl_xml.h"

#include <boost/optional.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <utility>
#include <vector>

namespace pt = boost::property_tree;

namespace {

// Every credential below ends so: none of them may be shown anywhere.
const char* const kSecretMark = "Zq7x";

const std::string kShared = "ProtectedParameters.SensorCluster.SensorSharedProperties.";
const std::string kServicePassword = kShared + "ServicePassword";
const std::string kPassword = kShared + "Password";
const std::string kAccessPassword = "UnprotectedParameters.RfidParameters.AccessPassword";
const std::string kCameraPath = "UnprotectedParameters.ExternalCameras.ExternalCamera.Path";
const std::string kMarkersMinScore = "ProtectedParameters.TareParameters.MarkersMinScore";

// Keys below Configuration (of a document) or below CaptureDefinitionDetail
// (of a definition), with their stored values.
using Values = std::vector<std::pair<std::string, boost::optional<std::string>>>;

const Values kStored = {
    {kServicePassword, std::string("svc-Zq7x")},
    {kPassword, std::string("ifm-Zq7x")},
    {kAccessPassword, std::string("acc-Zq7x")},
    {kCameraPath, std::string("rtsp://admin:cam-Zq7x@10.0.0.8:554/stream1")},
};

const std::string kOverride = "ConfigurationOverride.UnprotectedParameters.";
const std::string kDefinitionPassword = kOverride + "RfidParameters.AccessPassword";
const std::string kDefinitionPower = kOverride + "RfidParameters.TxPower";
const std::string kDefinitionPath = kOverride + "ExternalCameras.ExternalCamera.Path";

const Values kStoredDefinition = {
    {kDefinitionPassword, std::string("def-Zq7x")},
    {kDefinitionPower, std::string("80")},
    {kDefinitionPath, std::string("rtsp://op:def-Zq7x@10.0.0.9/live")},
};

const char* const kDefinition =
    "<CaptureDefinitionDetail Name=\"cam\"><ConfigurationOverride><UnprotectedParameters><RfidParameters>"
    "<AccessPassword>def-Zq7x</AccessPassword><TxPower>80</TxPower></RfidParameters><ExternalCameras>"
    "<ExternalCamera Name=\"Door\"><Path>rtsp://op:def-Zq7x@10.0.0.9/live</Path></ExternalCamera>"
    "</ExternalCameras></UnprotectedParameters></ConfigurationOverride><LowResImages/></CaptureDefinitionDetail>";

// One edit of what a command showed, and what the store holds afterwards.
struct Edit {
    const char* name;
    std::function<void(pt::ptree&)> edit;  // on the shown tree, at the keys' level
    Values changed;                        // stored values that differ from before (none: the key is gone)
    std::vector<std::string> records;      // sections the certified save records
};

void PrintTo(const Edit& c, std::ostream* os)
{
    *os << c.name;
}

std::function<void(pt::ptree&)> put(const std::string& key, const std::string& value)
{
    return [key, value](pt::ptree& tree) { tree.put(key, value); };
}

std::function<void(pt::ptree&)> removal(const std::string& key)
{
    return [key](pt::ptree& tree) { tree.put_child(key, KL_ParseXmlText("<X Remove=\"true\"/>").get_child("X")); };
}

class CredentialRoundTrip : public ::testing::TestWithParam<Edit> {
protected:
    void SetUp() override
    {
        // Stored as an installer would, through the commands.
        pt::ptree doc = KL_ParseXmlText(KL_RunTracker({"-getconfig"}).out);
        for (const auto& entry : kStored)
            doc.put("Configuration." + entry.first, *entry.second);
        ASSERT_EQ(setconfig(doc).status, 0);
        ASSERT_EQ(run({"-cdset", kDefinition}).status, 0);
        sudo.clear();
    }
    // A run whose output and log show no credential.
    KL_TrackerRun run(const std::vector<std::string>& args)
    {
        KL_TrackerRun r = KL_RunTracker(args);
        EXPECT_EQ(r.out.find(kSecretMark), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(kSecretMark), std::string::npos) << r.err;
        return r;
    }
    KL_TrackerRun setconfig(const pt::ptree& doc)
    {
        std::ostringstream text;
        pt::write_xml(text, doc);
        root.write("/data/karlon/c.xml", text.str());
        return run({"-setconfig", root.path("/data/karlon/c.xml")});
    }
    pt::ptree stored() const { return KL_ParseXmlText(root.read(kConfig)); }
    pt::ptree storedDefinition() const
    {
        const pt::ptree doc = stored();
        for (const auto& item : doc.get_child("Configuration.UnprotectedParameters.CaptureDefinitions"))
            if (item.second.get<std::string>("<xmlattr>.Name", "") == "cam")
                return item.second;
        ADD_FAILURE() << "no definition cam";
        return pt::ptree();
    }
    // The stored values, expected as before except the changed ones.
    static void expectValues(const pt::ptree& tree, const std::string& prefix, Values expected, const Values& changed)
    {
        for (const auto& change : changed)
            for (auto& entry : expected)
                if (entry.first == change.first)
                    entry.second = change.second;
        for (const auto& entry : expected)
            EXPECT_EQ(tree.get_optional<std::string>(prefix + entry.first), entry.second) << entry.first;
    }
    // The sections recorded since the lines given, none showing a credential.
    std::vector<std::string> recordsSince(size_t lines) const
    {
        std::vector<std::string> names;
        const auto all = root.lines(kCertLog);
        for (size_t n = lines; n < all.size(); ++n) {
            EXPECT_EQ(all[n].find(kSecretMark), std::string::npos) << all[n];
            names.push_back(KL_ParseXmlText(all[n]).get<std::string>("cert_log_record.name"));
        }
        return names;
    }

    KL_TestRoot root;
    KL_FakeSudo sudo;
};

class ConfigRoundTrip : public CredentialRoundTrip {};

TEST_P(ConfigRoundTrip, KeepsWhatIsNotGivenAnewAndCertifiesOnlyChanges)
{
    const Edit& c = GetParam();
    const std::string before = root.read(kConfig);
    const size_t lines = root.lines(kCertLog).size();

    KL_TrackerRun shown = run({"-getconfig"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    pt::ptree doc = KL_ParseXmlText(shown.out);
    pt::ptree& configuration = doc.get_child("Configuration");
    c.edit(configuration);
    ASSERT_EQ(setconfig(doc).status, 0);

    expectValues(stored(), "Configuration.", kStored, c.changed);
    EXPECT_EQ(recordsSince(lines), c.records);
    if (c.changed.empty() && c.records.empty()) {
        EXPECT_EQ(before, root.read(kConfig)) << "nothing written";
        EXPECT_TRUE(sudo.calls().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigRoundTrip,
    ::testing::Values(
        Edit{"NothingEdited", [](pt::ptree&) {}, {}, {}},
        Edit{"AnUnrelatedValue", put(kMarkersMinScore, "0.8"), {}, {"TareParameters"}},
        Edit{"TheMaskGivenForEachPassword",
             [](pt::ptree& t) {
                 for (const auto& key : {kServicePassword, kPassword, kAccessPassword})
                     t.put(key, "***");
             },
             {},
             {}},
        Edit{"ANewPassword", put(kPassword, "new-Zq7x"), {{kPassword, std::string("new-Zq7x")}}, {"SensorCluster"}},
        Edit{"APasswordRemoved", removal(kServicePassword), {{kServicePassword, boost::none}}, {"SensorCluster"}},
        Edit{"TheTagPasswordRemoved", removal(kAccessPassword), {{kAccessPassword, boost::none}}, {}},
        Edit{"TheUrlsPathEdited",
             put(kCameraPath, "rtsp://***@10.0.0.8:554/stream2"),
             {{kCameraPath, std::string("rtsp://admin:cam-Zq7x@10.0.0.8:554/stream2")}},
             {}},
        Edit{"TheUrlPointedAtAnotherHost",
             put(kCameraPath, "rtsp://***@10.0.0.66:554/stream1"),
             {{kCameraPath, std::string("rtsp://10.0.0.66:554/stream1")}},
             {}},
        Edit{"TheUrlsCredentialsRemoved",
             put(kCameraPath, "rtsp://10.0.0.8:554/stream1"),
             {{kCameraPath, std::string("rtsp://10.0.0.8:554/stream1")}},
             {}},
        Edit{"TheUrlsCredentialsChanged",
             put(kCameraPath, "rtsp://admin:new-Zq7x@10.0.0.8:554/stream1"),
             {{kCameraPath, std::string("rtsp://admin:new-Zq7x@10.0.0.8:554/stream1")}},
             {}}),
    KL_CaseName());

class DefinitionRoundTrip : public CredentialRoundTrip {};

TEST_P(DefinitionRoundTrip, KeepsWhatIsNotGivenAnew)
{
    const Edit& c = GetParam();
    const std::string before = root.read(kConfig);
    const size_t lines = root.lines(kCertLog).size();

    KL_TrackerRun shown = run({"-cdget", "cam"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    pt::ptree doc = KL_ParseXmlText(shown.out);
    c.edit(doc.get_child("CaptureDefinitionDetail"));
    KL_TrackerRun set = run({"-cdset", KL_oneLineXml(doc)});
    ASSERT_EQ(set.status, 0) << set.err;

    expectValues(storedDefinition(), "", kStoredDefinition, c.changed);
    EXPECT_EQ(recordsSince(lines), c.records);
    if (c.changed.empty()) {
        EXPECT_EQ(before, root.read(kConfig)) << "nothing written";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DefinitionRoundTrip,
    ::testing::Values(
        Edit{"NothingEdited", [](pt::ptree&) {}, {}, {}},
        Edit{"AnUnrelatedValue", put(kDefinitionPower, "90"), {{kDefinitionPower, std::string("90")}}, {}},
        Edit{
            "ANewPassword", put(kDefinitionPassword, "new-Zq7x"), {{kDefinitionPassword, std::string("new-Zq7x")}}, {}},
        Edit{"ThePasswordRemoved", removal(kDefinitionPassword), {{kDefinitionPassword, boost::none}}, {}},
        Edit{"TheUrlsPathEdited",
             put(kDefinitionPath, "rtsp://***@10.0.0.9/live2"),
             {{kDefinitionPath, std::string("rtsp://op:def-Zq7x@10.0.0.9/live2")}},
             {}}),
    KL_CaseName());

}  // namespace
