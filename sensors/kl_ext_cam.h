#pragma once
// External video cameras: ordinary cameras opened as video streams, each
// recorded into a ring of its last frames by a thread of its own, so that a
// capture's result slot gets a photograph of the scene from each of them,
// taken about when the 3-D frames were.
#include <boost/property_tree/ptree.hpp>
#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The stream address with the user:password part of its authority masked,
// for log lines.
std::string KL_maskStreamAddress(const std::string& address);

// True when a camera name can stand in file names and URLs as it is: 1 to 64
// letters, digits, '_', '-' or '.', not beginning with '.'.
bool KL_isSafeCameraName(const std::string& name);

// The filled slot (non-empty frame) whose stamp is nearest to t, the lower
// slot on a tie; -1 when no slot is filled.
int KL_nearestFrameSlot(const std::vector<cv::Mat>& frames, const std::vector<uint64_t>& stamps, uint64_t t);

// One external camera: its stream, its ring of frames and the thread that
// fills it. Stamps are milliseconds on the 3-D cameras' clock (see
// alignClock). Thread-safe: the daemon, the frame thread and the picture
// threads use it at the same time.
class KL_cvImgBuffer {
public:
    static const int kRingSize = 10;

    // streamAddress: what the frame thread opens; name: names the picture
    // files (a safe name); opened: whether the camera answered its probe.
    KL_cvImgBuffer(const std::string& streamAddress, const std::string& name, bool opened);
    // Stops the frame thread (a thread stuck in the stream is left to end by
    // itself; it owns what it still uses).
    ~KL_cvImgBuffer();
    KL_cvImgBuffer(const KL_cvImgBuffer&) = delete;
    KL_cvImgBuffer& operator=(const KL_cvImgBuffer&) = delete;

    // Opens the stream once more when it was lost: true (and opened) when
    // the camera answers.
    bool probe();
    // Starts the frame thread: true when it runs (or already ran), false when
    // the stream is not opened or no thread could be made.
    bool startDaemon();
    // Asks the frame thread to stop and waits for it at most 200 ms; running
    // and recording are clear afterwards.
    void stopDaemon();
    // Writes the frame nearest to t (0: the newest) to pathPrefix + name +
    // ".jpg"; with the thread stopped, a frame read from a fresh connection.
    void saveFrame(uint64_t t, const std::string& pathPrefix, bool debug);

    const std::string& name() const;
    const std::string& streamAddress() const;
    bool opened() const;
    bool running() const;
    bool recording() const;
    void setRecording(bool on);
    // The stamp (ms) of the 3-D frame taken now: later frames are stamped
    // from it by the time elapsed since.
    void alignClock(uint64_t stampMs);
    uint64_t lastTimeStampMs() const;
    // When the dimensioning daemon next looks at this buffer (ms, same clock).
    uint64_t nextCheckTime() const;
    void setNextCheckTime(uint64_t ms);

private:
    struct State;  // shared with the frame thread
    static void frameCollectionDaemon(std::shared_ptr<State> state, uint64_t generation);

    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

// Every external camera of the configuration.
class KL_ExtCam {
public:
    // One buffer per ExternalCamera child of the ExternalCameras section whose
    // stream opens, its frame thread started.
    explicit KL_ExtCam(const boost::property_tree::ptree& externalCameras);
    ~KL_ExtCam();
    KL_ExtCam(const KL_ExtCam&) = delete;
    KL_ExtCam& operator=(const KL_ExtCam&) = delete;

    // Writes the frame nearest to t (0: the newest) of every recording camera
    // into "/dev/shm/karlon/" + slotFolder, one thread per camera, and adds
    // under key of out a link per camera (Url "/Results/" + slotFolder + name
    // + ".jpg", Name). Returns when every picture is written.
    void collectFrames(boost::property_tree::ptree& out, const std::string& slotFolder, const std::string& key,
                       uint64_t t);
    void saveRefFrameProc(int index, uint64_t t, const std::string& pathPrefix, bool debug);
    // Stops and deletes every buffer; the cameras are disabled afterwards.
    void disconnect();

    bool enabled() const { return m_enabled; }
    const std::vector<std::unique_ptr<KL_cvImgBuffer>>& buffers() const { return m_buffers; }

private:
    std::vector<std::unique_ptr<KL_cvImgBuffer>> m_buffers;
    bool m_enabled = true;
};
