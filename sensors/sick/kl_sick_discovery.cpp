// SICK cluster: discovery of the cameras on the local IPv4 networks.
#include "sensors/sick/kl_sick_cluster.h"
#include "sensors/sick/kl_visionary_autoip.h"

#include "utilities/kl_log.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

using boost::property_tree::ptree;

namespace {

// Dotted IPv4 address of every interface entry that has one, in list order.
std::vector<std::string> interfaceAddresses()
{
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    // On failure the list is never set, so there is nothing to free and the caller gets an empty
    // result.
    if (::getifaddrs(&list) != 0)
        return out;
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        // An entry can come without an address, so the null test goes first, and the cast to
        // sockaddr_in below is valid for AF_INET entries alone.
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN];
        if (::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr, text, sizeof text))
            out.push_back(text);
    }
    ::freeifaddrs(list);
    return out;
}

bool isLoopback(const std::string& address)
{
    in_addr a{};
    return ::inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

ptree descriptor(const kltrk::visionary::DeviceInfo& camera)
{
    ptree d;
    // The Id and the view geometry are the same starting values for each camera found; the
    // descriptors of two cameras differ in address and serial number alone.
    d.put("Id", "0");
    d.put("DeviceConfig.IpHostname", camera.ipAddress);
    d.put("DeviceConfig.SerialNo", camera.serialNumber);
    d.put("CamView.DataType", "XYZIF");
    d.put("CamView.IsCalibrated", "false");
    d.put("CamView.ImageSize", "512 424");
    d.put("CamView.ImageCenter", "256 212");
    d.put("CamView.FocLength", "367");
    d.put("Found", "true");
    return d;
}

}  // namespace

std::vector<ptree> KL_SickCluster::discoverSensors()
{
    std::vector<ptree> found;
    const std::vector<std::string> addresses = interfaceAddresses();
    if (addresses.empty()) {
        BOOST_LOG_TRIVIAL(warning) << "Could not list the system's network interfaces";
        return found;
    }
    BOOST_LOG_TRIVIAL(info) << "Searching for SICK Visionary-T mini devices...";
    for (const std::string& address : addresses) {
        // The cameras of the first network that has any are the cluster's.
        if (!found.empty())
            break;
        if (isLoopback(address))
            continue;
        // The scan runs once per interface address, so a machine with several networks waits for
        // each one in turn until a camera answers.
        for (const auto& camera : kltrk::visionary::VisionaryAutoIP().scan(address)) {
            BOOST_LOG_TRIVIAL(info) << camera.ipAddress << " (" << camera.serialNumber << ")";
            found.push_back(descriptor(camera));
        }
    }
    if (found.empty())
        BOOST_LOG_TRIVIAL(warning) << "Didn't find any :-(\n";
    else
        BOOST_LOG_TRIVIAL(info) << "Found " << found.size() << " device(s)";
    return found;
}
