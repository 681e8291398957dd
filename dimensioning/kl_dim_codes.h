#pragma once
// Every code the two dimensioners return and the text published with it (the
// result's message, the status document's Error), in one table that the
// dimensioners take their texts from.
//
// Codes 0 to -10 are the two dimensioners' own tables, which number some
// refusals differently: an item out of the work area on both sides is -1 of
// the drop-and-clear and -2 of the forklift, -2 and -4 "Center the freight"
// of one are "Item is too large" and "No item in sight" of the other (the
// result's mode tells the dimensioner). The refusals added to them have
// codes from -11 on that neither table uses, one per reason, the same in
// both where the reason is the same.
#include <string>
#include <vector>

// Which dimensioner returns a code: bits.
enum : unsigned { KL_BY_DROP_AND_CLEAR = 1u, KL_BY_FORKLIFT = 2u, KL_BY_BOTH = 3u };

// A side of the item shows too few points near its edge to be placed
// (cameras that delivered empty frames, a load too dark to return light).
constexpr int KL_DIM_SIDE_NOT_SEEN = -11;
// Drop-and-clear: the pallet reaches a few millimetres beyond its load; its
// rim is too thin to place, and the load's face would be published.
constexpr int KL_DIM_PALLET_EDGE = -12;
// Forklift: a pallet is configured, but none shows under the load (a load on
// bare blades would read a pallet's height too tall).
constexpr int KL_DIM_NO_PALLET = -13;
// Forklift: in every frame of a fork driving through, the load lay partly
// outside the work area or its centre outside the zone of interest (a lane
// the zone does not cover, a truck driving beside it).
constexpr int KL_DIM_OUTSIDE_ZONE = -14;

struct KL_DimCode {
    int code;
    unsigned by;         // the dimensioners that return it with this text
    const char* text;    // published with the code
    const char* reason;  // what it means
    // Given by the dimensioner's look-up of its codes (codeMessage,
    // getErrorMsg); false for a text written only where the refusal is made.
    bool lookedUp;
};

// The table, in code order; the forklift's -6 has two texts (its speed
// limit's and its look-up's), both meaning that the fork moves too fast.
const std::vector<KL_DimCode>& KL_DimCodes();
// The looked-up text of code for one dimensioner (KL_BY_...), `otherwise`
// for a code it does not look up.
std::string KL_DimCodeText(int code, unsigned by, const char* otherwise);
// The text of the row of code for one dimensioner that is not looked up.
std::string KL_DimRefusalText(int code, unsigned by);
