/*
 * Runs a D-Bus bus and an avahi-daemon as child processes and publishes services through an Avahi
 * client in this process. The order is enterPrivateRun, start, then publish as often as needed;
 * start writes its config files and sockets under /run, which must already be the private one. The
 * steps report failure as a non-empty string. No thread drives the client: its events are handled
 * only while start or publish iterates the shared poll, so its state stands still between calls.
 */
#include "tests/common/kl_private_avahi.h"

#include "tests/common/kl_child.h"

#include <avahi-common/address.h>
#include <avahi-common/error.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kBusConfig = "/run/kl-avahi/bus.conf";
const char* const kDaemonConfig = "/run/kl-avahi/avahi-daemon.conf";
// Bounds the wait for the bus and each run of iterateUntil separately, so start can take up to two
// such limits.
constexpr auto kStartLimit = std::chrono::seconds(20);

// A bus that lets every local client own and call anything: only the test's
// own processes can reach it.
const char* const kBusConfigText = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)";

// Clients reach the daemon over D-Bus, so that stays enabled; restricting it to lo and IPv4
// matches the one interface the private network has.
const char* const kDaemonConfigText = R"([server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=0
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
)";

// Reads errno when called, so it has to follow the failed call directly.
std::string errnoText(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Ends a daemon the way its service manager would.
void stop(std::unique_ptr<KL_Child>& daemon)
{
    // Empty when start failed before creating this child or when it was already stopped, which
    // makes repeated stops harmless.
    if (!daemon)
        return;
    daemon->signal(SIGTERM);
    daemon->wait();
    daemon.reset();
}

// A line of uid_map holds the first id inside, the first id outside and the length of the range.
// With "0 1000 1" only id 0 is mapped, so uid 110 gives 110 - 0 < 1, which is false.
bool mapsUser(uid_t uid)
{
    std::ifstream map("/proc/self/uid_map");
    unsigned long inside = 0, outside = 0, count = 0;
    while (map >> inside >> outside >> count)
        if (uid >= inside && uid - inside < count)
            return true;
    return false;
}

// Iterates the poll until the condition holds or the start limit passes.
template <typename Condition>
bool iterateUntil(AvahiSimplePoll* poll, Condition condition)
{
    // The condition is tested before the deadline, so one that already holds succeeds without
    // iterating the poll.
    const auto end = std::chrono::steady_clock::now() + kStartLimit;
    while (!condition()) {
        // Waiting at most 50 ms at a time gets the condition tested again even when no Avahi event
        // arrives, as when the daemon process has died.
        if (std::chrono::steady_clock::now() > end || avahi_simple_poll_iterate(poll, 50) < 0)
            return false;
    }
    return true;
}

}  // namespace

// The bus goes last because both the client and the daemon are connected to it.
KL_PrivateAvahi::~KL_PrivateAvahi()
{
    stopDaemon();
    stop(m_bus);
}

std::string KL_PrivateAvahi::enterPrivateRun()
{
    // The daemon hands its runtime folder to its own user, which the user
    // namespace of an ordinary user's private network cannot map.
    if (const passwd* user = ::getpwnam("avahi"))
        if (!mapsUser(user->pw_uid))
            return "the avahi user has no id in this user namespace";
    if (::unshare(CLONE_NEWNS) != 0)
        return errnoText("unshare(CLONE_NEWNS)");
    // A new mount namespace can inherit shared propagation; without this step the tmpfs below
    // could also appear over the machine's own /run.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return errnoText("making / private");
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
        return errnoText("mounting /run");
    return "";
}

