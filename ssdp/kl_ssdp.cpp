#include "ssdp/kl_ssdp.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <exception>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

namespace pt = boost::property_tree;

bool KL_SsdpReadInfo(const std::string& path, std::string& ip, std::string& uuid)
{
    try {
        pt::ptree doc;
        pt::read_xml(path, doc, pt::xml_parser::trim_whitespace);
        const pt::ptree& info = doc.get_child("SsdpInfo");
        ip = info.get_child("Ip").get_value<std::string>();
        uuid = info.get_child("Uuid").get_value<std::string>();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string KL_SsdpLocation(const std::string& ip)
{
    return "http://" + ip + "/cgi-bin/ssdpdevicedescription.php";
}

std::vector<KL_SsdpResource> KL_SsdpResources(const std::string& uuid)
{
    const std::string udn = "uuid:" + uuid;
    const std::string rootDevice = "upnp:rootdevice";
    const std::string scanner = "urn:schemas-upnp-org:device:Scanner:1";
    return {
        {rootDevice, udn + "::" + rootDevice},
        {udn, udn},
        {scanner, udn + "::" + scanner},
    };
}

bool KL_SsdpInterfaceFor(const std::string& ip, std::string& iface, std::string& error)
{
    in_addr v4{};
    in6_addr v6{};
    int family = AF_UNSPEC;
    if (inet_pton(AF_INET, ip.c_str(), &v4) == 1)
        family = AF_INET;
    else if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1)
        family = AF_INET6;
    else {
        error = "Invalid IP address " + ip;
        return false;
    }

    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        error = std::string("Cannot list the network interfaces: ") + std::strerror(errno);
        return false;
    }
    bool found = false;
    for (ifaddrs* ifa = list; ifa != nullptr && !found; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != family || (ifa->ifa_flags & IFF_UP) == 0)
            continue;
        if (family == AF_INET) {
            const auto* sa = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
            found = sa->sin_addr.s_addr == v4.s_addr;
        } else {
            const auto* sa = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
            found = std::memcmp(&sa->sin6_addr, &v6, sizeof v6) == 0;
        }
        if (found)
            iface = ifa->ifa_name;
    }
    freeifaddrs(list);
    if (!found)
        error = "No network interface is up with the address " + ip;
    return found;
}
