// The AutoIP replies of a simulated camera, in both forms the cameras use.
#include "platform/visionary/kl_visionary_sim.h"
#include "platform/visionary/kl_visionary_wire.h"

#include <arpa/inet.h>

#include <cstdio>

namespace {

using visionary::wire::putU16;
using visionary::wire::putU32;

// The text goes out as a 16-bit length and then its bytes, with no terminator, so it must stay
// below 65536 bytes. An empty text still takes two zero bytes, which keeps the fields after it in
// place.
void putText(std::vector<uint8_t>& out, const std::string& text)
{
    putU16(out, static_cast<uint16_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// Exactly four characters of key are copied, so a key must have at least that many. With the six
// bytes of a MAC address an item takes 4 + 2 + 6 = 12 bytes.
void putItem(std::vector<uint8_t>& out, const char* key, const std::vector<uint8_t>& value)
{
    out.insert(out.end(), key, key + 4);
    putU16(out, static_cast<uint16_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

std::vector<uint8_t> u32Value(uint32_t v)
{
    std::vector<uint8_t> b;
    putU32(b, v);
    return b;
}

// The result is six bytes whatever the text holds: a group that sscanf does not reach keeps its 0
// from the initializer.
std::vector<uint8_t> macBytes(const std::string& text)
{
    unsigned m[6] = {0, 0, 0, 0, 0, 0};
    std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]);
    std::vector<uint8_t> b;
    for (unsigned v : m)
        b.push_back(static_cast<uint8_t>(v));
    return b;
}

uint32_t hostOrder(const std::string& dotted)
{
    in_addr a{};
    return ::inet_pton(AF_INET, dotted.c_str(), &a) == 1 ? ntohl(a.s_addr) : 0;
}

}  // namespace

// The fields carry no names outside the keyed items, so their order and the zero filling are the
// format. The telegram id lies at offsets 10 to 13, and the first text starts at offset 18.
std::vector<uint8_t> KL_AutoIpBinaryReply(const KL_VisionarySimSettings& camera, uint32_t telegramId)
{
    std::vector<uint8_t> out{0x95, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    putU32(out, telegramId);
    out.insert(out.end(), 4, 0);
    putText(out, camera.deviceType);
    out.insert(out.end(), 14, 0);      // 1: not read by the scanner
    putText(out, "Visionary-T Mini");  // 2: three texts
    putText(out, "");
    putText(out, "");
    putText(out, camera.serialNumber);  // 3
    putText(out, "3.0.0");              // 4: two texts
    putText(out, "");
    putText(out, camera.orderNumber);  // 5
    out.push_back(0);                  // 6
    putU16(out, 1);                    // 7: versions
    putItem(out, "AutV", {'1', '.', '0', '.', '0', '.', '0', 'R'});
    putU16(out, 0);  // 8
    // This count must equal the number of putItem calls up to the port group.
    putU16(out, 6);  // 9: network
    putItem(out, "EMAC", macBytes(camera.macAddress));
    putItem(out, "EIPa", u32Value(hostOrder(camera.ip)));
    putItem(out, "ENMa", u32Value(0xFF000000u));
    putItem(out, "EDGa", u32Value(0));
    putItem(out, "EDhc", {0});
    putItem(out, "ECDu", u32Value(15));
    putU16(out, 1);  // 10: one port group
    out.push_back(0);
    putU16(out, 1);
    putItem(out, "DPNo", {0x08, 0x4A});  // 2122
    return out;
}

// The head is 2 + 2 + 6 + 4 + 2 = 16 bytes, which puts the telegram id at offset 10, as in the
// binary form.
std::vector<uint8_t> KL_AutoIpXmlReply(const KL_VisionarySimSettings& camera, uint32_t telegramId)
{
    const std::string xml =
        "<NetScanResult MACAddr=\"" + camera.macAddress + "\">" + "<Item key=\"IPAddress\" value=\"" + camera.ip +
        "\"/>" + "<Item key=\"IPMask\" value=\"255.0.0.0\"/>" + "<Item key=\"IPGateway\" value=\"0.0.0.0\"/>" +
        "<Item key=\"HostPortNo\" value=\"2122\"/>" + "<Item key=\"DeviceType\" value=\"" + camera.deviceType + "\"/>" +
        "<Item key=\"SerialNumber\" value=\"" + camera.serialNumber + "\"/>" + "<Item key=\"OrderNumber\" value=\"" +
        camera.orderNumber + "\"/>" + "<Item key=\"DHCPClientEnabled\" value=\"FALSE\"/>" +
        "<Item key=\"IPConfigDuration\" value=\"15000\"/>" + "</NetScanResult>";
    std::vector<uint8_t> out{0x90, 0};
    // The length counts the XML alone, without the head.
    putU16(out, static_cast<uint16_t>(xml.size()));
    out.insert(out.end(), 6, 0);
    putU32(out, telegramId);
    out.insert(out.end(), 2, 0);
    out.insert(out.end(), xml.begin(), xml.end());
    return out;
}
