// Certified save, certification log, counter, lock file and factory reset.
#include "config/kl_config.h"
#include "tests/common/kl_cert_log_check.h"
#include "tests/common/kl_fake_sudo.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_test_root.h"
#include "tests/common/kl_xml_text.h"
#include "utilities/kl_paths.h"
#include "utilities/kl_time.h"
#include "utilities/kl_xml.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace pt = boost::property_tree;

namespace {

// Paths as the appliance knows them. They go through the test root's methods, which put the
// temporary folder in front.
const char* const kConfig = "/var/protected/karlon/config.xml";
const char* const kCertLog = "/var/protected/karlon/CERTLOG";
const char* const kCounter = "/var/protected/karlon/COUNTER";
const char* const kLock = "/var/protected/karlon/CERTLOGLOCK";
// Exists while a save is under way. One found afterwards means that the save was cut off or could
// not remove it, and the next holder of the lock settles it.
const char* const kJournal = "/var/protected/karlon/CERTLOG.journal";

// The helpers read the files on disk, so a test judges what a save left there and not what the
// KL_Config object holds in memory. The root member comes first, so KL_ROOT is in place before
// sudo is made and until it is gone.
class ConfigSaveTest : public ::testing::Test {
protected:
    std::vector<std::string> certLog() const { return root.lines(kCertLog); }
    // Every log line is an XML document of its own and is parsed by itself. get_child throws if
    // the line's root element is not cert_log_record.
    pt::ptree record(const std::string& line) const { return KL_ParseXmlText(line).get_child("cert_log_record"); }
    // Parses the file directly, because a KL_Config would combine it with the preset and hide what
    // the file lacks.
    pt::ptree stored() const
    {
        pt::ptree tree;
        pt::read_xml(root.path(kConfig), tree, pt::xml_parser::trim_whitespace);
        return tree;
    }
    // A first certified save of the preset: every protected section is new.
    void saveInitial()
    {
        // Leaves the counter at 1, so a test's own change becomes group 2. The remounts of this
        // save are cleared away, so sudo.calls() then shows only what the test itself caused.
        KL_Config config(KL_Config::configPath());
        ASSERT_TRUE(config.saveToFile(KL_Config::configPath(), true));
        sudo.clear();
    }

