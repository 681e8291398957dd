/*
 * Drives a USB HID scale from finding it to decoding its weight. The constructor takes the ids
 * from the configuration, connect opens that device or else the first supported one that opens,
 * and each reading drains the queued reports and decodes the newest. The ids of the opened device,
 * not the configured ones, decide how the weight bytes are read and which zero command is sent.
 * Decoding and zeroing work together through m_zeroState, which setZero resets and the next
 * decoded weight sets again, both under m_mutex.
 */
#include "scales/kl_usb_hid_scale.h"

#include "utilities/kl_log.h"
#include "utilities/kl_text.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <map>
#include <sstream>

using namespace std::chrono_literals;

namespace {

// Reports a reading takes in at most, and how long it waits for the first.
constexpr int kMaxReports = 64;
// 50 steps of 10 ms: a silent scale costs a reading about half a second.
constexpr int kWaitSteps = 50;
constexpr auto kWaitStep = 10ms;

// The one device whose weight bytes are read as a signed number. Its vendor id alone also rules
// out the zero command.
constexpr std::uint16_t kSignedVendor = 0x0B67;
constexpr std::uint16_t kSignedProduct = 0x555E;

// One hexadecimal id as "%hx" reads it: blanks, an optional 0x, digits, the
// rest ignored.
bool parseHexId(const std::string& text, std::uint16_t& id)
{
    const char* begin = text.c_str();
    while (std::isspace(static_cast<unsigned char>(*begin)))
        ++begin;
    // strtoul would accept a sign and wrap "-1" to a huge value, so the first character has to be
    // a digit. This also refuses an empty text.
    if (!std::isxdigit(static_cast<unsigned char>(*begin)))
        return false;
    char* end = nullptr;
    const unsigned long value = std::strtoul(begin, &end, 16);
    // Too large an id is refused, not cut to 16 bits: "10B67" does not turn into 0B67.
    if (value > 0xFFFF)
        return false;
    id = static_cast<std::uint16_t>(value);
    return true;
}

struct Unit {
    const char* text;
    KL_Scale::weight_units unit;
};

// Keyed by byte 2 of the report; a code that is not listed fails the reading.
const std::map<unsigned char, Unit> kUnits = {
    {2, {"g", KL_Scale::GRAM}},
    {3, {"kg", KL_Scale::KILOGRAM}},
    {11, {"oz", KL_Scale::OUNCE}},
    {12, {"lb", KL_Scale::POUND}},
};

std::string fixed(double value, int decimals)
{
    std::ostringstream text;
    text << std::fixed << std::setprecision(decimals) << value;
    return text.str();
}

}  // namespace

KL_UsbHidScale::KL_UsbHidScale(KL_Config* config, const KL_Clock& clock) : KL_Scale(config, clock)
{
    m_commsParams = m_scaleParameters.get<std::string>("ScaleCommsParams", "");
    if (m_commsParams.empty())
        return;
    const auto comma = m_commsParams.find(',');
    // Exactly one comma is accepted. Otherwise both ids stay 0 and connect goes straight to the
    // supported list.
    if (comma == std::string::npos || m_commsParams.find(',', comma + 1) != std::string::npos) {
        BOOST_LOG_TRIVIAL(debug) << "Not a valid USB scale VendorId, ProductId specification: "
                                 << KL_printable(m_commsParams);
        return;
    }
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    // The ids are stored only as a pair, so a bad second id does not leave the first one set.
    if (parseHexId(m_commsParams.substr(0, comma), vendor) && parseHexId(m_commsParams.substr(comma + 1), product)) {
        m_vendorId = vendor;
        m_productId = product;
    }
}

KL_UsbHidScale::~KL_UsbHidScale()
{
    // Polling has to end while m_hid and this class's overrides still exist, since a reading uses
    // both.
    endPolling();
    if (m_hid.isOpen())
        m_hid.Close();
}

bool KL_UsbHidScale::connect()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_hid.isOpen()) {
        BOOST_LOG_TRIVIAL(debug) << "UsbHidScale::already open!\n";
        return false;
    }
    bool opened = false;
    if (m_vendorId != 0 && m_productId != 0) {
        BOOST_LOG_TRIVIAL(debug) << "Trying USB HID Scale with :" << KL_hexId(m_vendorId) << ","
                                 << KL_hexId(m_productId);
        opened = m_hid.Open(m_vendorId, m_productId);
    }
    // Also reached when configured ids were given but did not open. The isAttached test skips
    // absent devices cheaply, as Open enumerates afresh and logs an error for each one it misses.
    for (auto it = SupportedVendorProductId.begin(); !opened && it != SupportedVendorProductId.end(); ++it) {
        if (USB_HID::isAttached(it->first, it->second) && m_hid.Open(it->first, it->second)) {
            opened = true;
            BOOST_LOG_TRIVIAL(info) << "Found supported USB-HID device Vid:" << KL_hexId(it->first)
                                    << "; Pid:" << KL_hexId(it->second);
        }
    }
    if (!opened) {
        BOOST_LOG_TRIVIAL(info) << "No device in the supported USB-HID list found.";
        return false;
    }
    // Built from the opened device, since the list may have supplied it: "Vid:b67 Pid:555e".
    m_name = "Vid:" + KL_hexId(m_hid.vendorId()) + " Pid:" + KL_hexId(m_hid.productId());
    m_connected = true;
    m_errorCode = 0;
    m_errorMessage.clear();
    return true;
}

