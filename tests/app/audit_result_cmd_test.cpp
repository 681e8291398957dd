// The audit, trimaudit and result commands of kltracker on a throw-away
// appliance root: called directly, and once each through the real program.
#include "app/kl_commands.h"
#include "app/omvar_app.h"
#include "control/kl_audit_trail.h"
#include "control/kl_state_machine.h"
#include "config/kl_config.h"
#include "tests/app/kl_tracker_run.h"
#include "tests/common/kl_fake_sudo.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_test_daemon.h"
#include "tests/common/kl_test_root.h"
#include "tests/common/kl_xml_text.h"
#include "tests/control/kl_audit_record.h"
#include "utilities/kl_xml.h"

#include <gtest/gtest.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <atomic>
#include <ctime>
#include <iterator>
#include <unistd.h>
#include <thread>

namespace pt = boost::property_tree;

namespace {

const std::string kTrail = "/data/audittrail/AuditTrail.xml";

std::string localTime(long long secondsAgo)
{
    std::time_t t = std::time(nullptr) - static_cast<std::time_t>(secondsAgo);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return buf;
}

using kl_test::lines;

std::vector<int> trailIds(const std::string& text)
{
    std::vector<int> ids;
    for (const auto& l : lines(text))
        ids.push_back(KL_ParseXmlText(l).get<int>("audit_trail_record.<xmlattr>.CaptureId"));
    return ids;
}

struct CommandRun {
    int status;
    std::string out;
};

using CommandFn = int (*)(OmvarApp&, const KL_Values&);

CommandRun runCommand(CommandFn fn, const KL_Values& values)
{
    OmvarPallet app;
    testing::internal::CaptureStdout();
    const int status = fn(app, values);
    return CommandRun{status, testing::internal::GetCapturedStdout()};
}

class AuditCommandTest : public ::testing::Test {
protected:
    void fill(int firstId, int lastId, long long secondsAgo)
    {
        for (int id = firstId; id <= lastId; ++id)
            ASSERT_TRUE(trail.append(kl_test::auditRecord(id, localTime(secondsAgo))));
    }
    KL_TestRoot root;
    KL_AuditTrail trail{1000000, 1000000};
};

}  // namespace

