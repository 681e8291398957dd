#pragma once
// A USB HID point-of-sale scale: weight input report 3, zero output report 2.
// Found by the configured vendor and product id ("0B67,555E") or by the list
// of supported scales.
#include "scales/kl_scale.h"
#include "scales/kl_usb_hid.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class KL_UsbHidScale final : public KL_Scale {
public:
    using VendorProductId = std::pair<std::uint16_t, std::uint16_t>;
    // Supported scales as (vendor id, product id), in probing order.
    static const std::vector<VendorProductId> SupportedVendorProductId;

    // Reads the ids to look for from ScaleCommsParams; 0 and 0 search the list.
    KL_UsbHidScale(KL_Config* config, const KL_Clock& clock = KL_Clock::real());
    ~KL_UsbHidScale() override;

    bool connect() override;
    bool disconnect() override;

    // Turns one input report into the current reading; a report that is not
    // six bytes of report 3 is ignored (false, nothing changes).
    bool parseScaleResponse(const std::string& report);

    VendorProductId configuredIds() const { return {m_vendorId, m_productId}; }

protected:
    bool setZero() override;
    // The newest queued report, waiting a bounded time for one.
    bool getScaleData() override;

private:
    USB_HID m_hid;
    std::uint16_t m_vendorId = 0;
    std::uint16_t m_productId = 0;
};
