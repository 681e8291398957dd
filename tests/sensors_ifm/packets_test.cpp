/*
 * Checks the table that maps a packet's magic number to a function judging a length: zero stands
 * for a complete packet, anything else for a length that does not fit.
 */
#include "sensors/ifm/kl_ifm_packets.h"

#include <gtest/gtest.h>

using kltrk::ifm3d::package_validation;

TEST(IfmPackets, OnlyTheExactLengthIsComplete)
{
    ASSERT_EQ(package_validation.size(), 2u);
    // The cases include 65536 + 360, whose low 16 bits are 360 again: a check that cut the length
    // to 16 bits would wrongly call it complete.
    struct {
        std::uint32_t magic;
        std::size_t length;
        bool complete;
    } cases[] = {
        {0x19111981, 360, true},          {0x19111981, 359, false}, {0x19111981, 361, false}, {0x19111981, 0, false},
        {0x19111981, 65536 + 360, false}, {0x1020EFCF, 8, true},    {0x1020EFCF, 7, false},   {0x1020EFCF, 9, false},
    };
    for (const auto& tc : cases) {
        auto it = package_validation.find(tc.magic);
        ASSERT_NE(it, package_validation.end());
        EXPECT_EQ(it->second(tc.length) == 0, tc.complete) << std::hex << tc.magic << std::dec << " " << tc.length;
    }
    // Short by one, long by one: 32-bit wrap-around, widened.
    EXPECT_EQ(package_validation.at(0x19111981)(359), 1u);
    EXPECT_EQ(package_validation.at(0x19111981)(361), 0xFFFFFFFFull);
}

TEST(IfmPackets, UnknownMagicHasNoEntry)
{
    EXPECT_EQ(package_validation.count(0x19111982), 0u);
    EXPECT_EQ(package_validation.count(0x00000000), 0u);
    EXPECT_EQ(package_validation.count(0xCFEF2010), 0u);  // the request magic read little-endian
}