TEST_F(AuditCommandTest, PrintsRangeWithCrcCheck)
{
    fill(1, 5, 60);
    // Edit the Dimensions of record 3 behind the CRC's back.
    std::vector<std::string> ls = lines(root.read(kTrail));
    boost::algorithm::replace_first(ls[2], "<Length>47.0</Length>", "<Length>48.0</Length>");
    std::string text;
    for (const auto& l : ls)
        text += l + "\n";
    root.write(kTrail, text);

    // Through the program once, to see the option reach the command.
    KL_TrackerRun run = KL_RunTracker({"-audit", "2", "3"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> out = lines(run.out);
    ASSERT_EQ(out.size(), 5u) << run.out;
    EXPECT_EQ(out.front(), "<AUDITTRAIL>");
    EXPECT_EQ(out.back(), "</AUDITTRAIL>");
    const char* checks[] = {"true", "false", "true"};
    for (int i = 0; i < 3; ++i) {
        pt::ptree rec = KL_ParseXmlText(out[1 + i]).get_child("audit_trail_record");
        EXPECT_EQ(rec.get<int>("<xmlattr>.CaptureId"), 2 + i);
        EXPECT_EQ(rec.get<std::string>("CrcCheck"), checks[i]) << out[1 + i];
        EXPECT_EQ(rec.back().first, "CrcCheck");
    }
}

TEST_F(AuditCommandTest, ZeroCountPrintsOnlyTheEnclosingLines)
{
    fill(1, 3, 60);
    CommandRun run = runCommand(KL_cmd_audit, {"10", "0"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "<AUDITTRAIL>\n</AUDITTRAIL>\n");
}

TEST_F(AuditCommandTest, ChildCaptureIdAndUpperCaseCrc)
{
    // A record carrying its id only as a child element, and one whose Crc
    // differs from the computed one in letter case only.
    pt::ptree a;
    a.add("DateTime", localTime(0));
    a.add("CaptureId", "7");
    a.add("Crc", KL_GetCrc32(a));
    pt::ptree b = kl_test::auditRecord(8, localTime(0));
    std::string crc = KL_GetCrc32(b);
    for (auto& c : crc)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    b.add("Crc", crc);
    pt::ptree da, db;
    da.add_child("audit_trail_record", a);
    db.add_child("audit_trail_record", b);
    root.write(kTrail, "not a record\n" + KL_compactXml(da) + "\n" + KL_compactXml(db) + "\n");

    CommandRun run = runCommand(KL_cmd_audit, {"0", "10"});
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> out = lines(run.out);
    ASSERT_EQ(out.size(), 4u) << run.out;
    pt::ptree ra = KL_ParseXmlText(out[1]).get_child("audit_trail_record");
    EXPECT_EQ(ra.get<std::string>("<xmlattr>.CaptureId"), "7");
    EXPECT_EQ(ra.get<std::string>("CaptureId"), "7");
    EXPECT_EQ(ra.get<std::string>("CrcCheck"), "true");
    EXPECT_EQ(KL_ParseXmlText(out[2]).get<std::string>("audit_trail_record.CrcCheck"), "false");
}

TEST_F(AuditCommandTest, BadArguments)
{
    struct Case {
        CommandFn fn;
        KL_Values values;
        const char* message;
    } cases[] = {
        {KL_cmd_audit, {"1"}, "Expects two arguments for -audit and received 1 instead."},
        {KL_cmd_audit, {"1", "2", "3"}, "Expects two arguments for -audit and received 3 instead."},
        {KL_cmd_audit, {"a", "2"}, "Invalid arguments. -audit expects two numbers."},
        {KL_cmd_audit, {"1", "99999999999"}, "Invalid arguments. -audit expects two numbers."},
        {KL_cmd_trimaudit, {"abc"}, "Invalid number of days"},
    };
    fill(1, 1, 0);
    for (const auto& c : cases) {
        KL_LogCapture log;
        CommandRun run = runCommand(c.fn, c.values);
        EXPECT_EQ(run.status, 1) << c.message;
        EXPECT_EQ(log.count(c.message), 1) << c.message;
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(lines(root.read(kTrail)).size(), 1u);
}

TEST_F(AuditCommandTest, MissingTrail)
{
    CommandRun run = runCommand(KL_cmd_audit, {"1", "2"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(runCommand(KL_cmd_trimaudit, {"30"}).status, 0);
}

TEST_F(AuditCommandTest, TrimKeepsRecordsWithinRetention)
{
    const long long day = 24 * 3600;
    fill(1, 4, 40 * day);
    root.write(kTrail, root.read(kTrail) + "<broken>\n");
    fill(5, 6, 31 * day);
    fill(7, 10, 29 * day);
    EXPECT_EQ(KL_AuditTrail::checkCapacity(10), 0);
    {
        KL_LogCapture log;
        EXPECT_EQ(runCommand(KL_cmd_trimaudit, {"30"}).status, 0);
        EXPECT_EQ(log.count("Bad record detected in the audit trail"), 1);
    }
    EXPECT_EQ(trailIds(root.read(kTrail)), (std::vector<int>{7, 8, 9, 10}));
    EXPECT_EQ(root.read("/data/audittrail/oldest_record"), "7");
    EXPECT_EQ(root.read("/data/audittrail/newest_record"), "10");
    // The trimmed records free their places.
    EXPECT_EQ(KL_AuditTrail::checkCapacity(10), 6);

    // Nothing older than the retention: unchanged.
    const std::string before = root.read(kTrail);
    EXPECT_EQ(runCommand(KL_cmd_trimaudit, {"30"}).status, 0);
    EXPECT_EQ(root.read(kTrail), before);

    // Every record older than the retention: everything goes.
    EXPECT_EQ(runCommand(KL_cmd_trimaudit, {"1"}).status, 0);
    EXPECT_FALSE(root.exists(kTrail));
    EXPECT_FALSE(root.exists("/data/audittrail/oldest_record"));
    EXPECT_FALSE(root.exists("/data/audittrail/newest_record"));
}

TEST_F(AuditCommandTest, TrimWithZeroDaysDeletesTheTrail)
{
    // No value and no retention setting in the configuration: the same as 0.
    for (const KL_Values& values : {KL_Values{"0"}, KL_Values{}}) {
        fill(1, 3, 0);
        EXPECT_EQ(runCommand(KL_cmd_trimaudit, values).status, 0);
        EXPECT_FALSE(root.exists(kTrail));
        EXPECT_FALSE(root.exists("/data/audittrail/oldest_record"));
        EXPECT_FALSE(root.exists("/data/audittrail/newest_record"));
    }
}

TEST_F(AuditCommandTest, TrimKeepsTheFirstRecordToKeepWhateverItsCaptureId)
{
    struct Case {
        const char* name;
        const char* captureId;  // nullptr: the record carries none
        const char* oldest;
    };
    const Case cases[] = {{"capture id 0", "0", "0"}, {"no capture id", nullptr, "0"}, {"capture id 12", "12", "12"}};
    for (const Case& c : cases) {
        fill(1, 3, 40 * 24 * 3600);
        pt::ptree kept = kl_test::auditRecord(0, localTime(3600));
        if (c.captureId)
            kept.put("<xmlattr>.CaptureId", c.captureId);
        else
            kept.get_child("<xmlattr>").erase("CaptureId");
        pt::ptree doc;
        doc.add_child("audit_trail_record", kept);
        const std::string keptLine = KL_compactXml(doc);
        root.write(kTrail, root.read(kTrail) + keptLine + "\n");
        fill(20, 20, 0);
        const std::string last = lines(root.read(kTrail)).back();

        EXPECT_EQ(runCommand(KL_cmd_trimaudit, {"30"}).status, 0) << c.name;
        EXPECT_EQ(lines(root.read(kTrail)), (std::vector<std::string>{keptLine, last})) << c.name;
        EXPECT_EQ(root.read("/data/audittrail/oldest_record"), c.oldest) << c.name;
        ::unlink(root.path(kTrail).c_str());
    }
}

TEST_F(AuditCommandTest, AuditReadsFieldsExactlyAsWritten)
{
    const char* const texts[] = {"two  blanks", "  leading and trailing  ", "many     blanks   inside", "a\nb"};
    int id = 1;
    for (const char* text : texts) {
        pt::ptree record = kl_test::auditRecord(id++, localTime(0));
        record.put("ExternalData.Barcode.TextData", text);
        ASSERT_TRUE(trail.append(record));
    }
    CommandRun run = runCommand(KL_cmd_audit, {"1", "10"});
    ASSERT_EQ(run.status, 0);
    const std::vector<std::string> out = lines(run.out);
    ASSERT_EQ(out.size(), 2 + std::size(texts)) << run.out;
    for (size_t i = 0; i < std::size(texts); ++i) {
        pt::ptree printed;
        ASSERT_TRUE(KL_readXml(out[1 + i], printed, nullptr, 0));
        EXPECT_EQ(printed.get<std::string>("audit_trail_record.CrcCheck"), "true") << texts[i];
        EXPECT_EQ(printed.get<std::string>("audit_trail_record.ExternalData.Barcode.TextData"), texts[i]);
    }
}

TEST_F(AuditCommandTest, RetentionDaysReadAlikeByTheDaemonAndTheTrim)
{
    // A document stored before settings were checked whole may hold
    // "30 days": 30 for both, so the trail is neither lost nor left on for ever.
    KL_FakeSudo sudo;
    const struct {
        const char* retention;
        bool on;
        int trimStatus;
        std::vector<int> left;
    } rows[] = {{"30", true, 0, {3}}, {"0", false, 0, {}}, {"30 days", true, 0, {3}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.retention);
        KL_Config config(KL_Config::configPath());
        config.m_config.put("Configuration.ProtectedParameters.AuditTrail.RetentionDays", row.retention);
        ASSERT_TRUE(config.saveToFile(KL_Config::configPath(), false));
        {
            KL_TestDaemon daemon(0);
            EXPECT_EQ(daemon.m_auditTrail != nullptr, row.on);
        }
        fill(1, 2, 40 * 24 * 3600);
        fill(3, 3, 0);
        EXPECT_EQ(runCommand(KL_cmd_trimaudit, {}).status, row.trimStatus);
        EXPECT_EQ(root.exists(kTrail) ? trailIds(root.read(kTrail)) : std::vector<int>(), row.left);
        ::unlink(root.path(kTrail).c_str());
    }
}

TEST_F(AuditCommandTest, TrimLosesNoConcurrentAppend)
{
    fill(1, 200, 40 * 24 * 3600);
    std::atomic<bool> done{false};
    std::atomic<bool> ok{true};
    int lastId = 200;
    std::thread appender([&] {
        KL_AuditTrail live(1000000, 1000000);
        // Keeps appending while the trims run.
        while (!done && lastId < 20000) {
            if (!live.append(kl_test::auditRecord(lastId + 1, localTime(0))))
                ok = false;
            ++lastId;
        }
    });
    // The trim locks the trail through its own open file, as another process would.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(runCommand(KL_cmd_trimaudit, {"30"}).status, 0);
    done = true;
    appender.join();
    EXPECT_TRUE(ok);
    std::vector<int> expected;
    for (int id = 201; id <= lastId; ++id)
        expected.push_back(id);
    EXPECT_EQ(trailIds(root.read(kTrail)), expected);
    EXPECT_EQ(root.read("/data/audittrail/oldest_record"), "201");
}

TEST(ResultCommand, PrintsStoredCaptureOrError)
{
    KL_TestRoot root;
    root.write("/data/karlon/klcaptureid", "12");
    {
        KL_StateMachine sm;
        sm.updateStateMachine(KL_DaemonState::dimensioning);
        sm.updateStateMachine(KL_DaemonState::remove);
        sm.updateStateMachine(KL_DaemonState::stopped);
    }
    const std::string stored = root.read("/dev/shm/karlon/3/KarlonStatus.xml");
    for (const KL_Values& values : {KL_Values{}, KL_Values{"13"}, KL_Values{"abc"}, KL_Values{"0"}}) {
        CommandRun run = runCommand(KL_cmd_result, values);
        EXPECT_EQ(run.status, 0) << values.size();
        EXPECT_EQ(run.out, stored);
        EXPECT_EQ(lines(run.out).size(), 2u);
    }

    KL_TrackerRun run = KL_RunTracker({"-result", "18"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLServiceResponse><Error Code=\"1\" "
                       "Message=\"Failed to find Capture ID 18\"/></KLServiceResponse>\n");
}

// Capture ids as the command takes them: any text without a leading number
// is the last capture; a number no capture can have is refused like an
// unknown id, never taken for the last capture.
TEST(ResultCommand, IdTable)
{
    KL_TestRoot root;
    root.write("/data/karlon/klcaptureid", "12");
    {
        KL_StateMachine sm;
        sm.updateStateMachine(KL_DaemonState::dimensioning);
        sm.updateStateMachine(KL_DaemonState::remove);
        sm.updateStateMachine(KL_DaemonState::stopped);
    }
    const std::string stored = root.read("/dev/shm/karlon/3/KarlonStatus.xml");
    KL_LogCapture log;  // records of the look-up stay out of the standard output
    struct Row {
        const char* value;
        const char* unknown;  // the id of the error reply, or null for capture 13
    };
    const Row rows[] = {
        {"13", nullptr},
        {"0", nullptr},
        {"", nullptr},
        {"abc", nullptr},
        {" +13", nullptr},
        {"13th", nullptr},
        {"-1", "12"},
        {"18", "18"},
        {"8", "8"},
        {"2147483647", "2147483647"},
        {"2147483648", "2147483648"},
        {"99999999999999999999", "99999999999999999999"},
        {" -99999999999999999999", "-99999999999999999999"},
        {"+99999999999999999999x", "99999999999999999999"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("\"") + row.value + "\"");
        const CommandRun run = runCommand(KL_cmd_result, {row.value});
        if (!row.unknown) {
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, stored);
            continue;
        }
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLServiceResponse><Error "
                                       "Code=\"1\" Message=\"Failed to find Capture ID ") +
                               row.unknown + "\"/></KLServiceResponse>\n");
    }
}
