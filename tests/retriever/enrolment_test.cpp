// Truck enrolment, the tags in view and the target check, against a simulated
// Yanzeo reader on a pseudo-terminal. The daemon body only beats and runs
// the enrolment step; the cameras are not connected, so a measurement of the
// markers fails at its grab. Time stands still unless a test moves it, so no
// tag leaves the view and no client stops waiting behind a test's back.
#include "config/kl_config.h"
#include "control/kl_thread_error.h"
#include "retriever/kl_pallet_retriever.h"
#include "rfid/kl_rfid_reader.h"
#include "tests/common/kl_fake_sudo.h"
#include "tests/common/kl_test_root.h"
#include "tests/common/kl_xml_text.h"
#include "tests/retriever/kl_rig_config.h"
#include "tests/rfid/kl_yanzeo_sim.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace pt = boost::property_tree;

namespace {

// Moves only when the test advances it. A sleep still yields for real (at
// most 10 ms), so the reader and the daemon keep polling.
class HeldClock : public KL_Clock {
public:
    std::chrono::steady_clock::time_point now() const override
    {
        // Reads a fixed start plus the advanced nanoseconds, so between two calls of advance()
        // every thread sees the same instant however long the test really takes.
        return m_start + std::chrono::nanoseconds(m_elapsed.load());
    }
    void sleepFor(std::chrono::nanoseconds d) const override
    {
        // A wait of a minute costs 10 ms here and one of 2 ms costs 2 ms, and neither moves the
        // clock: a loop that waits for a deadline by sleeping gets there only through advance().
        // The template argument is spelled out because the two durations differ in type and
        // std::min could not deduce one.
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(d, std::chrono::milliseconds(10)));
    }
    void advance(std::chrono::nanoseconds d) { m_elapsed += d.count(); }

private:
    const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    // Nanoseconds added so far. Atomic because the test thread adds to it while the retriever's
    // threads read it through now().
    std::atomic<long long> m_elapsed{0};
};

