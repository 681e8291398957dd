// Capture-definition commands: list, show, delete, add or replace.
#include "app/kl_commands.h"

#include "config/kl_capture_definitions.h"
#include "config/kl_config.h"
#include "control/kl_state_machine.h"
#include "utilities/kl_log.h"
#include "utilities/kl_xml.h"

#include <boost/property_tree/xml_parser.hpp>

#include <exception>
#include <iostream>

namespace pt = boost::property_tree;

namespace {

// Shared by the list and show commands. A write failure is only logged and not handed back, so
// both commands still end with 0 after it.
void printReply(const pt::ptree& doc)
{
    try {
        pt::write_xml(std::cout, doc, KL_XmlSettings(' ', 0, "utf-8"));
        std::cout << std::endl;
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "Failed to print the reply: " << e.what();
    }
}

// Two steps in a fixed order: the definitions go into the config document first, then that
// document is saved to the config path. When the first step fails, the save is not reached.
bool saveDefinitions(KL_CaptureDefinitions& definitions, KL_Config& config)
{
    if (!definitions.saveToConfig(config))
        return false;
    return config.saveToFile(KL_Config::configPath(), true);
}

}  // namespace

int KL_cmd_cdlist(OmvarApp&, const KL_Values&)
{
    KL_Config config(KL_Config::configPath());
    KL_CaptureDefinitions definitions(config);
    pt::ptree doc;
    pt::ptree& root = doc.add_child("KLCaptureDefinitionList", pt::ptree());
    root.put("<xmlattr>.xmlns", KL_XML_NAMESPACE);
    root.add_child("CaptureDefinitions", definitions.listDefinitions());
    printReply(doc);
    return 0;
}

int KL_cmd_cdget(OmvarApp&, const KL_Values& values)
{
    if (!KL_singleValue(values, "cdget"))
        return 1;
    KL_Config config(KL_Config::configPath());
    KL_CaptureDefinitions definitions(config);
    pt::ptree definition;
    pt::ptree doc;
    if (definitions.getCaptureDefinition(values[0], definition)) {
        // The secrets must go before the next line, because add_child copies the tree: taking them
        // out of definition afterwards would leave them in the printed document.
        KL_Config::removeSecrets(definition);
        pt::ptree& root = doc.add_child("CaptureDefinitionDetail", definition);
        root.put("<xmlattr>.xmlns", KL_XML_NAMESPACE);
    } else {
        // An unknown definition is answered, not refused: the reply is an empty element marked nil
        // and the exit code stays 0, so a caller has to look at that attribute. The xsi prefix is
        // declared on the same element that uses it.
        pt::ptree& root = doc.add_child("CaptureDefinitionDetail", pt::ptree());
        root.put("<xmlattr>.xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
        root.put("<xmlattr>.xsi:nil", "true");
        root.put("<xmlattr>.xmlns", KL_XML_NAMESPACE);
    }
    printReply(doc);
    return 0;
}

int KL_cmd_cddel(OmvarApp&, const KL_Values& values)
{
    if (!KL_singleValue(values, "cddel"))
        return 1;
    KL_CertLogLock hold;  // from loading the stored document to its save
    if (!hold.locked())
        return 1;
    KL_Config config(KL_Config::configPath());
    KL_CaptureDefinitions definitions(config);
    if (!definitions.removeDefinition(values[0]))
        return 1;
    // The save runs before the locals are destroyed, so hold still covers it.
    return saveDefinitions(definitions, config) ? 0 : 1;
}

int KL_cmd_cdset(OmvarApp&, const KL_Values& values)
{
    if (!KL_singleValue(values, "cdset"))
        return 1;
    pt::ptree doc;
    std::string reason;
    // Parsed ahead of the lock, so a malformed document is turned away without taking it. The
    // parser's reason is logged at debug level only.
    if (!KL_readXml(values[0], doc, &reason)) {
        BOOST_LOG_TRIVIAL(error) << "XML parsing error";
        BOOST_LOG_TRIVIAL(debug) << reason;
        return 1;
    }
    KL_CertLogLock hold;  // from loading the stored document to its save
    if (!hold.locked())
        return 1;
    KL_Config config(KL_Config::configPath());
    KL_CaptureDefinitions definitions(config);
    if (!definitions.addDefinition(doc))
        return 1;
    return saveDefinitions(definitions, config) ? 0 : 1;
}
