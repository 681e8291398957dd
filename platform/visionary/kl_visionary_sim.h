#pragma once
// Simulated Visionary-T mini cameras behind the layer. Each lives on its own
// loopback address (127.0.0.x) in this process: the control port 2122
// answers sessions, logins, variable writes (recorded, with refusals a test
// can inject), acquisition start and stop, and "mSCreboot" (the camera drops
// every connection and comes back after its reboot time); the stream port
// 2114 sends a frame to every connection at the camera's frame rate on its
// own clock; UDP port 30718 answers AutoIP scans in the binary or the XML
// form. The pictures come from a frame source (the simulated rig, or a test).
//
// Which cameras exist: the SICK cameras of the rig's scene file named by the
// environment variable KL_SIM_SCENE, powered on at the first use of the layer
// (the scene's time 0); tests add cameras in-process. Without either the layer
// finds no camera. The cameras of one scene share its clock: a camera late
// for its next frame holds the scene until it is ready for it, so it takes
// every frame of its schedule and the scene slows instead.
#include "platform/visionary/kl_visionary.h"
#include "sim/kl_sim_scene_clock.h"
#include "utilities/kl_clock.h"

class KL_SimRig;

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One frame in the camera's own form.
struct KL_VisionarySimFrame {
    uint64_t timeStampMs = 0;  // on the camera's clock, ms since 1970
    visionary::CameraParameters params;
    std::vector<uint16_t> distance;  // 0.25 mm units along the pixel's ray; 0: no distance
    std::vector<uint16_t> intensity;
    std::vector<uint16_t> state;
};

// Where a simulated camera's pictures come from, and when it takes them:
// frame n at scene time frameTime(n) (seconds since the scene began).
class KL_VisionaryFrameSource {
public:
    virtual ~KL_VisionaryFrameSource() = default;
    // The newest frame taken at or before scene time t.
    virtual int64_t frameAt(double sceneTime) const = 0;
    virtual double frameTime(int64_t n) const = 0;
    // Frame n with its stamp; false when there is none.
    virtual bool render(int64_t n, KL_VisionarySimFrame& frame) = 0;
    // With time synchronisation on (framesPerSecond > 0) the camera takes
    // its frames on the whole periods of that rate on its own clock, without
    // a phase of its own; 0 returns it to its own schedule.
    virtual void synchronise(int framesPerSecond) = 0;
};

enum class KL_AutoIpReplyForm { Binary, Xml };

struct KL_VisionarySimSettings {
    std::string ip;  // a loopback address, 127.0.0.x
    std::string serialNumber = "00000000";
    std::string macAddress = "00:06:77:00:00:00";
    std::string deviceType = "Visionary-T Mini CX";
    std::string orderNumber = "1112649";
    std::string servicePassword = "DOCK_WARD";  // the camera's own, as delivered
    std::chrono::milliseconds rebootTime{3000};
    KL_AutoIpReplyForm autoIpReply = KL_AutoIpReplyForm::Binary;
    // False: a faulty camera whose trigger ignores the time synchronisation.
    bool followsTimeSync = true;
};

class KL_VisionarySimCamera {
public:
    struct Write {
        std::string name;
        std::string value;  // decoded by the variable's type: "1", "2114", "0.25", "127.0.0.1"
    };

    // The cameras of one scene share its scene clock.
    KL_VisionarySimCamera(const KL_VisionarySimSettings& settings, std::shared_ptr<KL_VisionaryFrameSource> source,
                          const KL_Clock& clock, std::shared_ptr<KL_SimSceneClock> scene);
    ~KL_VisionarySimCamera();
    KL_VisionarySimCamera(const KL_VisionarySimCamera&) = delete;
    KL_VisionarySimCamera& operator=(const KL_VisionarySimCamera&) = delete;

    // False when the camera's ports cannot be opened (address in use).
    bool start();
    void stop();

    const KL_VisionarySimSettings& settings() const { return m_settings; }
    // Every accepted variable write, in order.
    std::vector<Write> writes() const;
    // Answer writes of (or calls to) this name with the error; 0 lifts it.
    void refuse(const std::string& name, uint16_t error);
    // Stop sending frames until acquisition restarts or the camera reboots.
    void stall();
    bool acquiring() const;
    int reboots() const;
    // Seconds of scene time now, as this camera renders it.
    double sceneTime() const { return m_scene->sceneTime(); }
    // Moves the scene of this camera (and of every camera sharing it) on to t s.
    void skipSceneTo(double t) { m_scene->skipTo(t); }
    int autoIpAnswers() const { return m_autoIpAnswers; }
    // Scene time of the last frame whose turn to be sent came (a stalled
    // camera drops it); -1 before the first.
    double lastFrameSent() const { return m_lastFrameSent; }
    // Peer addresses of the connections accepted on the stream port.
    std::vector<std::string> streamPeers() const;

private:
    struct Session;
    void life();
    bool openPorts();
    void closePorts();
    void serveUntilDown();
    void session(std::shared_ptr<Session> s);
    std::vector<uint8_t> answer(Session& s, const std::vector<uint8_t>& body);
    visionary::CoLaCommand answerCommand(Session& s, const visionary::CoLaCommand& command);
    void acceptStream();
    void answerAutoIp();
    void frames();
    // Renders and sends frame n.
    void sendFrame(int64_t n);
    void dropConnections();

