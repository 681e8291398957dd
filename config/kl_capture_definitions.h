#pragma once
// Named capture definitions kept in the configuration document under
// Configuration.UnprotectedParameters.CaptureDefinitions. Nothing here writes
// a file: callers write back with saveToConfig and then save the document.
#include <boost/property_tree/ptree.hpp>
#include <map>
#include <string>

class KL_Config;

class KL_CaptureDefinitions {
public:
    explicit KL_CaptureDefinitions(KL_Config& config);
    ~KL_CaptureDefinitions();

    void loadFromConfig(KL_Config& config);
    bool getCaptureDefinition(const std::string& name, boost::property_tree::ptree& definition) const;
    // Refuses a definition whose configuration override sets a key that a
    // capture may not set or a value its key cannot take; the reason, naming
    // the key, is logged and given in refusal.
    bool addDefinition(const boost::property_tree::ptree& tree, std::string* refusal = nullptr);
    bool removeDefinition(const std::string& name);
    boost::property_tree::ptree listDefinitions() const;
    bool saveToConfig(KL_Config& config) const;

private:
    void importLegacyDefinitions();
    // Stores a definition read from the document or an older file, without
    // what its override may not set (each key dropped is logged).
    void keep(const std::string& name, boost::property_tree::ptree definition);

    // Byte-wise name order: upper case sorts before lower case.
    std::map<std::string, boost::property_tree::ptree> m_definitions;
};
