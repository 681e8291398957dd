#pragma once
// A camera family whose discovery finds the given cameras, for the commands
// that discover (slist, a start without configured cameras); those at the
// addresses of silent do not answer its checks.
#include "config/kl_config.h"
#include "sensors/kl_sensor_cluster.h"

#include <boost/property_tree/ptree.hpp>

#include <set>
#include <string>
#include <utility>
#include <vector>

class KL_DiscoveringCluster : public KL_SensorCluster {
public:
    KL_DiscoveringCluster(KL_Config& config, std::vector<boost::property_tree::ptree> found,
                          std::set<std::string> silent = {})
        : KL_SensorCluster(config), m_found(std::move(found)), m_silent(std::move(silent))
    {
    }
    std::vector<boost::property_tree::ptree> discoverSensors() override { return m_found; }
    bool verifySensor(const boost::property_tree::ptree& descriptor) override
    {
        return !m_silent.count(descriptor.get<std::string>("DeviceConfig.IpHostname", ""));
    }

private:
    std::vector<boost::property_tree::ptree> m_found;
    std::set<std::string> m_silent;
};
