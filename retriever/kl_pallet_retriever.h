#pragma once
// The daemon object of the pallet dimensioner: the base retriever plus the
// RFID reader, the sensor cluster of the configured camera family and the two
// dimensioners, and the two daemon bodies.
#include "retriever/kl_retriever.h"

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

class KL_DropAndClearDim;
class KL_ForkliftDim;
class KL_PointCloudDim;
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

    // The IMAGING state of a capture, on the daemon thread: the cameras'
    // pictures, the external cameras' frames and the item's point cloud into
    // the result slot, and their links into the capture's image trees. code is
    // the dimensioner's return code, dim the dimensioner (may be null).
    // Called with neither m_configMutex nor m_smMutex held.
    void imagingStage(int code, KL_PointCloudDim* dim);

    // Truck enrolment, tags in view and the target check (client threads).
    bool checkTarget(std::string target) override;
    boost::property_tree::ptree triggerEnrollment(boost::property_tree::ptree& request) override;
    bool getActiveTags(boost::property_tree::ptree& tags) override;
    // The daemon's enrolment step, at the end of a pass (not in RECOVERING):
    // carries out the enrolment a client handed over, if any.
    void enrollmentStep();

    // The dimensioners of items set down in the zone and of items on tracked
    // forks; null without a cluster.
    std::unique_ptr<KL_DropAndClearDim> m_dropAndClearDim;
    std::unique_ptr<KL_ForkliftDim> m_forkliftDim;
    // Hands the dimensioners the settings of the configuration as it stands,
    // when it has changed since they last had them (a capture's override or
    // its end, a truck's markers, a work-area command): before the fork is
    // tracked or anything is measured. m_configMutex held.
    void refreshDimSettings();
    // Enrolment hand-over: idle, requested by a client, or being carried out
    // by the daemon. The client writes the request before it posts it, the
    // daemon the result before it goes back to idle.
    enum { kEnrollIdle = 0, kEnrollRequested = 1, kEnrollInProgress = 2 };
    std::atomic<int> m_enrollState{kEnrollIdle};
    int m_enrollResult = 0;
    boost::property_tree::ptree m_enrollRequest;
    // One enrolment at a time: held by a client across its hand-over and wait.
    std::mutex m_enrollMutex;
    std::unique_ptr<KL_RfidReader> m_rfidReader;

private:
    // Calibrating daemon: one pass; false when the loop must end.
    bool calibrationPass();
    // The calibration commands run by the daemon, each leaving its result.
    bool resetCalibration();
    bool addCalibrationFrame();
    // Calibrates from the frames collected; failure: "Calibration failed: "
    // and why, also in the daemon's error slots.
    bool calibrateCluster(std::string& failure);
    // Adopts the calibration the calibrator computed; on any failure the
    // cluster and the configuration are left as they were, and refusal says
    // why. A calibration whose poses do not explain the floor is refused.
    bool acceptCalibration(std::string& refusal);
    // The command is done: its result (and a calibrate command's failure) is
    // published before the word is freed.
    void finishCalibrationCommand(bool result, const std::string& failure = std::string());
    // Intensity image links of every camera in the status document.
    void publishIntensityLinks();
    void writeIntensityImages();

    // Dimensioning daemon (kl_dimensioning_daemon.cpp): one pass, false when
    // the loop must end; its steps on the daemon's own state.
    struct DaemonRun;
    bool dimensioningPass(DaemonRun& run);
    void watchScene(DaemonRun& run);
    bool readyHousekeeping(DaemonRun& run);
    bool checkCalibration(DaemonRun& run);
    void publishLiveData(const DaemonRun& run);
    void returnToReady();
    // Ends the daemon after a lost camera or a failed check: the reason (in
    // this thread's error slots) goes out with STOPPING and STOPPED.
    void abandonDaemon();

    // The enrolment of the request: a result code of the enrolment table.
    int enroll(const boost::property_tree::ptree& request);
    // The marker descriptor measured on fresh frames; false when it fails.
    bool measureMarkers(int& distance, int& markersY, int& markersZ, int& handedness);
    // Capture handling (kl_capture_handling.cpp): the steps of a pass that
    // serve the pending request; dimensionCapture false when the loop must end.
    void autoTrigger(DaemonRun& run);
    // Why the pending request is not measured on the item in sight (the
    // configuration's lock held); empty when nothing holds it back.
    std::string waitReason(const DaemonRun& run) const;
    void noteWaitReason(DaemonRun& run);
    void timeOutCaptureRequest(const DaemonRun& run);
    void applyPendingRequest(DaemonRun& run);
    void checkExternalCameras(DaemonRun& run);
    bool captureIsReady();
    bool dimensionCapture(DaemonRun& run);

    // The pictures written on every pass (the live image, the calibration
    // pictures): a failure is logged once, then counted.
    KL_RepeatLog m_passImageLog{m_clock};
    // The daemon's error before a calibrate command failed, put back by the
    // next one that succeeds (daemon thread only).
    std::pair<int, std::string> m_errorBeforeCalibration{0, std::string()};
    // The configuration's revision the dimensioners' settings were read from.
    int m_dimSettingsRevision = -1;
};
