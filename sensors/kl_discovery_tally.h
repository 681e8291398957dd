#pragma once
// What one camera search keeps of the datagrams it hears. Anything on the
// network can answer a search, so it keeps one entry per camera, at most
// kMaxCameras of them, and counts what it drops, so that the search can
// report it in one line when it ends, however much there was.
//
// A camera is known by its IPv4 address: a reply is taken only from the
// address it announces, so one host counts once however many cameras it
// claims to be. MAC addresses and serial numbers are no key: every camera
// broadcasts its own, and a host that sent them first would hide the camera.
#include <array>
#include <cstddef>
#include <set>
#include <string>

class KL_DiscoveryTally {
public:
    // A dock has a handful of cameras; a few hundred leave room for any real
    // network and bound what a flood of replies costs.
    static constexpr std::size_t kMaxCameras = 256;
    // Longest text of a reply that a search keeps (serial numbers, device
    // types; longer ones are cut).
    static constexpr std::size_t kMaxText = 64;

    enum class Drop {
        unknown,    // neither a reply nor a search's own request
        malformed,  // a reply that does not parse
        foreign,    // a reply that announces another address than its sender's
        repeated,   // a camera heard before in this search
        overflow,   // a new camera past kMaxCameras
        count
    };

    // True when the address is not one heard before in this search and there
    // is room for it; otherwise the datagram is counted as repeated or overflow.
    bool admit(const std::string& address);
    void drop(Drop why) { ++m_drops[static_cast<std::size_t>(why)]; }
    std::size_t kept() const { return m_addresses.size(); }
    std::size_t dropped(Drop why) const { return m_drops[static_cast<std::size_t>(why)]; }
    // "" when nothing was dropped, else one line (no line feed) with the counts.
    std::string report() const;

private:
    std::set<std::string> m_addresses;
    std::array<std::size_t, static_cast<std::size_t>(Drop::count)> m_drops{};
};
