/*
 * Turns Avahi browse events into a list of IPv4 address texts. browse_callback starts a resolver
 * for a new IPv4 service, and resolve_callback stores the address it brings and frees the
 * resolver. The two share pendingResolvers and allForNow, and whichever of them sees the last
 * outstanding event quits the poll loop. A failure of the client or the browser quits it at once.
 * The state is static and has no lock, so the callbacks must run on one thread.
 */
#include "utilities/kl_avahiUtils.h"

#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include <cstdarg>
#include <cstdio>

std::vector<std::string> KL_AvahiUtils::addresses;
std::function<void(KL_AvahiUtils::LogLevel, const std::string&)> KL_AvahiUtils::logger;
AvahiSimplePoll* KL_AvahiUtils::simple_poll = nullptr;
int KL_AvahiUtils::pendingResolvers = 0;
bool KL_AvahiUtils::allForNow = false;

namespace {

// The library may hand null texts; printf must not see them.
const char* text(const char* s)
{
    return s ? s : "";
}

// Called just for protocols other than IPv4, so that one needs no name here.
const char* protocolName(AvahiProtocol protocol)
{
    return protocol == AVAHI_PROTO_INET6 ? "IPv6" : "unspecified";
}

}  // namespace

void KL_AvahiUtils::logMessage(LogLevel level, const char* format, ...)
{
    if (!logger)
        return;
    char buffer[2048];
    va_list args;
    va_start(args, format);
    // A message too long for the buffer is cut and still ends in a zero byte. The result is then
    // the full length wanted, so only a negative value means failure.
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // After a formatting error the buffer content cannot be relied on, so the sink gets an empty
    // message.
    if (n < 0)
        buffer[0] = '\0';
    logger(level, std::string(buffer));
}

// Asks the loop to end at its next iteration; the callback that called this still runs to its end.
// Without a loop it does nothing.
void KL_AvahiUtils::quitPoll()
{
    if (simple_poll)
        avahi_simple_poll_quit(simple_poll);
}

void KL_AvahiUtils::client_callback(AvahiClient* client, AvahiClientState state, void*)
{
    if (state != AVAHI_CLIENT_FAILURE)
        return;
    // The client is taken from the parameter because Avahi can call this before avahi_client_new
    // has returned it to the caller.
    logMessage(LOG_ERROR, "avahi utils: Server connection failure: %s", avahi_strerror(avahi_client_errno(client)));
    quitPoll();
}

void KL_AvahiUtils::browse_callback(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                                    AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                                    AvahiLookupResultFlags, void* userdata)
{
    AvahiClient* client = static_cast<AvahiClient*>(userdata);
    switch (event) {
    case AVAHI_BROWSER_NEW:
        logMessage(LOG_DEBUG, "avahi utils: (Browser) NEW: service '%s' of type '%s' in domain '%s'", text(name),
                   text(type), text(domain));
        // A service announced over IPv4 and IPv6 arrives as one event for each protocol, so the
        // other one is dropped here before it costs a resolver. pendingResolvers rises only when a
        // resolver was created, because only then will resolve_callback run and lower it again.
        if (protocol != AVAHI_PROTO_INET) {
            logMessage(LOG_INFO, "avahi utils: Ignoring non IPV4 address of type %s", protocolName(protocol));
            break;
        }
        // The resolver frees itself in resolve_callback.
        if (avahi_service_resolver_new(client, interface, AVAHI_PROTO_INET, name, type, domain, AVAHI_PROTO_UNSPEC,
                                       static_cast<AvahiLookupFlags>(0), resolve_callback, client))
            ++pendingResolvers;
        else
            logMessage(LOG_ERROR, "avahi utils: Failed to resolve service '%s': %s", text(name),
                       avahi_strerror(avahi_client_errno(client)));
        break;
    // A removal is only logged; an address already stored stays in the list.
    case AVAHI_BROWSER_REMOVE:
        logMessage(LOG_DEBUG, "avahi utils: (Browser) REMOVE: service '%s' of type '%s' in domain '%s'", text(name),
                   text(type), text(domain));
        break;
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
        logMessage(LOG_DEBUG, "avahi utils: (Browser) %s", "CACHE_EXHAUSTED");
        break;
    case AVAHI_BROWSER_ALL_FOR_NOW:
        logMessage(LOG_INFO, "avahi utils: (Browser) %s", "ALL_FOR_NOW");
        // With two resolvers still pending, the flag is set and the loop goes on; the second
        // answer then brings the count to 0 and resolve_callback quits. If nothing was found, or
        // all answers are in, the loop is quit here.
        allForNow = true;
        if (pendingResolvers == 0)
            quitPoll();
        break;
    case AVAHI_BROWSER_FAILURE:
        logMessage(LOG_DEBUG, "avahi utils: (Browser) %s",
                   avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(browser))));
        // Quits without waiting for pending resolvers, since after a failure the browser sends no
        // further events and allForNow might never be set.
        quitPoll();
        break;
    default:
        break;
    }
}

