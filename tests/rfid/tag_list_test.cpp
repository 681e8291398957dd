/*
 * Checks the list of tags in view, KL_ActiveRfidTagList, with a clock the test moves by hand. Each
 * report passed to addTag() creates an entry or refreshes the one with the same key, and a report
 * without an EPC is dropped. Lookups by type skip an entry as soon as its time is up, while counts
 * include it until expireTags() sweeps it out. The last test runs lookups and updates on two
 * threads at once.
 */
#include "rfid/kl_rfid_tag.h"
#include "tests/common/kl_log_capture.h"
#include "tests/rfid/kl_step_clock.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace {

KL_ByteString bytes(std::initializer_list<int> values)
{
    KL_ByteString b;
    for (int v : values)
        b += static_cast<unsigned char>(v);
    return b;
}

const KL_ByteString kTid12 = bytes({0xE2, 0x80, 0x11, 0x60, 0x20, 0x00, 0x72, 0x1B, 0x0C, 0x4D, 0x08, 0xB3});

// Leaves out the TID when empty and the RSSI when 0, since a missing entry is itself a case under
// test. The RSSI is one signed byte: -56 is stored as 0xC8.
KL_TagReport report(const KL_ByteString& epc, const KL_ByteString& tid = {}, int rssi = 0)
{
    KL_TagReport r{{"epc", epc}};
    if (!tid.empty())
        r["tid"] = tid;
    if (rssi != 0)
        r["peak_rssi"] = KL_ByteString(1, static_cast<unsigned char>(static_cast<signed char>(rssi)));
    return r;
}

KL_ByteString truck(const std::string& id)
{
    return KL_RfidTag::epcEncode(1, id, 1000, 100, 200, 0);
}

class TagList : public ::testing::Test {
protected:
    KL_StepClock clock;
    KL_ActiveRfidTagList list{clock};
};

}  // namespace

TEST_F(TagList, LongTidKeysTheTagShortTidLeavesTheEpc)
{
    list.addTag(report(truck("T1"), kTid12));
    // The same tag after its EPC was rewritten keeps its entry.
    list.addTag(report(truck("T2"), kTid12));
    EXPECT_EQ(list.size(), 1u);
    EXPECT_TRUE(list.getMatchingTag("E2-80-11-60-20-00-72-1B-0C-4D-08-B3"));
    EXPECT_FALSE(list.getMatchingTag(KL_RfidTag::hexStr(truck("T1"), "", 1)));

    // Four bytes are too few for a key, so the entry is filed under its EPC; the TID is still kept
    // as data.
    const KL_ByteString tid4 = bytes({1, 2, 3, 4});
    list.addTag(report(truck("T3"), tid4));
    const auto byEpc = list.getMatchingTag(KL_RfidTag::hexStr(truck("T3"), " ", 1));
    ASSERT_TRUE(byEpc);
    EXPECT_EQ(byEpc->tree.get<std::string>("TidData"), "01 02 03 04");
    EXPECT_FALSE(list.getMatchingTag("01020304"));
}

TEST_F(TagList, RefreshCountsReadsAndTheMeanInterval)
{
    const KL_ByteString epc = truck("T1");
    list.addTag(report(epc));
    EXPECT_FALSE(list.getTags()[0].tree.get_optional<std::string>("<xmlattr>.RefreshInterval"));
    for (int i = 0; i < 5; ++i) {
        clock.advance(100ms);
        list.addTag(report(epc));
    }
    EXPECT_EQ(list.getTags()[0].readCount, 6);
    // Five steps of 100 ms make 500 ms, which is 0 whole seconds over 5 intervals; counted in
    // milliseconds it would be 0.1.
    EXPECT_EQ(list.getTags()[0].tree.get<std::string>("<xmlattr>.RefreshInterval"), "0.0");
    clock.advance(1500ms);
    list.addTag(report(epc));
    // 2 whole seconds over 6 intervals.
    EXPECT_EQ(list.getTags()[0].tree.get<std::string>("<xmlattr>.RefreshInterval"), "0.3");
}

