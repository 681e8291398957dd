// Configuration commands: print, factory reset, merge a file, log a change.
#include "app/kl_commands.h"

#include "config/kl_config.h"
#include "utilities/kl_log.h"
#include "utilities/kl_time.h"
#include "utilities/kl_xml.h"

#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <cctype>
#include <exception>
#include <iostream>

namespace pt = boost::property_tree;

namespace {

// An XML value is logged as elements, anything else as text.
pt::ptree valueNode(const std::string& value)
{
    pt::ptree node;
    if (!KL_readXml(value, node))
        node = pt::ptree(value);
    return node;
}

}  // namespace

int KL_cmd_getconfig(OmvarApp&, const KL_Values&)
{
    KL_Config config(KL_Config::configPath());
    KL_Config::removeSecrets(config.m_config);
    try {
        pt::write_xml(std::cout, config.m_config, KL_XmlSettings('\t', 1, "utf-8"));
        std::cout.flush();
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "Failed to print the configuration: " << e.what();
        return 1;
    }
    return 0;
}

int KL_cmd_factoryrestore(OmvarApp&, const KL_Values&)
{
    return KL_Config::restoreDefault() ? 0 : 1;
}

int KL_cmd_setconfig(OmvarApp&, const KL_Values& values)
{
    if (!KL_singleValue(values, "setconfig"))
        return 1;
    // Held from loading the stored document to the end of the save, so that
    // parallel runs each merge into the document the one before left.
    KL_CertLogLock hold;
    if (!hold.locked())
        return 1;
    KL_Config config(KL_Config::configPath());
    // The file is what -getconfig showed, edited: the credentials it shows
    // without stay as they are stored.
    KL_Config incoming;
    if (!incoming.loadFromFile(values[0]))
        return 1;
    KL_Config::keepSecrets(incoming.m_config, config.m_config);
    config.mergeConfig(incoming);
    return config.saveToFile(KL_Config::configPath(), true) ? 0 : 1;
}

int KL_cmd_logchange(OmvarApp&, const KL_Values& values)
{
    if (values.size() < 2) {
        BOOST_LOG_TRIVIAL(error) << "Expects at least two arguments for -logchange and received " << values.size()
                                 << " instead.";
        return 1;
    }
    const std::string& name = values[0];
    const std::string& newValue = values[1];
    const std::string oldValue = values.size() > 2 ? values[2] : std::string();
    std::string incr = values.size() > 3 ? values[3] : std::string();
    std::transform(incr.begin(), incr.end(), incr.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool withCounter = incr == "incr";

    if (newValue == oldValue)
        return 0;

    pt::ptree record;
    record.put("date", KL_DateTime());
    record.put("name", name);
    record.add_child("old", valueNode(oldValue));
    record.add_child("new", valueNode(newValue));

    KL_CertLogLock hold;
    if (!hold.locked())
        return 1;
    return KL_Config::appendCertLogRecord(record, withCounter) ? 0 : 1;
}
