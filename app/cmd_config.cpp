// Configuration commands: print, factory reset, merge a file, log a change.
#include "app/kl_commands.h"

#include "config/kl_config.h"
#include "utilities/kl_log.h"
#include "utilities/kl_utils.h"

#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <cctype>
#include <climits>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>

namespace pt = boost::property_tree;

namespace {

// An XML value is logged as elements, anything else as text.
pt::ptree valueNode(const std::string& value)
{
    pt::ptree node;
    try {
        std::istringstream in(value);
        pt::read_xml(in, node, pt::xml_parser::trim_whitespace);
    } catch (const std::exception&) {
        node = pt::ptree(value);
    }
    return node;
}

}  // namespace

int KL_cmd_getconfig(OmvarApp&, const KL_Values&)
{
    KL_Config config(KL_Config::configPath());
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
    KL_Config config(KL_Config::configPath());
    if (!config.mergeFromFile(values[0]))
        return 1;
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

    KL_Config::lockCertLog();
    int counter = 0;
    int previous = 0;
    if (withCounter) {
        previous = KL_Config::getCertLogCounter();
        if (previous < 0 || previous == INT_MAX) {
            KL_Config::unlockCertLog();
            return 1;
        }
        counter = previous + 1;
    }

    pt::ptree record;
    if (withCounter)
        record.put("counter", std::to_string(counter));
    record.put("date", KL_DateTime());
    record.put("name", name);
    record.add_child("old", valueNode(oldValue));
    record.add_child("new", valueNode(newValue));

    if (!KL_Config::remountProtected(true)) {
        KL_Config::unlockCertLog();
        return 1;
    }

    // The counter is stored before the record is appended, so its number is
    // never used twice, and handed back when the record could not be written.
    bool ok = false;
    std::ofstream log(KL_Config::certLogFile("CERTLOG"), std::ios::app);
    if (!log.is_open()) {
        BOOST_LOG_TRIVIAL(error) << "Failed to open the change Log";
    } else if (!withCounter || KL_Config::setCertLogCounter(counter)) {
        log << KL_Config::certLogLine(record) << '\n';
        log.close();
        ok = static_cast<bool>(log);
        if (!ok) {
            BOOST_LOG_TRIVIAL(error) << "Failed to write the change Log";
            if (withCounter)
                KL_Config::setCertLogCounter(previous);
        }
    }

    // Back to read-only on every path once it was made writable.
    if (!KL_Config::remountProtected(false))
        ok = false;
    KL_Config::unlockCertLog();
    return ok ? 0 : 1;
}