bool KL_UsbHidScale::disconnect()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_hid.isOpen()) {
        BOOST_LOG_TRIVIAL(info) << "USB-HID Scale terminated";
        m_hid.Close();
        m_connected = false;
    }
    return true;
}

bool KL_UsbHidScale::getScaleData()
{
    // The error is set beforehand, so every way out without a report leaves it in place.
    m_errorCode = 1;
    m_errorMessage = "Unable to get weight report.";
    std::string report;
    bool taken = false;
    // Each report replaces the one before, which leaves the newest. The limit on reports ends the
    // loop even when a scale sends faster than it is read; waits count only until the first
    // report.
    for (int reports = 0, waits = 0; reports < kMaxReports;) {
        const int n = m_hid.read();
        if (n < 0) {
            // connect refuses while a device is open, so closing it here is what allows a new
            // connection.
            disconnect();
            break;
        }
        if (n > 0) {
            report.assign(reinterpret_cast<const char*>(m_hid.buffer()), static_cast<std::size_t>(n));
            taken = true;
            ++reports;
            continue;
        }
        // Nothing queued: done once a report was taken, else wait a while for one.
        if (taken || ++waits > kWaitSteps)
            break;
        m_clock.sleepFor(kWaitStep);
    }
    if (!taken)
        return false;
    // Cleared before the parse, so a report that is ignored gives false without an error.
    m_errorCode = 0;
    m_errorMessage.clear();
    return parseScaleResponse(report);
}

bool KL_UsbHidScale::parseScaleResponse(const std::string& report)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (report.size() != 6 || report[0] != 3)
        return false;
    m_rawData = KL_stringToHex(report);
    const auto byte = [&](int i) { return static_cast<unsigned char>(report[i]); };
    // The low byte comes first. For 03 04 0C FE D2 04, raw is 0x04D2 = 1234 and the exponent byte
    // FE is -2, which gives 12.34 lb.
    const unsigned raw = byte(4) | (byte(5) << 8);
    const bool isSigned = m_hid.vendorId() == kSignedVendor && m_hid.productId() == kSignedProduct;
    // 0xFFFE is -2 on the signed device and 65534 on the others, which report a negative weight
    // through status 5 below.
    int weight = isSigned ? static_cast<std::int16_t>(raw) : static_cast<int>(raw);
    const int exponent = static_cast<std::int8_t>(byte(3));

    m_isStable = true;
    m_atZero = false;
    m_errorCode = 0;
    m_errorMessage.clear();
    switch (byte(1)) {
    case 2:
        m_atZero = true;
        break;
    case 3:
        m_isStable = false;
        break;
    case 4:
        break;
    case 5:
        weight = -weight;
        break;
    // m_displayWeight keeps its former text on this path; a status outside the table gets the
    // general message.
    default: {
        static const std::map<int, const char*> errors = {
            {1, "Scale fault"},
            {6, "Weight over limit"},
            {7, "Scale needs calibration"},
            {8, "Scale needs rezeroing"},
        };
        const auto error = errors.find(byte(1));
        m_errorCode = 1;
        m_errorMessage = error == errors.end() ? "Scale error" : error->second;
        return false;
    }
    }

    const auto unit = kUnits.find(byte(2));
    if (unit == kUnits.end()) {
        BOOST_LOG_TRIVIAL(error) << "USB-HID scale: Unit is not supported";
        m_errorCode = 1;
        m_errorMessage = "Invalid weight unit";
        return false;
    }

    double value = weight * std::pow(10.0, exponent);
    // First the range check: an exponent no scale sends must not reach the
    // whole pounds below.
    if (!normalizeWeight(unit->second.unit, value, NO_UNIT, 0))
        return false;
    // An exponent of -2 shows two decimals; zero or a positive one means a whole number.
    const int decimals = exponent < 0 ? -exponent : 0;
    std::string display;
    // 20.5 oz is shown as "1 lb 4.5 oz", while exactly 16 oz and negative weights stay in ounces.
    // Comparing as float drops rounding noise just above 16.
    if (unit->second.unit == OUNCE && static_cast<float>(value) > 16) {
        const long pounds = static_cast<long>(std::floor(value / 16));
        display = std::to_string(pounds) + " lb ";
        value -= 16.0 * pounds;
    }
    display += fixed(value, decimals) + " " + unit->second.text;
    m_displayWeight = display;
    m_zeroState = (m_atZero || m_weight == 0) ? 1 : -1;
    return true;
}

bool KL_UsbHidScale::setZero()
{
    {
        // The lock ends with this block, before the wait: parseScaleResponse needs m_mutex to
        // record the reports that show the result.
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_hid.vendorId() == kSignedVendor)
            return notSupported();
        const unsigned char report[2] = {2, static_cast<unsigned char>(m_hid.vendorId() == 0x1C19 ? 1 : 2)};
        // With nothing open, write gives -1 and the command fails here.
        if (m_hid.write(report, sizeof(report)) < 2) {
            BOOST_LOG_TRIVIAL(error) << "USB-HID Unable to write report."
                                     << KL_stringToHex(
                                            std::string(reinterpret_cast<const char*>(report), sizeof(report)))
                                     << "," << m_hid.error();
            return fail("Failed to send ZERO command");
        }
        m_zeroState = 0;
    }
    return awaitZero();
}
