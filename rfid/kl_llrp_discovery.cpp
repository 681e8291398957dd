// DNS-SD search for LLRP readers ("_llrp._tcp" in "local").
#include "rfid/kl_llrp_reader.h"

#include "utilities/kl_avahiUtils.h"
#include "utilities/kl_log.h"

#include <avahi-common/error.h>

#include <chrono>

namespace {

// Upper bound for the whole search. The deadline is checked only between poll steps of up to 100
// ms, so a search without events ends after roughly 3.0 to 3.1 seconds.
constexpr auto kSearchTime = std::chrono::seconds(3);
constexpr int kPollStepMs = 100;

}  // namespace

// Blocks the caller while Avahi callbacks fill the shared KL_AvahiUtils state, then returns a copy
// of the collected addresses. Because that state is global, two searches must not run at the same
// time.
std::vector<std::string> getLlrpHostNames()
{
    // The callbacks add to these globals, so hosts or resolver counts left from an earlier search
    // would otherwise leak into this one.
    KL_AvahiUtils::addresses.clear();
    KL_AvahiUtils::pendingResolvers = 0;
    KL_AvahiUtils::allForNow = false;
    bool found = false;
    AvahiClient* client = nullptr;
    AvahiServiceBrowser* browser = nullptr;
    KL_AvahiUtils::simple_poll = avahi_simple_poll_new();
    if (!KL_AvahiUtils::simple_poll) {
        KL_AvahiUtils::logMessage(KL_AvahiUtils::LOG_ERROR, "avahi utils: Failed to create simple poll object.");
    } else {
        int error = 0;
        client = avahi_client_new(avahi_simple_poll_get(KL_AvahiUtils::simple_poll), static_cast<AvahiClientFlags>(0),
                                  KL_AvahiUtils::client_callback, nullptr, &error);
        if (!client) {
            KL_AvahiUtils::logMessage(KL_AvahiUtils::LOG_ERROR, "avahi utils: Failed to create client: %s",
                                      avahi_strerror(error));
        } else {
            browser =
                avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, "_llrp._tcp", "local",
                                          static_cast<AvahiLookupFlags>(0), KL_AvahiUtils::browse_callback, client);
            if (!browser)
                KL_AvahiUtils::logMessage(KL_AvahiUtils::LOG_ERROR, "avahi utils: Failed to create service browser: %s",
                                          avahi_strerror(avahi_client_errno(client)));
        }
        // The callbacks quit the loop once the browser has all for now and
        // every resolver it started has answered, or on a failure.
        const auto start = std::chrono::steady_clock::now();
        // Without a browser, after either creation step failed, the loop is skipped and control
        // falls through to the cleanup.
        while (browser) {
            const int r = avahi_simple_poll_iterate(KL_AvahiUtils::simple_poll, kPollStepMs);
            KL_AvahiUtils::logMessage(KL_AvahiUtils::LOG_TRACE, "avahi utils: avahi_simple_poll_iterate: %d", r);
            // A negative result is a poll error, a positive one means that a quit was requested,
            // and zero means keep going.
            if (r < 0) {
                KL_AvahiUtils::logMessage(KL_AvahiUtils::LOG_TRACE, "avahi utils: Iterate error: %s",
                                          avahi_strerror(avahi_client_errno(client)));
                break;
            }
            if (r > 0) {
                found = true;
                break;
            }
            if (std::chrono::steady_clock::now() - start >= kSearchTime) {
                KL_AvahiUtils::logMessage(KL_AvahiUtils::LOG_INFO, "avahi utils: Timeout reached");
                break;
            }
        }
        // Release runs in reverse order of creation: the browser belongs to the client, and the
        // client still uses the poll object. Freeing the client first would leave the browser
        // pointer dangling.
        if (browser)
            avahi_service_browser_free(browser);
        if (client)
            avahi_client_free(client);
        avahi_simple_poll_free(KL_AvahiUtils::simple_poll);
    }
    // Clears the global so that it does not keep pointing at the freed poll object.
    KL_AvahiUtils::simple_poll = nullptr;

    const std::vector<std::string> hosts = KL_AvahiUtils::addresses;
    std::string list;
    for (const auto& h : hosts)
        list += h + " ";
    // The flag only selects the log line; addresses collected before a timeout are still returned.
    if (!found)
        BOOST_LOG_TRIVIAL(error) << "LLRP Rfid: Failed to search network for readers";
    else if (hosts.empty())
        BOOST_LOG_TRIVIAL(info) << "LLRP Rfid: No readers found on the network";
    else if (hosts.size() == 1)
        BOOST_LOG_TRIVIAL(info) << "LLRP Rfid: Found reader at [" << list << "]";
    else
        BOOST_LOG_TRIVIAL(info) << "LLRP Rfid: Found " << hosts.size() << " readers at [" << list << "]";
    return hosts;
}
