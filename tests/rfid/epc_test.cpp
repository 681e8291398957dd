/*
 * Checks how KL_RfidTag packs an Id and marker geometry into a 12-byte EPC and reads it back. The
 * helpers build byte strings by hand and mend their check byte, so that a crafted EPC gets past
 * the exclusive-or test and reaches the rule in question. Encoder output is compared byte for byte
 * or sent through the decoder; refused geometry shows as an empty string and a log line. The tests
 * share no state, and those that count log lines open a new capture for each row.
 */
#include "rfid/kl_rfid_tag.h"
#include "tests/common/kl_log_capture.h"

#include <gtest/gtest.h>

namespace {

KL_ByteString bytes(std::initializer_list<int> values)
{
    KL_ByteString b;
    for (int v : values)
        b += static_cast<unsigned char>(v);
    return b;
}

// Sets the last byte so the exclusive-or of all bytes is 0.
KL_ByteString withCheck(KL_ByteString b)
{
    unsigned char x = 0;
    // The last byte is left out, so its old value does not matter: 52 00 00 becomes 52 00 52.
    // Writing i + 1 < size avoids the wrap of size() - 1 on an empty string, but back() below
    // still needs at least one byte.
    for (std::size_t i = 0; i + 1 < b.size(); ++i)
        x ^= b[i];
    b.back() = x;
    return b;
}

KL_RfidTag decode(const KL_ByteString& epc)
{
    return KL_RfidTag(epc, {}, {}, {}, 0);
}

std::string hex(const KL_ByteString& b)
{
    return KL_RfidTag::hexStr(b, " ", 1);
}

}  // namespace

// A, B and 1 are the base-38 digits 11, 12 and 2, first character lowest: 11 + 12 * 38 + 2 * 1444
// = 3355 = 0x0d1b, stored low byte first as 1b 0d. Bytes 7 to 10 read the same way give
// 0x7d2fac80; above its two lowest bits lie 800 in ten bits, 250 in nine, the hand 1 in one, and
// 1000 - 500 = 500 in ten.
TEST(Epc, WorkedExampleEncodesAndDecodes)
{
    const KL_ByteString epc = KL_RfidTag::epcEncode(1, "AB1", 1000, 250, 800, 1);
    EXPECT_EQ(hex(epc), "52 01 1b 0d 00 00 00 80 ac 2f 7d 3b");
    unsigned char x = 0;
    for (unsigned char b : epc)
        x ^= b;
    EXPECT_EQ(x, 0);

    const KL_RfidTag tag = decode(epc);
    EXPECT_EQ(tag.type, KL_TAG_TRUCK);
    EXPECT_EQ(tag.tree.get<std::string>("KltrkType"), "Forktruck");
    EXPECT_EQ(tag.id(), "AB1");
    EXPECT_EQ(tag.tree.get<std::string>("Markers.MarkersDistance"), "1000");
    // The mY of 250 comes back with its sign turned.
    EXPECT_EQ(tag.tree.get<std::string>("Markers.MarkersLocations"), "0 -250 800");
    EXPECT_EQ(tag.tree.get<std::string>("Markers.MarkersHandedness"), "right");
    EXPECT_EQ(tag.overrideTree.get<std::string>("ProtectedParameters.TareParameters.MarkersDistance"), "1000");
    // Decoded children come first, then the raw EPC.
    std::vector<std::string> order;
    for (const auto& child : tag.tree)
        order.push_back(child.first);
    EXPECT_EQ(order, (std::vector<std::string>{"KltrkType", "Id", "Markers", "EpcData"}));
}

// The digit 37 gives 8 * 38 + 37 = 341 = 0x0155, hence the bytes 55 01.
TEST(Epc, LetterEIsWrittenAs37AndReadFromBoth)
{
    const KL_ByteString epc = KL_RfidTag::epcEncode(1, "E7", 500, 0, 0, 0);
    EXPECT_EQ(epc[2], 0x55);
    EXPECT_EQ(epc[3], 0x01);
    // N = 8 * 38 + 15: the digit 15 decodes as E too.
    KL_ByteString fifteen = epc;
    const unsigned n = 8 * 38 + 15;
    fifteen[2] = static_cast<unsigned char>(n & 0xFF);
    fifteen[3] = static_cast<unsigned char>(n >> 8);
    // Without a new check byte the altered EPC would be rejected before its Id is read.
    EXPECT_EQ(decode(withCheck(fifteen)).id(), "E7");
}

