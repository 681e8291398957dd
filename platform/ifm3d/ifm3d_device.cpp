/*
 * Forwards the device and updater calls to the simulated camera registered at the handle's
 * address. The camera is looked up anew on each such call, so a handle may exist before its camera
 * does and follows a replacement at the same address.
 */
#include "platform/ifm3d/ifm3d_device.h"

#include "platform/ifm3d/ifm3d_sim.h"

namespace ifm3d {

namespace {

std::shared_ptr<sim::Camera> camera(const std::string& ip)
{
    auto c = sim::FindCamera(ip);
    if (!c)
        throw Error(IFM3D_XMLRPC_TIMEOUT, "no answer from " + ip);
    return c;
}

}  // namespace

Device::Device(const std::string& ip, std::uint16_t port, const std::string& password)
    : m_ip(ip), m_port(port), m_password(password)
{
}

SemVer Device::FirmwareVersion()
{
    return camera(m_ip)->firmware();
}

json Device::ToJSON()
{
    // parameters() reads the stored document without checking that the camera answers, so
    // exchange() comes first to raise the timeout.
    auto c = camera(m_ip);
    c->exchange();
    return c->parameters();
}

void Device::FromJSON(const json& patch)
{
    camera(m_ip)->importParameters(patch, m_password);
}

std::vector<std::string> Device::TraceLogs(int count)
{
    return camera(m_ip)->traceLogs(count);
}

O3D::O3D(const std::string& ip, std::uint16_t port, const std::string& password) : Device(ip, port, password)
{
}

SWUpdater::SWUpdater(Device::Ptr device, const ProgressCallback& progress, std::uint16_t port)
    : m_device(std::move(device)), m_progress(progress), m_port(port)
{
}

void SWUpdater::RebootToProductive()
{
    camera(m_device->IP())->reboot();
}

bool SWUpdater::WaitForProductive(long timeoutMillis)
{
    auto c = sim::FindCamera(m_device->IP());
    if (!c) {
        // The full timeout passes even without a camera, so a caller's retry loop stays paced.
        sim::Clock().sleepFor(std::chrono::milliseconds(timeoutMillis));
        return false;
    }
    return c->waitForProductive(timeoutMillis);
}

}  // namespace ifm3d
