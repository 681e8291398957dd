/*
 * Calls the browser, resolver and client callbacks of KL_AvahiUtils directly, in the order a
 * daemon could, and checks what they log, which addresses they keep and whether they end the poll
 * loop. Link-time replacements hand out fake handles and count the resolvers made and freed, while
 * a real simple poll object records the request to quit. KL_AvahiUtils keeps its state in static
 * members, so the fixture resets them before each test. A NEW event and its resolver's answer are
 * separate calls here: the replacement does not call back, and the test supplies the answer
 * itself.
 */
#include "utilities/kl_avahiUtils.h"

#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

// Stand-ins for the calls that need a running Avahi daemon; they take
// precedence over the library's at link time. The poll loop, addresses and
// TXT lists stay the library's own.
namespace {
// No test changes this, so expected texts are built with avahi_strerror of the same code.
int g_clientErrno = AVAHI_ERR_DISCONNECTED;
bool g_resolverFails = false;
int g_resolversMade = 0;
int g_resolversFreed = 0;
// The protocol and userdata of the latest successful creation, kept for the tests to inspect.
AvahiProtocol g_resolverProtocol = AVAHI_PROTO_UNSPEC;
AvahiServiceResolverCallback g_resolverCallback = nullptr;
void* g_resolverUserdata = nullptr;
// Gives three distinct non-null addresses to pass as opaque handles. There is no real object
// behind them, so a library call that looks inside one needs a replacement below as well.
int g_objects[4];
AvahiClient* const kClient = reinterpret_cast<AvahiClient*>(&g_objects[0]);
AvahiServiceBrowser* const kBrowser = reinterpret_cast<AvahiServiceBrowser*>(&g_objects[1]);
AvahiServiceResolver* const kResolver = reinterpret_cast<AvahiServiceResolver*>(&g_objects[2]);
}  // namespace

extern "C" {
// C linkage makes these names match the library's symbols; otherwise the linker would not put them
// in place of the real calls.
int avahi_client_errno(AvahiClient*)
{
    return g_clientErrno;
}
AvahiClient* avahi_service_browser_get_client(AvahiServiceBrowser*)
{
    return kClient;
}
AvahiClient* avahi_service_resolver_get_client(AvahiServiceResolver*)
{
    return kClient;
}
AvahiServiceResolver* avahi_service_resolver_new(AvahiClient*, AvahiIfIndex, AvahiProtocol protocol, const char*,
                                                 const char*, const char*, AvahiProtocol, AvahiLookupFlags,
                                                 AvahiServiceResolverCallback callback, void* userdata)
{
    // A refused creation is neither counted nor recorded.
    if (g_resolverFails)
        return nullptr;
    ++g_resolversMade;
    g_resolverProtocol = protocol;
    g_resolverCallback = callback;
    g_resolverUserdata = userdata;
    return kResolver;
}
int avahi_service_resolver_free(AvahiServiceResolver*)
{
    ++g_resolversFreed;
    return 0;
}
}

namespace {

class AvahiUtils : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_resolverFails = false;
        // The counters start at zero for each test, so the exact counts checked below do not
        // depend on test order.
        g_resolversMade = g_resolversFreed = 0;
        KL_AvahiUtils::addresses.clear();
        KL_AvahiUtils::pendingResolvers = 0;
        KL_AvahiUtils::allForNow = false;
        // Captures this, so the logger must not outlive the fixture; TearDown clears it.
        KL_AvahiUtils::logger = [this](KL_AvahiUtils::LogLevel level, const std::string& text) {
            messages.emplace_back(level, text);
        };
        // The fixture owns the loop; KL_AvahiUtils gets the same pointer, which is how its quit
        // request becomes visible to pollQuit().
        poll = avahi_simple_poll_new();
        KL_AvahiUtils::simple_poll = poll;
    }
    void TearDown() override
    {
        // Cleared before the loop is freed, so the static member is not left pointing at freed
        // memory.
        KL_AvahiUtils::simple_poll = nullptr;
        KL_AvahiUtils::logger = nullptr;
        avahi_simple_poll_free(poll);
    }
    // avahi_simple_poll_iterate gives 1 once the loop was told to quit.
    bool pollQuit() { return avahi_simple_poll_iterate(poll, 0) == 1; }

    // kClient goes in as userdata; the names and interface index are fixed, and the expected log
    // texts repeat them.
    void browse(AvahiBrowserEvent event, AvahiProtocol protocol = AVAHI_PROTO_INET)
    {
        KL_AvahiUtils::browse_callback(kBrowser, 2, protocol, event, "reader", "_llrp._tcp", "local",
                                       static_cast<AvahiLookupResultFlags>(0), kClient);
    }
    void resolve(AvahiResolverEvent event, AvahiProtocol protocol, const char* address)
    {
        AvahiAddress addr;
        // AVAHI_PROTO_UNSPEC takes the family from the text, so addr does not follow the protocol
        // argument; callers pass a matching pair.
        avahi_address_parse(address, AVAHI_PROTO_UNSPEC, &addr);
        // Builds two TXT entries, "model=x" and the cookie entry with 77, which the log must show
        // as "cookie is 77". Adding returns the new head of the list, and that is the pointer to
        // free.
        AvahiStringList* txt =
            avahi_string_list_add_printf(avahi_string_list_new("model=x", nullptr), "%s=%u", AVAHI_SERVICE_COOKIE, 77u);
        // Multicast is the only flag set, so the log must show "multicast: 1" and 0 for the
        // others.
        KL_AvahiUtils::resolve_callback(kResolver, 2, protocol, event, "reader", "_llrp._tcp", "local", "rd.local",
                                        &addr, 5084, txt,
                                        static_cast<AvahiLookupResultFlags>(AVAHI_LOOKUP_RESULT_MULTICAST), kClient);
        avahi_string_list_free(txt);
    }

    AvahiSimplePoll* poll = nullptr;
    std::vector<std::pair<KL_AvahiUtils::LogLevel, std::string>> messages;
};

}  // namespace