TEST(Epc, IdTextIsNormalisedBeforeEncoding)
{
    struct Row {
        const char* name;
        const char* id;
        const char* sameAs;
        const char* decoded;
    };
    const Row rows[] = {
        {"lower case is upper-cased", "ab1", "AB1", "AB1"},
        {"separators are dropped", "A-B1", "AB1", "AB1"},
        {"ten characters keep the last eight", "XYABCDEFGH", "ABCDEFGH", "ABCDEFGH"},
        {"blank inside survives", "A B", "A B", "A B"},
        {"trailing blanks vanish", "AB  ", "AB", "AB"},
        {"leading blank stays", " AB", " AB", " AB"},
        {"no usable character gives an empty Id", "--", "", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const KL_ByteString epc = KL_RfidTag::epcEncode(1, r.id, 700, 10, 20, 0);
        // Equal bytes show that the two spellings are already one when encoded, not merely alike
        // once decoded.
        EXPECT_EQ(epc, KL_RfidTag::epcEncode(1, r.sameAs, 700, 10, 20, 0));
        EXPECT_EQ(decode(epc).id(), r.decoded);
    }
}

// The limits are inclusive: distance 500 to 1500, mY 0 to 500, mZ 0 to 1000. Each refused row has
// one field a single step outside and the others legal; the accepted rows are the two extreme
// corners.
TEST(Epc, MarkerGeometryOutsideTheEncodingIsRefused)
{
    struct Row {
        int distance, mY, mZ;
        bool accepted;
    };
    const Row rows[] = {
        {499, 0, 0, false},    {1501, 0, 0, false}, {500, 501, 0, false}, {500, -1, 0, false},
        {500, 0, 1001, false}, {500, 0, -1, false}, {500, 0, 0, true},    {1500, 500, 1000, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.distance) + " " + std::to_string(r.mY) + " " + std::to_string(r.mZ));
        KL_LogCapture log;
        const KL_ByteString epc = KL_RfidTag::epcEncode(1, "T1", r.distance, r.mY, r.mZ, 0);
        EXPECT_EQ(epc.empty(), !r.accepted);
        EXPECT_EQ(log.count("The provided marker descriptor is outside the range of the encoding scheme"),
                  r.accepted ? 0 : 1);
    }
    const KL_RfidTag limits = decode(KL_RfidTag::epcEncode(1, "T1", 1500, 500, 1000, 3));
    EXPECT_EQ(limits.tree.get<std::string>("Markers.MarkersDistance"), "1500");
    EXPECT_EQ(limits.tree.get<std::string>("Markers.MarkersLocations"), "0 -500 1000");
    EXPECT_EQ(limits.tree.get<std::string>("Markers.MarkersHandedness"), "right") << "hand 3 counts as 1";
}

TEST(Epc, ZeroMarkerFieldsDecodeAsTheSmallestGeometry)
{
    // Byte 2 is 0x0B, the digit 11, so the Id is A. The distance is stored less 500, so a stored 0
    // reads as 500.
    const KL_RfidTag tag = decode(withCheck(bytes({0x52, 0x01, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0})));
    EXPECT_EQ(tag.id(), "A");
    EXPECT_EQ(tag.tree.get<std::string>("Markers.MarkersDistance"), "500");
    EXPECT_EQ(tag.tree.get<std::string>("Markers.MarkersLocations"), "0 0 0");
    EXPECT_EQ(tag.tree.get<std::string>("Markers.MarkersHandedness"), "left");
}

// Kind 0 takes a distance of 0, which is refused for a truck. Two blanks made back to back must
// differ, so the time in seconds cannot be their sole source.
TEST(Epc, BlankTagsHaveRandomIdentitiesThatDiffer)
{
    const KL_ByteString a = KL_RfidTag::epcEncode(0, "", 0, 0, 0, 0);
    const KL_ByteString b = KL_RfidTag::epcEncode(0, "", 0, 0, 0, 0);
    ASSERT_EQ(a.size(), 12u);
    EXPECT_EQ(a[0], 0x52);
    EXPECT_EQ(a[1], 0x00);
    EXPECT_NE(a, b) << "two tags blanked within one second";
    EXPECT_EQ(decode(a).type, KL_TAG_BLANK);
    EXPECT_EQ(decode(a).tree.get<std::string>("KltrkType"), "Blank");

    // The Id is bytes 2 and 3 in hex, the second without a leading zero: 0A 05 gives 0a5, 0A 5F
    // gives 0a5f.
    EXPECT_EQ(decode(withCheck(bytes({0x52, 0, 0x0A, 0x05, 1, 2, 3, 4, 5, 6, 7, 0}))).id(), "0a5");
    EXPECT_EQ(decode(withCheck(bytes({0x52, 0, 0x0A, 0x5F, 1, 2, 3, 4, 5, 6, 7, 0}))).id(), "0a5f");
}

TEST(Epc, ForeignAndDamagedEpcsAreNotTruckTags)
{
    struct Row {
        const char* name;
        KL_ByteString epc;
        bool logsUnknown;
    };
    KL_ByteString badCheck = KL_RfidTag::epcEncode(1, "AB1", 1000, 250, 800, 1);
    // One flipped bit makes the exclusive-or 1 instead of 0.
    badCheck.back() ^= 0x01;
    // The truncated rows carry a correct check byte, so it is their length that is tested. The
    // lone marker byte goes without withCheck, which would overwrite it with 0. A log line is due
    // just where marker and check are right but the kind is unknown.
    const Row rows[] = {
        {"bad check byte", badCheck, false},
        {"other marker byte", withCheck(bytes({0xE2, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0})), false},
        {"unknown kind", withCheck(bytes({0x52, 0x07, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0})), true},
        {"truncated truck EPC", withCheck(bytes({0x52, 0x01, 0x1B, 0})), false},
        {"truncated blank EPC", withCheck(bytes({0x52, 0x00, 0})), false},
        {"marker byte alone", bytes({0x52}), false},
        {"empty EPC", KL_ByteString(), false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        KL_LogCapture log;
        const KL_RfidTag tag = decode(r.epc);
        EXPECT_EQ(tag.type, KL_TAG_UNKNOWN);
        EXPECT_FALSE(tag.tree.get_child_optional("KltrkType"));
        EXPECT_EQ(log.count("KL_epcDecode() - Unknown EPC format: " + hex(r.epc)), r.logsUnknown ? 1 : 0);
        EXPECT_EQ(log.count("Detected a new KLTRK"), 0);
    }
}

// The separator goes between groups, and a short last group is not padded: five bytes in twos end
// in 05.
TEST(Epc, HexTextGroupsBytes)
{
    const KL_ByteString b = bytes({0xE2, 0x80, 0x11, 0x60, 0x05});
    EXPECT_EQ(KL_RfidTag::hexStr(b, " ", 1), "e2 80 11 60 05");
    EXPECT_EQ(KL_RfidTag::hexStr(b, "-", 2), "e280-1160-05");
    EXPECT_EQ(KL_RfidTag::hexStr({}, " ", 1), "");
}