// A test steers this daemon through two gates, the serving flag and the number of tags that must
// be in view; an enrolment step is taken only while both are open.
class EnrollingRetriever : public KL_PalletRetriever {
public:
    using KL_PalletRetriever::KL_PalletRetriever;
    bool dimensioningDaemon() override
    {
        daemonStarted(0);
        if (m_rfidReader)
            m_rfidReader->startDaemon();
        updateStateMachine(KL_DaemonState::ready);
        while (!m_stop) {
            beat();
            {
                // The lock is held through the whole enrolment step, so setServing(false) waits
                // for a step under way and none can begin after it. It is released before the
                // sleep below, which gives a waiting setServing() its turn.
                std::lock_guard<std::mutex> lock(m_servingMutex);
                // As an operator would, the daemon waits for the tags to be
                // back in view after a write.
                if (m_serving && (!m_rfidReader || m_rfidReader->tagList().size() >= tagsNeeded))
                    enrollmentStep();
            }
            // Paced by real time and not by the held clock, so the loop goes on beating while the
            // test's time stands still.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (m_rfidReader)
            m_rfidReader->stopDaemon();
        return true;
    }
    // Once this returns, the daemon takes no enrolment until serving again.
    void setServing(bool serving)
    {
        std::lock_guard<std::mutex> lock(m_servingMutex);
        m_serving = serving;
    }
    // Tags the list must show before a step is taken. With the default of 0 the size check passes
    // even on an empty view, which the case with no tag in view needs in order to get its answer.
    std::atomic<std::size_t> tagsNeeded{0};

private:
    std::mutex m_servingMutex;
    bool m_serving = true;
};

// The concurrent test picks each blank tag by its hex text, so the two calls must yield different
// bytes although their arguments are the same.
const KL_ByteString kBlank1 = KL_RfidTag::epcEncode(0, "", 0, 0, 0, 0);
const KL_ByteString kBlank2 = KL_RfidTag::epcEncode(0, "", 0, 0, 0, 0);
const KL_ByteString kTruck = KL_RfidTag::epcEncode(1, "FORK7", 900, 120, 40, 0);
const KL_ByteString kForeign = {0x30, 0x08, 0x33, 0xb2, 0xdd, 0xd9, 0x01, 0x40, 0x00, 0x00, 0x00, 0x01};

// Decodes from the EPC alone, the other banks left empty, so what a test reads from the result was
// carried by the EPC.
KL_RfidTag decoded(const KL_ByteString& epc)
{
    return KL_RfidTag(epc, KL_ByteString(), KL_ByteString(), KL_ByteString(), 0);
}

class Enrolment : public ::testing::Test {
protected:
    void SetUp() override { start("YANZEO"); }
    void TearDown() override
    {
        if (retriever)
            retriever->stopDaemon(0, "");
    }
    // May be called again inside a test to change the reader type, so it first takes down the
    // retriever SetUp built. A failed ASSERT in here leaves only this function; a test that calls
    // it itself would run on.
    void start(const std::string& readerType)
    {
        if (retriever)
            retriever->stopDaemon(0, "");
        // Destroyed before its successor is built: the reset(new ...) below would construct the
        // new retriever first, and for that time two would share one configuration and one serial
        // port.
        retriever.reset();
        const std::string folder = root.path("/dev/serial/by-path");
        boost::filesystem::create_directories(folder);
        // On a second start the link is already there and create_symlink would throw; removing a
        // link that does not exist does no harm.
        boost::filesystem::remove(folder + "/pci-0000:00:14.0-usb-0:1:1.0-port0");
        boost::filesystem::create_symlink(sim.slavePath(), folder + "/pci-0000:00:14.0-usb-0:1:1.0-port0");
        // Stored before the retriever is constructed, since the constructor is handed the path of
        // this configuration.
        KL_StoreFloorRig(readerType);
        retriever.reset(new EnrollingRetriever(KL_Config::configPath(), 0, clock));
        ASSERT_EQ(readerType == "YANZEO", retriever->m_rfidReader != nullptr);
        ASSERT_TRUE(retriever->startDaemon(0));
    }
    // The reader's tags; true once the tag list shows exactly them.
    bool inView(std::vector<KL_ByteString> tags)
    {
        // The simulator gets the tags in the caller's order, which the failure test later compares
        // with sim.tags(). Only the local copy is sorted afterwards, for the comparison with the
        // list.
        sim.setTags(tags);
        std::sort(tags.begin(), tags.end());
        // A loaded machine may let a reply already under way refill the list
        // after it was cleared: the list is cleared again, a few times.
        for (int attempt = 0; attempt < 3; ++attempt)
            if (listShowsAfterNextRequest(tags))
                return true;
        return false;
    }
    // Waits for a request newer than the tag change, empties the list and polls until it holds
    // exactly the given EPCs, which must be sorted. Each of the two waits gives up after 5000
    // pauses of 2 ms, about 10 s, so the three attempts of inView() can take a minute before it
    // reports failure.
    bool listShowsAfterNextRequest(const std::vector<KL_ByteString>& tags)
    {
        // A reply to a request the sim already has may still carry the old
        // tags; the reader asks again only once that reply is in the list.
        const std::size_t asked = sim.requests().size();
        for (int i = 0; i < 5000 && sim.requests().size() == asked; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (sim.requests().size() == asked)
            return false;
        KL_ActiveRfidTagList& list = retriever->m_rfidReader->tagList();
        // With the clock held, tags from an earlier view do not age out of the list, so they have
        // to be cleared by hand.
        list.clear();
        for (int i = 0; i < 5000; ++i) {
            // Collected afresh on each pass and compared whole: a tag too many or a repeated EPC
            // fails the match just as a missing one does. For an empty view the cleared list
            // matches at once.
            std::vector<KL_ByteString> seen;
            for (const KL_RfidTag& tag : list.getTags())
                seen.push_back(tag.epc);
            std::sort(seen.begin(), seen.end());
            if (seen == tags)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // The error is copied out on the thread that made the call, so a client run through std::async
    // can hand its outcome to the test thread.
    struct Outcome {
        int code;
        std::string message;
        pt::ptree details;
        pt::ptree written;
    };
    Outcome enroll(const std::string& xml)
    {
        pt::ptree request = KL_ParseXmlText(xml);
        // Without this, an error left by an earlier call on the same thread could be taken for the
        // outcome of a successful enrolment.
        KL_ThreadError::clearError();
        Outcome o;
        o.written = retriever->triggerEnrollment(request);
        o.code = KL_ThreadError::errorCode();
        o.message = KL_ThreadError::errorMessage();
        o.details = KL_ThreadError::getErrorTree();
        return o;
    }

    // Members are destroyed in reverse order, so the retriever, declared last, goes while the
    // simulator, the clock and the test root still exist.
    KL_TestRoot root;
    KL_FakeSudo sudo;
    HeldClock clock;
    KL_YanzeoSim sim;
    std::unique_ptr<EnrollingRetriever> retriever;
};

}  // namespace

TEST_F(Enrolment, BlankingTakesTheOneTagInViewWhateverItsType)
{
    ASSERT_TRUE(inView({kTruck}));
    const Outcome o = enroll("");
    EXPECT_EQ(0, o.code) << o.message;
    EXPECT_FALSE(o.written.empty()) << "the reply carries the new tag";
    // Looks at the simulator's own tags and not at the retriever's list, which shows that the
    // write reached the reader.
    ASSERT_EQ(1u, sim.tags().size());
    EXPECT_EQ(KL_TAG_BLANK, decoded(sim.tags()[0]).type);
}

TEST_F(Enrolment, ATruckTagCarriesTheNameGeometryAndHandedness)
{
    // The value is trimmed and its letter case ignored, and "1" also means right. Other text is
    // not refused: "yes" gives left.
    struct Case {
        const char* handedness;
        const char* expected;
    } cases[] = {{" RIGHT ", "right"}, {"1", "right"}, {"yes", "left"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handedness);
        // Puts a blank tag back for each case, replacing the truck tag the case before has
        // written.
        ASSERT_TRUE(inView({kBlank1}));
        const Outcome o = enroll(std::string("<TruckId>Fork9</TruckId><MarkersDescriptor>900 120 40"
                                             "</MarkersDescriptor><Handedness>") +
                                 c.handedness + "</Handedness>");
        ASSERT_EQ(0, o.code) << o.message;
        const KL_RfidTag tag = decoded(sim.tags()[0]);
        EXPECT_EQ(KL_TAG_TRUCK, tag.type);
        EXPECT_EQ("FORK9", boost::algorithm::to_upper_copy(tag.id()));
        EXPECT_EQ(c.expected, tag.tree.get<std::string>("Markers.MarkersHandedness", ""));
        EXPECT_EQ("900", tag.tree.get<std::string>("Markers.MarkersDistance", ""));
    }
}

TEST_F(Enrolment, FailuresCarryTheirCodeAndTheTagsInView)
{
    // Code 11 is for blanking with more than one tag of whatever type in view, 12 for a truck
    // request that finds more than one blank tag. Code 13 covers both an empty view and match data
    // that fits no tag. A request without MarkersDescriptor has the markers measured, which ends
    // in 101 here.
    struct Case {
        const char* name;
        std::vector<KL_ByteString> tags;
        const char* request;
        int writeStatus;
        int code;
        const char* message;
    } cases[] = {
        {"blank, none in view", {}, "", 0, 13, "RFID tag not found"},
        {"blank, two in view", {kBlank1, kTruck}, "", 0, 11, "Too many RFID tags to pick from"},
        {"truck, two blank tags",
         {kBlank1, kBlank2},
         "<TruckId>T1</TruckId><MarkersDescriptor>900 120 40"
         "</MarkersDescriptor>",
         0,
         12,
         "Too many blank RFID tags to pick from"},
        {"no tag matches", {kBlank1}, "<TagMatchData>00aa11bb</TagMatchData>", 0, 13, "RFID tag not found"},
        {"geometry out of range",
         {kBlank1},
         "<TruckId>T1</TruckId><MarkersDescriptor>99999 0 0"
         "</MarkersDescriptor>",
         0,
         15,
         "Fork tag encoding failure"},
        {"descriptor of two numbers",
         {kBlank1},
         "<TruckId>T1</TruckId><MarkersDescriptor>900 120"
         "</MarkersDescriptor>",
         0,
         15,
         "Fork tag encoding failure"},
        {"markers measured without cameras",
         {kBlank1},
         "<TruckId>T1</TruckId>",
         0,
         101,
         "Markers descriptors analysis failed"},
        {"reader refuses the write", {kBlank1}, "", 1, 17, "Failed to write RFID tag"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for each row, so that a row does not inherit the refusal of another.
        sim.setWriteStatus(c.writeStatus);
        ASSERT_TRUE(inView(c.tags));
        const Outcome o = enroll(c.request);
        EXPECT_EQ(c.code, o.code);
        EXPECT_EQ(c.message, o.message);
        // The error lists the tags in view, not just the candidates. A missing RfidTags element
        // counts as 0, which fits the row without tags.
        EXPECT_EQ(c.tags.size(), o.details.get_child("RfidTags", pt::ptree()).size());
        EXPECT_TRUE(o.written.empty());
        EXPECT_EQ(c.tags, sim.tags()) << "no tag was changed";
    }
}

TEST_F(Enrolment, ConcurrentEnrolmentsAreCarriedOutOneAfterTheOther)
{
    ASSERT_TRUE(inView({kBlank1, kBlank2}));
    // Once the first tag is rewritten, the second request waits until the list shows two tags
    // again; served earlier, it might not find its own.
    retriever->tagsNeeded = 2;
    const std::string first = KL_RfidTag::hexStr(kBlank1, "", 0);
    const std::string second = KL_RfidTag::hexStr(kBlank2, "", 0);
    auto a = std::async(std::launch::async, [&] {
        return enroll("<TruckId>A1</TruckId><MarkersDescriptor>900 120 40</MarkersDescriptor>"
                      "<TagMatchData>" +
                      first + "</TagMatchData>");
    });
    auto b = std::async(std::launch::async, [&] {
        return enroll("<TruckId>B2</TruckId><MarkersDescriptor>800 100 30</MarkersDescriptor>"
                      "<TagMatchData>" +
                      second + "</TagMatchData>");
    });
    // Either client may be served first. Both results are awaited before the tags are read, and
    // the ids are sorted below so that the order does not matter.
    EXPECT_EQ(0, a.get().code);
    EXPECT_EQ(0, b.get().code);
    std::vector<std::string> ids;
    for (const KL_ByteString& epc : sim.tags())
        ids.push_back(boost::algorithm::to_upper_copy(decoded(epc).id()));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ((std::vector<std::string>{"A1", "B2"}), ids);
}

TEST_F(Enrolment, AClientIsAnsweredWhenNoDaemonServesIt)
{
    ASSERT_TRUE(inView({kBlank1}));
    retriever->setServing(false);
    // The client blocks until it is answered, so it needs its own thread. Each pass of the loop
    // below waits up to 10 ms for real and then adds a second, so a minute of the client's time
    // goes by in about 0.6 s.
    auto answer = std::async(std::launch::async, [&] { return enroll(""); });
    // The client's wait runs out as the clock moves on, whenever that is.
    while (answer.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
        clock.advance(std::chrono::seconds(1));
    Outcome o = answer.get();
    EXPECT_EQ(1, o.code);
    EXPECT_EQ("Truck enrollment was not carried out by the retriever's daemon", o.message);
    // Checked while the daemon is still kept from serving, so it was the client giving up that put
    // the state back. A request left pending would be carried out late, after its client had been
    // told it failed.
    EXPECT_EQ(KL_PalletRetriever::kEnrollIdle, retriever->m_enrollState.load()) << "the request is withdrawn";
    retriever->setServing(true);
    EXPECT_EQ(kBlank1, sim.tags()[0]);

    // With the daemon stopped the code is 1 again, but the message tells this refusal from the
    // timeout above.
    ASSERT_TRUE(retriever->stopDaemon(0, ""));
    o = enroll("");
    EXPECT_EQ(1, o.code);
    EXPECT_EQ("Truck enrollment requires the retriever's daemon running in dimensioning mode", o.message);
}

TEST_F(Enrolment, TagsInViewAndTargets)
{
    ASSERT_TRUE(inView({kBlank1, kTruck, kForeign}));
    pt::ptree tags;
    ASSERT_TRUE(retriever->getActiveTags(tags));
    EXPECT_EQ(3u, tags.count("RfidTag"));

    EXPECT_TRUE(retriever->checkTarget(""));
    EXPECT_TRUE(retriever->checkTarget("fork7")) << "the truck in view, any letter case";
    EXPECT_TRUE(retriever->checkTarget("KL1234567")) << "the serial number";
    EXPECT_FALSE(retriever->checkTarget("FORK8"));
}

TEST_F(Enrolment, WithoutAReaderEnrolmentAndTheListAreRefused)
{
    start("NONE");
    const Outcome o = enroll("<TruckId>A1</TruckId>");
    EXPECT_EQ(1, o.code);
    EXPECT_EQ("Truck enrollment requires an RFID reader", o.message);
    pt::ptree tags;
    // The enrolment above left the same message on this thread; without clearing it, the check
    // below would pass even if getActiveTags() set no error.
    KL_ThreadError::clearError();
    EXPECT_FALSE(retriever->getActiveTags(tags));
    EXPECT_EQ("Truck enrollment requires an RFID reader", KL_ThreadError::errorMessage());
    EXPECT_FALSE(retriever->checkTarget("FORK7"));
}
