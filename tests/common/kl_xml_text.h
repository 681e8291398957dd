#pragma once
// An XML text as a property tree, blanks around values trimmed as the
// program reads its documents. Throws on text that is not well formed.
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <sstream>
#include <string>

inline boost::property_tree::ptree KL_ParseXmlText(const std::string& text)
{
    boost::property_tree::ptree tree;
    std::istringstream in(text);
    boost::property_tree::read_xml(in, tree, boost::property_tree::xml_parser::trim_whitespace);
    return tree;
}
