#pragma once
// USB HID point-of-sale scale.
#include <cstdint>
#include <utility>
#include <vector>

class KL_UsbHidScale {
public:
    using VendorProductId = std::pair<std::uint16_t, std::uint16_t>;
    // Supported scales as (vendor id, product id), in probing order.
    static const std::vector<VendorProductId> SupportedVendorProductId;
};
