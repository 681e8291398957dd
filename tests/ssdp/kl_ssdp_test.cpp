/*
 * Tests two functions: one reads an address and an identifier from an XML file, the other finds
 * the interface that has a given IPv4 address. The XML cases form a table; each is written over
 * the same temporary file and read back, and the values are compared where reading should succeed.
 * The interface test expects the host to name its loopback interface lo.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "ssdp/kl_ssdp.h"

namespace {

// ip and uuid are compared just for rows with ok set; the rejected rows carry empty fillers.
struct InfoCase {
    const char* name;
    const char* xml;
    bool ok;
    const char* ip;
    const char* uuid;
};

const InfoCase kInfoCases[] = {
    {"plain", "<SsdpInfo><Ip>10.0.0.5</Ip><Uuid>abc-1</Uuid></SsdpInfo>", true, "10.0.0.5", "abc-1"},
    {"trimmed and other elements ignored",
     "<?xml version=\"1.0\"?>\n<SsdpInfo>\n  <Name>x</Name>\n  <Ip> 10.0.0.5 </Ip>\n"
     "  <Uuid>\n abc-1\n </Uuid>\n</SsdpInfo>\n",
     true, "10.0.0.5", "abc-1"},
    {"empty values are returned", "<SsdpInfo><Ip/><Uuid></Uuid></SsdpInfo>", true, "", ""},
    {"wrong root", "<Info><Ip>10.0.0.5</Ip><Uuid>abc-1</Uuid></Info>", false, "", ""},
    {"nested deeper", "<Root><SsdpInfo><Ip>1</Ip><Uuid>2</Uuid></SsdpInfo></Root>", false, "", ""},
    {"no Ip", "<SsdpInfo><Uuid>abc-1</Uuid></SsdpInfo>", false, "", ""},
    {"no Uuid", "<SsdpInfo><Ip>10.0.0.5</Ip></SsdpInfo>", false, "", ""},
    {"not well formed", "<SsdpInfo><Ip>10.0.0.5</Ip><Uuid>abc-1</SsdpInfo>", false, "", ""},
    {"empty file", "", false, "", ""},
};

}  // namespace

TEST(SsdpInfo, ReadsIpAndUuidFromTheSsdpInfoRoot)
{
    const std::string path = ::testing::TempDir() + "ssdp_info_test.xml";
    for (const InfoCase& c : kInfoCases) {
        SCOPED_TRACE(c.name);
        {
            // The inner block closes the stream, so the text is on file before it is read.
            // Truncation makes the "empty file" row really empty instead of leaving the previous
            // row's XML.
            std::ofstream out(path, std::ios::trunc);
            out << c.xml;
        }
        // A start value that no row expects shows that "empty values are returned" overwrites both
        // strings with "".
        std::string ip = "old";
        std::string uuid = "old";
        ASSERT_EQ(KL_SsdpReadInfo(path, ip, uuid), c.ok);
        if (c.ok) {
            EXPECT_EQ(ip, c.ip);
            EXPECT_EQ(uuid, c.uuid);
        }
    }
    std::remove(path.c_str());
    std::string ip;
    std::string uuid;
    EXPECT_FALSE(KL_SsdpReadInfo(path, ip, uuid));  // missing file
}

TEST(SsdpInfo, InterfaceIsTheOneCarryingTheAddress)
{
    std::string iface;
    std::string error;
    ASSERT_TRUE(KL_SsdpInterfaceFor("127.0.0.1", iface, error)) << error;
    EXPECT_EQ(iface, "lo");

    // Cleared so that the last check proves neither failing call stored a name.
    iface.clear();
    EXPECT_FALSE(KL_SsdpInterfaceFor("not-an-address", iface, error));
    EXPECT_EQ(error, "Invalid IP address not-an-address");
    // 192.0.2.0/24 is reserved for documentation; no interface carries it.
    EXPECT_FALSE(KL_SsdpInterfaceFor("192.0.2.77", iface, error));
    EXPECT_EQ(error, "No network interface is up with the address 192.0.2.77");
    EXPECT_TRUE(iface.empty());
}
