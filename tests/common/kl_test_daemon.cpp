/*
 * Runs a retriever whose two daemon entry points share one loop that does nothing but beat, count
 * its rounds and sleep 10 ms. The constructor makes sure that the cluster holds a sensor. Each
 * entry point hands its mode number and state to the loop, which a test steers from another thread
 * through the atomic flags.
 */
#include "tests/common/kl_test_daemon.h"

#include "config/kl_config.h"
#include "sensors/kl_sensor_cluster.h"

#include <thread>

namespace pt = boost::property_tree;

pt::ptree KL_TestSensorDescriptor(const std::string& ip, bool calibrated)
{
    pt::ptree d;
    d.put("Id", "0");
    d.put("DeviceConfig.IpHostname", ip);
    d.put("CamView.DataType", "XYZIF");
    d.put("CamView.IsCalibrated", calibrated ? "true" : "false");
    d.put("CamView.ImageSize", "64 48");
    d.put("CamView.ImageCenter", "32 24");
    d.put("CamView.FocLength", "50");
    return d;
}

KL_TestDaemon::KL_TestDaemon(int commandPort, const KL_Clock& clock)
    : KL_Retriever(KL_Config::configPath(), commandPort, clock)
{
    m_sensorCluster = std::make_unique<KL_SensorCluster>(*m_config);
    // Sensors already in the configuration are kept; the made-up one goes only into an empty
    // cluster.
    if (m_sensorCluster->sensorCount == 0)
        m_sensorCluster->addSensor(KL_TestSensorDescriptor("127.0.0.2", true));
}

bool KL_TestDaemon::body(int mode, KL_DaemonState state)
{
    if (quit)
        return false;  // told to quit before it began: it never runs
    // In its state before it reports running, so whoever sees it run sees the state too.
    updateStateMachine(state);
    daemonStarted(mode);
    // With m_stop and deaf both true, (false || true) && !quit keeps looping until quit.
    while ((!m_stop || deaf) && !quit) {
        if (!hang)
            beat();
        ++rounds;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool KL_TestDaemon::dimensioningDaemon()
{
    return body(0, KL_DaemonState::ready);
}
bool KL_TestDaemon::calibratingDaemon()
{
    return body(1, KL_DaemonState::configuring);
}
