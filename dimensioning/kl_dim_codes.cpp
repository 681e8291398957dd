/*
 * Holds the dimensioners' result codes with their texts in one table and finds a text by code and
 * dimensioner. The same number can mean different things to the two, so a look-up needs both. The
 * lookedUp flag splits the rows between the two functions: KL_DimCodeText() reads those with it
 * set, KL_DimRefusalText() the others.
 */
#include "dimensioning/kl_dim_codes.h"

namespace {

// A side with no camera standing beyond it is out of bounds as one beyond
// the work area is: nothing below its top's edge can be seen.
const char* const OutBothEnds = "out of the work area or beyond the cameras at both ends";
const char* const OutOneSide = "out of the work area or beyond the cameras on a side";

}  // namespace

const std::vector<KL_DimCode>& KL_DimCodes()
{
    // Built once, on the first call, and kept until the program ends, so the returned reference
    // stays valid.
    static const std::vector<KL_DimCode> table = {
        {0, KL_BY_BOTH, "", "measured", true},
        {-1, KL_BY_DROP_AND_CLEAR, "Item is too large", OutBothEnds, true},
        {-2, KL_BY_DROP_AND_CLEAR, "Center the freight", "the centre outside the zone of interest", true},
        {-2, KL_BY_FORKLIFT, "Item is too large", OutBothEnds, true},
        {-3, KL_BY_DROP_AND_CLEAR, "Center the freight", OutOneSide, true},
        {-3, KL_BY_FORKLIFT, "Center the freight", "the centre outside the zone of interest", true},
        {-4, KL_BY_DROP_AND_CLEAR, "No item in sight", "no item in sight", true},
        {-4, KL_BY_FORKLIFT, "Center the freight", OutOneSide, true},
        {-5, KL_BY_FORKLIFT, "No item in sight", "no item in sight", true},
        {-6, KL_BY_FORKLIFT, "The fork moves too fast", "the fork moves too fast to be measured", true},
        {-6, KL_BY_FORKLIFT, "Fork is moving too fast", "the fork moves too fast to be measured", false},
        {-7, KL_BY_FORKLIFT, "The fork is too low", "the fork is too low", true},
        {-8, KL_BY_FORKLIFT, "The fork is too high", "the fork is too high", true},
        {-9, KL_BY_FORKLIFT, "Reflectors not found", "the fork's markers are not found", true},
        {-10, KL_BY_DROP_AND_CLEAR, "Sensor obstruction detected", "a camera is obstructed", true},
        {-10, KL_BY_FORKLIFT, "Sensor obstruction detected", "a camera is obstructed", false},
        {KL_DIM_SIDE_NOT_SEEN, KL_BY_BOTH, "Item not fully in sight", "a side shows too few points to be placed", true},
        {KL_DIM_PALLET_EDGE, KL_BY_DROP_AND_CLEAR, "The pallet's edge cannot be placed: measure the item by hand",
         "the pallet reaches a little beyond its load", true},
        {KL_DIM_NO_PALLET, KL_BY_FORKLIFT, "No pallet seen under the load: measure it by hand",
         "a pallet is configured and none shows under the load", true},
        {KL_DIM_OUTSIDE_ZONE, KL_BY_FORKLIFT, "The load passed outside the measuring zone",
         "a load driven through lay outside the work area or the zone of interest in every frame", true},
    };
    return table;
}

// For one dimensioner a code has at most one looked-up row, so the first match is the only one; a
// new row must keep to that. Code -10 gives the forklift `otherwise`, as its row is not looked up.
// `otherwise` must not be null, since a std::string is made from it.
std::string KL_DimCodeText(int code, unsigned by, const char* otherwise)
{
    for (const KL_DimCode& row : KL_DimCodes())
        if (row.code == code && (row.by & by) && row.lookedUp)
            return row.text;
    return otherwise;
}

// For -6 of the forklift this gives "Fork is moving too fast", where KL_DimCodeText() gives "The
// fork moves too fast".
std::string KL_DimRefusalText(int code, unsigned by)
{
    for (const KL_DimCode& row : KL_DimCodes())
        if (row.code == code && (row.by & by) && !row.lookedUp)
            return row.text;
    // An empty result means that no such row exists, as for -10 of the drop-and-clear.
    return std::string();
}
