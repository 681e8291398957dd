#pragma once
// An audit record shaped like the ones the state machine appends, and the
// lines of a trail: shared by the trail tests and the audit command tests.
#include <boost/property_tree/ptree.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace kl_test {

inline boost::property_tree::ptree auditRecord(int id, const std::string& dateTime, const std::string& length = "47.0")
{
    boost::property_tree::ptree r;
    r.put("<xmlattr>.CaptureDefinitionName", "None");
    r.put("<xmlattr>.CaptureId", id);
    r.put("<xmlattr>.Uuid", "0f8fad5b-d9cb-469f-a165-70867728950e");
    r.add("DateTime", dateTime);
    boost::property_tree::ptree dims;
    dims.put("<xmlattr>.DimUnit", "in");
    dims.add("Length", length);
    r.add_child("Dimensions", dims);
    r.add("SerialNo", "KL1234567");
    return r;
}

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        out.push_back(l);
    return out;
}

}  // namespace kl_test