void KL_AvahiUtils::resolve_callback(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol protocol,
                                     AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                                     const char* host_name, const AvahiAddress* address, uint16_t port,
                                     AvahiStringList* txt, AvahiLookupResultFlags flags, void*)
{
    switch (event) {
    case AVAHI_RESOLVER_FOUND: {
        logMessage(LOG_INFO, "avahi utils: Service '%s' of type '%s' in domain '%s':", text(name), text(type),
                   text(domain));
        // Starts empty so that a missing address is logged as empty text.
        char addressText[AVAHI_ADDRESS_STR_MAX] = "";
        if (address)
            avahi_address_snprint(addressText, sizeof addressText, address);
        // The text is allocated by Avahi and has to go back through avahi_free, which happens
        // below after the last log line that uses it.
        char* txtText = avahi_string_list_to_string(txt);
        const uint32_t cookie = avahi_string_list_get_service_cookie(txt);
        // The double negation turns each masked flag into 0 or 1 for printing.
        logMessage(LOG_INFO,
                   "avahi utils: \t%s:%u (%s)\n\tTXT=%s\n\tcookie is %u\n\tis_local: %i\n\tour_own: %i\n"
                   "\twide_area: %i\n\tmulticast: %i\n\tcached: %i",
                   text(host_name), static_cast<unsigned>(port), addressText, text(txtText), cookie,
                   !!(flags & AVAHI_LOOKUP_RESULT_LOCAL), !!(flags & AVAHI_LOOKUP_RESULT_OUR_OWN),
                   !!(flags & AVAHI_LOOKUP_RESULT_WIDE_AREA), !!(flags & AVAHI_LOOKUP_RESULT_MULTICAST),
                   !!(flags & AVAHI_LOOKUP_RESULT_CACHED));
        if (protocol != AVAHI_PROTO_INET)
            logMessage(LOG_INFO, "avahi utils: Ignoring non IPV4 address of type %s", protocolName(protocol));
        else
            addresses.push_back(addressText);
        avahi_free(txtText);
        break;
    }
    // A failure stores no address but still reaches the code after the switch, so it counts as an
    // answer and cannot keep the loop waiting.
    case AVAHI_RESOLVER_FAILURE:
        logMessage(LOG_ERROR, "avahi utils: (Resolver) Failed to resolve service '%s' of type '%s' in domain '%s': %s",
                   text(name), text(type), text(domain),
                   avahi_strerror(avahi_client_errno(avahi_service_resolver_get_client(resolver))));
        break;
    default:
        break;
    }
    // Freed only after the switch, because the failure message still asks the resolver for its
    // client.
    avahi_service_resolver_free(resolver);
    // The count is kept from going below zero, where the tests for 0 would no longer match.
    if (pendingResolvers > 0)
        --pendingResolvers;
    // The same condition as in browse_callback, needed here for answers that arrive after the
    // browser has said all for now.
    if (allForNow && pendingResolvers == 0)
        quitPoll();
}
