// The configuration and capture-definition commands of kltracker, run as the
// real program in a throw-away appliance root with a recording sudo.
#include "config/kl_config.h"
#include "tests/app/kl_tracker_run.h"
#include "tests/common/kl_case_name.h"
#include "tests/common/kl_cert_log_check.h"
#include "tests/common/kl_definition_refusals.h"
#include "tests/common/kl_fake_sudo.h"
#include "tests/common/kl_test_root.h"
#include "tests/common/kl_wait.h"
#include "tests/common/kl_xml_text.h"
#include "utilities/kl_number_text.h"
#include "utilities/kl_xml.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

namespace pt = boost::property_tree;
using namespace std::chrono_literals;

namespace {

const char* const kCounter = "/var/protected/karlon/COUNTER";

// Processes the kernel has queued behind the flock of the given file.
int flockWaiters(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    const std::string inode = ":" + std::to_string(st.st_ino);
    std::ifstream locks("/proc/locks");
    int waiters = 0;
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, arrow, kind, mode, access, pid, file;
        fields >> number >> arrow >> kind >> mode >> access >> pid >> file;
        if (arrow == "->" && kind == "FLOCK" && file.size() > inode.size() &&
            file.compare(file.size() - inode.size(), inode.size(), inode) == 0)
            ++waiters;
    }
    return waiters;
}

class TrackerConfigTest : public ::testing::Test {
protected:
    std::vector<std::string> certLog() const { return root.lines(kCertLog); }
    pt::ptree lastRecord() const
    {
        auto lines = certLog();
        return lines.empty() ? pt::ptree() : KL_ParseXmlText(lines.back()).get_child("cert_log_record");
    }
    // A merge file holding the given ProtectedParameters content.
    std::string mergeFile(const std::string& name, const std::string& protectedContent) const
    {
        const std::string abs = "/data/karlon/" + name;
        root.write(abs, "<Configuration Version=\"2.1\"><ProtectedParameters>" + protectedContent +
                            "</ProtectedParameters></Configuration>");
        return root.path(abs);
    }
    // A stored configuration (every section recorded under counter 1).
    void storeInitial()
    {
        ASSERT_EQ(KL_RunTracker({"-setconfig", mergeFile("empty.xml", "")}).status, 0);
        sudo.clear();
    }
    static std::vector<std::string> remounts() { return {KL_FakeSudo::rw(), KL_FakeSudo::ro()}; }

    KL_TestRoot root;
    KL_FakeSudo sudo;
};

