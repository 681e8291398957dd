#pragma once
// Pieces of klssdpd that need no network: the info file, the announced
// resources and the interface that carries the configured address.
#include <string>
#include <vector>

struct KL_SsdpResource {
    std::string target;
    std::string usn;
};

// Reads Ip and Uuid from the SsdpInfo root of the XML file at path. False
// when the file cannot be read or parsed or an element is missing; empty
// values are returned as they are.
bool KL_SsdpReadInfo(const std::string& path, std::string& ip, std::string& uuid);

// The device-description page served by the appliance's web server.
std::string KL_SsdpLocation(const std::string& ip);

// The three resources in the order they are announced.
std::vector<KL_SsdpResource> KL_SsdpResources(const std::string& uuid);

// Name of the up interface that carries the address ip (IPv4 or IPv6 text).
// False with a reason in error when ip is no address or no interface has it.
bool KL_SsdpInterfaceFor(const std::string& ip, std::string& iface, std::string& error);
