/*
 * Drives the daemon's state machine through its states under a temporary root and checks what it
 * leaves behind: the status document, the slot folders, the capture-id file and the audit trail.
 * updateStateMachine is the way in for nearly all tests. It takes the new state, picks up the
 * calling thread's error and rewrites the status document, and on the way through a capture it
 * also uses up an id, fills a slot and appends an audit record. Later tests run several threads
 * against one machine, or hold the audit lock, to check ordering and waiting.
 */
#include "control/kl_audit_trail.h"
#include "model/kl_dim_result.h"
#include "control/kl_state_machine.h"
#include "control/kl_thread_error.h"
#include "tests/common/kl_fake_clock.h"
#include "tests/common/kl_test_root.h"
#include "tests/common/kl_xml_text.h"
#include "utilities/kl_xml.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <boost/regex.hpp>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

namespace pt = boost::property_tree;
namespace fs = boost::filesystem;

namespace {

const std::string kStatus = "/dev/shm/karlon/KarlonStatus.xml";
const std::string kTrail = "/data/audittrail/AuditTrail.xml";

pt::ptree parse(const std::string& text)
{
    return KL_ParseXmlText(text);
}

// The property tree keeps attributes in a child called <xmlattr>, which is left out here. The
// order is kept because the tests compare it.
std::vector<std::string> childNames(const pt::ptree& t)
{
    std::vector<std::string> names;
    for (const auto& c : t)
        if (c.first != "<xmlattr>")
            names.push_back(c.first);
    return names;
}

std::vector<std::string> attrNames(const pt::ptree& t)
{
    std::vector<std::string> names;
    if (auto a = t.get_child_optional("<xmlattr>"))
        for (const auto& c : *a)
            names.push_back(c.first);
    return names;
}

// Counts line ends, so a last line without one is not counted and a file cut short shows up as a
// lower number.
size_t lineCount(const std::string& text)
{
    size_t n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

// The state a word of the tables below names.
KL_DaemonState named(const std::string& word)
{
    // Only a start value: an unknown word fails the expectation and returns this state.
    KL_DaemonState state = KL_DaemonState::starting;
    EXPECT_TRUE(KL_stateFromWord(word, state)) << word;
    return state;
}

class StateMachineTest : public ::testing::Test {
protected:
    // The error belongs to the thread, and tests in one process run on the same thread, so one
    // left by an earlier test would show up in this one's documents.
    void SetUp() override { KL_ThreadError::clearError(); }
    pt::ptree status() const { return parse(root.read(kStatus)); }
    std::string state() const { return status().get<std::string>("KLStatus.<xmlattr>.Status"); }
    // Built before each test body and destroyed after it, so the document a state machine writes
    // in its destructor still goes under this root.
    KL_TestRoot root;
};

}  // namespace

// The words the status document, the replies and the log show, and the
// only words read back as states.
TEST(DaemonState, EachStateHasItsWordAndBack)
{
    const struct {
        KL_DaemonState state;
        const char* word;
    } rows[] = {
        {KL_DaemonState::starting, "STARTING"},
        {KL_DaemonState::started, "STARTED"},
        {KL_DaemonState::configuring, "CONFIGURING"},
        {KL_DaemonState::calibrating, "CALIBRATING"},
        {KL_DaemonState::ready, "READY"},
        {KL_DaemonState::dimensioning, "DIMENSIONING"},
        {KL_DaemonState::imaging, "IMAGING"},
        {KL_DaemonState::remove, "REMOVE"},
        {KL_DaemonState::recovering, "RECOVERING"},
        {KL_DaemonState::sleeping, "SLEEPING"},
        {KL_DaemonState::stopping, "STOPPING"},
        {KL_DaemonState::stopped, "STOPPED"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.word);
        EXPECT_EQ(std::string(KL_stateWord(row.state)), row.word);
        std::ostringstream out;
        out << row.state;
        EXPECT_EQ(out.str(), row.word);
        // Starts as a state other than the expected one, so a conversion that returns true without
        // storing anything is caught.
        KL_DaemonState back = row.state == KL_DaemonState::ready ? KL_DaemonState::stopped : KL_DaemonState::ready;
        EXPECT_TRUE(KL_stateFromWord(row.word, back));
        EXPECT_EQ(back, row.state);
    }
    // Words must match exactly: lower case, a trailing space, an empty string or just the
    // beginning of a word are refused.
    for (const char* word : {"ready", "Ready", "READY ", "", "STOP", "S1-0-0"}) {
        SCOPED_TRACE(word);
        KL_DaemonState state = KL_DaemonState::imaging;
        EXPECT_FALSE(KL_stateFromWord(word, state));
        // A refused word leaves the caller's state as it was.
        EXPECT_EQ(state, KL_DaemonState::imaging);
    }
}

TEST_F(StateMachineTest, FirstDocumentAndSlots)
{
    KL_StateMachine sm;
    pt::ptree doc = status();
    EXPECT_EQ(doc.get<std::string>("KLStatus.<xmlattr>.Status"), "STARTING");
    EXPECT_EQ(doc.get<int>("KLStatus.<xmlattr>.CaptureId"), 0);
    EXPECT_EQ(doc.get<std::string>("KLStatus.SerialNo"), "KL1234567");
    EXPECT_EQ(doc.get<std::string>("KLStatus.<xmlattr>.xmlns"), KL_XML_NAMESPACE);
    // There are five slots, and a capture goes to the one numbered by its id modulo 5.
    for (int n = 0; n < 5; ++n)
        EXPECT_TRUE(fs::is_directory(root.path("/dev/shm/karlon/" + std::to_string(n))));
}

TEST_F(StateMachineTest, MissingSerialNumberGivesDefault)
{
    fs::remove(root.path("/boot/device_info/serial_no"));
    KL_StateMachine sm;
    EXPECT_EQ(sm.m_serialNo, "MOLTRA");
}

TEST_F(StateMachineTest, CaptureIncrementsIdEmptiesSlotAndWritesAuditAtRemove)
{
    root.write("/data/karlon/klcaptureid", "41");
    // The next id is 42 and 42 % 5 = 2, so this leftover lies in the slot the capture is about to
    // use.
    root.write("/dev/shm/karlon/2/old.jpg", "x");
    KL_StateMachine sm;
    sm.m_auditTrail = std::make_unique<KL_AuditTrail>(100, 100);
    sm.updateStateMachine(KL_DaemonState::ready);
    sm.updateStateMachine(KL_DaemonState::dimensioning);
    // DIMENSIONING does not use an id yet; the change to IMAGING does.
    EXPECT_EQ(sm.m_captureId, 41);

    sm.updateStateMachine(KL_DaemonState::imaging);
    EXPECT_EQ(sm.m_captureId, 42);
    EXPECT_EQ(sm.m_slotFolder, "2/");
    EXPECT_EQ(root.read("/data/karlon/klcaptureid"), "42");
    EXPECT_TRUE(fs::is_directory(root.path("/dev/shm/karlon/2")));
    // The slot is emptied when the id is taken, so files of the capture that used it five ids ago
    // cannot mix with the new ones.
    EXPECT_FALSE(root.exists("/dev/shm/karlon/2/old.jpg"));
    // The slot gets its copy of the status document, and the trail its record, only at REMOVE,
    // when the capture is finished.
    EXPECT_FALSE(root.exists("/dev/shm/karlon/2/KarlonStatus.xml"));
    EXPECT_FALSE(root.exists(kTrail));
    // The pattern is that of a random UUID: version digit 4, and 8, 9, a or b at the head of the
    // fourth group.
    EXPECT_TRUE(boost::regex_match(
        sm.m_captureUuid, boost::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    const std::string uuid = sm.m_captureUuid;
    pt::ptree imaging = status();
    EXPECT_EQ(imaging.get<std::string>("KLStatus.CapturedData.<xmlattr>.Uuid"), uuid);
    EXPECT_FALSE(imaging.get_child_optional("KLStatus.CapturedData.TrackerImage"));

    sm.updateStateMachine(KL_DaemonState::remove);
    EXPECT_EQ(sm.m_captureId, 42);
    // REMOVE finishes the capture begun at IMAGING, so id and UUID must not change again.
    EXPECT_EQ(sm.m_captureUuid, uuid);
    ASSERT_TRUE(root.exists("/dev/shm/karlon/2/KarlonStatus.xml"));
    pt::ptree slot = parse(root.read("/dev/shm/karlon/2/KarlonStatus.xml"));
    EXPECT_EQ(slot.get<int>("KLStatus.<xmlattr>.CaptureId"), 42);
    // The default "missing" tells an absent element from one with an empty Url. At IMAGING the
    // element was absent; at REMOVE it is there, still without an image.
    EXPECT_EQ(slot.get<std::string>("KLStatus.CapturedData.TrackerImage.<xmlattr>.Url", "missing"), "");
    EXPECT_EQ(lineCount(root.read(kTrail)), 1u);
    EXPECT_EQ(root.read("/data/audittrail/oldest_record"), "42");
    EXPECT_EQ(root.read("/data/audittrail/newest_record"), "42");
}

TEST_F(StateMachineTest, TransitionTable)
{
    // An id is used when DIMENSIONING is left for a different state, so READY after it costs one
    // and a repeated DIMENSIONING none. A record and a slot copy need REMOVE to come straight
    // after DIMENSIONING or IMAGING: with RECOVERING in between, the id is spent but nothing is
    // recorded. A repeated REMOVE adds nothing.
    struct Case {
        std::vector<std::string> states;  // requested after READY
        int idStep;                       // capture ids used
        size_t auditLines;
        bool slotCopy;
    } cases[] = {
        {{"DIMENSIONING", "IMAGING", "REMOVE"}, 1, 1, true},
        {{"DIMENSIONING", "REMOVE"}, 1, 1, true},
        {{"DIMENSIONING", "DIMENSIONING"}, 0, 0, false},
        {{"DIMENSIONING", "IMAGING", "REMOVE", "REMOVE"}, 1, 1, true},
        {{"DIMENSIONING", "IMAGING", "REMOVE", "READY", "DIMENSIONING", "REMOVE"}, 2, 2, true},
        {{"RECOVERING", "REMOVE"}, 0, 0, false},
        {{"DIMENSIONING", "RECOVERING", "REMOVE"}, 1, 0, false},
        {{"DIMENSIONING", "READY"}, 1, 0, false},
    };
    for (const auto& c : cases) {
        // A new root for each case starts the ids at 0, so the number of ids used equals the last
        // id. It is declared before the state machine and so outlives it.
        KL_TestRoot local;
        KL_StateMachine sm;
        sm.m_auditTrail = std::make_unique<KL_AuditTrail>(100, 100);
        std::string trace = "READY";
        sm.updateStateMachine(KL_DaemonState::ready);
        for (const auto& s : c.states) {
            sm.updateStateMachine(named(s));
            trace += " " + s;
        }
        SCOPED_TRACE(trace);
        EXPECT_EQ(sm.m_captureId, c.idStep);
        EXPECT_EQ(lineCount(local.read(kTrail)), c.auditLines);
        // The slot follows from the last id: the case with two captures looks in slot 2, and those
        // without a capture look in slot 0, where no copy may appear.
        EXPECT_EQ(local.exists("/dev/shm/karlon/" + std::to_string(c.idStep % 5) + "/KarlonStatus.xml"), c.slotCopy);
        EXPECT_EQ(sm.m_state, named(c.states.back()));
    }
}

TEST_F(StateMachineTest, WithoutAuditTrailCapturesFinishWithoutRecords)
{
    KL_StateMachine sm;
    sm.updateStateMachine(KL_DaemonState::dimensioning);
    sm.updateStateMachine(KL_DaemonState::imaging);
    sm.updateStateMachine(KL_DaemonState::remove);
    EXPECT_EQ(state(), "REMOVE");
    // The first capture under a new root has id 1 and so uses slot 1. Having no trail is not an
    // error: the slot copy is written and the daemon goes on.
    EXPECT_TRUE(root.exists("/dev/shm/karlon/1/KarlonStatus.xml"));
    EXPECT_FALSE(root.exists(kTrail));
    EXPECT_FALSE(sm.m_stop);
}

TEST_F(StateMachineTest, StopFlagAllowsOnlyStoppingAndStopped)
{
    KL_StateMachine sm;
    sm.updateStateMachine(KL_DaemonState::ready);
    // Set directly, without a change of state, so the loop below sees only what the flag does.
    sm.m_stop = true;
    const std::string before = root.read(kStatus);
    for (KL_DaemonState s :
         {KL_DaemonState::ready, KL_DaemonState::dimensioning, KL_DaemonState::remove, KL_DaemonState::started}) {
        sm.updateStateMachine(s);
        // The whole text is compared, so even a rewrite with the same state and a newer time would
        // be noticed.
        EXPECT_EQ(root.read(kStatus), before) << s;
        EXPECT_EQ(sm.m_state, KL_DaemonState::ready);
    }
    sm.updateStateMachine(KL_DaemonState::stopping);
    EXPECT_EQ(state(), "STOPPING");
    sm.updateStateMachine(KL_DaemonState::stopped);
    EXPECT_EQ(state(), "STOPPED");
}

TEST_F(StateMachineTest, ErrorComesFromTheCallingThread)
{
    KL_StateMachine sm;
    KL_ThreadError::dispatchError(7, "camera lost");
    sm.updateStateMachine(KL_DaemonState::ready);
    EXPECT_EQ(status().get<int>("KLStatus.Error.<xmlattr>.Code"), 7);
    EXPECT_EQ(status().get<std::string>("KLStatus.Error.<xmlattr>.Message"), "camera lost");

    // Another thread without an error clears it.
    std::thread other([&] { sm.updateStateMachine(KL_DaemonState::started); });
    // Joined before the document is read, so the other thread's change is complete.
    other.join();
    EXPECT_EQ(status().get<int>("KLStatus.Error.<xmlattr>.Code"), 0);
    EXPECT_EQ(status().get<std::string>("KLStatus.Error.<xmlattr>.Message"), "");

    // Drops the error this thread dispatched above, which the other thread's change did not touch.
    KL_ThreadError::clearError();
    sm.updateStateMachine(KL_DaemonState::ready);
    EXPECT_EQ(status().get<int>("KLStatus.Error.<xmlattr>.Code"), 0);
}

TEST_F(StateMachineTest, StatusDocumentOfEachState)
{
    const std::vector<std::string> attrs{"xmlns", "Version", "Status", "CaptureId", "ExtendedStatus", "OutOfBounds"};
    struct Case {
        std::string state;
        bool liveData;
        std::vector<std::string> elements;
    } cases[] = {
        {"READY", false, {"DateTime", "SerialNo", "Error", "Crc"}},
        {"READY", true, {"DateTime", "SerialNo", "Error", "LiveData", "Crc"}},
        {"STARTED", true, {"DateTime", "SerialNo", "Error", "LiveData", "Crc"}},
        {"STOPPED", true, {"DateTime", "SerialNo", "Error", "Crc"}},
        {"DIMENSIONING", false, {"DateTime", "SerialNo", "Error", "Crc"}},
        {"IMAGING", false, {"DateTime", "SerialNo", "Error", "CapturedData", "Crc"}},
        {"REMOVE", true, {"DateTime", "SerialNo", "Error", "LiveData", "CapturedData", "Crc"}},
        {"CONFIGURING", false, {"DateTime", "SerialNo", "Error", "CapturedData", "Crc"}},
        {"CALIBRATING", false, {"DateTime", "SerialNo", "Error", "Crc"}},
        {"RECOVERING", false, {"DateTime", "SerialNo", "Error", "Crc"}},
    };
    for (const auto& c : cases) {
        KL_StateMachine sm;
        {
            // These members are shared with other threads and are written under the state mutex.
            // The block ends before updateStateMachine is called, so the lock is free again by
            // then.
            std::unique_lock<boost::shared_mutex> lock(sm.m_smMutex);
            if (c.liveData)
                sm.m_liveData.put("RoughHeight", "12.5");
            // The trailing space is deliberate: the document must show the text without it.
            sm.m_extendedStatus = "MotionDetected ItemDetected ";
        }
        sm.updateStateMachine(named(c.state));
        pt::ptree doc = status();
        const pt::ptree& st = doc.get_child("KLStatus");
        SCOPED_TRACE(c.state);
        EXPECT_EQ(st.get<std::string>("<xmlattr>.Status"), c.state);
        EXPECT_EQ(attrNames(st), attrs);
        EXPECT_EQ(childNames(st), c.elements);
        EXPECT_EQ(st.get<std::string>("<xmlattr>.Version"), "2.0");
        EXPECT_EQ(st.get<std::string>("<xmlattr>.ExtendedStatus"), "MotionDetected ItemDetected");
        // The Error element is present without an error too, so a reader can rely on finding its
        // code.
        EXPECT_EQ(attrNames(st.get_child("Error")), (std::vector<std::string>{"Code", "Message"}));
        EXPECT_TRUE(boost::regex_match(st.get<std::string>("Crc"), boost::regex("0x[0-9a-f]{8}")));
        // The document is written on one line after the declaration.
        EXPECT_EQ(lineCount(root.read(kStatus)), 2u);
    }
}

TEST_F(StateMachineTest, CapturedDataOrderWithAndWithoutImages)
{
    KL_StateMachine sm;
    // Held for the whole test, since getCapturedDataTree and the members filled below are used
    // directly here, without updateStateMachine.
    std::unique_lock<boost::shared_mutex> lock(sm.m_smMutex);
    pt::ptree empty = sm.getCapturedDataTree(false);
    EXPECT_EQ(attrNames(empty), (std::vector<std::string>{"CaptureDefinitionName", "CaptureId", "Uuid"}));
    EXPECT_EQ(empty.get<std::string>("<xmlattr>.CaptureDefinitionName"), "None");
    // DateTime and Dimensions are there even when nothing was captured; the other groups appear
    // only once they hold something.
    EXPECT_EQ(childNames(empty), (std::vector<std::string>{"DateTime", "Dimensions"}));

    sm.m_captureDefinition.put("<xmlattr>.Name", "Parcel");
    sm.m_tags.add_child("Tag", KL_StateMachine::newTagNode("Truck", "T7", "Rfid"));
    sm.m_scaleData.put("DisplayWeight", "12.5 kg");
    sm.m_rfidTags.put("RfidTag", "abc");
    sm.m_dimensions.put("Length", "47.0");
    sm.m_externalData.put("Barcode.TextData", "123");
    sm.m_trackerImage.put("<xmlattr>.Url", "tracker.jpg");
    sm.m_images.put("Image", "a.jpg");
    sm.m_lowResImages.put("Image", "b.jpg");
    sm.m_highResImages.put("Image", "c.jpg");
    sm.m_itemPcd.put("<xmlattr>.Url", "item.pcd");
    sm.m_temperatures.put("Sensor", "41");
    EXPECT_EQ(childNames(sm.getCapturedDataTree(true)),
              (std::vector<std::string>{"DateTime", "Tags", "ScaleData", "RfidTags", "Dimensions", "ExternalData",
                                        "TrackerImage", "Images", "LowResImages", "HighResImages", "ItemPcd",
                                        "Temperatures"}));
    // With false, the five groups about images and the point cloud drop out and the rest keep
    // their order, so Temperatures follows ExternalData.
    EXPECT_EQ(childNames(sm.getCapturedDataTree(false)),
              (std::vector<std::string>{"DateTime", "Tags", "ScaleData", "RfidTags", "Dimensions", "ExternalData",
                                        "Temperatures"}));
    EXPECT_EQ(sm.getCapturedDataTree(false).get<std::string>("<xmlattr>.CaptureDefinitionName"), "Parcel");
}

TEST_F(StateMachineTest, CrcRecomputesAndOneCharacterEditBreaksIt)
{
    KL_StateMachine sm;
    sm.updateStateMachine(KL_DaemonState::ready);
    const std::string text = root.read(kStatus);
    pt::ptree doc = parse(text);
    const std::string stored = doc.get<std::string>("KLStatus.Crc");
    // Only the Crc element goes. The checksum is then taken over the whole document, with KLStatus
    // and its attributes, not just over the children of KLStatus.
    doc.get_child("KLStatus").erase("Crc");
    EXPECT_EQ(KL_GetCrc32(doc), stored);

    std::string edited = text;
    const size_t pos = edited.find("KL1234567");
    ASSERT_NE(pos, std::string::npos);
    // Turns KL1234567 into KL9234567: the text is still well-formed XML of the same length, so
    // only the checksum can show the change.
    edited[pos + 2] = '9';
    pt::ptree bad = parse(edited);
    bad.get_child("KLStatus").erase("Crc");
    EXPECT_NE(KL_GetCrc32(bad), stored);
}

TEST_F(StateMachineTest, FailedAuditAppendStops)
{
    // A directory in the file's place makes opening fail for any user, where a mere lack of
    // permission would not stop root.
    fs::create_directories(root.path(kTrail));  // the trail cannot be opened for appending
    KL_StateMachine sm;
    sm.m_auditTrail = std::make_unique<KL_AuditTrail>(100, 100);
    sm.updateStateMachine(KL_DaemonState::dimensioning);
    sm.updateStateMachine(KL_DaemonState::remove);
    EXPECT_TRUE(sm.m_stop);
    pt::ptree doc = status();
    // The request was REMOVE, but without its record the capture may not count as finished: the
    // machine sets the stop flag and goes to STOPPING instead.
    EXPECT_EQ(doc.get<std::string>("KLStatus.<xmlattr>.Status"), "STOPPING");
    EXPECT_EQ(doc.get<int>("KLStatus.Error.<xmlattr>.Code"), 1);
    EXPECT_EQ(doc.get<std::string>("KLStatus.Error.<xmlattr>.Message"), "Failed to add an entry to the audit trail");
    // The append comes before the slot copy, so a capture missing from the trail cannot be found
    // in its slot either.
    EXPECT_FALSE(root.exists("/dev/shm/karlon/1/KarlonStatus.xml"));
    // The stop flag stays set, so a later READY is ignored.
    sm.updateStateMachine(KL_DaemonState::ready);
    EXPECT_EQ(state(), "STOPPING");
}

TEST_F(StateMachineTest, DestructorWritesStoppedDocument)
{
    {
        KL_StateMachine sm;
        KL_ThreadError::dispatchError(5, "going down");
        sm.updateStateMachine(KL_DaemonState::ready);
    }
    pt::ptree doc = status();
    const pt::ptree& st = doc.get_child("KLStatus");
    // This last document is shorter than the others: it has no capture id, serial number or
    // captured data.
    EXPECT_EQ(attrNames(st), (std::vector<std::string>{"xmlns", "Version", "Status"}));
    EXPECT_EQ(childNames(st), (std::vector<std::string>{"DateTime", "Error", "Crc"}));
    EXPECT_EQ(st.get<std::string>("<xmlattr>.Status"), "STOPPED");
    // The last error survives the stop, so the final document still tells why the daemon went
    // down.
    EXPECT_EQ(st.get<int>("Error.<xmlattr>.Code"), 5);
    EXPECT_EQ(st.get<std::string>("Error.<xmlattr>.Message"), "going down");
    pt::ptree copy = doc;
    copy.get_child("KLStatus").erase("Crc");
    EXPECT_EQ(KL_GetCrc32(copy), st.get<std::string>("Crc"));
}

TEST_F(StateMachineTest, SlotLookup)
{
    int id = 7;
    // A positive id is used as it stands: 7 % 5 = 2.
    EXPECT_EQ(KL_StateMachine::captidToSubdir(id), "2/");
    id = 0;
    // 0 asks for the latest capture. Without a stored id there is none, so the folder is empty and
    // the id stays 0.
    EXPECT_EQ(KL_StateMachine::captidToSubdir(id), "");  // no capture-id file yet
    EXPECT_EQ(id, 0);
    root.write("/data/karlon/klcaptureid", "12");
    id = 0;
    EXPECT_EQ(KL_StateMachine::captidToSubdir(id), "2/");
    EXPECT_EQ(id, 12);
    // A negative number counts back from the latest: 12 - 1 = 11, and 11 % 5 = 1. The id found is
    // written back to the argument.
    id = -1;
    EXPECT_EQ(KL_StateMachine::captidToSubdir(id), "1/");
    EXPECT_EQ(id, 11);
}

TEST_F(StateMachineTest, ResultTreeOfEarlierCapture)
{
    root.write("/data/karlon/klcaptureid", "12");
    KL_StateMachine sm;
    sm.updateStateMachine(KL_DaemonState::dimensioning);
    sm.updateStateMachine(KL_DaemonState::remove);
    int id = 13;
    pt::ptree doc = KL_StateMachine::getResultTree(id);
    EXPECT_EQ(doc.get<int>("KLStatus.<xmlattr>.CaptureId", -1), 13);
    // 0 is resolved to the latest id, 13, and handed back through the argument.
    id = 0;
    EXPECT_EQ(KL_StateMachine::getResultTree(id).get<int>("KLStatus.CapturedData.<xmlattr>.CaptureId", -1), 13);
    EXPECT_EQ(id, 13);

    KL_ThreadError::clearError();
    // 18 shares slot 3 with capture 13, since both leave 3 modulo 5. The document found there
    // carries another id, so the lookup must fail and not return the wrong capture.
    id = 18;
    EXPECT_TRUE(KL_StateMachine::getResultTree(id).empty());
    EXPECT_EQ(KL_ThreadError::errorCode(), 1);
    EXPECT_EQ(KL_ThreadError::errorMessage(), "Failed to find Capture ID 18");
}

TEST_F(StateMachineTest, ImageCaptions)
{
    KL_StateMachine sm;
    std::unique_lock<boost::shared_mutex> lock(sm.m_smMutex);
    // Captions are chosen by the capture definition; without one, nothing is marked.
    EXPECT_TRUE(sm.compileImageCaptions().empty());
    sm.m_captureId = 9;
    for (const char* m : {"ScanId", "Indicators"})
        sm.m_captureDefinition.put(std::string("LowResImages.Markings.") + m + ".<xmlattr>.Visible", "true");
    // The value decides the wording: 16 gives "[Out of bounds]" here, while 1 gives "[Off center]"
    // below.
    sm.m_dimensions.put("<xmlattr>.OutOfBounds", "16");
    EXPECT_EQ(sm.compileImageCaptions(), (std::vector<std::string>{"Scan: 9", "[Out of bounds]"}));

    // Written "True" here and "true" above: both spellings switch a marking on.
    for (const char* m : {"SerialNumber", "Dimensions", "Weight", "Barcodes"})
        sm.m_captureDefinition.put(std::string("LowResImages.Markings.") + m + ".<xmlattr>.Visible", "True");
    // Switches the scan line off again, while Indicators stays on from the first part and supplies
    // the two bracketed lines.
    sm.m_captureDefinition.put("LowResImages.Markings.ScanId.<xmlattr>.Visible", "false");
    sm.m_dimensions.put("<xmlattr>.OutOfBounds", "1");
    sm.m_dimensions.put("<xmlattr>.UnknownDimensions", "true");
    sm.m_dimensions.put("<xmlattr>.Oversize", "4");
    sm.m_dimensions.put("<xmlattr>.Undersize", "1");
    sm.m_dimensions.put("Length", "47.0");
    sm.m_scaleData.put("DisplayWeight", "12.5 kg");
    sm.m_externalData.put("Barcode.TextData", "0123");
    // Width and height were never set and show as 0, and the unit falls back to inches. The order
    // of the captions is fixed and does not follow the order in which the markings were switched
    // on.
    EXPECT_EQ(sm.compileImageCaptions(),
              (std::vector<std::string>{"S/N: KL1234567", "Dims (LxWxH): 47.0 x 0 x 0 (in)", "[Oversize] [Undersize]",
                                        "[Unknown dim.] [Off center]", "Weight: 12.5 kg", "Barcode: 0123"}));
}

TEST_F(StateMachineTest, ConcurrentChangesKeepEveryDocumentWhole)
{
    KL_StateMachine sm;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&sm, t] {
            const KL_DaemonState states[] = {KL_DaemonState::ready, KL_DaemonState::dimensioning,
                                             KL_DaemonState::imaging, KL_DaemonState::remove};
            for (int i = 0; i < 40; ++i) {
                // Each thread starts one state further on, so the four ask for different states at
                // the same time and captures begin and end in a mixed order.
                sm.updateStateMachine(states[(i + t) % 4]);
                sm.getStatusTree();
            }
        });
    // Readers take no lock: every read must be a complete document.
    int reads = 0;
    for (; reads < 100; ++reads) {
        // The constructor has already written a document, so even the first read finds one.
        pt::ptree doc = parse(root.read(kStatus));
        // Crc is the last element, so a document that parses and has it was written to its end.
        ASSERT_TRUE(doc.get_child_optional("KLStatus.Crc"));
    }
    for (auto& w : writers)
        w.join();
    pt::ptree doc = status();
    const std::string stored = doc.get<std::string>("KLStatus.Crc");
    doc.get_child("KLStatus").erase("Crc");
    EXPECT_EQ(KL_GetCrc32(doc), stored);
}

TEST_F(StateMachineTest, StatusDocumentNeverGoesBackToAnOlderState)
{
    KL_StateMachine sm;
    for (int burst = 0; burst < 20; ++burst) {
        std::vector<std::thread> writers;
        for (int t = 0; t < 6; ++t)
            writers.emplace_back([&sm, burst, t] {
                // None of these states is part of a capture, so the threads contend over the
                // status document alone.
                const KL_DaemonState states[] = {KL_DaemonState::ready, KL_DaemonState::started,
                                                 KL_DaemonState::calibrating, KL_DaemonState::sleeping};
                for (int i = 0; i < 4; ++i) {
                    // Every change carries a message of its own, so a document
                    // written out of order shows even when its state matches.
                    KL_ThreadError::dispatchError(1, "S" + std::to_string(burst) + "-" + std::to_string(t) + "-" +
                                                         std::to_string(i));
                    // The message was dispatched on this same thread just before, so state and
                    // message belong to one change and must reach the file together.
                    sm.updateStateMachine(states[(t + i) % 4]);
                }
            });
        for (auto& w : writers)
            w.join();
        // The file shows what the last change left in memory.
        const pt::ptree doc = status();
        // The writers have been joined, so the members can be read without a lock. If an older
        // change had written the file last, its state or message would differ from memory.
        ASSERT_EQ(doc.get<std::string>("KLStatus.<xmlattr>.Status"), KL_stateWord(sm.m_state)) << "burst " << burst;
        ASSERT_EQ(doc.get<std::string>("KLStatus.Error.<xmlattr>.Message"), sm.m_errorMessage) << "burst " << burst;
    }
}

TEST_F(StateMachineTest, CaptureIdsStayPositiveAndWrapAfterTheLargest)
{
    struct Case {
        const char* name;
        const char* stored;  // capture-id file at start
        int next;            // id of the next capture
    };
    // After the largest int the count goes on at 1: 0 would mean "latest" in a lookup, and a
    // negative id would count back. A stored -7 also gives 1, not -6, and text that is no number
    // is treated the same way.
    const Case cases[] = {
        {"ordinary", "41", 42},       {"one below the largest", "2147483646", 2147483647},
        {"largest", "2147483647", 1}, {"negative", "-7", 1},
        {"no number", "abc", 1},
    };
    for (const Case& c : cases) {
        root.write("/data/karlon/klcaptureid", c.stored);
        // The stored id is read at construction, so the file has to be written first.
        KL_StateMachine sm;
        sm.updateStateMachine(KL_DaemonState::dimensioning);
        sm.updateStateMachine(KL_DaemonState::imaging);
        EXPECT_EQ(sm.m_captureId, c.next) << c.name;
        // Also checks the slot at the limit: 2147483647 % 5 = 2.
        EXPECT_EQ(sm.m_slotFolder, std::to_string(c.next % 5) + "/") << c.name;
        EXPECT_EQ(root.read("/data/karlon/klcaptureid"), std::to_string(c.next)) << c.name;
        EXPECT_EQ(status().get<int>("KLStatus.<xmlattr>.CaptureId"), c.next) << c.name;
    }
}

namespace {

// Holds the audit trail's lock on a thread of its own (as trimaudit would
// in another process) until released.
class AuditTrailHolder {
public:
    AuditTrailHolder()
    {
        m_thread = std::thread([this] {
            // The lock lasts as long as this thread's function, which keeps it until release()
            // fulfils the promise.
            KL_AuditTrailLock lock;
            m_held.set_value(lock.locked());
            m_release.get_future().wait();
        });
        // Waits until the other thread has tried for the lock, so a test that has built a holder
        // knows that the trail is taken.
        EXPECT_TRUE(m_held.get_future().get());
    }
    // Covers a test that returns early: destroying a thread that is still joinable would end the
    // process.
    ~AuditTrailHolder() { release(); }
    void release()
    {
        // Makes a second call harmless. Setting the promise twice would throw, and the destructor
        // calls this again after an explicit release.
        if (m_thread.joinable()) {
            m_release.set_value();
            m_thread.join();
        }
    }

private:
    std::promise<bool> m_held;
    std::promise<void> m_release;
    std::thread m_thread;
};

}  // namespace

TEST_F(StateMachineTest, AuditLockIsWaitedForOutsideTheStateAndOnlyForAWhile)
{
    {
        // A trim holding the trail: the state stays readable meanwhile, and
        // the capture finishes once the trim is done.
        KL_StateMachine sm;
        sm.m_auditTrail = std::make_unique<KL_AuditTrail>(100, 100);
        sm.updateStateMachine(KL_DaemonState::dimensioning);
        AuditTrailHolder holder;
        std::thread capture([&sm] { sm.updateStateMachine(KL_DaemonState::remove); });
        // Gives the capture thread time to reach its wait for the trail.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Read on a thread of its own, so that a state mutex held during the wait shows as a
        // timeout and does not block the test here.
        auto read = std::async(std::launch::async, [&sm] { return sm.getStatusTree(); });
        const bool answered = read.wait_for(std::chrono::seconds(8)) == std::future_status::ready;
        // Released and joined before the assertion: were it to fail first, it would return while
        // the capture thread is still joinable.
        holder.release();
        capture.join();
        ASSERT_TRUE(answered);
        // The new state is not shown until the trail has been written, so a reader meanwhile still
        // sees the old one.
        EXPECT_EQ(read.get().get<std::string>("KLStatus.<xmlattr>.Status"), "DIMENSIONING");
        EXPECT_EQ(state(), "REMOVE");
        EXPECT_EQ(lineCount(root.read(kTrail)), 1u);
    }
    {
        // A holder that never lets go: the capture fails after the wait
        // (driven by a fake clock) instead of hanging the daemon.
        KL_FakeClock clock;
        KL_StateMachine sm(clock);
        sm.m_auditTrail = std::make_unique<KL_AuditTrail>(100, 100);
        sm.updateStateMachine(KL_DaemonState::dimensioning);
        AuditTrailHolder holder;
        const auto start = clock.now();
        sm.updateStateMachine(KL_DaemonState::remove);
        // Measured on the fake clock, which the machine was given for its waiting. At least the
        // full wait must pass before the capture is given up.
        EXPECT_GE(clock.now() - start, KL_AuditTrailLock::kWait);
        EXPECT_TRUE(sm.m_stop);
        EXPECT_EQ(state(), "STOPPING");
        EXPECT_EQ(status().get<std::string>("KLStatus.Error.<xmlattr>.Message"),
                  "Failed to add an entry to the audit trail");
        // The one line comes from the first block, which shares this root; the failed capture
        // added none.
        EXPECT_EQ(lineCount(root.read(kTrail)), 1u);
    }
}

TEST(TagNode, SourceOnlyWhenGiven)
{
    pt::ptree a = KL_StateMachine::newTagNode("Truck", "T7", "");
    // An empty source leaves the attribute out altogether, so readers do not meet an empty Source.
    EXPECT_EQ(attrNames(a), (std::vector<std::string>{"Name", "Value"}));
    pt::ptree b = KL_StateMachine::newTagNode("Truck", "T7", "Rfid");
    EXPECT_EQ(attrNames(b), (std::vector<std::string>{"Name", "Value", "Source"}));
    EXPECT_EQ(b.get<std::string>("<xmlattr>.Source"), "Rfid");
}
