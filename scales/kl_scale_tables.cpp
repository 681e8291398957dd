// Process-wide tables of the scale drivers, built before main.
#include "scales/kl_usb_hid.h"
#include "scales/kl_usb_hid_scale.h"

std::vector<USB_HID_DEVICE> USB_HID::m_devices;
bool USB_HID::m_enumerateFlag = false;

const std::vector<KL_UsbHidScale::VendorProductId> KL_UsbHidScale::SupportedVendorProductId = {
    {0x0922, 0x8003}, {0x0B67, 0x555E}, {0x0EB8, 0xF000}, {0x0922, 0x8007}, {0x1C19, 0x0002},
};
