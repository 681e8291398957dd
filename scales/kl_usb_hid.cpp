/*
 * Implements the HID wrapper in two layers: an adapter turns hidapi calls into the backend and
 * device interfaces, and USB_HID works only through those. Each USB_HID object owns at most one
 * opened device, while the enumerated list and the backend pointer are shared by the process and
 * guarded by one mutex. Open refreshes that list before it opens a device and Close empties it;
 * reads, writes and error texts go straight to the object's own device without the mutex.
 */
#include "scales/kl_usb_hid.h"

#include "utilities/kl_log.h"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <cwchar>
#include <sstream>

namespace {

class HidapiDevice final : public KL_HidDevice {
public:
    explicit HidapiDevice(hid_device* handle) : m_handle(handle) {}
    ~HidapiDevice() override { hid_close(m_handle); }
    bool setNonblocking() override { return hid_set_nonblocking(m_handle, 1) == 0; }
    int read(unsigned char* data, std::size_t length) override { return hid_read(m_handle, data, length); }
    int write(const unsigned char* data, std::size_t length) override { return hid_write(m_handle, data, length); }
    std::string error() override
    {
        const wchar_t* text = hid_error(m_handle);
        std::string narrow;
        // A null text gives an empty string. Characters outside 0x20 to 0x7e become '?', so the
        // result is plain ASCII.
        for (; text && *text; ++text)
            narrow += (*text >= 0x20 && *text < 0x7f) ? static_cast<char>(*text) : '?';
        return narrow;
    }

private:
    hid_device* m_handle;
};

class HidapiBackend final : public KL_HidBackend {
public:
    std::vector<USB_HID_DEVICE> enumerate() override
    {
        std::vector<USB_HID_DEVICE> devices;
        hid_device_info* all = hid_enumerate(0, 0);
        for (const hid_device_info* d = all; d; d = d->next)
            devices.push_back({d->vendor_id, d->product_id, d->usage_page, d->usage});
        hid_free_enumeration(all);
        return devices;
    }
    std::unique_ptr<KL_HidDevice> open(std::uint16_t vendorId, std::uint16_t productId) override
    {
        hid_device* handle = hid_open(vendorId, productId, nullptr);
        if (!handle)
            return nullptr;
        return std::make_unique<HidapiDevice>(handle);
    }
    void exit() override { hid_exit(); }
};

std::string idText(std::uint16_t vendorId, std::uint16_t productId)
{
    return "Vid:" + KL_hexId(vendorId) + "; Pid:" + KL_hexId(productId);
}

}  // namespace

std::mutex USB_HID::s_cacheMutex;
KL_HidBackend* USB_HID::s_backend = nullptr;

std::string KL_hexId(std::uint16_t id)
{
    std::ostringstream text;
    text << std::hex << id;
    return text.str();
}

KL_HidBackend& KL_HidBackend::hidapi()
{
    static HidapiBackend backend;
    return backend;
}

void USB_HID::setBackend(KL_HidBackend* backend)
{
    // Only the pointer changes: the backend is not owned and has to outlive its use here, and a
    // list already cached stays until the next Open or Close.
    std::lock_guard<std::mutex> lock(s_cacheMutex);
    s_backend = backend;
}

KL_HidBackend& USB_HID::backend()
{
    // Takes no lock itself; Open, Close and isAttached reach it with s_cacheMutex held.
    return s_backend ? *s_backend : KL_HidBackend::hidapi();
}

void USB_HID::enumerate()
{
    m_devices = backend().enumerate();
    m_enumerateFlag = true;
}

bool USB_HID::isAttached(std::uint16_t vendorId, std::uint16_t productId)
{
    std::lock_guard<std::mutex> lock(s_cacheMutex);
    if (!m_enumerateFlag)
        enumerate();
    return std::any_of(m_devices.begin(), m_devices.end(),
                       [&](const USB_HID_DEVICE& d) { return d.vendorId == vendorId && d.productId == productId; });
}

USB_HID::~USB_HID()
{
    // Close also empties the shared list and shuts the library down, so an object that holds no
    // device must not call it.
    if (isOpen())
        Close();
}

bool USB_HID::Open(std::uint16_t vendorId, std::uint16_t productId)
{
    if (isOpen())
        return false;
    // isAttached must not be called from here on: it locks the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(s_cacheMutex);
    enumerate();
    const bool attached = std::any_of(m_devices.begin(), m_devices.end(), [&](const USB_HID_DEVICE& d) {
        return d.vendorId == vendorId && d.productId == productId;
    });
    if (!attached) {
        BOOST_LOG_TRIVIAL(error) << "USB-HID:No such device(" << idText(vendorId, productId) << ") attached.";
        return false;
    }
    m_device = backend().open(vendorId, productId);
    if (!m_device) {
        BOOST_LOG_TRIVIAL(info) << "USB-HID:unable to open device " << idText(vendorId, productId);
        // The list stays cached, so an isAttached call after this failure needs no new
        // enumeration.
        backend().exit();
        return false;
    }
    m_device->setNonblocking();
    BOOST_LOG_TRIVIAL(info) << "Connected to USB-HID device " << idText(vendorId, productId);
    m_vendorId = vendorId;
    m_productId = productId;
    return true;
}

void USB_HID::Close()
{
    std::lock_guard<std::mutex> lock(s_cacheMutex);
    // The handle has to be closed before exit frees the library's state.
    m_device.reset();
    backend().exit();
    m_devices.clear();
    m_enumerateFlag = false;
    m_vendorId = 0;
    m_productId = 0;
    BOOST_LOG_TRIVIAL(info) << "closed USB-HID interface.";
}

int USB_HID::read()
{
    // Each report overwrites the same buffer, so a caller copies what it needs before reading
    // again.
    return m_device ? m_device->read(m_buffer, sizeof(m_buffer)) : -1;
}

int USB_HID::write(const unsigned char* data, std::size_t length)
{
    return m_device ? m_device->write(data, length) : -1;
}

std::string USB_HID::error()
{
    return m_device ? m_device->error() : std::string();
}
