/*
 * Pins the USB scale list, whose order decides which attached scale is taken, and the initial
 * state of the HID device cache.
 */
#include "scales/kl_usb_hid.h"
#include "scales/kl_usb_hid_scale.h"

#include <gtest/gtest.h>

#include <algorithm>

TEST(ScaleTables, SupportedUsbHidScalesInProbingOrder)
{
    const std::vector<KL_UsbHidScale::VendorProductId> expected = {
        {0x0922, 0x8003}, {0x0B67, 0x555E}, {0x0EB8, 0xF000}, {0x0922, 0x8007}, {0x1C19, 0x0002}};
    EXPECT_EQ(KL_UsbHidScale::SupportedVendorProductId, expected);
    const auto& list = KL_UsbHidScale::SupportedVendorProductId;
    EXPECT_LT(std::find(list.begin(), list.end(), KL_UsbHidScale::VendorProductId{0x0922, 0x8003}),
              std::find(list.begin(), list.end(), KL_UsbHidScale::VendorProductId{0x0922, 0x8007}));
}

// This state is static and shared by the whole process, so a scale still connected from an earlier
// test could upset it.
TEST(ScaleTables, HidDeviceCacheStartsEmpty)
{
    EXPECT_TRUE(USB_HID::m_devices.empty());
    EXPECT_FALSE(USB_HID::m_enumerateFlag);
}