    KL_TestRoot root;
    KL_FakeSudo sudo;
};

TEST_F(ConfigSaveTest, FirstSaveRecordsEverySectionAndSecondSaveDoesNothing)
{
    KL_Config config(KL_Config::configPath());
    // Taken before the save as the expected number of records: with no earlier document, each
    // protected section counts as a change.
    const size_t sections = config.m_config.get_child("Configuration.ProtectedParameters").size();
    ASSERT_TRUE(config.saveToFile(KL_Config::configPath(), true));
    EXPECT_FALSE(config.m_changed);
    // One read-write and one read-only remount enclose the whole save, however many records it
    // writes.
    EXPECT_EQ(sudo.calls(), (std::vector<std::string>{KL_FakeSudo::rw(), KL_FakeSudo::ro()}));
    EXPECT_EQ(certLog().size(), sections);
    // The counter numbers the groups, not the records: the whole first save is group 1.
    EXPECT_EQ(root.read(kCounter), "1");
    EXPECT_EQ(stored().get<std::string>("Configuration.<xmlattr>.Version"), "2.1");
    EXPECT_TRUE(KL_CertLogLock(std::chrono::milliseconds(0)).locked());  // released
    EXPECT_TRUE(KL_CertLogAgrees(root));

    // Same object, and a fresh one built from preset plus file: nothing to do.
    sudo.clear();
    // With nothing changed the save still reports success, but it must neither remount, log nor
    // step the counter.
    EXPECT_TRUE(config.saveToFile(KL_Config::configPath(), true));
    KL_Config again(KL_Config::configPath());
    EXPECT_TRUE(again.saveToFile(KL_Config::configPath(), true));
    EXPECT_TRUE(sudo.calls().empty());
    EXPECT_EQ(certLog().size(), sections);
    EXPECT_EQ(root.read(kCounter), "1");
}

TEST_F(ConfigSaveTest, TwoChangedSectionsShareOneCounterInDocumentOrder)
{
    saveInitial();
    const size_t before = certLog().size();
    KL_Config config(KL_Config::configPath());
    // Set in the reverse of the document's order, so the checks below can tell document order from
    // the order of the changes.
    config.m_config.put("Configuration.ProtectedParameters.TareParameters.TareMode", "Fork");
    config.m_config.put("Configuration.ProtectedParameters.AuditTrail.RetentionDays", "30");
    // A user parameter is saved along with the others but gets no record, which is why the log
    // grows by two lines and not three.
    config.m_config.put("Configuration.UnprotectedParameters.LogLevel", "info");
    ASSERT_TRUE(config.saveToFile(KL_Config::configPath(), true));

    auto lines = certLog();
    ASSERT_EQ(lines.size(), before + 2);
    pt::ptree first = record(lines[before]);
    pt::ptree second = record(lines[before + 1]);
    EXPECT_EQ(first.get<std::string>("name"), "AuditTrail");  // AuditTrail comes first in the document
    EXPECT_EQ(first.get<std::string>("old.AuditTrail.RetentionDays"), "0");
    EXPECT_EQ(first.get<std::string>("new.AuditTrail.RetentionDays"), "30");
    EXPECT_EQ(second.get<std::string>("name"), "TareParameters");
    EXPECT_EQ(first.get<std::string>("counter"), "2");
    EXPECT_EQ(second.get<std::string>("counter"), "2");
    // The same counter and the same date mark the two records as one group.
    EXPECT_EQ(first.get<std::string>("date"), second.get<std::string>("date"));
    EXPECT_EQ(root.read(kCounter), "2");
    // rfind with position 0 matches only at the start of the line, so this pins counter and date
    // as the first two fields of a record.
    EXPECT_EQ(lines[before].rfind("<cert_log_record><counter>2</counter><date>", 0), 0u) << lines[before];
}

TEST_F(ConfigSaveTest, FirmwareUpdateIsRecordedOnTheNextSave)
{
    saveInitial();
    // The first save stored 1.0.0-test from the test root. Only the version file changes here and
    // no parameter is touched, yet the save must find something to record.
    root.write("/var/karlon/version", "2.0.0\n");
    KL_Config config(KL_Config::configPath());
    ASSERT_TRUE(config.saveToFile(KL_Config::configPath(), true));
    auto lines = certLog();
    EXPECT_EQ(record(lines.back()).get<std::string>("name"), "FirmwareUpdate");
    EXPECT_EQ(record(lines.back()).get<std::string>("new.FirmwareUpdate.Version"), "2.0.0");
    EXPECT_EQ(record(lines.back()).get<std::string>("old.FirmwareUpdate.Version"), "1.0.0-test");
    EXPECT_EQ(stored().get<std::string>("Configuration.ProtectedParameters.FirmwareUpdate.Version"), "2.0.0");
}

TEST_F(ConfigSaveTest, BreakSealRules)
{
    struct Case {
        const char* breakSeal;  // nullptr: no FirmwareUpdate at all
        const char* expectedSeal;
        const char* expectedVersion;
    };
    // A missing section and the values 1, on and YES all end as true together with the running
    // version. With false both entries are left alone, so Version stays at old.
    const Case cases[] = {
        {nullptr, "true", "1.0.0-test"}, {"false", "false", "old"},     {"1", "true", "1.0.0-test"},
        {"on", "true", "1.0.0-test"},    {"YES", "true", "1.0.0-test"},
    };
    for (const auto& c : cases) {
        KL_Config config;
        config.m_config.put("Configuration.ProtectedParameters.AuditTrail.RetentionDays", "0");
        if (c.breakSeal) {
            config.m_config.put("Configuration.ProtectedParameters.FirmwareUpdate.BreakSeal", c.breakSeal);
            config.m_config.put("Configuration.ProtectedParameters.FirmwareUpdate.Version", "old");
        }
        const std::string target = root.path("/dev/shm/karlon/seal.xml");
        ASSERT_TRUE(config.saveToFile(target, false));
        // Read from the object and not from the file: saveToFile brings the seal and the version
        // up to date in its own m_config.
        EXPECT_EQ(config.m_config.get<std::string>("Configuration.ProtectedParameters.FirmwareUpdate.BreakSeal"),
                  c.expectedSeal);
        EXPECT_EQ(config.m_config.get<std::string>("Configuration.ProtectedParameters.FirmwareUpdate.Version"),
                  c.expectedVersion);
    }
}

// Records are made for sections the new document holds. A section that has been erased disappears
// from the file without a record, and the counter stays at 1.
TEST_F(ConfigSaveTest, RemovedSectionIsWrittenButNotRecorded)
{
    saveInitial();
    const auto before = certLog();
    KL_Config config(KL_Config::configPath(), true);
    config.m_config.get_child("Configuration.ProtectedParameters").erase("TareParameters");
    ASSERT_TRUE(config.saveToFile(KL_Config::configPath(), true));
    EXPECT_EQ(certLog(), before);
    EXPECT_EQ(root.read(kCounter), "1");
    EXPECT_FALSE(stored().get_child_optional("Configuration.ProtectedParameters.TareParameters"));
}

TEST_F(ConfigSaveTest, CopyOutsideTheProtectedPartitionDoesNotRemount)
{
    // The test root creates /dev/shm/karlon but not the folder 3 below it.
    boost::filesystem::create_directories(root.path("/dev/shm/karlon/3"));
    KL_Config config(KL_Config::configPath());
    // An uncertified save to a path outside /var/protected: the file is written with no remount
    // and no certification log.
    ASSERT_TRUE(config.saveToFile(root.path("/dev/shm/karlon/3/config.xml"), false));
    EXPECT_TRUE(root.exists("/dev/shm/karlon/3/config.xml"));
    EXPECT_TRUE(sudo.calls().empty());
    EXPECT_FALSE(root.exists(kCertLog));
}

TEST_F(ConfigSaveTest, ProtectedPathTest)
{
    // The path is judged after its .. parts are resolved. The third row leaves the folder and
    // comes back, so it is protected; the fourth climbs out to /dev/shm and is not.
    // /var/protectedX only shares the first letters, so the comparison has to respect whole folder
    // names.
    const struct {
        const char* path;
        bool isProtected;
    } cases[] = {
        {"/var/protected/karlon/config.xml", true},
        {"/var/protected/", true},
        {"/var/protected/karlon/../../protected/karlon/x.xml", true},
        {"/var/protected/../../dev/shm/karlon/config.xml", false},
        {"/var/protectedX/config.xml", false},
        {"/dev/shm/karlon/1/config.xml", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KL_Config::isProtectedPath(KL_Path(c.path)), c.isProtected) << c.path;
}

// No file counts as 0, the state before the first group, while a file without a number gives -1.
// Leading blanks and trailing text are accepted, so "  7 groups" reads as 7.
TEST_F(ConfigSaveTest, CounterFileReading)
{
    const struct {
        const char* content;  // nullptr: no file
        int expected;
    } cases[] = {{nullptr, 0}, {"12", 12}, {"  7 groups", 7}, {"-3", -3}, {"", -1}};
    for (const auto& c : cases) {
        boost::filesystem::remove(root.path(kCounter));
        if (c.content)
            root.write(kCounter, c.content);
        EXPECT_EQ(KL_Config::getCertLogCounter(), c.expected) << (c.content ? c.content : "(none)");
    }
}

TEST_F(ConfigSaveTest, UnreadableCounterRefusesTheSaveAndRestoresReadOnly)
{
    // The file exists but holds no number. Treating it like a missing one would start the
    // numbering again at 1.
    root.write(kCounter, "no digits");
    KL_Config config(KL_Config::configPath());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(config.saveToFile(KL_Config::configPath(), true));
    // The refusal does not come at once: the save takes at least 850 ms before it gives up on the
    // counter.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(850));
    EXPECT_FALSE(root.exists(kConfig));
    // A missing file reads as "" too, so this holds whether the log was never made or is empty.
    EXPECT_EQ(root.read(kCertLog), "");
    EXPECT_EQ(root.read(kCounter), "no digits");
    EXPECT_TRUE(KL_CertLogLock(std::chrono::milliseconds(0)).locked());
    // The partition was opened before the counter was found unreadable, so the failed save still
    // has to remount it read-only.
    EXPECT_EQ(sudo.calls(), (std::vector<std::string>{KL_FakeSudo::rw(), KL_FakeSudo::ro()}));
}

TEST_F(ConfigSaveTest, DanglingCounterLinkIsReplacedByTheCounter)
{
    // The counter reads as absent; the counter file replaces the link.
    boost::filesystem::create_symlink(root.path("/no/such/folder/COUNTER"), root.path(kCounter));
    KL_Config config(KL_Config::configPath());
    // The link's target folder does not exist, so writing through the link could not succeed; the
    // save has to replace the link itself.
    EXPECT_TRUE(config.saveToFile(KL_Config::configPath(), true));
    EXPECT_EQ(root.read(kCounter), "1");
    EXPECT_TRUE(KL_CertLogAgrees(root));
    EXPECT_EQ(sudo.calls(), (std::vector<std::string>{KL_FakeSudo::rw(), KL_FakeSudo::ro()}));
}

TEST_F(ConfigSaveTest, DocumentThatCannotBeWrittenLeavesNoRecordAndNoCounterStep)
{
    saveInitial();
    const auto before = certLog();
    // The target is a folder holding a file: replacing it must fail.
    const std::string target = "/var/protected/karlon/blocked.xml";
    root.write(std::string(target) + "/inside", "x");
    KL_Config config(KL_Config::configPath());
    config.m_config.put("Configuration.ProtectedParameters.AuditTrail.RetentionDays", "30");
    EXPECT_FALSE(config.saveToFile(root.path(target), true));
    // The object still counts as changed, because its new RetentionDays has not reached the disk.
    EXPECT_TRUE(config.m_changed);
    EXPECT_EQ(certLog(), before);
    EXPECT_EQ(root.read(kCounter), "1");
    // Together with the unchanged log and counter this shows a save undone completely: a journal
    // left here would make the next holder of the lock settle it.
    EXPECT_FALSE(root.exists(kJournal));
    EXPECT_EQ(sudo.calls(), (std::vector<std::string>{KL_FakeSudo::rw(), KL_FakeSudo::ro()}));
}

TEST_F(ConfigSaveTest, ReadWriteRemountFailureWritesNothing)
{
    sudo.failOn("rw");
    KL_Config config(KL_Config::configPath());
    EXPECT_FALSE(config.saveToFile(KL_Config::configPath(), true));
    EXPECT_FALSE(root.exists(kConfig));
    EXPECT_FALSE(root.exists(kCertLog));
    // There is no read-only call, because the partition was never opened.
    EXPECT_EQ(sudo.calls(), std::vector<std::string>{KL_FakeSudo::rw()});
}

TEST_F(ConfigSaveTest, ReadOnlyRemountFailureFailsAfterWriting)
{
    sudo.failOn("ro");
    KL_Config config(KL_Config::configPath());
    // Here false does not mean that the data is lost: the document is on disk and m_changed is
    // cleared, but the partition could not be set back to read-only.
    EXPECT_FALSE(config.saveToFile(KL_Config::configPath(), true));
    EXPECT_TRUE(root.exists(kConfig));
    EXPECT_FALSE(config.m_changed);
}

TEST_F(ConfigSaveTest, LockLeftByADeadProcessDoesNotBlockTheNextSave)
{
    KL_LogCapture log;
    // A lock file of an older writer, and a holder killed while it held it.
    root.write(kLock, "Remove this file to unlock the cert. log");
    // A separate process is needed because SIGKILL ends it without running the guard's destructor,
    // so the lock is never given back by the program itself.
    const pid_t child = ::fork();
    if (child == 0) {
        KL_CertLogLock hold;
        ::raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Without a child that died by a signal while holding the lock, the checks below would prove
    // nothing.
    ASSERT_TRUE(WIFSIGNALED(status));

    // A lock still held would keep the next save waiting.
    ASSERT_TRUE(KL_CertLogLock(std::chrono::milliseconds(0)).locked());
    KL_Config config(KL_Config::configPath());
    EXPECT_TRUE(config.saveToFile(KL_Config::configPath(), true));
    EXPECT_EQ(log.count("Failed to lock the certlog"), 0);
    EXPECT_TRUE(KL_CertLogAgrees(root));
}

TEST_F(ConfigSaveTest, LockIsHeldOncePerThreadAndReleasedWithItsGuard)
{
    KL_LogCapture log;
    // Tries the lock from a thread of its own and gives up after 30 ms. On the holding thread the
    // attempt would count as nested and succeed.
    auto takenElsewhere = [] {
        bool locked = true;
        std::thread([&locked] { locked = KL_CertLogLock(std::chrono::milliseconds(30)).locked(); }).join();
        return locked;
    };
    {
        KL_CertLogLock hold;
        ASSERT_TRUE(hold.locked());
        EXPECT_TRUE(root.exists(kLock));
        EXPECT_TRUE(KL_CertLogLock().locked());  // nested on this thread
        EXPECT_FALSE(takenElsewhere());
        // The one failure is the other thread's; the nested lock above logged none.
        EXPECT_EQ(log.count("Failed to lock the certlog"), 1);
        // A save on the holding thread goes on under the same hold.
        KL_Config config(KL_Config::configPath());
        EXPECT_TRUE(config.saveToFile(KL_Config::configPath(), true));
    }
    EXPECT_TRUE(takenElsewhere());

    // The static pair has to work like the guard: other threads are shut out from lockCertLog
    // until unlockCertLog.
    KL_Config::lockCertLog();
    EXPECT_FALSE(takenElsewhere());
    KL_Config::unlockCertLog();
    EXPECT_TRUE(takenElsewhere());
    EXPECT_TRUE(root.exists(kLock));  // made once and kept
}

namespace {

// The step the test seam fails or kills at: its name and which call of it.
std::string g_step;
// Which call of the step is meant, counted from 1; g_seen counts the calls met so far.
int g_nth = 0;
int g_seen = 0;
// Ends the process at the step instead of failing it, so it is set only in forked children.
bool g_kill = false;

// Returns true to let a step go ahead and false to make it fail. Only calls of the armed step are
// counted, as the name is compared first. Armed with record and 2, the first record makes g_seen 1
// and passes, the second makes it 2 and fails or kills, and later ones pass again.
bool stepSeam(const char* step)
{
    if (g_step != step || ++g_seen != g_nth)
        return true;
    if (g_kill)
        ::raise(SIGKILL);
    return false;
}

// An empty step takes the hook out. A test that arms it in its own process has to do this, because
// the hook is static and would also act on later saves. The count starts again from zero each
// time.
void armSeam(const std::string& step, int nth, bool kill)
{
    g_step = step;
    g_nth = nth;
    g_seen = 0;
    g_kill = kill;
    KL_Config::s_certSaveStep = step.empty() ? nullptr : stepSeam;
}

// A certified save of two changed protected sections and one user parameter.
bool saveChange(const std::string& value)
{
    // The value must be a whole number the retention setting accepts and must differ from the
    // stored one, or the save is refused or finds nothing to record. Two changed sections make the
    // record step run twice, which the tests that arm its second call rely on.
    KL_Config config(KL_Config::configPath());
    config.m_config.put("Configuration.ProtectedParameters.AuditTrail.RetentionDays", value);
    config.m_config.put("Configuration.ProtectedParameters.TareParameters.TareMode", "Mode" + value);
    config.m_config.put("Configuration.UnprotectedParameters.LogLevel", "level" + value);
    return config.saveToFile(KL_Config::configPath(), true);
}

}  // namespace

TEST_F(ConfigSaveTest, FailedStepLeavesTheOldStateFullyRecorded)
{
    // The exact bytes and lines before the failures; every failed save below has to bring them
    // back.
    saveInitial();
    const std::string document = root.read(kConfig);
    const auto log = certLog();
    for (const char* step : {"journal", "record", "counter", "document"}) {
        for (int nth : {1, 2}) {
            // Only record is met twice in such a save, once for each changed section, so a second
            // call is tried for that step alone.
            if (nth == 2 && std::string(step) != "record")
                continue;
            armSeam(step, nth, false);
            // The value 7 can be used in every round, because each failure puts the old document
            // back and 7 is a change again.
            EXPECT_FALSE(saveChange("7")) << step << nth;
            armSeam("", 0, false);
            EXPECT_EQ(root.read(kConfig), document) << step << nth;
            EXPECT_EQ(certLog(), log) << step << nth;
            EXPECT_EQ(root.read(kCounter), "1") << step << nth;
            EXPECT_TRUE(KL_CertLogAgrees(root)) << step << nth;
        }
    }
    // A hand-made counted record is undone the same way.
    pt::ptree change;
    change.put("date", KL_DateTime());
    change.put("name", "Gain");
    change.put("old", "4");
    change.put("new", "5");
    // The counter step fails for a record appended outside a document save. Neither the line nor a
    // counter step may remain.
    armSeam("counter", 1, false);
    {
        KL_CertLogLock hold;
        EXPECT_FALSE(KL_Config::appendCertLogRecord(change, true));
    }
    armSeam("", 0, false);
    EXPECT_EQ(certLog(), log);
    EXPECT_EQ(root.read(kCounter), "1");

    // The next save records its change as group 2.
    ASSERT_TRUE(saveChange("8"));
    // Two records and counter 2: the failed attempts have used up no group numbers.
    EXPECT_EQ(certLog().size(), log.size() + 2);
    EXPECT_EQ(root.read(kCounter), "2");
    EXPECT_TRUE(KL_CertLogAgrees(root));
}

TEST_F(ConfigSaveTest, JournalLeftBehindIsSettledByTheNextHolder)
{
    saveInitial();
    armSeam("settle", 1, false);  // the journal cannot be removed
    // The save still succeeds, because the records, the counter and the document are all in place
    // and only the journal stays behind.
    EXPECT_TRUE(saveChange("7"));
    armSeam("", 0, false);
    EXPECT_TRUE(root.exists(kJournal));
    {
        KL_LogCapture log;
        // Taking the lock is what settles a leftover journal, so the capture has to start before
        // it.
        KL_CertLogLock hold;
        ASSERT_TRUE(hold.locked());
        EXPECT_EQ(log.count("Completed the cert. log group 2 of an interrupted save"), 1);
    }
    EXPECT_TRUE(KL_CertLogAgrees(root));
    // The interrupted group is completed and not undone: the new value stays in the document.
    EXPECT_EQ(stored().get<std::string>("Configuration.ProtectedParameters.AuditTrail.RetentionDays"), "7");
}

TEST_F(ConfigSaveTest, KilledSaveLeavesTheOldOrTheNewStateAndTheNextSaveRecords)
{
    // Each save killed at one step (a second kill hits the save that settles
    // the first); then a save that must succeed and be recorded.
    struct Kill {
        const char* step;
        int nth;
    };
    // In a save of two changed sections the record step has two calls, so it is cut before either
    // one.
    const Kill steps[] = {{"journal", 1},  {"record", 1}, {"record", 2}, {"counter", 1},
                          {"document", 1}, {"settle", 1}, {"settle", 2}};
    const Kill none{"", 0};
    saveInitial();
    // Goes up with each save tried, so every save is a real change and the value found afterwards
    // tells which save left it. The first round tries 10 and then saves 11; the second tries 12
    // and 13 and then saves 14.
    int value = 10;
    // Saves the current value in a forked child and tells whether SIGKILL ended it. The child
    // leaves through _exit, so it neither runs on into the rest of the test nor runs the exit
    // handlers it shares with the parent. The value is stepped in the parent, as a change in the
    // child would be lost.
    auto killedSave = [&](const Kill& kill) {
        const pid_t child = ::fork();
        if (child == 0) {
            armSeam(kill.step, kill.nth, true);
            ::_exit(saveChange(std::to_string(value)) ? 0 : 1);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        ++value;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    };
    auto retention = [this] {
        return stored().get<std::string>("Configuration.ProtectedParameters.AuditTrail.RetentionDays");
    };
    for (const Kill& first : steps) {
        // Three follow-ups for each of the seven first kills make 21 rounds, all on the same root,
        // so each round starts from the state the last one saved.
        for (const Kill& second : {none, Kill{"settle", 1}, Kill{"record", 1}}) {
            const std::string name = std::string(first.step) + std::to_string(first.nth) + "/" + second.step;
            const std::string before = retention();
            const std::string firstValue = std::to_string(value);
            // The second "settle" of a save is met only when it first settles
            // a journal left behind.
            EXPECT_TRUE(killedSave(first) || first.nth == 2) << name;
            std::string secondValue;
            if (second.nth > 0) {
                secondValue = std::to_string(value);
                // Whether this kill strikes is not checked; the state found below has to be
                // consistent either way.
                killedSave(second);
            }
            {
                KL_CertLogLock hold;  // settles what was cut off
                ASSERT_TRUE(hold.locked()) << name;
            }
            EXPECT_TRUE(KL_CertLogAgrees(root)) << name;
            const std::string now = retention();
            // The cut-off saves may have been undone or completed, so the value from before, from
            // the first or from the second save is accepted. Without a second save secondValue is
            // "", which matches no stored value.
            EXPECT_TRUE(now == before || now == firstValue || now == secondValue) << name << ": " << now;

            const std::string expected = std::to_string(value++);
            ASSERT_TRUE(saveChange(expected)) << name;
            EXPECT_TRUE(KL_CertLogAgrees(root)) << name;
            EXPECT_EQ(retention(), expected) << name;
            // The tare section follows AuditTrail in the document, so its record is the last line
            // of the group.
            EXPECT_EQ(record(certLog().back()).get<std::string>("new.TareParameters.TareMode"), "Mode" + expected)
                << name;
            EXPECT_TRUE(KL_CertLogLock(std::chrono::milliseconds(0)).locked()) << name;
        }
    }
}

TEST_F(ConfigSaveTest, FactoryRestoreKeepsCalibrationAndWorkAreaWhenCalibrated)
{
    // Each round sets all its values anew, so the second does not depend on what the first reset
    // left behind.
    for (bool calibrated : {true, false}) {
        KL_Config config(KL_Config::configPath());
        config.m_config.put("Configuration.ProtectedParameters.TareParameters.TareMode", "Fork");
        config.m_config.put("Configuration.UnprotectedParameters.LogLevel", "error");
        config.m_config.put("Configuration.UnprotectedParameters.WorkAreaMM.W", "1000");
        config.m_config.put("Configuration.UnprotectedParameters.ZoneOfInterestMM.W", "500");
        config.m_config.put("Configuration.CalibrationData.ReferenceCamView.IsCalibrated",
                            calibrated ? "true" : "false");
        config.m_config.put("Configuration.CalibrationData.ReferenceCamView.FocLength", "321");
        ASSERT_TRUE(config.saveToFile(KL_Config::configPath(), true));

        // A static call: it gets no KL_Config object, so the changes have to be saved before it.
        ASSERT_TRUE(KL_Config::restoreDefault());
        pt::ptree doc = stored();
        EXPECT_EQ(doc.get<std::string>("Configuration.ProtectedParameters.TareParameters.TareMode"), "None");
        EXPECT_EQ(doc.get<std::string>("Configuration.UnprotectedParameters.LogLevel"), "debug");
        // Expected in both rounds: the calibration data is kept whether or not it says calibrated.
        // Only the work area and the zone of interest depend on that flag, going back to 2745 and
        // 1220 when it is false.
        EXPECT_EQ(doc.get<std::string>("Configuration.CalibrationData.ReferenceCamView.FocLength"), "321");
        EXPECT_EQ(doc.get<std::string>("Configuration.UnprotectedParameters.WorkAreaMM.W"),
                  calibrated ? "1000" : "2745");
        EXPECT_EQ(doc.get<std::string>("Configuration.UnprotectedParameters.ZoneOfInterestMM.W"),
                  calibrated ? "500" : "1220");
        // The reset is recorded as well: TareMode going from Fork back to None is the last entry
        // in the log.
        EXPECT_EQ(record(certLog().back()).get<std::string>("name"), "TareParameters");
    }
}

// The certified save stores no value its setting cannot take, for protected
// and user parameters alike, and nothing of the save happens.
TEST_F(ConfigSaveTest, CertifiedSaveStoresNoValueItsSettingCannotTake)
{
    saveInitial();
    const std::string storedBefore = root.read(kConfig);
    const auto logBefore = certLog();
    struct Row {
        const char* key;
        const char* value;
        const char* rule;
    };
    // One row for each way to miss a rule: not a number, far below the range, infinite, negative,
    // not among the listed units, and text in a user parameter.
    const Row rows[] = {
        {"Configuration.ProtectedParameters.DepthMax", "nan", "must be a whole number from 1 to 20000"},
        {"Configuration.ProtectedParameters.DepthMin", "-1e308", "must be a whole number from 0 to 20000"},
        {"Configuration.ProtectedParameters.FloorTolerance", "inf", "must be a number from 0 to 1"},
        {"Configuration.ProtectedParameters.AuditTrail.RetentionDays", "-1", "must be a whole number from 0 to 36500"},
        {"Configuration.ProtectedParameters.Certification.DimUnits", "furlong", "must be one of in, cm, mm, m"},
        {"Configuration.UnprotectedParameters.WorkAreaMM.W", "wide", "must be a whole number from 0 to 100000"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        KL_LogCapture log;
        // A fresh object for each row, so a refusal can only be due to that row's value.
        KL_Config config(KL_Config::configPath());
        config.m_config.put(row.key, row.value);
        EXPECT_FALSE(config.saveToFile(KL_Config::configPath(), true));
        EXPECT_EQ(1, log.count("Refused to save the configuration to " + KL_Config::configPath() + " because it sets " +
                               row.key + ", which " + row.rule));
        // The values are checked before the partition is opened. saveInitial cleared the calls, so
        // even one remount would show here.
        EXPECT_TRUE(sudo.calls().empty()) << "not even remounted";
    }
    EXPECT_EQ(storedBefore, root.read(kConfig));
    EXPECT_EQ(logBefore, certLog());
    EXPECT_TRUE(KL_CertLogAgrees(root));
}

TEST_F(ConfigSaveTest, AValueStoredBeforeIsNoBarToLaterSaves)
{
    saveInitial();
    // A document of older firmware, holding what no save takes today.
    KL_Config older(KL_Config::configPath());
    older.m_config.put("Configuration.ProtectedParameters.DepthMax", "nan");
    // Written straight to the file, because saveToFile would refuse the new nan.
    KL_writeXml(root.path(kConfig), older.m_config);

    KL_Config config(KL_Config::configPath());
    config.m_config.put("Configuration.ProtectedParameters.AuditTrail.RetentionDays", "30");
    // The nan is the same in the stored document and in the new one, so it does not block the
    // save; a value newly set to nan would.
    ASSERT_TRUE(config.saveToFile(KL_Config::configPath(), true));
    // The old value is neither dropped nor replaced, and the last record is about AuditTrail, the
    // section that did change.
    EXPECT_EQ("nan", stored().get<std::string>("Configuration.ProtectedParameters.DepthMax"));
    EXPECT_EQ("AuditTrail", record(certLog().back()).get<std::string>("name"));
}

TEST_F(ConfigSaveTest, ACaptureDefinitionThatSetsAProtectedParameterIsNotStored)
{
    saveInitial();
    const std::string storedBefore = root.read(kConfig);
    KL_Config config(KL_Config::configPath());
    // Puts the definition directly into the document, past addDefinition and its check, so that
    // saveToFile has to find it. get_child takes off the outer d element, and its Name attribute
    // and content land under CaptureDefinitionDetail.
    config.m_config.add_child("Configuration.UnprotectedParameters.CaptureDefinitions.CaptureDefinitionDetail",
                              KL_ParseXmlText("<d Name=\"sealed\"><ConfigurationOverride><ProtectedParameters>"
                                              "<DepthMax>4000</DepthMax></ProtectedParameters>"
                                              "</ConfigurationOverride></d>")
                                  .get_child("d"));
    {
        KL_LogCapture log;
        EXPECT_FALSE(config.saveToFile(KL_Config::configPath(), true));
        EXPECT_EQ(1, log.count("because the configuration override of its capture definition sealed sets "
                               "Configuration.ProtectedParameters.DepthMax, which is a protected parameter"));
    }
    // The refusal concerns the whole document, so the file stays as it was, byte for byte.
    EXPECT_EQ(storedBefore, root.read(kConfig));

    // Stored so by older firmware: loaded without the key elsewhere, and no
    // bar to other changes.
    KL_writeXml(root.path(kConfig), config.m_config);
    // The same object was refused above. Now the file already holds the definition, so the log
    // level is the only change left to judge.
    config.m_config.put("Configuration.UnprotectedParameters.LogLevel", "info");
    EXPECT_TRUE(config.saveToFile(KL_Config::configPath(), true));
}

}  // namespace
