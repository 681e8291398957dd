#pragma once
// What may change a parameter, and the values a parameter takes.
//
// A capture's configuration override (a capture request's or a capture
// definition's) changes the document only for that capture, without a
// certification record, so it may not reach the sealed part of the document:
// the protected parameters, the calibration data and the document's own
// attributes. The tare settings a capture chooses for itself (tare mode,
// pallet height and deck, the truck's marker geometry) are the exception:
// capture definitions and the daemon's own trigger carry them by design.
//
// The value rules are one table, used by the certified save and by every
// override alike. Keys are full document paths ("Configuration.
// UnprotectedParameters.MotionDetection.Threshold"); a key without a rule
// takes any text.
#include <boost/property_tree/ptree.hpp>

#include <optional>
#include <string>
#include <vector>

struct KL_ParameterFault {
    std::string key;     // full document path of the node at fault
    std::string reason;  // "is a protected parameter", "must be a number from 0 to 1", ...
    // "<key>, which <reason>"
    std::string describe() const { return key + ", which " + reason; }
};

// The fault of one value, when its key has a rule that the value breaks.
std::optional<KL_ParameterFault> KL_checkParameter(const std::string& key, const std::string& value);

// The faults of a configuration override, in document order: every key it
// may not set and every value that breaks its key's rule. Empty when a capture
// may apply it as given.
std::vector<KL_ParameterFault> KL_overrideFaults(const boost::property_tree::ptree& override);

// Takes every fault out of an override (a key it may not set goes with all
// below it) and returns what was taken out; the rest stays as it was.
std::vector<KL_ParameterFault> KL_dropOverrideFaults(boost::property_tree::ptree& override);

// Why a certified save may not store the document over the stored one, or
// "" when it may. A value that breaks its rule is refused unless the stored
// document already holds it at that key (an older document is never locked
// out of its saves); a capture definition that is new or changed is refused
// when its override has a fault.
std::string KL_certifiedSaveFault(const boost::property_tree::ptree& document,
                                  const boost::property_tree::ptree& stored);
