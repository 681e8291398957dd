// The dimensioners' codes and the texts published with them: one table that
// both take their texts from, and no code with two meanings.
#include "dimensioning/kl_dim_codes.h"
#include "dimensioning/kl_drop_and_clear_dim.h"
#include "dimensioning/kl_forklift_dim.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <string>
#include <utility>

namespace {

constexpr unsigned DC = KL_BY_DROP_AND_CLEAR, FL = KL_BY_FORKLIFT;

// What a reader of the status document or the audit trail sees with each
// code; looked up: the dimensioner's own look-up gives it too.
struct Published {
    int code;
    unsigned by;
    const char* text;
    bool lookedUp;
};
const Published Expected[] = {
    {0, KL_BY_BOTH, "", true},
    {-1, DC, "Item is too large", true},
    {-2, DC, "Center the freight", true},
    {-2, FL, "Item is too large", true},
    {-3, DC, "Center the freight", true},
    {-3, FL, "Center the freight", true},
    {-4, DC, "No item in sight", true},
    {-4, FL, "Center the freight", true},
    {-5, FL, "No item in sight", true},
    {-6, FL, "The fork moves too fast", true},   // its cameras' timing unknown
    {-6, FL, "Fork is moving too fast", false},  // above the certified top speed
    {-7, FL, "The fork is too low", true},
    {-8, FL, "The fork is too high", true},
    {-9, FL, "Reflectors not found", true},
    {-10, DC, "Sensor obstruction detected", true},
    {-10, FL, "Sensor obstruction detected", false},
    {-11, KL_BY_BOTH, "Item not fully in sight", true},
    {-12, DC, "The pallet's edge cannot be placed: measure the item by hand", true},
    {-13, FL, "No pallet seen under the load: measure it by hand", true},
    {-14, FL, "The load passed outside the measuring zone", true},
};

}  // namespace

TEST(DimCodes, EveryCodeOfBothDimensionersAndItsText)
{
    ASSERT_EQ(KL_DimCodes().size(), std::size(Expected)) << "a code without its row here";
    for (size_t i = 0; i < std::size(Expected); ++i) {
        const Published& e = Expected[i];
        const KL_DimCode& row = KL_DimCodes()[i];
        EXPECT_EQ(row.code, e.code) << i;
        EXPECT_EQ(row.by, e.by) << e.code;
        EXPECT_EQ(std::string(row.text), e.text) << e.code;
        EXPECT_EQ(row.lookedUp, e.lookedUp) << e.code;
        if (!e.lookedUp) {
            EXPECT_EQ(KL_DimRefusalText(e.code, e.by), e.text) << e.code;
            continue;
        }
        if (e.by & DC) {
            EXPECT_EQ(KL_DropAndClearDim::codeMessage(e.code), e.text) << e.code;
        }
        if (e.by & FL) {
            EXPECT_EQ(KL_ForkliftDim::getErrorMsg(e.code), e.text) << e.code;
        }
    }
    // Codes a dimensioner does not give: its look-up's own fallback.
    for (int code : {-5, -6, -13, 1})
        EXPECT_EQ(KL_DropAndClearDim::codeMessage(code), "No item in sight") << code;
    for (int code : {-1, -10, -12, 1})
        EXPECT_EQ(KL_ForkliftDim::getErrorMsg(code), "Unspecified") << code;
}

TEST(DimCodes, NoCodeHasTwoMeanings)
{
    // Within one dimensioner a code has one meaning, whatever its texts.
    std::map<std::pair<unsigned, int>, std::string> meaning;
    // The refusals added to the two tables (below -10): one code for each
    // reason, the same in both dimensioners, and a code for nothing else.
    std::map<int, std::string> addedMeaning;
    std::map<std::string, int> addedCode;
    for (const KL_DimCode& row : KL_DimCodes()) {
        for (unsigned by : {DC, FL}) {
            if (!(row.by & by))
                continue;
            const auto placed = meaning.emplace(std::make_pair(by, row.code), row.reason);
            EXPECT_EQ(placed.first->second, row.reason) << row.code << " of " << by;
        }
        if (row.code >= -10)
            continue;
        EXPECT_EQ(addedMeaning.emplace(row.code, row.reason).first->second, row.reason) << row.code;
        EXPECT_EQ(addedCode.emplace(row.reason, row.code).first->second, row.code) << row.reason;
    }
    // No added refusal is one of the tables' under another number.
    for (const KL_DimCode& row : KL_DimCodes()) {
        if (row.code >= -10) {
            EXPECT_EQ(addedCode.count(row.reason), 0u) << row.code << ": " << row.reason;
        }
    }
    EXPECT_EQ(addedCode.size(), 4u);
}
