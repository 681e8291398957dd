#pragma once
// A camera family whose discovery finds the given cameras, for the commands
// that discover (slist, a start without configured cameras).
#include "config/kl_config.h"
#include "sensors/kl_sensor_cluster.h"

#include <boost/property_tree/ptree.hpp>

#include <utility>
#include <vector>

class KL_DiscoveringCluster : public KL_SensorCluster {
public:
    KL_DiscoveringCluster(KL_Config& config, std::vector<boost::property_tree::ptree> found)
        : KL_SensorCluster(config), m_found(std::move(found))
    {
    }
    std::vector<boost::property_tree::ptree> discoverSensors() override { return m_found; }

private:
    std::vector<boost::property_tree::ptree> m_found;
};