TEST_F(TagList, RssiKeepsTheLastNonZeroValue)
{
    const KL_ByteString epc = truck("T1");
    list.addTag(report(epc));
    EXPECT_FALSE(list.getTags()[0].tree.get_optional<std::string>("<xmlattr>.Rssi"));
    list.addTag(report(epc, {}, -56));
    list.addTag(report(epc));
    // An RSSI that is present but has no bytes must count as no reading, like the report without
    // one just before.
    KL_TagReport emptyRssi = report(epc);
    emptyRssi["peak_rssi"] = KL_ByteString();
    list.addTag(emptyRssi);
    EXPECT_EQ(list.getTags()[0].tree.get<std::string>("<xmlattr>.Rssi"), "-56");
    EXPECT_EQ(list.getTags()[0].rssi, -56);
}

TEST_F(TagList, ReportWithoutEpcIsIgnored)
{
    list.addTag({{"tid", kTid12}});
    EXPECT_EQ(list.size(), 0u);
}

TEST_F(TagList, TagsExpireThreeSecondsAfterTheirLastReport)
{
    KL_LogCapture log;
    list.addTag(report(truck("AB1")));
    list.addTag(report(KL_RfidTag::epcEncode(0, "", 0, 0, 0, 0)));
    list.addTag(report(bytes({0xE2, 0x00, 0x11})));
    // The truck, the blank and the foreign tag were reported at the same moment, so one more
    // millisecond takes all three to the limit of 3000 ms.
    clock.advance(2999ms);
    list.expireTags();
    EXPECT_EQ(list.size(), 3u);
    EXPECT_TRUE(list.getKltrkTag(KL_TAG_TRUCK, ""));
    clock.advance(1ms);
    // Out of view before the sweep has run.
    EXPECT_FALSE(list.getKltrkTag(KL_TAG_TRUCK, "")) << "an expired tag is not in view";
    EXPECT_EQ(list.getNbTags(7), 3);
    list.expireTags();
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(list.getNbTags(7), 0);
    EXPECT_EQ(log.count("RFID tag [AB1] has expired"), 1);
    EXPECT_EQ(log.count("has expired"), 1) << "blank and foreign tags go silently";
}

TEST_F(TagList, LastTruckIsRememberedForThirtySeconds)
{
    list.addTag(report(truck("AB1")));
    // Time runs from the last report, not from the sweep: 5 + 24 = 29 s still gives the truck, and
    // one more second ends it.
    clock.advance(5s);
    list.expireTags();
    list.clear();
    EXPECT_EQ(list.lastTruckId(), "AB1") << "kept after expiry and clear";
    clock.advance(24s);
    EXPECT_EQ(list.lastTruckId(), "AB1");
    clock.advance(1s);
    EXPECT_EQ(list.lastTruckId(), "");
}

TEST_F(TagList, ActiveTruckTagIsTheOneReportedLastPreferringUnused)
{
    // Keys decide the walk order; find which truck comes first.
    const KL_ByteString a = truck("AAA"), b = truck("BBB");
    // The test computes the keys with the list's own function, so it holds whichever of the two
    // EPCs sorts first.
    const bool aFirst = KL_ActiveRfidTagList::tagKey(KL_RfidTag::hexStr(a, " ", 1)) <
                        KL_ActiveRfidTagList::tagKey(KL_RfidTag::hexStr(b, " ", 1));
    const std::string first = aFirst ? "AAA" : "BBB";
    const std::string second = aFirst ? "BBB" : "AAA";
    list.addTag(report(truck(first)));
    clock.advance(100ms);
    list.addTag(report(truck(second)));
    // Both are unused, so the later expiry decides: second was reported 100 ms after first.
    EXPECT_EQ(list.getKltrkTag(KL_TAG_TRUCK, "")->id(), second);

    // Used last-reported tag: the unused one that comes first in key order wins.
    ASSERT_TRUE(list.markUsed(KL_TAG_TRUCK, second));
    EXPECT_EQ(list.getKltrkTag(KL_TAG_TRUCK, "")->id(), first);

    // A used pick is displaced only by a later expiry: the unused tag that
    // comes later in key order but was reported earlier does not win.
    list.clear();
    list.addTag(report(truck(second)));
    clock.advance(100ms);
    list.addTag(report(truck(first)));
    ASSERT_TRUE(list.markUsed(KL_TAG_TRUCK, first));
    EXPECT_EQ(list.getKltrkTag(KL_TAG_TRUCK, "")->id(), first);
}