    const KL_VisionarySimSettings m_settings;
    const std::shared_ptr<KL_VisionaryFrameSource> m_source;
    const KL_Clock& m_clock;
    const std::shared_ptr<KL_SimSceneClock> m_scene;

    mutable std::mutex m_mutex;  // everything below
    std::vector<Write> m_writes;
    std::map<std::string, uint16_t> m_refusals;
    bool m_syncEnabled = false;  // "timeSynchronizationEnabled" as written
    int m_syncRate = 0;          // "timeSynchronizationFPS" as written
    bool m_acquiring = false;
    bool m_stalled = false;
    bool m_down = true;  // ports closed (before start, while rebooting)
    bool m_rebootRequested = false;
    int m_reboots = 0;
    uint32_t m_nextSession = 1;
    std::vector<std::string> m_streamPeers;
    std::vector<int> m_streamClients;
    std::vector<std::shared_ptr<Session>> m_sessions;

    int m_controlListener = -1;
    int m_streamListener = -1;
    int m_autoIpSocket = -1;
    int m_autoIpSender = -1;
    std::atomic<int> m_autoIpAnswers{0};
    std::atomic<double> m_lastFrameSent{-1.0};
    std::atomic<bool> m_stop{false};
    std::thread m_life;
    std::thread m_frames;
};

// The simulated cameras of this process, by address.
class KL_VisionarySimHost {
public:
    static KL_VisionarySimHost& instance();
    ~KL_VisionarySimHost();

    // Starts a camera; null when its address is no loopback address or its
    // ports are taken (another process may already simulate it).
    std::shared_ptr<KL_VisionarySimCamera> add(const KL_VisionarySimSettings& settings,
                                               std::shared_ptr<KL_VisionaryFrameSource> source,
                                               const KL_Clock& clock = KL_Clock::real());
    // The same on the scene clock given, which its cameras then share.
    std::shared_ptr<KL_VisionarySimCamera> add(const KL_VisionarySimSettings& settings,
                                               std::shared_ptr<KL_VisionaryFrameSource> source,
                                               std::shared_ptr<KL_SimSceneClock> scene);
    std::shared_ptr<KL_VisionarySimCamera> find(const std::string& ip) const;
    void remove(const std::string& ip);
    void clear();

    // Starts a camera for every SICK camera of the rig that has an address,
    // on the scene clock given (its scene begins now) or on a new one on the
    // clock given. Returns how many started.
    int addRigCameras(std::shared_ptr<const KL_SimRig> rig, std::shared_ptr<KL_SimSceneClock> scene);
    int addRigCameras(std::shared_ptr<const KL_SimRig> rig, const KL_Clock& clock = KL_Clock::real());

    // Starts the SICK cameras of the scene file named by KL_SIM_SCENE once,
    // at the first use of the layer (scene time 0 is then), on the process's
    // scene clock; does nothing without the variable. They stop at exit
    // before anything they use is destroyed.
    static void powerOnSceneCameras();

private:
    KL_VisionarySimHost();
    std::shared_ptr<KL_VisionarySimCamera> start(const KL_VisionarySimSettings& settings,
                                                 std::shared_ptr<KL_VisionaryFrameSource> source, const KL_Clock& clock,
                                                 std::shared_ptr<KL_SimSceneClock> scene);
    mutable std::mutex m_mutex;
    // The scene clock of the in-process tests' cameras, by the clock they run on.
    std::map<const KL_Clock*, std::shared_ptr<KL_SimSceneClock>> m_sceneClocks;
    std::map<std::string, std::shared_ptr<KL_VisionarySimCamera>> m_cameras;
};

// The AutoIP replies a camera sends, for the responder and the tests.
std::vector<uint8_t> KL_AutoIpBinaryReply(const KL_VisionarySimSettings& camera, uint32_t telegramId);
std::vector<uint8_t> KL_AutoIpXmlReply(const KL_VisionarySimSettings& camera, uint32_t telegramId);
