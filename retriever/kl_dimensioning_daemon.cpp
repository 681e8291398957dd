// The dimensioning daemon: set-up, the pass loop and the way out.
#include "retriever/kl_pallet_retriever.h"

#include "control/kl_thread_error.h"
#include "rfid/kl_rfid_reader.h"
#include "scales/kl_scale.h"
#include "sensors/kl_sensor_cluster.h"

#include <boost/log/trivial.hpp>

#include <mutex>

bool KL_PalletRetriever::dimensioningDaemon()
{
    daemonStarted(0);
    KL_SensorCluster* cluster = m_sensorCluster;
    if (!cluster)
        return false;
    if (!connectToSensors()) {
        KL_ThreadError::dispatchError(1, "Failed to connect to the sensors after a recovery attempt");
        updateStateMachine("STOPPED");
        return false;
    }
    {
        std::lock_guard<std::mutex> config(m_configMutex);
        cluster->computePlatformDepthInSensorCS(*m_config, 0.f);
    }
    if (m_scale) {
        m_scale->startDaemon();
    } else {
        std::unique_lock<boost::shared_mutex> lock(m_smMutex);
        m_scaleData.clear();
    }
    if (m_rfidReader)
        m_rfidReader->startDaemon();
    updateStateMachine("STARTED");

    while (!m_stop && dimensioningPass()) {
    }

    if (m_rfidReader)
        m_rfidReader->stopDaemon();
    if (m_scale)
        m_scale->stopDaemon();
    cluster->disconnect();
    return true;
}

bool KL_PalletRetriever::dimensioningPass()
{
    beat();
    KL_SensorCluster& cluster = *m_sensorCluster;
    // An ifm cluster is triggered: the pause sets the pace. A SICK cluster's
    // grab waits for the cameras' next synchronised frames.
    if (cluster.hwModel == "IFM_O3D3")
        m_clock.sleepFor(std::chrono::milliseconds(300));
    if (!sensorsAreConnected()) {
        abandonDaemon();
        return false;
    }
    if (currentState() == "RECOVERING") {
        m_clock.sleepFor(std::chrono::seconds(1));
        return true;
    }
    const int trackerId = cluster.idToIndex.count(cluster.trackerId) ? cluster.trackerId : 1;
    cluster.grabDataFrame(0, trackerId);
    // Frame rate, capture requests, motion and item tests, live data, the
    // return to READY, the dimensioning and the enrolment follow the grab.
    return true;
}

void KL_PalletRetriever::abandonDaemon()
{
    // The reason is in this thread's error slots: both states carry it.
    updateStateMachine("STOPPING");
    discardCaptureRequest();
    if (m_sensorCluster)
        m_sensorCluster->disconnect();
    updateStateMachine("STOPPED");
}
