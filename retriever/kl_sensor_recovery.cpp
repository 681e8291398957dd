// Connecting the cameras when a daemon starts and riding out their resets.
#include "retriever/kl_retriever.h"

#include "control/kl_thread_error.h"
#include "sensors/kl_sensor_cluster.h"

#include <boost/log/trivial.hpp>
#include <boost/thread/thread.hpp>

namespace {

const char* const kRecovering =
    "Recovering - Attempting to reset a sensor - This could take up to a couple of minutes, please wait";

}  // namespace

bool KL_Retriever::connectCluster()
{
    KL_SensorCluster* cluster = m_sensorCluster.get();
    if (!cluster)
        return false;
    bool connected = false;
    boost::thread connecting;
    try {
        connecting = boost::thread([cluster, &connected] { connected = cluster->connect(); });
    } catch (const std::exception&) {
        return cluster->connect();  // no thread to spare: connect here, silent meanwhile
    }
    // The families' strikes and reboot waits are interruption points.
    while (!connecting.try_join_for(boost::chrono::milliseconds(100))) {
        beat();
        if (m_stop)
            connecting.interrupt();
    }
    return connected;
}

bool KL_Retriever::connectToSensors()
{
    KL_SensorCluster* cluster = m_sensorCluster.get();
    if (!cluster || !connectCluster())
        return false;
    int status = cluster->state();
    // A camera the cluster is connecting or resetting is waited for as long
    // as that takes, with a beat every second so the watchdog lets it be.
    while (status & (KL_SENSOR_CONNECTING | KL_SENSOR_RESETTING)) {
        if (m_stop)
            return false;
        if (currentState() != KL_DaemonState::recovering) {
            KL_ThreadError::dispatchError(1, kRecovering);
            updateStateMachine(KL_DaemonState::recovering);
        }
        m_clock.sleepFor(std::chrono::seconds(1));
        beat();
        status = cluster->state();
    }
    if (status != 0)
        return false;
    if (currentState() == KL_DaemonState::recovering) {
        BOOST_LOG_TRIVIAL(info) << "The sensor came back, refreshing all connections";
        cluster->disconnect();
        if (!connectCluster() || cluster->state() != 0)
            return false;
    }
    KL_ThreadError::clearError();
    return true;
}

bool KL_Retriever::sensorsAreConnected()
{
    KL_SensorCluster* cluster = m_sensorCluster.get();
    const int status = cluster ? cluster->state() : KL_SENSOR_NOT_CONNECTED;
    if (status & KL_SENSOR_NOT_CONNECTED) {
        KL_ThreadError::dispatchError(1, "A sensor is not responding");
        return false;
    }
    if (currentState() != KL_DaemonState::recovering) {
        if (status & KL_SENSOR_RESETTING) {
            KL_ThreadError::dispatchError(1, kRecovering);
            updateStateMachine(KL_DaemonState::recovering);
        }
        return true;
    }
    if (status != 0)
        return true;  // still recovering
    BOOST_LOG_TRIVIAL(info) << "The sensor came back, refreshing all connections";
    cluster->disconnect();
    if (connectCluster() && cluster->state() == 0) {
        KL_ThreadError::clearError();
        updateStateMachine(KL_DaemonState::started);
        return true;
    }
    KL_ThreadError::dispatchError(1, "Failed to connect to the sensors after a recovery attempt");
    return false;
}