TEST_F(AvahiUtils, BrowserEventsLogAndStopTheLoopAsTheyShould)
{
    struct Case {
        AvahiBrowserEvent event;
        KL_AvahiUtils::LogLevel level;
        std::string text;
        bool quits;
    };
    // ALL_FOR_NOW quits in this table because no NEW event came before it, so no resolver is
    // pending; the next test covers the opposite case.
    const Case cases[] = {
        {AVAHI_BROWSER_REMOVE, KL_AvahiUtils::LOG_DEBUG,
         "avahi utils: (Browser) REMOVE: service 'reader' of type '_llrp._tcp' in domain 'local'", false},
        {AVAHI_BROWSER_CACHE_EXHAUSTED, KL_AvahiUtils::LOG_DEBUG, "avahi utils: (Browser) CACHE_EXHAUSTED", false},
        {AVAHI_BROWSER_ALL_FOR_NOW, KL_AvahiUtils::LOG_INFO, "avahi utils: (Browser) ALL_FOR_NOW", true},
        {AVAHI_BROWSER_FAILURE, KL_AvahiUtils::LOG_DEBUG,
         std::string("avahi utils: (Browser) ") + avahi_strerror(AVAHI_ERR_DISCONNECTED), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        messages.clear();
        browse(c.event);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].first, c.level);
        EXPECT_EQ(messages[0].second, c.text);
        EXPECT_EQ(pollQuit(), c.quits);
        // Each row gets a fresh loop, or a quit requested by one would count for the next. Both
        // pointers are replaced, so TearDown frees the new loop.
        avahi_simple_poll_free(poll);
        poll = KL_AvahiUtils::simple_poll = avahi_simple_poll_new();
    }
}

// NEW starts one resolver, so ALL_FOR_NOW alone must not end the loop; the answer to that last
// open resolver does. Ending earlier would lose the address.
TEST_F(AvahiUtils, AllForNowWaitsForTheResolversStarted)
{
    browse(AVAHI_BROWSER_NEW);
    browse(AVAHI_BROWSER_ALL_FOR_NOW);
    EXPECT_FALSE(pollQuit()) << "a resolve is still under way";
    resolve(AVAHI_RESOLVER_FOUND, AVAHI_PROTO_INET, "192.168.1.7");
    EXPECT_TRUE(pollQuit());
    EXPECT_EQ(KL_AvahiUtils::addresses, std::vector<std::string>{"192.168.1.7"});
}

TEST_F(AvahiUtils, ClientFailureStopsTheLoopOtherStatesDoNot)
{
    KL_AvahiUtils::client_callback(kClient, AVAHI_CLIENT_S_RUNNING, nullptr);
    EXPECT_TRUE(messages.empty());
    EXPECT_FALSE(pollQuit());
    KL_AvahiUtils::client_callback(kClient, AVAHI_CLIENT_FAILURE, nullptr);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first, KL_AvahiUtils::LOG_ERROR);
    EXPECT_EQ(messages[0].second,
              std::string("avahi utils: Server connection failure: ") + avahi_strerror(AVAHI_ERR_DISCONNECTED));
    EXPECT_TRUE(pollQuit());
}

