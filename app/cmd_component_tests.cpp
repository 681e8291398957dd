/*
 * Exercises the configured sensors and the configured scale, and reports progress as HTML
 * fragments on a stream. Each command function only hands the real clock and std::cout to a worker
 * function, so another caller can pass its own clock and stream. The workers open a pre block
 * ahead of each slow step and close it on their failure returns too, which keeps the page well
 * formed. They return 0 on success and 1 on failure.
 */
#include "app/kl_commands.h"

#include "app/omvar_app.h"
#include "config/kl_config.h"
#include "scales/kl_scale.h"
#include "sensors/kl_cam_view.h"
#include "sensors/kl_sensor_cluster.h"
#include "utilities/kl_clock.h"
#include "utilities/kl_paths.h"

#include <boost/log/trivial.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

int KL_cmd_ct_sensors(OmvarApp& app, const KL_Values&)
{
    return KL_ct_sensors(app, KL_Clock::real(), std::cout);
}

namespace {

// Newest stamp of every camera view, to tell which cameras a grab loaded.
std::vector<uint64_t> newestStamps(const KL_SensorCluster& cluster)
{
    std::vector<uint64_t> stamps;
    // An empty slot adds 0 instead of being skipped, so position i stays the same camera in two
    // lists taken one after the other.
    for (const auto& view : cluster.views)
        stamps.push_back(view ? view->frame(0).stampUs() : 0);
    return stamps;
}

// Compares by position, so after must be at least as long as before. One unchanged stamp is enough
// for false; an empty slot, 0 both times, therefore counts as not loaded.
bool everyViewLoaded(const std::vector<uint64_t>& before, const std::vector<uint64_t>& after)
{
    for (size_t i = 0; i < before.size(); ++i)
        if (after[i] == before[i])
            return false;
    return true;
}

}  // namespace

int KL_ct_sensors(OmvarApp& app, const KL_Clock& clock, std::ostream& out)
{
    KL_Config config(KL_Config::configPath());
    std::unique_ptr<KL_SensorCluster> cluster = app.newSensorCluster(config);
    if (!cluster)
        return 1;
    out << "<hr><h3>Connecting to the sensors defined in the configuration...</h3><pre>\n" << std::flush;
    bool connected = cluster->connect();
    // A camera being reset is not connected yet: wait for its reset to end.
    for (int waited = 0; connected && (cluster->state() & KL_SENSOR_BUSY_MASK) && waited < 180; ++waited)
        clock.sleepFor(std::chrono::seconds(1));
    // Any state bit left is a failure, including a camera still busy after 180 waits of one
    // second. Only a cluster that did connect is disconnected.
    if (!connected || cluster->state() != 0) {
        if (connected)
            cluster->disconnect();
        out << "</pre>" << std::flush;
        return 1;
    }
    BOOST_LOG_TRIVIAL(info) << "Successfully connected to the sensor(s)";
    out << "</pre><hr><h3>Grabbing data frames from each sensor...</h3><pre>\n" << std::flush;
    // A grab that loads nothing for a camera (no synchronised set) counts as failed.
    bool grabbed = false;
    for (int attempt = 0; attempt < 3 && !grabbed; ++attempt) {
        // Taken anew for each attempt, so a frame loaded by an earlier, partly failed grab does
        // not count for this one.
        const std::vector<uint64_t> before = newestStamps(*cluster);
        grabbed = cluster->grabDataFrame(0, 0) && everyViewLoaded(before, newestStamps(*cluster));
        if (!grabbed)
            clock.sleepFor(std::chrono::seconds(1));
    }
    if (!grabbed) {
        BOOST_LOG_TRIVIAL(info) << "Failed to grab data frames after 3 trials";
        cluster->disconnect();
        out << "</pre>" << std::flush;
        return 1;
    }
    for (size_t i = 0; i < cluster->views.size(); ++i) {
        // Numbered by position from 0: two cameras give test_int_0.jpg and test_int_1.jpg.
        const std::string name = "test_int_" + std::to_string(i) + ".jpg";
        if (!cluster->views[i]->saveToImgFile(KL_Path("/dev/shm/karlon/") + name, nullptr, nullptr, {}, nullptr, 0, 1,
                                              true)) {
            cluster->disconnect();
            out << "</pre>" << std::flush;
            return 1;
        }
        out << "</pre><img src=\"/Results/" << name << "\" width=\"160\" height=\"120\"><pre>" << std::flush;
    }
    BOOST_LOG_TRIVIAL(info) << "Successfully received data frames from the sensor(s)";
    out << "</pre><hr><h3>Disconnecting from all sensors...</h3><pre>\n" << std::flush;
    cluster->disconnect();
    out << "</pre>" << std::flush;
    return 0;
}

int KL_cmd_ct_scales(OmvarApp&, const KL_Values&)
{
    return KL_ct_scales(KL_Clock::real(), std::cout);
}

int KL_ct_scales(const KL_Clock& clock, std::ostream& out)
{
    KL_Config config(KL_Config::configPath());
    // The same type and default the scale factory reads.
    const std::string type = KL_Scale::configuredType(&config);
    // Having no connected scale to read is a valid setup, so this ends with 0.
    if (type == "NONE" || type == "EXTERNAL") {
        out << "<p>No connected scales are defined in the configuration</p>\n";
        return 0;
    }

    out << "<hr><h3>Looking for a scale that matches the configuration...</h3><pre>\n" << std::flush;
    std::unique_ptr<KL_Scale> scale = KL_Scale::fetchScale(&config, clock);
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
        // Waiting comes first, so the first of the five records is read a second after the start.
        clock.sleepFor(std::chrono::seconds(1));
        try {
            boost::property_tree::write_xml(out, scale->getPropertyTree(5000), settings);
        } catch (const std::exception& e) {
            // One record that cannot be written does not end the loop or change the exit code.
            BOOST_LOG_TRIVIAL(error) << "Failed to write the scale record: " << e.what();
        }
        out << "\n" << std::flush;
    }
    out << "</pre><hr><h3>Cleaning up...</h3><pre>\n";
    // Undoes the start in reverse order: reading is stopped before the connection is dropped, and
    // the object is freed last.
    scale->stopDaemon();
    scale->disconnect();
    scale.reset();
    out << "</pre>" << std::flush;
    return 0;
}
