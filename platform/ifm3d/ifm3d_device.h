#pragma once
// Camera handles of the ifm3d layer: the device with its firmware version,
// its parameters as JSON and its trace log, the O3D camera, and the updater
// that reboots a camera. Every call that talks to a camera throws
// ifm3d::Error when the camera does not answer or refuses.
#include "platform/ifm3d/ifm3d_common.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ifm3d {

using json = nlohmann::json;

class Device {
public:
    using Ptr = std::shared_ptr<Device>;
    virtual ~Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const std::string& IP() const { return m_ip; }
    SemVer FirmwareVersion();
    // The whole parameter document.
    virtual json ToJSON();
    // Applies a partial parameter document (needs the camera's password).
    virtual void FromJSON(const json& patch);
    // The newest trace lines, at most count.
    std::vector<std::string> TraceLogs(int count);

protected:
    Device(const std::string& ip, std::uint16_t port, const std::string& password);

private:
    std::string m_ip;
    std::uint16_t m_port;
    std::string m_password;
};

class O3D : public Device {
public:
    using Ptr = std::shared_ptr<O3D>;
    explicit O3D(const std::string& ip = DEFAULT_IP, std::uint16_t port = DEFAULT_XMLRPC_PORT,
                 const std::string& password = DEFAULT_PASSWORD);
};

class SWUpdater {
public:
    using Ptr = std::shared_ptr<SWUpdater>;
    using ProgressCallback = std::function<void(float, const std::string&)>;
    SWUpdater(Device::Ptr device, const ProgressCallback& progress = {}, std::uint16_t port = SWUPDATER_RECOVERY_PORT);

    void RebootToProductive();
    // True once the camera answers in its normal mode within the time.
    bool WaitForProductive(long timeoutMillis);

private:
    Device::Ptr m_device;
    ProgressCallback m_progress;
    std::uint16_t m_port;
};

}  // namespace ifm3d
