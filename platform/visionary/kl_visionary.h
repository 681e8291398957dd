#pragma once
// Stand-in for the SICK Visionary base library: the classes and calls the
// SICK camera cluster uses, with the same names. Behind them stand simulated
// cameras (kl_visionary_sim.h) reached over loopback TCP: the control
// connection on port 2122 (a CoLa 2 style framing of variable writes and
// method calls) and the depth stream on port 2114. An appliance build links
// the real library in this layer's place.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace visionary {

enum class VisionaryType : int {
    eVisionaryS = 0,
    eVisionaryTMini = 1,  // CoLa 2
};

class IAuthentication {
public:
    enum class UserLevel : int {
        RUN = 0,
        OPERATOR = 1,
        MAINTENANCE = 2,
        AUTHORIZED_CLIENT = 3,
        SERVICE = 4,
    };
};

namespace CoLaCommandType {
enum Enum : int {
    NETWORK_ERROR = -1,
    UNKNOWN = 0,
    READ_VARIABLE = 1,
    WRITE_VARIABLE = 2,
    READ_VARIABLE_RESPONSE = 3,
    METHOD_INVOCATION = 4,
    METHOD_RETURN_VALUE = 5,
    WRITE_VARIABLE_RESPONSE = 6,
    COLA_ERROR = 7,
};
}  // namespace CoLaCommandType

namespace CoLaError {
enum Enum : uint16_t {
    OK = 0,
    METHOD_IN_ACCESS_DENIED = 1,
    METHOD_IN_UNKNOWN_INDEX = 2,
    VARIABLE_UNKNOWN_INDEX = 3,
    LOCAL_CONDITION_FAILED = 4,
    INVALID_DATA = 5,
    UNKNOWN_ERROR = 6,
    BUFFER_OVERFLOW = 7,
    BUFFER_UNDERFLOW = 8,
    ERROR_UNKNOWN_TYPE = 9,
    VARIABLE_WRITE_ACCESS_DENIED = 10,
    SESSION_UNKNOWN_ID = 0x20,
    NETWORK_ERROR = 0xFFFF,  // no reply: the connection failed or timed out
};
}  // namespace CoLaError

// One CoLa telegram body: "sWN name <params>", "sMN name <params>", or a
// reply ("sWA", "sAN", "sRA", "sFA" followed by a 16-bit error code).
class CoLaCommand {
public:
    CoLaCommand();  // a network error
    explicit CoLaCommand(std::vector<uint8_t> body);

    CoLaCommandType::Enum getType() const { return m_type; }
    const std::string& getName() const { return m_name; }
    const std::vector<uint8_t>& getBuffer() const { return m_body; }
    // Offset of the first parameter byte in the buffer.
    size_t getParameterOffset() const { return m_parameterOffset; }
    CoLaError::Enum getError() const { return m_error; }

    static CoLaCommand networkErrorCommand();

private:
    std::vector<uint8_t> m_body;
    CoLaCommandType::Enum m_type = CoLaCommandType::NETWORK_ERROR;
    std::string m_name;
    size_t m_parameterOffset = 0;
    CoLaError::Enum m_error = CoLaError::NETWORK_ERROR;
};

// Builds a command: the type (variable write or method call), the name, then
// the parameters in order, big-endian.
class CoLaParameterWriter {
public:
    CoLaParameterWriter(CoLaCommandType::Enum type, const char* name);

    CoLaParameterWriter& parameterBool(bool value);
    CoLaParameterWriter& parameterUSInt(uint8_t value);
    CoLaParameterWriter& parameterUInt(uint16_t value);
    CoLaParameterWriter& parameterUDInt(uint32_t value);
    CoLaParameterWriter& parameterLReal(double value);
    // 16-bit length, then the bytes.
    CoLaParameterWriter& parameterFlexString(const std::string& value);
    CoLaParameterWriter& parameterBytes(const uint8_t* data, size_t size);

    CoLaCommand build() const;

private:
    std::vector<uint8_t> m_body;
    bool m_first = true;
};

// Sequential big-endian reader over a command's parameters (the command must
// outlive it); every read that would pass the end fails, and so do all later ones.
class CoLaParameterReader {
public:
    explicit CoLaParameterReader(const CoLaCommand& command);
    bool readUSInt(uint8_t& value);
    bool readUInt(uint16_t& value);
    bool readUDInt(uint32_t& value);
    bool readLReal(double& value);
    bool readFlexString(std::string& value);
    bool readBytes(uint8_t* data, size_t size);
    bool ok() const { return m_ok; }
    size_t remaining() const;

private:
    const std::vector<uint8_t>& m_buffer;
    size_t m_pos;
    bool m_ok = true;
};

// Camera model of a frame: image size, camera-to-world matrix, pinhole with
// the camera's lens terms, and the focal-to-ray-cross distance (mm).
struct CameraParameters {
    int height = 0;
    int width = 0;
    double cam2worldMatrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    double fx = 0.0;
    double fy = 0.0;
    double cx = 0.0;
    double cy = 0.0;
    double k1 = 0.0;
    double k2 = 0.0;
    double p1 = 0.0;
    double p2 = 0.0;
    double k3 = 0.0;
    double f2rc = 0.0;
};

struct PointXYZ {
    float x;
    float y;
    float z;
};