std::string KL_PrivateAvahi::start()
{
    for (const char* program : {"/usr/bin/dbus-daemon", "/usr/sbin/avahi-daemon"})
        if (::access(program, X_OK) != 0)
            return std::string(program) + " is missing: run scripts/setup.sh";
    // An existing folder counts as a failure too, so start works once per private /run.
    for (const char* dir : {"/run/dbus", "/run/avahi-daemon", "/run/kl-avahi"})
        if (::mkdir(dir, 0755) != 0)
            return errnoText(std::string("mkdir ") + dir);
    // The temporary streams are closed at the end of their statements, so both files are complete
    // before a child reads them.
    std::ofstream(kBusConfig) << kBusConfigText;
    std::ofstream(kDaemonConfig) << kDaemonConfigText;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/dbus/system_bus_socket", 1);

    // The bus prints its address once it listens.
    m_bus = std::make_unique<KL_Child>(
        "/usr/bin/dbus-daemon",
        std::vector<std::string>{"--nofork", "--nopidfile", "--config-file", kBusConfig, "--print-address=1"});
    // The daemon connects to the bus when it starts, so the bus has to be listening first.
    if (!m_bus->awaitOut("unix:path=", kStartLimit))
        return "the D-Bus system bus did not start";
    m_daemon = std::make_unique<KL_Child>(
        "/usr/sbin/avahi-daemon",
        std::vector<std::string>{"--file", kDaemonConfig, "--no-drop-root", "--no-chroot", "--no-rlimits"});

    // The daemon serves once a client of its own sees it running.
    m_poll = avahi_simple_poll_new();
    int error = 0;
    // With AVAHI_CLIENT_NO_FAIL the client is created even though the daemon may not be on the bus
    // yet; it then reaches the running state through the poll.
    m_client = m_poll ? avahi_client_new(avahi_simple_poll_get(m_poll), AVAHI_CLIENT_NO_FAIL, nullptr, nullptr, &error)
                      : nullptr;
    if (!m_client)
        return std::string("avahi client: ") + avahi_strerror(error);
    // The wait also finishes when the daemon exits, which saves sitting out the limit; the ended()
    // check then tells that case from a running daemon.
    if (!iterateUntil(m_poll,
                      [&] {
                          return avahi_client_get_state(m_client) == AVAHI_CLIENT_S_RUNNING ||
                                 m_daemon->wait(std::chrono::milliseconds(0));
                      }) ||
        m_daemon->ended())
        return "the avahi daemon did not start";
    return "";
}

std::string KL_PrivateAvahi::publish(const std::string& name, const std::string& type, std::uint16_t port,
                                     const std::string& address)
{
    if (!m_client)
        return "the avahi daemon is not running";
    AvahiEntryGroup* group = avahi_entry_group_new(m_client, nullptr, nullptr);
    if (!group)
        return std::string("entry group: ") + avahi_strerror(avahi_client_errno(m_client));
    // Stored before anything can fail, so freeClient releases the group on the error returns as
    // well.
    m_groups.push_back(group);
    std::string host;
    if (!address.empty()) {
        AvahiAddress a;
        if (!avahi_address_parse(address.c_str(), AVAHI_PROTO_INET, &a))
            return "not an IPv4 address: " + address;
        // The number counts all groups so far, with or without an address: a plain service
        // followed by one with an address gives kl-host-2.local.
        host = "kl-host-" + std::to_string(m_groups.size()) + ".local";
        // No reverse record: the daemon's own host name has the loopback's.
        if (avahi_entry_group_add_address(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE,
                                          host.c_str(), &a) < 0)
            return std::string("address: ") + avahi_strerror(avahi_client_errno(m_client));
    }
    // A null host stands for the daemon's own host name, and the null domain for the default one.
    if (avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, static_cast<AvahiPublishFlags>(0),
                                      name.c_str(), type.c_str(), nullptr, host.empty() ? nullptr : host.c_str(), port,
                                      nullptr) < 0 ||
        avahi_entry_group_commit(group) < 0)
        return std::string("service: ") + avahi_strerror(avahi_client_errno(m_client));
    // The commit only hands the group over; the outcome arrives later as a state change.
    // Established, collision and failure all end the wait, and only the first counts as success.
    if (!iterateUntil(m_poll, [&] {
            const int state = avahi_entry_group_get_state(group);
            return state != AVAHI_ENTRY_GROUP_UNCOMMITED && state != AVAHI_ENTRY_GROUP_REGISTERING;
        }))
        return "the service was not registered in time";
    return avahi_entry_group_get_state(group) == AVAHI_ENTRY_GROUP_ESTABLISHED ? "" : "the service was refused";
}

void KL_PrivateAvahi::freeClient()
{
    // Groups go before the client, since avahi_client_free frees the groups it still has and would
    // leave these pointers dangling. The poll goes last because the client has its watches and
    // timeouts in it.
    for (AvahiEntryGroup* group : m_groups)
        avahi_entry_group_free(group);
    m_groups.clear();
    if (m_client)
        avahi_client_free(m_client);
    // Clearing the pointers allows a second call and makes a later publish return its error
    // instead of using a freed client.
    m_client = nullptr;
    if (m_poll)
        avahi_simple_poll_free(m_poll);
    m_poll = nullptr;
}

void KL_PrivateAvahi::stopDaemon()
{
    freeClient();
    stop(m_daemon);
}