TEST_F(TagList, FindingByIdIgnoresLetterCase)
{
    // Built by hand to fix the id: bytes 0x0A and 0x5F read back as 0a5f. The last byte is the XOR
    // of those before it, here 0x07, as 1 to 7 cancel out and 0x52 ^ 0x0A ^ 0x5F is 0x07.
    const KL_ByteString blank =
        bytes({0x52, 0, 0x0A, 0x5F, 1, 2, 3, 4, 5, 6, 7, 0x52 ^ 0x0A ^ 0x5F ^ 1 ^ 2 ^ 3 ^ 4 ^ 5 ^ 6 ^ 7});
    list.addTag(report(blank));
    list.addTag(report(truck("AB1")));
    ASSERT_TRUE(list.getKltrkTag(KL_TAG_BLANK, "0A5F"));
    EXPECT_EQ(list.getKltrkTag(KL_TAG_BLANK, "0a5f")->id(), "0a5f");
    EXPECT_EQ(list.getKltrkTag(KL_TAG_TRUCK, "ab1")->id(), "AB1");
    EXPECT_FALSE(list.getKltrkTag(KL_TAG_TRUCK, "0a5f")) << "the type must match";
    EXPECT_FALSE(list.markUsed(KL_TAG_TRUCK, "XYZ"));
}

TEST_F(TagList, CountsByTypeMask)
{
    list.addTag(report(truck("T1")));
    list.addTag(report(truck("T2")));
    list.addTag(report(KL_RfidTag::epcEncode(0, "", 0, 0, 0, 0)));
    list.addTag(report(bytes({0xE2, 0x00, 0x11})));
    // One blank and two trucks match; the fourth tag, a foreign one, has neither bit.
    EXPECT_EQ(list.getNbTags(KL_TAG_BLANK | KL_TAG_TRUCK), 3);
    EXPECT_EQ(list.getNbTags(KL_TAG_TRUCK), 2);
    EXPECT_EQ(list.getNbTags(0), 0);
}

TEST_F(TagList, TreeHasOneRfidTagPerTag)
{
    EXPECT_TRUE(list.getTagListTree().empty());
    list.addTag(report(truck("T1"), kTid12, -40));
    list.addTag(report(truck("T2")));
    const auto tree = list.getTagListTree();
    ASSERT_EQ(tree.size(), 2u);
    for (const auto& child : tree)
        EXPECT_EQ(child.first, "RfidTag");
    EXPECT_EQ(tree.count("RfidTag"), 2u);
}

TEST_F(TagList, CopiesOutliveTheSweep)
{
    list.addTag(report(truck("AB1"), kTid12));
    // Taken before the sweep at 4 s removes the entry, so the result has to be a copy that owns
    // its strings and bytes.
    const auto tag = list.getKltrkTag(KL_TAG_TRUCK, "AB1");
    clock.advance(4s);
    list.expireTags();
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->id(), "AB1");
    EXPECT_EQ(tag->tid, kTid12);
}

TEST_F(TagList, ReadersAndTheTagThreadDoNotTrip)
{
    std::atomic<bool> done{false};
    std::thread tagThread([&] {
        for (int i = 0; i < 2000; ++i) {
            // Seven ids take turns, so each comes back after 7 x 5 = 35 ms of stepped time, far
            // within three seconds. Once filled, the list therefore stays filled while the other
            // thread reads it.
            list.addTag(report(truck("T" + std::to_string(i % 7))));
            clock.advance(5ms);
            list.expireTags();
        }
        done = true;
    });
    int reads = 0;
    while (!done) {
        if (const auto tag = list.getKltrkTag(KL_TAG_TRUCK, "")) {
            // An ASSERT would return from the test with tagThread still joinable, and destroying
            // it then terminates the whole program.
            EXPECT_FALSE(tag->id().empty());
        }
        list.getTagListTree();
        list.getNbTags(KL_TAG_TRUCK);
        ++reads;
    }
    tagThread.join();
    EXPECT_GT(reads, 0);
}