// One received frame.
class VisionaryData {
public:
    virtual ~VisionaryData() = default;

    uint64_t getTimestampMS() const { return m_timestampMs; }
    const CameraParameters& getCameraParameters() const { return m_params; }
    int getWidth() const { return m_params.width; }
    int getHeight() const { return m_params.height; }
    const std::vector<uint16_t>& getIntensityMap() const { return m_intensity; }
    // One point per pixel, row-major, in metres.
    virtual void generatePointCloud(std::vector<PointXYZ>& pointCloud) = 0;

protected:
    uint64_t m_timestampMs = 0;
    CameraParameters m_params;
    std::vector<uint16_t> m_intensity;
};

// A Visionary-T mini frame: distance (0.25 mm units), intensity and pixel
// state maps, one 16-bit value per pixel each.
class VisionaryTMiniData : public VisionaryData {
public:
    static constexpr double DISTANCE_MAP_UNIT = 0.25;  // mm

    const std::vector<uint16_t>& getDistanceMap() const { return m_distance; }
    const std::vector<uint16_t>& getStateMap() const { return m_state; }
    // Distance 0 and 0xFFFF give (NaN, NaN, NaN).
    void generatePointCloud(std::vector<PointXYZ>& pointCloud) override;

    // Fills the frame (the grabber does; tests make frames by hand). The maps
    // must hold width x height values each, else the frame is refused.
    bool setFrame(uint64_t timestampMs, const CameraParameters& params, std::vector<uint16_t> distance,
                  std::vector<uint16_t> intensity, std::vector<uint16_t> state);

    // How many per-pixel ray tables were worked out so far, in this process
    // (for the tests): one per distinct lens, however many frames carry it.
    static uint64_t rayTablesBuilt();

    // The grabber's receive path writes into the maps in place.
    friend class FrameGrabberBase;

private:
    struct Rays;
    const Rays& rays();

    std::vector<uint16_t> m_distance;
    std::vector<uint16_t> m_state;
    std::shared_ptr<const Rays> m_rays;  // per-pixel ray directions of m_params
};

// Receives the depth stream of one camera on a thread of its own and keeps
// the newest complete frame for the caller.
class FrameGrabberBase {
public:
    FrameGrabberBase(const std::string& hostname, uint16_t port, std::chrono::milliseconds timeout);
    ~FrameGrabberBase();
    FrameGrabberBase(const FrameGrabberBase&) = delete;
    FrameGrabberBase& operator=(const FrameGrabberBase&) = delete;

    // Waits up to timeout for a frame and exchanges it for the handler (an
    // empty handler gets a new one first). With acceptPending false only a
    // frame that completes after the call counts.
    bool genGetNextFrame(std::shared_ptr<VisionaryData>& handler, bool acceptPending,
                         std::chrono::milliseconds timeout);
    // When a complete frame newer than the last one handed out has arrived,
    // exchanges the handler for it (the handler given in goes back to the
    // grabber for reuse) and returns true; false leaves the handler alone.
    bool genGetCurrentFrame(std::shared_ptr<VisionaryData>& handler);

private:
    void receiveLoop();
    bool receiveFrame(int fd, VisionaryTMiniData& frame);
    std::shared_ptr<VisionaryTMiniData> takeSpare();
    bool exchange(std::shared_ptr<VisionaryData>& handler);

    const std::string m_host;
    const uint16_t m_port;
    const std::chrono::milliseconds m_timeout;
    std::mutex m_mutex;
    std::condition_variable m_newFrame;
    std::shared_ptr<VisionaryTMiniData> m_newest;  // complete, not yet handed out
    std::vector<std::shared_ptr<VisionaryTMiniData>> m_spares;
    int m_socket = -1;
    bool m_stop = false;
    std::thread m_thread;
};

// The control connection of one camera.
class VisionaryControl {
public:
    static constexpr std::chrono::milliseconds kSessionTimeout{5000};
    static constexpr uint16_t kControlPort = 2122;
    static constexpr uint16_t kStreamPort = 2114;

    explicit VisionaryControl(VisionaryType type);
    ~VisionaryControl();
    VisionaryControl(const VisionaryControl&) = delete;
    VisionaryControl& operator=(const VisionaryControl&) = delete;

    // Connects to the camera at the numeric address and opens a session.
    bool open(const std::string& hostname, std::chrono::milliseconds sessionTimeout = kSessionTimeout,
              bool autoReconnect = true, std::chrono::milliseconds connectTimeout = std::chrono::milliseconds(5000));
    void close();
    bool login(IAuthentication::UserLevel level, const std::string& password);
    bool logout();
    bool startAcquisition();
    bool stopAcquisition();
    // The camera's reply; a failed exchange gives a network error.
    CoLaCommand sendCommand(const CoLaCommand& command);
    std::unique_ptr<FrameGrabberBase> createFrameGrabber();
    std::shared_ptr<VisionaryData> createDataHandler();

private:
    bool methodSucceeds(const CoLaCommand& command);

    const VisionaryType m_type;
    std::mutex m_mutex;  // one exchange at a time
    std::string m_host;
    std::chrono::milliseconds m_sessionTimeout{kSessionTimeout};
    int m_socket = -1;
    uint32_t m_sessionId = 0;
    uint16_t m_requestId = 0;
};

}  // namespace visionary
