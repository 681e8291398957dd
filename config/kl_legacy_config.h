#pragma once
// Conversion of version 1.x configuration documents (every setting a direct
// child of Configuration) into the version 2 layout.
#include <boost/property_tree/ptree.hpp>
#include <string>

// Reads the older document at path and replaces tree with the converted
// document (Version "2.0"). False, with tree untouched, when the file cannot
// be read.
bool KL_LoadLegacyConfigFile(const std::string& path, boost::property_tree::ptree& tree);
