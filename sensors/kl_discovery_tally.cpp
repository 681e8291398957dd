/*
 * Admits each camera address once, up to a limit, counts what is dropped by reason, and puts those
 * counts into one line of text.
 */
#include "sensors/kl_discovery_tally.h"

bool KL_DiscoveryTally::admit(const std::string& address)
{
    // Tested before the limit, so a known camera counts as repeated even when the set is full.
    if (m_addresses.count(address)) {
        drop(Drop::repeated);
        return false;
    }
    if (m_addresses.size() >= kMaxCameras) {
        drop(Drop::overflow);
        return false;
    }
    m_addresses.insert(address);
    return true;
}

std::string KL_DiscoveryTally::report() const
{
    // Indexed by Drop, so both must keep the same order.
    static const char* const kWhat[] = {"unknown", "malformed", "from another address than they announce",
                                        "repeating a camera", "past the limit of cameras"};
    std::size_t total = 0;
    std::string parts;
    for (std::size_t i = 0; i < m_drops.size(); ++i) {
        if (m_drops[i] == 0)
            continue;
        total += m_drops[i];
        parts += (parts.empty() ? "" : ", ") + std::to_string(m_drops[i]) + " " + kWhat[i];
    }
    if (total == 0)
        return std::string();
    return "ignored " + std::to_string(total) + " datagram(s): " + parts;
}
