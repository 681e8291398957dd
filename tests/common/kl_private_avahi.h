#pragma once
// An mDNS responder of the test's own: a D-Bus system bus and an avahi-daemon
// that see only the loopback of the private network (KL_EnterPrivateNetwork
// first) and run in a mount namespace with an empty /run, so neither meets the
// machine's bus, daemon or files, and the Avahi clients of the test reach only
// these two. The daemons' output is shown when the test fails.
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/simple-watch.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class KL_Child;

class KL_PrivateAvahi {
public:
    KL_PrivateAvahi() = default;
    ~KL_PrivateAvahi();
    KL_PrivateAvahi(const KL_PrivateAvahi&) = delete;
    KL_PrivateAvahi& operator=(const KL_PrivateAvahi&) = delete;

    // Moves the calling thread into the mount namespace with the empty /run:
    // "" when done, else what failed (the test then skips, as without a
    // private network).
    static std::string enterPrivateRun();
    // Starts the bus and the daemon (after enterPrivateRun): "" once the
    // daemon serves clients, else what failed.
    std::string start();
    // Publishes an IPv4 service on the loopback under the daemon's host name,
    // or with an address under a host name of its own that resolves to it.
    // "" once the daemon has established it, else what failed.
    std::string publish(const std::string& name, const std::string& type, std::uint16_t port,
                        const std::string& address = "");
    // Ends the daemon and its clients; the bus stays.
    void stopDaemon();

private:
    void freeClient();

    std::unique_ptr<KL_Child> m_bus;
    std::unique_ptr<KL_Child> m_daemon;
    AvahiSimplePoll* m_poll = nullptr;
    AvahiClient* m_client = nullptr;
    std::vector<AvahiEntryGroup*> m_groups;
};