TEST_F(AvahiUtils, NewIpv4ServiceIsResolvedAndItsAddressKept)
{
    browse(AVAHI_BROWSER_NEW);
    EXPECT_FALSE(pollQuit());
    ASSERT_EQ(g_resolversMade, 1);
    EXPECT_EQ(g_resolverProtocol, AVAHI_PROTO_INET);
    // The userdata given to the browser callback has to be passed on to the resolver.
    EXPECT_EQ(g_resolverUserdata, kClient);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].second,
              "avahi utils: (Browser) NEW: service 'reader' of type '_llrp._tcp' in domain 'local'");

    messages.clear();
    resolve(AVAHI_RESOLVER_FOUND, AVAHI_PROTO_INET, "192.168.7.20");
    // The same reader on a second interface is kept twice.
    resolve(AVAHI_RESOLVER_FOUND, AVAHI_PROTO_INET, "192.168.7.20");
    EXPECT_EQ(KL_AvahiUtils::addresses, (std::vector<std::string>{"192.168.7.20", "192.168.7.20"}));
    // One free per resolver answer, even though a single NEW event was sent: the second answer is
    // simulated by calling the callback again.
    EXPECT_EQ(g_resolversFreed, 2);
    // Two messages for each answer, the service line and the detail text.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].first, KL_AvahiUtils::LOG_INFO);
    EXPECT_EQ(messages[0].second, "avahi utils: Service 'reader' of type '_llrp._tcp' in domain 'local':");
    const std::string& detail = messages[1].second;
    // The detail is checked in pieces: its start, one TXT entry and its end. The order of the TXT
    // entries is thus left open.
    EXPECT_EQ(detail.rfind("avahi utils: \trd.local:5084 (192.168.7.20)\n\tTXT=", 0), 0u) << detail;
    EXPECT_NE(detail.find("\"model=x\""), std::string::npos) << detail;
    const std::string tail =
        "\n\tcookie is 77\n\tis_local: 0\n\tour_own: 0\n\twide_area: 0\n\tmulticast: 1\n\tcached: 0";
    // Stops the test before the unsigned subtraction below could wrap round on a text shorter than
    // tail.
    ASSERT_GE(detail.size(), tail.size());
    EXPECT_EQ(detail.substr(detail.size() - tail.size()), tail) << detail;
}

TEST_F(AvahiUtils, Ipv6IsIgnoredByBrowserAndResolver)
{
    browse(AVAHI_BROWSER_NEW, AVAHI_PROTO_INET6);
    EXPECT_EQ(g_resolversMade, 0);
    // The NEW message is logged before the protocol is looked at, so the refusal comes second.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].first, KL_AvahiUtils::LOG_INFO);
    EXPECT_EQ(messages[1].second, "avahi utils: Ignoring non IPV4 address of type IPv6");
    browse(AVAHI_BROWSER_NEW, AVAHI_PROTO_UNSPEC);
    EXPECT_EQ(messages.back().second, "avahi utils: Ignoring non IPV4 address of type unspecified");

    resolve(AVAHI_RESOLVER_FOUND, AVAHI_PROTO_INET6, "fe80::1");
    EXPECT_TRUE(KL_AvahiUtils::addresses.empty());
    EXPECT_EQ(messages.back().second, "avahi utils: Ignoring non IPV4 address of type IPv6");
    // An ignored address still has its resolver freed. The two browser events above made none, so
    // the count is 1.
    EXPECT_EQ(g_resolversFreed, 1);
}

TEST_F(AvahiUtils, FailuresAreLoggedAndTheResolverFreed)
{
    // Makes the creation return null, which has to be reported with the client's error text.
    g_resolverFails = true;
    browse(AVAHI_BROWSER_NEW);
    EXPECT_EQ(messages.back().first, KL_AvahiUtils::LOG_ERROR);
    EXPECT_EQ(messages.back().second, std::string("avahi utils: Failed to resolve service 'reader': ") +
                                          avahi_strerror(AVAHI_ERR_DISCONNECTED));

    resolve(AVAHI_RESOLVER_FAILURE, AVAHI_PROTO_INET, "192.168.7.20");
    EXPECT_EQ(messages.back().first, KL_AvahiUtils::LOG_ERROR);
    EXPECT_EQ(messages.back().second,
              std::string("avahi utils: (Resolver) Failed to resolve service 'reader' of type '_llrp._tcp' in "
                          "domain 'local': ") +
                  avahi_strerror(AVAHI_ERR_DISCONNECTED));
    // The failed answer carried a well-formed address, which must not be kept.
    EXPECT_TRUE(KL_AvahiUtils::addresses.empty());
    EXPECT_EQ(g_resolversFreed, 1);
}

TEST_F(AvahiUtils, WithoutSinkAddressesStillFill)
{
    // A null logger must be tolerated: the messages are dropped but the work is still done.
    KL_AvahiUtils::logger = nullptr;
    browse(AVAHI_BROWSER_NEW);
    resolve(AVAHI_RESOLVER_FOUND, AVAHI_PROTO_INET, "10.1.2.3");
    EXPECT_EQ(KL_AvahiUtils::addresses, std::vector<std::string>{"10.1.2.3"});
    EXPECT_TRUE(messages.empty());
}

TEST_F(AvahiUtils, LongMessageIsCutAtTheBuffer)
{
    const std::string longText(3000, 'x');
    KL_AvahiUtils::logMessage(KL_AvahiUtils::LOG_WARNING, "%s", longText.c_str());
    KL_AvahiUtils::logMessage(KL_AvahiUtils::LOG_TRACE, "n=%d", 0);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].first, KL_AvahiUtils::LOG_WARNING);
    // Of 3000 characters 2047 remain, which fits a buffer of 2048 bytes with one for the
    // terminating zero.
    EXPECT_EQ(messages[0].second, std::string(2047, 'x'));
    // The short text after the long one shows that nothing of the earlier message is left over,
    // and that the lowest level used here reaches the logger too.
    EXPECT_EQ(messages[1].second, "n=0");
}
