#pragma once
// What the DNS-SD search for LLRP readers shares with the Avahi callbacks:
// the addresses resolved so far, the poll loop to stop and a log sink.
// Static members only; one search runs at a time and every callback runs on
// the thread that iterates its poll loop.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/simple-watch.h>

#include <functional>
#include <string>
#include <vector>

class KL_AvahiUtils {
public:
    enum LogLevel { LOG_TRACE = 0, LOG_DEBUG = 1, LOG_INFO = 2, LOG_WARNING = 3, LOG_ERROR = 4 };

    KL_AvahiUtils() = delete;

    // IPv4 addresses (dotted text) of the services resolved, in order.
    static std::vector<std::string> addresses;
    // Log sink; empty until the LLRP reader installs one.
    static std::function<void(LogLevel, const std::string&)> logger;
    // Poll loop of the running search; the callbacks quit it.
    static AvahiSimplePoll* simple_poll;
    // Resolvers started and not yet answered, and whether the browser has
    // said all for now: the loop is quit once both hold, so no address that
    // is being resolved is lost. A search resets both before it browses.
    static int pendingResolvers;
    static bool allForNow;

    // printf-style message to the sink, cut to 2047 characters. Nothing is
    // formatted when no sink is installed.
    static void logMessage(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

    static void client_callback(AvahiClient* client, AvahiClientState state, void* userdata);
    // userdata is the client.
    static void browse_callback(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                                AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                                AvahiLookupResultFlags flags, void* userdata);
    // userdata is the client.
    static void resolve_callback(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                                 AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                                 const char* host_name, const AvahiAddress* address, uint16_t port,
                                 AvahiStringList* txt, AvahiLookupResultFlags flags, void* userdata);

private:
    static void quitPoll();
};
