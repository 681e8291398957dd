// Construction and teardown of the pallet dimensioner's daemon object.
#include "retriever/kl_pallet_retriever.h"

#include "config/kl_config.h"
#include "config/kl_dim_settings.h"
#include "control/kl_thread_error.h"
#include "dimensioning/kl_drop_and_clear_dim.h"
#include "dimensioning/kl_forklift_dim.h"
#include "retriever/kl_camera_family.h"
#include "rfid/kl_rfid_reader.h"
#include "scales/kl_scale.h"
#include "sensors/kl_sensor_cluster.h"
#include "utilities/kl_text.h"

#include <boost/log/trivial.hpp>

#include <exception>
#include <mutex>

// The base constructor has loaded m_config before this body runs. The cluster is built before the
// dimensioners because both take a raw pointer to it.
KL_PalletRetriever::KL_PalletRetriever(const std::string& configPath, int commandPort, const KL_Clock& clock)
    : KL_Retriever(configPath, commandPort, clock)
{
    try {
        // The command server already serves clients.
        std::lock_guard<std::mutex> config(m_configMutex);
        m_rfidReader = KL_RfidReader::fetchRfidReader(m_config.get(), clock);

        std::unique_ptr<KL_SensorCluster> cluster =
            KL_makeSensorCluster(KL_configuredFamily(*m_config), *m_config, clock);
        // Leaving here keeps m_sensorCluster and both dimensioners null. startDaemon then refuses
        // to start, and refreshDimSettings returns at once.
        if (!cluster) {
            const char* const message =
                "The pallet dimensioner only supports IFM O3D3 or Sick Visionary sensor clusters.";
            BOOST_LOG_TRIVIAL(error) << message;
            KL_ThreadError::dispatchError(1, message);
            updateStateMachine(KL_DaemonState::stopped);
            return;
        }
        m_sensorCluster = std::move(cluster);
        const bool exportPointCloud = KL_strToBool(
            m_config->m_config.get<std::string>("Configuration.UnprotectedParameters.ExportPointCloud", "false"));
        const KL_DimSettings settings = KL_DimSettingsOf(*m_config, m_sensorCluster->family == KL_CameraFamily::sick);
        // Noted together with the settings just read, so the first refresh does nothing until the
        // configuration really changes.
        m_dimSettingsRevision = m_config->m_revision;
        m_dropAndClearDim = std::make_unique<KL_DropAndClearDim>(m_sensorCluster.get(), settings, exportPointCloud);
        m_forkliftDim = std::make_unique<KL_ForkliftDim>(m_sensorCluster.get(), settings, exportPointCloud);
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(debug) << e.what();
        KL_ThreadError::dispatchError(1, "Failed to initialize the pallet retriever!");
        updateStateMachine(KL_DaemonState::stopped);
    }
}

// Compares revisions instead of settings: read at revision 7 and still at 7, nothing happens; at
// 8, both dimensioners get new settings. It may be called on every pass at little cost.
void KL_PalletRetriever::refreshDimSettings()
{
    if (!m_dropAndClearDim || !m_forkliftDim || m_config->m_revision == m_dimSettingsRevision)
        return;
    m_dimSettingsRevision = m_config->m_revision;
    m_dropAndClearDim->applySettings(KL_DropAndClearSettingsOf(*m_config));
    m_forkliftDim->applySettings(KL_ForkliftSettingsOf(*m_config, m_sensorCluster->family == KL_CameraFamily::sick));
}

KL_PalletRetriever::~KL_PalletRetriever()
{
    // No client thread may use a device from here on.
    shutdown();
    // The dimensioners hold a raw pointer to the cluster, so they must go before it. The base
    // destructor resets the scale and the cluster again, which does nothing on an empty pointer.
    m_scale.reset();
    m_rfidReader.reset();
    m_dropAndClearDim.reset();
    m_forkliftDim.reset();
    m_sensorCluster.reset();
}
