#include "app/kl_commands.h"

#include "config/kl_config.h"
#include "scales/kl_scale.h"
#include "utilities/kl_clock.h"

#include <boost/log/trivial.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <chrono>
#include <iostream>
#include <memory>

int KL_cmd_ct_sensors(OmvarApp&, const KL_Values&) { return KL_cmd_notAvailable("ct_sensors"); }

int KL_cmd_ct_scales(OmvarApp&, const KL_Values&)
{
    return KL_ct_scales(KL_Clock::real(), std::cout);
}

int KL_ct_scales(const KL_Clock& clock, std::ostream& out)
{
    KL_Config config(KL_Config::configPath());
    // The same type and default the scale factory reads.
    const std::string type = KL_Scale::configuredType(&config);
    if (type == "NONE" || type == "EXTERNAL") {
        out << "<p>No connected scales are defined in the configuration</p>\n";
        return 0;
    }

    out << "<hr><h3>Looking for a scale that matches the configuration...</h3><pre>\n" << std::flush;
    std::unique_ptr<KL_Scale> scale(KL_Scale::fetchScale(&config, clock));
    if (!scale) {
        out << "</pre><p>Couldn't find any scale that matched " << type << "</p>\n";
        return 1;
    }
    out << "</pre><p>Found it!</p>\n<hr><h3>Pulling scale data...</h3><pre>\n" << std::flush;
    if (!scale->startDaemon()) {
        scale->disconnect();
        out << "</pre><p>Couldn't start reading the scale</p>\n";
        return 1;
    }
    const boost::property_tree::xml_writer_settings<std::string> settings('\t', 1, "utf-8");
    for (int i = 0; i < 5; ++i) {
        clock.sleepFor(std::chrono::seconds(1));
        try {
            boost::property_tree::write_xml(out, scale->getPropertyTree(5000), settings);
        } catch (const std::exception& e) {
            BOOST_LOG_TRIVIAL(error) << "Failed to write the scale record: " << e.what();
        }
        out << "\n" << std::flush;
    }
    out << "</pre><hr><h3>Cleaning up...</h3><pre>\n";
    scale->stopDaemon();
    scale->disconnect();
    scale.reset();
    out << "</pre>" << std::flush;
    return 0;
}
