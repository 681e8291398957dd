#pragma once
// The application object of kltracker: logging set-up, the command line and
// the choice of the one command that runs. The factories build the sensor
// cluster and the daemon object of the pallet dimensioner.
#include <memory>
#include <string>

namespace boost {
namespace program_options {
class options_description;
}
}  // namespace boost

class KL_Config;
class KL_SensorCluster;
class KL_Retriever;

class OmvarApp {
public:
    OmvarApp();
    virtual ~OmvarApp();
    OmvarApp(const OmvarApp&) = delete;
    OmvarApp& operator=(const OmvarApp&) = delete;

    virtual std::unique_ptr<KL_SensorCluster> newSensorCluster(KL_Config& config) = 0;
    virtual std::unique_ptr<KL_Retriever> newRetriever(std::string configPath) = 0;

    // Sets up logging, parses the command line and runs one command; returns
    // the process exit status.
    int run(int argc, char** argv);

    std::unique_ptr<boost::program_options::options_description> m_options;
    // The daemon object while the start command runs; the start command
    // creates and frees it.
    std::unique_ptr<KL_Retriever> m_retriever;
};

class OmvarPallet : public OmvarApp {
public:
    OmvarPallet() = default;
    ~OmvarPallet() override;

    std::unique_ptr<KL_SensorCluster> newSensorCluster(KL_Config& config) override;
    std::unique_ptr<KL_Retriever> newRetriever(std::string configPath) override;
};