TEST_F(TrackerConfigTest, GetconfigPrintsThePresetMergedWithTheStoredDocument)
{
    KL_TrackerRun run = KL_RunTracker({"-getconfig"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u);
    EXPECT_NE(run.out.find("\n\t<ProtectedParameters>"), std::string::npos);
    pt::ptree doc = KL_ParseXmlText(run.out);
    EXPECT_EQ(doc.get<std::string>("Configuration.<xmlattr>.SerialNo"), "KL1234567");
    EXPECT_EQ(doc.get<std::string>("Configuration.ProtectedParameters.AuditTrail.RetentionDays"), "0");
    EXPECT_TRUE(sudo.calls().empty());

    storeInitial();
    ASSERT_EQ(KL_RunTracker({"-setconfig", mergeFile("a.xml", "<AuditTrail><RetentionDays>30</RetentionDays>"
                                                              "<Capacity>5</Capacity></AuditTrail>")})
                  .status,
              0);
    doc = KL_ParseXmlText(KL_RunTracker({"-getconfig"}).out);
    EXPECT_EQ(doc.get<std::string>("Configuration.ProtectedParameters.AuditTrail.RetentionDays"), "30");
    EXPECT_EQ(doc.get<std::string>("Configuration.ProtectedParameters.TareParameters.TareMode"), "None");
}

TEST_F(TrackerConfigTest, SetconfigRecordsOneChangeAndRepeatsNothing)
{
    storeInitial();
    EXPECT_EQ(root.read(kCounter), "1");
    const size_t before = certLog().size();

    const std::string file = mergeFile(
        "audit.xml", "<AuditTrail><RetentionDays>30</RetentionDays><Capacity>2000000</Capacity></AuditTrail>");
    KL_TrackerRun run = KL_RunTracker({"-setconfig", file});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(certLog().size(), before + 1);
    pt::ptree record = lastRecord();
    EXPECT_EQ(record.get<std::string>("counter"), "2");
    EXPECT_EQ(record.get<std::string>("name"), "AuditTrail");
    EXPECT_EQ(record.get<std::string>("old.AuditTrail.RetentionDays"), "0");
    EXPECT_EQ(record.get<std::string>("new.AuditTrail.RetentionDays"), "30");
    EXPECT_EQ(root.read(kCounter), "2");
    EXPECT_EQ(sudo.calls(), remounts());

    // The same file again: nothing written, nothing remounted.
    sudo.clear();
    run = KL_RunTracker({"-setconfig", file});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(certLog().size(), before + 1);
    EXPECT_TRUE(sudo.calls().empty());
}

TEST_F(TrackerConfigTest, SetconfigFailures)
{
    KL_TrackerRun run = KL_RunTracker({"-setconfig", "a", "b"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Expects a single argument for -setconfig and received 2 instead."), std::string::npos)
        << run.err;

    run = KL_RunTracker({"-setconfig", root.path("/data/karlon/missing.xml")});
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(root.exists(kConfig));
    EXPECT_TRUE(sudo.calls().empty());

    // A refused remount fails the command.
    sudo.failOn("rw");
    run = KL_RunTracker({"-setconfig", mergeFile("x.xml", "")});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Failed to remount partition"), std::string::npos);
    EXPECT_FALSE(root.exists(kConfig));
}

struct LogchangeCase {
    const char* name;
    std::vector<std::string> values;
    bool writes;
    const char* counter;  // expected counter element, nullptr: none
};

void PrintTo(const LogchangeCase& c, std::ostream* os)
{
    *os << c.name;
}

class TrackerLogchangeTest : public TrackerConfigTest, public ::testing::WithParamInterface<LogchangeCase> {};

TEST_P(TrackerLogchangeTest, WritesOneRecordUnlessNothingChanged)
{
    const LogchangeCase& c = GetParam();
    root.write(kCounter, "4");
    std::vector<std::string> args{"-logchange"};
    args.insert(args.end(), c.values.begin(), c.values.end());
    KL_TrackerRun run = KL_RunTracker(args);
    EXPECT_EQ(run.status, 0) << run.err;
    if (!c.writes) {
        EXPECT_FALSE(root.exists(kCertLog));
        EXPECT_TRUE(sudo.calls().empty());
        return;
    }
    ASSERT_EQ(certLog().size(), 1u);
    pt::ptree record = lastRecord();
    EXPECT_EQ(record.front().first, c.counter ? "counter" : "date");
    if (c.counter) {
        EXPECT_EQ(record.get<std::string>("counter"), c.counter);
    }
    EXPECT_EQ(root.read(kCounter), c.counter ? c.counter : "4");
    EXPECT_EQ(record.get<std::string>("name"), "Gain");
    EXPECT_EQ(record.get<std::string>("new"), c.values[1]);
    EXPECT_EQ(record.get<std::string>("old"), c.values.size() > 2 ? c.values[2] : "");
    EXPECT_EQ(sudo.calls(), remounts());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrackerLogchangeTest,
    ::testing::Values(LogchangeCase{"NewValueOnly", {"Gain", "5"}, true, nullptr},
                      LogchangeCase{"Unchanged", {"Gain", "5", "5"}, false, nullptr},
                      LogchangeCase{"UnchangedWithIncr", {"Gain", "5", "5", "incr"}, false, nullptr},
                      LogchangeCase{"IncrUpperCase", {"Gain", "5", "4", "INCR"}, true, "5"},
                      LogchangeCase{"OtherFourthWord", {"Gain", "6", "5", "yes"}, true, nullptr},
                      LogchangeCase{"IncrMixedCaseAndExtraWord", {"Gain", "7", "6", "Incr", "ignored"}, true, "5"}),
    KL_CaseName());

TEST_F(TrackerConfigTest, LogchangeValuesAsXmlOrText)
{
    ASSERT_EQ(KL_RunTracker({"-logchange", "P", "<A>1</A>", "1 < 2"}).status, 0);
    pt::ptree record = lastRecord();
    EXPECT_EQ(record.get<std::string>("new.A"), "1");
    EXPECT_EQ(record.get<std::string>("old"), "1 < 2");
    EXPECT_NE(certLog().back().find("<old>1 &lt; 2</old>"), std::string::npos) << certLog().back();
}

TEST_F(TrackerConfigTest, LogchangeFailures)
{
    KL_TrackerRun run = KL_RunTracker({"-logchange", "Gain"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Expects at least two arguments for -logchange and received 1 instead."), std::string::npos);

    // An unreadable counter refuses a counted record.
    root.write(kCounter, "garbage");
    run = KL_RunTracker({"-logchange", "Gain", "5", "4", "incr"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Could not access the certlog counter"), std::string::npos);
    EXPECT_EQ(root.read(kCertLog), "");

    // A refused read-write remount writes nothing.
    sudo.failOn("rw");
    run = KL_RunTracker({"-logchange", "Gain", "5"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(root.read(kCertLog), "");
}

TEST_F(TrackerConfigTest, LogchangeReplacesADanglingCounterLinkAndReturnsToReadOnly)
{
    boost::filesystem::create_symlink(root.path("/no/such/folder/COUNTER"), root.path(kCounter));
    KL_TrackerRun run = KL_RunTracker({"-logchange", "Gain", "5", "4", "incr"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lastRecord().get<std::string>("counter"), "1");
    EXPECT_EQ(root.read(kCounter), "1");
    EXPECT_EQ(sudo.calls(), remounts());
}

TEST_F(TrackerConfigTest, ParallelSetconfigRunsKeepEveryChangeWithItsOwnGroup)
{
    // Eight runs at once, each changing another protected section; repeated.
    const char* const sections[] = {"DepthMax",          "DepthMin",   "FloorTolerance", "EdgeThreshold",
                                    "LeniencyThreshold", "AuditTrail", "TareParameters", "Extra"};
    storeInitial();
    for (int round = 1; round <= 3; ++round) {
        const size_t before = certLog().size();
        const int firstGroup = std::stoi(root.read(kCounter)) + 1;
        std::vector<std::string> values;
        std::vector<std::thread> runs;
        std::vector<int> status(8, -1);
        for (int i = 0; i < 8; ++i) {
            values.push_back(std::to_string(round * 100 + i));
            const std::string file =
                mergeFile("p" + std::to_string(i) + ".xml",
                          std::string("<") + sections[i] + "><Value>" + values[i] + "</Value></" + sections[i] + ">");
            // A run may wait for the seven others to save first.
            runs.emplace_back([file, &status, i] {
                status[i] = KL_RunTracker({"-setconfig", file}, 8 * KL_Child::kPatience).status;
            });
        }
        for (auto& t : runs)
            t.join();
        EXPECT_EQ(status, std::vector<int>(8, 0)) << "round " << round;

        pt::ptree stored = KL_ParseXmlText(root.read(kConfig));
        std::set<std::string> named;
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(
                stored.get<std::string>(std::string("Configuration.ProtectedParameters.") + sections[i] + ".Value", ""),
                values[i])
                << sections[i] << " in round " << round;
        }
        // One group of one record per run, numbered on from the last.
        const auto lines = certLog();
        ASSERT_EQ(lines.size(), before + 8) << "round " << round;
        for (size_t n = before; n < lines.size(); ++n) {
            pt::ptree record = KL_ParseXmlText(lines[n]).get_child("cert_log_record");
            EXPECT_EQ(record.get<int>("counter"), firstGroup + static_cast<int>(n - before));
            named.insert(record.get<std::string>("name"));
        }
        EXPECT_EQ(named.size(), 8u);
        EXPECT_EQ(root.read(kCounter), std::to_string(firstGroup + 7));
        EXPECT_TRUE(KL_CertLogAgrees(root)) << "round " << round;
    }
}

// A save waits for the holder of the certification log for as long as it
// holds it, here until the run is seen queued behind the hold, and then
// goes through.
TEST_F(TrackerConfigTest, SetconfigWaitsForTheHolderOfTheCertificationLog)
{
    storeInitial();
    const std::string file = mergeFile("late.xml", "<DepthMax><Value>7</Value></DepthMax>");
    auto hold = std::make_unique<KL_CertLogLock>(0ms);
    ASSERT_TRUE(hold->locked());
    std::atomic<bool> done{false};
    int status = -1;
    std::thread run([&] {
        status = KL_RunTracker({"-setconfig", file}).status;
        done = true;
    });
    const std::string lockFile = root.path("/var/protected/karlon/CERTLOGLOCK");
    EXPECT_TRUE(KL_waitFor([&] { return done || flockWaiters(lockFile) > 0; }, 300s));
    EXPECT_FALSE(done) << "the run ended while the log was held";
    hold.reset();
    run.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(
        KL_ParseXmlText(root.read(kConfig)).get<std::string>("Configuration.ProtectedParameters.DepthMax.Value", ""),
        "7");
    EXPECT_TRUE(KL_CertLogAgrees(root));
}

TEST_F(TrackerConfigTest, DeeplyNestedFilesAreRefusedWithAClearError)
{
    storeInitial();
    const std::string stored = root.read(kConfig);
    for (int depth : {300, 200000}) {
        std::string deep;
        for (int i = 0; i < depth; ++i)
            deep += "<a>";
        for (int i = 0; i < depth; ++i)
            deep += "</a>";
        root.write("/data/karlon/deep.xml", "<Configuration Version=\"2.1\"><ProtectedParameters>" + deep +
                                                "</ProtectedParameters></Configuration>");
        KL_TrackerRun run = KL_RunTracker({"-setconfig", root.path("/data/karlon/deep.xml")});
        EXPECT_EQ(run.status, 1) << depth;
        EXPECT_NE(run.err.find("elements nested deeper than 256 levels"), std::string::npos) << run.err;
        EXPECT_EQ(root.read(kConfig), stored);
    }
}

TEST_F(TrackerConfigTest, FactoryrestoreResetsProtectedParameters)
{
    storeInitial();
    ASSERT_EQ(KL_RunTracker({"-setconfig", mergeFile("a.xml", "<AuditTrail><RetentionDays>30</RetentionDays>"
                                                              "<Capacity>2000000</Capacity></AuditTrail>")})
                  .status,
              0);
    sudo.clear();
    KL_TrackerRun run = KL_RunTracker({"-factoryrestore"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    pt::ptree stored = KL_ParseXmlText(root.read(kConfig));
    EXPECT_EQ(stored.get<std::string>("Configuration.ProtectedParameters.AuditTrail.RetentionDays"), "0");
    EXPECT_EQ(lastRecord().get<std::string>("name"), "AuditTrail");
    EXPECT_EQ(lastRecord().get<std::string>("counter"), "3");
    EXPECT_EQ(sudo.calls(), remounts());
}

TEST_F(TrackerConfigTest, CdsetAndCdlistInNameOrder)
{
    for (const char* name : {"b", "A", "a"}) {
        const std::string detail = std::string("<CaptureDefinitionDetail Name=\"") + name +
                                   "\"><ConfigurationOverride><UnprotectedParameters><X>1</X></UnprotectedParameters>"
                                   "</ConfigurationOverride>"
                                   "</CaptureDefinitionDetail>";
        KL_TrackerRun run = KL_RunTracker({"-cdset", detail});
        ASSERT_EQ(run.status, 0) << run.err;
    }
    KL_TrackerRun run = KL_RunTracker({"-cdlist"});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u);
    pt::ptree list = KL_ParseXmlText(run.out).get_child("KLCaptureDefinitionList");
    EXPECT_FALSE(list.get<std::string>("<xmlattr>.xmlns").empty());
    std::vector<std::string> names;
    for (const auto& item : list.get_child("CaptureDefinitions"))
        names.push_back(item.second.get<std::string>("<xmlattr>.Name"));
    EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "b", "default"}));
}

// A capture definition never carries a protected parameter into the
// document, and no command stores a value its setting cannot take.
TEST_F(TrackerConfigTest, CommandsStoreNoSealedOverrideNorUnusableValue)
{
    storeInitial();
    const std::string before = root.read(kConfig);
    const auto logBefore = certLog();
    struct Row {
        const char* name;
        std::vector<std::string> args;
        const char* logged;
    };
    const Row rows[] = {
        {"cdset",
         {"-cdset", "<CaptureDefinitionDetail Name=\"b\"><ConfigurationOverride><ProtectedParameters><AuditTrail>"
                    "<RetentionDays>0</RetentionDays></AuditTrail></ProtectedParameters></ConfigurationOverride>"
                    "</CaptureDefinitionDetail>"},
         "Refused the capture definition b because its configuration override sets "
         "Configuration.ProtectedParameters.AuditTrail.RetentionDays, which is a protected parameter"},
        {"setconfig",
         {"-setconfig", mergeFile("nan.xml", "<DepthMax>nan</DepthMax>")},
         "because it sets Configuration.ProtectedParameters.DepthMax, which must be a whole number from 1 to 20000"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KL_TrackerRun run = KL_RunTracker(row.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(row.logged), std::string::npos) << run.err;
        EXPECT_EQ(before, root.read(kConfig));
        EXPECT_EQ(logBefore, certLog());
    }
    EXPECT_TRUE(KL_CertLogAgrees(root));
}

TEST_F(TrackerConfigTest, SetconfigTakesNumbersOnlyInTheFormTheirReadersRead)
{
    storeInitial();
    struct Row {
        const char* name;
        std::string content;  // of the file's Configuration
        int status;
        const char* logged;
        std::string key;
        int stored;  // the value the stored document's reader reads afterwards
    };
    const std::string depthMax = "Configuration.ProtectedParameters.DepthMax";
    const std::string width = "Configuration.UnprotectedParameters.WorkAreaMM.W";
    const Row rows[] = {
        {"an exponent", "<ProtectedParameters><DepthMax>2e4</DepthMax></ProtectedParameters>", 1,
         "it sets Configuration.ProtectedParameters.DepthMax, which must be a whole number from 1 to 20000", depthMax,
         4500},
        {"an exponent making a whole number",
         "<UnprotectedParameters><WorkAreaMM><Cx>0</Cx><Cy>0</Cy><W>2147483647e-5</W><H>2745</H></WorkAreaMM>"
         "</UnprotectedParameters>",
         1, "it sets Configuration.UnprotectedParameters.WorkAreaMM.W, which must be a whole number", width, 2745},
        {"a denormal",
         "<ProtectedParameters><TareParameters><MarkersDistance>1e-320</MarkersDistance></TareParameters>"
         "</ProtectedParameters>",
         1, "MarkersDistance, which must be a number above 0 and up to 10000", depthMax, 4500},
        {"a plain whole number", "<ProtectedParameters><DepthMax>4000.0</DepthMax></ProtectedParameters>", 0, "",
         depthMax, 4000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string before = root.read(kConfig);
        root.write("/data/karlon/number.xml", "<Configuration Version=\"2.1\">" + row.content + "</Configuration>");
        KL_TrackerRun run = KL_RunTracker({"-setconfig", root.path("/data/karlon/number.xml")});
        EXPECT_EQ(run.status, row.status) << run.err;
        EXPECT_NE(run.err.find(row.logged), std::string::npos) << run.err;
        if (row.status != 0) {
            EXPECT_EQ(before, root.read(kConfig));
        }
        int read = 0;
        EXPECT_TRUE(KL_parseInt(KL_Config(KL_Config::configPath(), true).m_config.get<std::string>(row.key, ""), read));
        EXPECT_EQ(read, row.stored);
    }
    EXPECT_TRUE(KL_CertLogAgrees(root));
}

TEST_F(TrackerConfigTest, CdgetAndCddel)
{
    ASSERT_EQ(KL_RunTracker({"-cdset", "<CaptureDefinitionDetail Name=\"a\"><ConfigurationOverride>"
                                       "<UnprotectedParameters><X>1</X></UnprotectedParameters>"
                                       "</ConfigurationOverride></CaptureDefinitionDetail>"})
                  .status,
              0);
    KL_TrackerRun run = KL_RunTracker({"-cdget", "a"});
    ASSERT_EQ(run.status, 0);
    pt::ptree detail = KL_ParseXmlText(run.out).get_child("CaptureDefinitionDetail");
    EXPECT_EQ(detail.get<std::string>("<xmlattr>.Name"), "a");
    EXPECT_FALSE(detail.get<std::string>("<xmlattr>.xmlns").empty());
    EXPECT_EQ(detail.get<std::string>("ConfigurationOverride.UnprotectedParameters.X"), "1");

    // Unknown names: cdget answers nil, cddel fails without touching anything.
    run = KL_RunTracker({"-cdget", "nope"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("<CaptureDefinitionDetail xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                           "xsi:nil=\"true\" xmlns=\""),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\"/>\n"), std::string::npos);
    sudo.clear();
    EXPECT_EQ(KL_RunTracker({"-cddel", "nope"}).status, 1);
    EXPECT_TRUE(sudo.calls().empty());

    EXPECT_EQ(KL_RunTracker({"-cddel", "a"}).status, 0);
    EXPECT_EQ(sudo.calls(), remounts());
    pt::ptree stored = KL_ParseXmlText(root.read(kConfig));
    for (const auto& item : stored.get_child("Configuration.UnprotectedParameters.CaptureDefinitions"))
        EXPECT_NE(item.second.get<std::string>("<xmlattr>.Name"), "a");
}

struct CdFailure {
    const char* name;
    std::vector<std::string> args;
    const char* stderrText;
};

void PrintTo(const CdFailure& c, std::ostream* os)
{
    *os << c.name;
}

class TrackerCdFailureTest : public TrackerConfigTest, public ::testing::WithParamInterface<CdFailure> {};

TEST_P(TrackerCdFailureTest, ExitsWithOneAndChangesNothing)
{
    KL_TrackerRun run = KL_RunTracker(GetParam().args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(GetParam().stderrText), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(root.exists(kConfig));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrackerCdFailureTest,
    ::testing::Values(
        CdFailure{
            "CdgetTwoNames", {"-cdget", "a", "b"}, "Expects a single argument for -cdget and received 2 instead."},
        CdFailure{"CddelNoName", {"-cddel"}, "Expects a single argument for -cddel and received 0 instead."},
        CdFailure{"CdsetNoDetail", {"-cdset"}, "Expects a single argument for -cdset and received 0 instead."},
        CdFailure{"CdsetNotWellFormed", {"-cdset", "<CaptureDefinitionDetail"}, "XML parsing error"},
        CdFailure{"CdsetWithoutDetail",
                  {"-cdset", "<CaptureDefinitionDetail><X/></CaptureDefinitionDetail>"},
                  "Failed to find a CaptureDefinitionDetail"}),
    KL_CaseName());

class TrackerCdRefusalTest : public TrackerConfigTest, public ::testing::WithParamInterface<KL_DefinitionRefusal> {};

TEST_P(TrackerCdRefusalTest, ExitsWithOneNamingWhatIsWrongAndStoresNothing)
{
    storeInitial();
    const std::string before = root.read(kConfig);
    KL_TrackerRun run = KL_RunTracker({"-cdset", GetParam().detail});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(std::string("Refused the capture definition ") + GetParam().why), std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(before, root.read(kConfig));
}

INSTANTIATE_TEST_SUITE_P(Cases, TrackerCdRefusalTest, ::testing::ValuesIn(kDefinitionRefusals), KL_CaseName());

// Namespace declarations are no settings: a definition that carries them
// overrides what it names, and they are not stored.
TEST_F(TrackerConfigTest, CdsetTakesAnOverrideThatDeclaresANamespace)
{
    KL_TrackerRun run = KL_RunTracker(
        {"-cdset", "<CaptureDefinitionDetail Name=\"ns\" xmlns=\"urn:a\"><ConfigurationOverride xmlns=\"urn:b\" "
                   "xmlns:k=\"urn:k\"><UnprotectedParameters><LogLevel>info</LogLevel></UnprotectedParameters>"
                   "</ConfigurationOverride></CaptureDefinitionDetail>"});
    ASSERT_EQ(run.status, 0) << run.err;
    pt::ptree stored;
    const pt::ptree doc = KL_ParseXmlText(root.read(kConfig));
    for (const auto& item : doc.get_child("Configuration.UnprotectedParameters.CaptureDefinitions"))
        if (item.second.get<std::string>("<xmlattr>.Name") == "ns")
            stored = item.second;
    EXPECT_EQ(stored.get<std::string>("ConfigurationOverride.UnprotectedParameters.LogLevel", ""), "info");
    EXPECT_FALSE(stored.get_child_optional("ConfigurationOverride.<xmlattr>"));
    EXPECT_EQ(stored.get_child("<xmlattr>").size(), 1u) << "the name alone";
}

// Every configured credential: left out of what getconfig and cdget show, or
// masked where the setting has to stay readable, while the stored document
// keeps it.
struct Credential {
    const char* name;
    const char* section;  // below Configuration
    const char* key;      // below the section
    const char* value;
    const char* shown;  // what the commands show at the key; "" for nothing
};

void PrintTo(const Credential& c, std::ostream* os)
{
    *os << c.name;
}

class TrackerCredentialTest : public TrackerConfigTest, public ::testing::WithParamInterface<Credential> {};

TEST_P(TrackerCredentialTest, NoCommandShowsItInClear)
{
    const Credential& c = GetParam();
    const std::string path = std::string(c.section) + "." + c.key;
    const std::string secret = "pw-Zq7x";
    pt::ptree setting;
    setting.put(path, c.value);
    pt::ptree doc;
    doc.put_child("Configuration", setting);
    doc.put("Configuration.<xmlattr>.Version", "2.1");
    std::ostringstream text;
    pt::write_xml(text, doc);
    const std::string file = "/data/karlon/credential.xml";
    root.write(file, text.str());
    ASSERT_EQ(KL_RunTracker({"-setconfig", root.path(file)}).status, 0);
    ASSERT_NE(root.read(kConfig).find(secret), std::string::npos) << "the document keeps it";
    EXPECT_EQ(root.read(kCertLog).find(secret), std::string::npos) << "nor does the certification log show it";

    KL_TrackerRun run = KL_RunTracker({"-getconfig"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
    EXPECT_EQ(KL_ParseXmlText(run.out).get<std::string>("Configuration." + path, ""), c.shown);
    EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;

    // A capture definition that overrides the setting shows it no better
    // (protected settings it may not carry at all).
    if (std::string(c.section).rfind("UnprotectedParameters", 0) != 0)
        return;
    const std::string definition = "<CaptureDefinitionDetail Name=\"c\"><ConfigurationOverride>" +
                                   KL_oneLineXml(setting) + "</ConfigurationOverride></CaptureDefinitionDetail>";
    ASSERT_EQ(KL_RunTracker({"-cdset", definition}).status, 0);
    ASSERT_NE(root.read(kConfig).find(std::string(c.value)), std::string::npos);
    run = KL_RunTracker({"-cdget", "c"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
    EXPECT_EQ(KL_ParseXmlText(run.out).get<std::string>("CaptureDefinitionDetail.ConfigurationOverride." + path, ""),
              c.shown);
    EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrackerCredentialTest,
    ::testing::Values(
        Credential{"SickServicePassword", "ProtectedParameters.SensorCluster", "SensorSharedProperties.ServicePassword",
                   "pw-Zq7x", ""},
        Credential{"IfmPassword", "ProtectedParameters.SensorCluster", "SensorSharedProperties.Password", "pw-Zq7x",
                   ""},
        Credential{"RfidAccessPassword", "UnprotectedParameters.RfidParameters", "AccessPassword", "pw-Zq7x", ""},
        Credential{"CameraUrlWithUserAndPassword", "UnprotectedParameters.ExternalCameras", "ExternalCamera.Path",
                   "rtsp://admin:pw-Zq7x@10.0.0.8:554/stream1", "rtsp://***@10.0.0.8:554/stream1"},
        Credential{"CameraUrlWithAToken", "UnprotectedParameters.ExternalCameras", "ExternalCamera.Path",
                   "http://pw-Zq7x@cam.local/mjpeg?fps=10", "http://***@cam.local/mjpeg?fps=10"}),
    KL_CaseName());

}  // namespace
