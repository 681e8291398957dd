// klssdpd: announces the appliance on the local network as a UPnP root
// device of type scanner until SIGINT or SIGTERM, then withdraws it.
#include <glib-unix.h>
#include <libgssdp/gssdp.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

#include "ssdp/kl_ssdp.h"
#include "utilities/kl_log.h"

// The loop that a stop request ends; set while the announcement runs.
static GMainLoop* main_loop = nullptr;
// A stop that arrives before the loop exists must not be lost.
static std::atomic<bool> stopRequested{false};

// SIGILL, SIGFPE, SIGSEGV and SIGABRT: returning would resume the faulting
// code, so report and let the default action end the process.
static void signalHandler(int signal)
{
    char text[64];
    const char head[] = "Caught system signal ";
    const char tail[] = " terminating program";
    size_t n = 0;
    std::memcpy(text, head, sizeof head - 1);
    n += sizeof head - 1;
    char digits[12];
    int d = 0;
    unsigned value = static_cast<unsigned>(signal);
    do {
        digits[d++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && d < static_cast<int>(sizeof digits));
    while (d > 0)
        text[n++] = digits[--d];
    std::memcpy(text + n, tail, sizeof tail - 1);
    n += sizeof tail - 1;
    ssize_t written = write(STDOUT_FILENO, text, n);
    (void)written;
    std::signal(signal, SIG_DFL);
    raise(signal);
}

// SIGINT and SIGTERM arrive through the main context, so a stop before the
// loop runs is dispatched as soon as it does.
static gboolean onStopSignal(gpointer data)
{
    std::cout << "Caught system signal " << GPOINTER_TO_INT(data) << " terminating program" << std::flush;
    stopRequested = true;
    if (main_loop != nullptr)
        g_main_loop_quit(main_loop);
    return G_SOURCE_CONTINUE;
}

// The library warns once per malformed datagram, so whoever floods the
// network would flood the log: past a few a minute they are counted instead.
// Errors (fatal) and the debug output asked for with G_MESSAGES_DEBUG pass.
static GLogWriterOutput limitedLogWriter(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data)
{
    static KL_LogLimiter limiter(10, std::chrono::seconds(60));
    if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG)) != 0)
        return g_log_writer_default(level, fields, count, data);
    if (!limiter.allow())
        return G_LOG_WRITER_HANDLED;
    const GLogWriterOutput written = g_log_writer_default(level, fields, count, data);
    const std::string held = limiter.heldBack();
    if (!held.empty())
        g_printerr("klssdpd:%s\n", held.c_str());
    return written;
}

static GSSDPClient* createClient(const std::string& ip)
{
    std::string iface;
    std::string reason;
    if (!KL_SsdpInterfaceFor(ip, iface, reason)) {
        g_printerr("Error creating the GSSDP client: %s\n", reason.c_str());
        return nullptr;
    }
    GInetAddress* address = g_inet_address_new_from_string(ip.c_str());
    if (address == nullptr) {
        g_printerr("Error creating the GSSDP client: %s\n", ("Invalid IP address " + ip).c_str());
        return nullptr;
    }
    GError* error = nullptr;
    GSSDPClient* client = gssdp_client_new_full(iface.c_str(), address, 0, GSSDP_UDA_VERSION_UNSPECIFIED, &error);
    g_object_unref(address);
    if (client == nullptr) {
        g_printerr("Error creating the GSSDP client: %s\n", error != nullptr ? error->message : "unknown error");
        if (error != nullptr)
            g_error_free(error);
        return nullptr;
    }
    return client;
}

static int announce(const std::string& ip, const std::string& uuid)
{
    GSSDPClient* client = createClient(ip);
    if (client == nullptr)
        return 1;
    const char* hostIp = gssdp_client_get_host_ip(client);
    const char* network = gssdp_client_get_network(client);
    std::cout << "client ip is " << (hostIp != nullptr ? hostIp : "")
              << " network:" << (network != nullptr ? network : "") << std::endl;

    GSSDPResourceGroup* group = gssdp_resource_group_new(client);
    const std::string location = KL_SsdpLocation(ip);
    GList* locations = g_list_append(nullptr, const_cast<char*>(location.c_str()));
    for (const KL_SsdpResource& r : KL_SsdpResources(uuid))
        gssdp_resource_group_add_resource(group, r.target.c_str(), r.usn.c_str(), locations);
    g_list_free(locations);

    gssdp_resource_group_set_available(group, FALSE);
    gssdp_resource_group_set_available(group, TRUE);

    main_loop = g_main_loop_new(nullptr, FALSE);
    int status = 0;
    try {
        if (!stopRequested) {
            std::thread loopThread([] { g_main_loop_run(main_loop); });
            loopThread.join();
        }
    } catch (const std::exception&) {
        std::cout << "Exception error!!!" << std::endl;
        status = 1;
    }

    GMainLoop* loop = main_loop;
    main_loop = nullptr;
    g_main_loop_unref(loop);

    // Withdraw by releasing the group while it is still available: that
    // sends one byebye per resource at once. Setting it unavailable first
    // would only queue them behind the message delay, and the release would
    // then drop all but the first.
    g_object_unref(group);
    g_object_unref(client);
    return status;
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cout << "klssdpd *.xml(xml file describing the ip root uuid )" << std::flush;
        return 1;
    }
    const std::string path = argv[1];
    std::string ip;
    std::string uuid;
    if (!KL_SsdpReadInfo(path, ip, uuid)) {
        std::cout << "Error loading the xml file at " << path << std::endl;
        return 1;
    }
    if (ip.empty() || uuid.empty()) {
        std::cout << "Invalid ip[" << ip << "] or uuid[" << uuid << "]" << std::endl;
        return 1;
    }

    g_log_set_writer_func(limitedLogWriter, nullptr, nullptr);
    const guint intSource = g_unix_signal_add(SIGINT, onStopSignal, GINT_TO_POINTER(SIGINT));
    std::signal(SIGILL, signalHandler);
    std::signal(SIGFPE, signalHandler);
    std::signal(SIGSEGV, signalHandler);
    const guint termSource = g_unix_signal_add(SIGTERM, onStopSignal, GINT_TO_POINTER(SIGTERM));
    std::signal(SIGABRT, signalHandler);

    int status = 1;
    try {
        status = announce(ip, uuid);
    } catch (const std::exception&) {
        std::cout << "Exception error!!!" << std::endl;
    }
    g_source_remove(intSource);
    g_source_remove(termSource);
    return status;
}
