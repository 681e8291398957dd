#pragma once
// The daemon object of the pallet dimensioner: the base retriever plus the
// RFID reader, the sensor cluster of the configured camera family and the two
// dimensioners, and the two daemon bodies.
#include "retriever/kl_retriever.h"

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <string>

class KL_DropAndClearDim;
class KL_ForkliftDim;
class KL_RfidReader;

class KL_PalletRetriever : public KL_Retriever {
public:
    // Builds the base, then the RFID reader, the cluster and the dimensioners.
    // Never throws: a failure is in the error slots and the state STOPPED.
    explicit KL_PalletRetriever(const std::string& configPath, int commandPort = 54321,
                                const KL_Clock& clock = KL_Clock::real());
    ~KL_PalletRetriever() override;

    bool dimensioningDaemon() override;
    bool calibratingDaemon() override;

    // Dimensioners of items set down in the zone and of items on tracked
    // forks; null without a cluster.
    KL_DropAndClearDim* m_dropAndClearDim = nullptr;
    KL_ForkliftDim* m_forkliftDim = nullptr;
    std::atomic<bool> m_enrollRequested{false};
    int m_enrollResult = 0;
    boost::property_tree::ptree m_enrollRequest;
    KL_RfidReader* m_rfidReader = nullptr;

private:
    // Calibrating daemon: one pass; false when the loop must end.
    bool calibrationPass();
    // The calibration commands run by the daemon, each leaving its result.
    bool resetCalibration();
    bool addCalibrationFrame();
    bool calibrateCluster();
    // Adopts the calibration the calibrator computed; on any failure the
    // cluster and the configuration are left as they were.
    bool acceptCalibration();
    // The command is done: its result is published before the word is freed.
    void finishCalibrationCommand(bool result);
    // Intensity image links of every camera in the status document.
    void publishIntensityLinks();
    void writeIntensityImages();

    // Dimensioning daemon: one pass; false when the loop must end.
    bool dimensioningPass();
    // Ends the daemon after a lost camera or a failed check: the reason (in
    // this thread's error slots) goes out with STOPPING and STOPPED.
    void abandonDaemon();
};
