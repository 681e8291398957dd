#pragma once
// USB HID access for point-of-sale scales: a small wrapper over the HID
// library with a process-wide cache of the enumerated devices. The library
// sits behind KL_HidBackend, so that tests can replay a device.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One enumerated HID device; only vendor and product id are compared.
struct USB_HID_DEVICE {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t usagePage = 0;
    std::uint16_t usage = 0;
};

// One opened device as the library gives it; destroying it closes it.
class KL_HidDevice {
public:
    virtual ~KL_HidDevice() = default;
    virtual bool setNonblocking() = 0;
    // The next input report: its length, 0 when none is queued, -1 on failure.
    virtual int read(unsigned char* data, std::size_t length) = 0;
    // Bytes written, -1 on failure.
    virtual int write(const unsigned char* data, std::size_t length) = 0;
    virtual std::string error() = 0;
};

// The calls into the HID library.
class KL_HidBackend {
public:
    virtual ~KL_HidBackend() = default;
    // Every HID device, in the library's order.
    virtual std::vector<USB_HID_DEVICE> enumerate() = 0;
    // The first device with these ids, or null.
    virtual std::unique_ptr<KL_HidDevice> open(std::uint16_t vendorId, std::uint16_t productId) = 0;
    // Frees what the library holds.
    virtual void exit() = 0;

    // hidapi, on its hidraw back end.
    static KL_HidBackend& hidapi();
};

class USB_HID {
public:
    USB_HID() = default;
    ~USB_HID();
    USB_HID(const USB_HID&) = delete;
    USB_HID& operator=(const USB_HID&) = delete;

    // Enumerates afresh and opens the first device with these ids for
    // non-blocking reads. False when one is open already or none opens.
    bool Open(std::uint16_t vendorId, std::uint16_t productId);
    // Closes the device and drops the enumeration.
    void Close();
    bool isOpen() const { return m_device != nullptr; }
    std::uint16_t vendorId() const { return m_vendorId; }
    std::uint16_t productId() const { return m_productId; }

    // Reads the next input report into buffer(): as KL_HidDevice::read, and
    // -1 when nothing is open.
    int read();
    const unsigned char* buffer() const { return m_buffer; }
    int write(const unsigned char* data, std::size_t length);
    std::string error();

    // Whether the cached enumeration (made now when there is none) lists
    // a device with these ids.
    static bool isAttached(std::uint16_t vendorId, std::uint16_t productId);

    // Devices of the last enumeration, shared by every object in the process.
    static std::vector<USB_HID_DEVICE> m_devices;
    // True while m_devices holds an enumeration.
    static bool m_enumerateFlag;

    // The library every USB_HID of the process uses; null puts hidapi back.
    static void setBackend(KL_HidBackend* backend);

private:
    static KL_HidBackend& backend();
    // Fills the cache; the cache lock is held.
    static void enumerate();

    std::unique_ptr<KL_HidDevice> m_device;
    unsigned char m_buffer[256] = {};
    std::uint16_t m_vendorId = 0;
    std::uint16_t m_productId = 0;

    static std::mutex s_cacheMutex;  // guards m_devices and m_enumerateFlag
    static KL_HidBackend* s_backend;
};

// Ids as the logs and scale names write them: lower-case hexadecimal without
// prefix or leading zeros.
std::string KL_hexId(std::uint16_t id);
