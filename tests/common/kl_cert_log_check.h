#pragma once
// Whether the certification log, its counter and the stored configuration
// tell the same story: groups numbered 1, 2, ... in order without gaps,
// "COUNTER" naming the last one, no journal of a save in flight, and the
// records, replayed in order from empty sections, each finding the content
// its `old` names and leading to the stored protected sections.
#include "tests/common/kl_test_root.h"
#include "tests/common/kl_xml_text.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <map>
#include <string>

inline ::testing::AssertionResult KL_CertLogAgrees(const KL_TestRoot& root)
{
    namespace pt = boost::property_tree;
    const std::string folder = "/var/protected/karlon/";
    if (root.exists(folder + "CERTLOG.journal"))
        return ::testing::AssertionFailure() << "a journal is left";

    std::map<std::string, pt::ptree> sections;
    int group = 0;
    int line = 0;
    for (const std::string& text : root.lines(folder + "CERTLOG")) {
        ++line;
        pt::ptree record;
        try {
            record = KL_ParseXmlText(text).get_child("cert_log_record");
        } catch (const std::exception&) {
            return ::testing::AssertionFailure() << "line " << line << " is no record: " << text;
        }
        const int counter = record.get<int>("counter", -1);
        if (counter != group && counter != group + 1)
            return ::testing::AssertionFailure()
                   << "line " << line << " has counter " << counter << " after group " << group;
        group = counter;
        const std::string name = record.get<std::string>("name");
        if (record.get_child("old").get_child(name) != sections[name])
            return ::testing::AssertionFailure()
                   << "line " << line << ": old " << name << " is not what the log recorded before";
        sections[name] = record.get_child("new").get_child(name);
    }
    const std::string counter = root.exists(folder + "COUNTER") ? root.read(folder + "COUNTER") : "0";
    if (counter != std::to_string(group))
        return ::testing::AssertionFailure() << "COUNTER is " << counter << ", the last group " << group;

    const pt::ptree stored = KL_ParseXmlText(root.read(folder + "config.xml"));
    const pt::ptree& current = stored.get_child("Configuration.ProtectedParameters");
    for (const auto& section : current) {
        if (section.second != sections[section.first])
            return ::testing::AssertionFailure() << "stored " << section.first << " differs from the log";
    }
    for (const auto& recorded : sections) {
        if (!current.get_child_optional(recorded.first))
            return ::testing::AssertionFailure() << "the log has " << recorded.first << ", the document not";
    }
    return ::testing::AssertionSuccess();
}
