#pragma once
// USB HID access for point-of-sale scales: the process-wide device cache.
#include <cstdint>
#include <vector>

// One enumerated HID device; only vendor and product id are compared.
struct USB_HID_DEVICE {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t usagePage = 0;
    std::uint16_t usage = 0;
};

class USB_HID {
public:
    // Devices of the last enumeration, shared by every object in the process.
    static std::vector<USB_HID_DEVICE> m_devices;
    // True while m_devices holds an enumeration.
    static bool m_enumerateFlag;
};
