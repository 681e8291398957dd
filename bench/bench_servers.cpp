// Requests per second and latency of the servers on loopback, inside a
// network namespace of the program's own: kleid's Karlon protocol (R and d)
// and the command channel (Status), each with 1, 16 and 100 clients that keep
// their connection open and send their next request once answered. A load
// generator with its own timing (Google Benchmark has no latency percentiles).
// Then the cost of hostile input: crafted 9 KB Karlon requests through the
// request parser and the whole protocol, and 64 MB of serial input that
// never ends a request.
#include "bench/kl_bench_cores.h"
#include "control/kl_tcp_client.h"
#include "control/kl_tcp_server.h"
#include "extif/klei_karlon_protocol.h"
#include "extif/klei_karlon_request.h"
#include "extif/klei_serial_interface.h"
#include "extif/klei_tcp_interface.h"
#include "tests/common/kl_pty.h"
#include "tests/common/kl_test_daemon.h"
#include "tests/common/kl_private_net.h"
#include "tests/common/kl_test_root.h"
#include "utilities/kl_paths.h"
#include "utilities/kl_files.h"
#include "utilities/kl_socket_io.h"

#include <boost/log/core.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const std::chrono::seconds kRun(2);  // per row
const int kClientCounts[] = {1, 16, 100};

// A client's kept-open connection: one request and its whole reply per call;
// false when the connection failed.
using Session = std::function<bool()>;
// Opens a client's connection; an empty session when that failed.
using Connect = std::function<Session()>;

// Reads until the reply ends with the suffix.
bool readUntil(int fd, const std::string& suffix, std::string& buffer)
{
    buffer.clear();
    char chunk[4096];
    while (buffer.size() < suffix.size() || buffer.compare(buffer.size() - suffix.size(), suffix.size(), suffix) != 0) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<size_t>(n));
    }
    return true;
}

// A Karlon request line on a loopback connection.
Connect lineRequests(int port, const std::string& request)
{
    return [port, request]() -> Session {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return Session();
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::shared_ptr<int> socket(new int(fd), [](int* s) {
            ::close(*s);
            delete s;
        });
        return [socket, request] {
            std::string reply;
            return KL_sendAll(*socket, request.data(), request.size()) && readUntil(*socket, "\r\n", reply);
        };
    };
}

// The command channel's Status, on one kept-open connection or on a new
// connection for each request (as the command-line tool asks).
Connect statusRequests(int port, bool keepOpen)
{
    return [port, keepOpen]() -> Session {
        if (!keepOpen)
            return [port] { return static_cast<bool>(KL_TcpClient(port).sendRequest("<Status/>")); };
        auto client = std::make_shared<KL_TcpClient>(port);
        if (!client->isConnected())
            return Session();
        return [client] { return static_cast<bool>(client->sendRequest("<Status/>")); };
    };
}

// Prints one row: the clients run their sessions for kRun.
void measure(const char* server, const char* request, int clients, const Connect& connect)
{
    std::atomic<bool> go{false}, failed{false};
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    Clock::time_point end;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            Session session = connect();
            if (!session) {
                failed = true;
                return;
            }
            while (!go)
                std::this_thread::yield();
            auto& mine = latencies[static_cast<size_t>(c)];
            while (Clock::now() < end) {
                const auto t0 = Clock::now();
                if (!session()) {
                    failed = true;
                    break;
                }
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        });
    }
    end = Clock::now() + kRun + std::chrono::milliseconds(200);
    const auto start = Clock::now();
    go = true;
    for (auto& t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (const auto& l : latencies)
        all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    auto percentile = [&](double p) { return all.empty() ? 0.0 : all[static_cast<size_t>(p * (all.size() - 1))]; };
    std::printf("%-15s %-18s %7d %12.0f %10.0f %10.0f%s\n", server, request, clients, all.size() / seconds,
                percentile(0.5), percentile(0.99), failed ? "  (a connection failed)" : "");
    std::fflush(stdout);
}

void kleidRows()
{
    const char* status =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KLStatus Status=\"REMOVE\" CaptureId=\"42\"><CapturedData>"
        "<Dimensions DimUnit=\"mm\"><Length>1200</Length><Width>800</Width><Height>1500</Height></Dimensions>"
        "<ScaleData><Weight>25000</Weight><ScaleFactor>0</ScaleFactor><WeightUnit>g</WeightUnit>"
        "<DisplayWeight>25.000 kg</DisplayWeight></ScaleData><ExternalData><Barcode><TextData>ABC123</TextData>"
        "</Barcode></ExternalData></CapturedData></KLStatus>\n";
    KL_replaceFile(KL_Path("/dev/shm/karlon/KarlonStatus.xml"), status);
    KLEI_tcp_interface kleid("Karlon", "0");
    KLEI_tcp_interface::Limits limits;
    limits.maxClients = 128;
    kleid.setLimits(limits);
    if (!kleid.start()) {
        std::printf("kleid did not start\n");
        return;
    }
    for (const char* request : {"R", "d"})
        for (int clients : kClientCounts)
            measure("kleid Karlon", request, clients, lineRequests(kleid.port(), std::string(request) + "\r"));
    kleid.stop();
}

void commandRows()
{
    KL_TestDaemon daemon(0);
    KL_TcpServer* server = daemon.commandServer();
    if (!server || !server->isRunning()) {
        std::printf("the command server did not start\n");
        return;
    }
    measure("command server", "Status, new conn.", 1, statusRequests(server->getPort(), false));
    for (int clients : kClientCounts)
        measure("command server", "Status", clients, statusRequests(server->getPort(), true));
    daemon.shutdown();
}

// Processor time of the process so far, in seconds.
double cpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Resident memory of the process now, in kB.
long residentKb()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:" && status >> value)
            return value;
        status.ignore(1 << 10, '\n');
    }
    return 0;
}

// Requests of about 9 KB made to keep a backtracking matcher busy.
void craftedRequestRows()
{
    std::string alternating;
    while (alternating.size() < 9000)
        alternating += "d1 ";
    const struct {
        const char* name;
        std::string text;
    } crafted[] = {
        {"9000 letters, CR", std::string(9000, 'd') + "\r"},
        {"blanks then letters", std::string(4500, ' ') + std::string(4500, 'x')},
        {"9000-char separator", "d1" + std::string(9000, ';') + "\r"},
        {"3000 CR then digit", std::string(3000, '\r') + "5"},
        {"'d1 ' repeated, no CR", alternating},
    };
    const int rounds = 2000;
    KLEI_karlon_protocol protocol;
    protocol.setSendCallback([](const std::string&, void*) { return true; });
    std::printf("\n%-24s %7s %14s %16s\n", "crafted request", "bytes", "parser us", "protocol us");
    for (const auto& c : crafted) {
        KLEI_karlon_request parts;
        size_t found = 0;
        auto t0 = Clock::now();
        for (int i = 0; i < rounds; ++i)
            found += KLEI_parseKarlonRequest(c.text, parts);
        const double parser = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds;
        t0 = Clock::now();
        for (int i = 0; i < rounds; ++i)
            protocol.handle_request(c.text, &protocol);
        const double whole = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds;
        std::printf("%-24s %7zu %14.2f %16.2f%s\n", c.name, c.text.size(), parser, whole,
                    found % rounds ? "  (parse result varied)" : "");
    }
}

// A serial device that never sends the request terminator: the line is read
// through a pseudo-terminal until all 64 MB have been taken.
void serialFloodRow()
{
    KL_Pty pty;
    KLEI_serial_interface serial("Karlon", pty.path());
    if (!serial.start()) {
        std::printf("the serial interface did not start\n");
        return;
    }
    const size_t total = 64u << 20;
    const std::string chunk(64 << 10, 'x');
    const long rssBefore = residentKb();
    long rssPeak = rssBefore;
    const double cpuBefore = cpuSeconds();
    const auto t0 = Clock::now();
    for (size_t sent = 0; sent < total; sent += chunk.size()) {
        if (!pty.write(chunk)) {
            std::printf("writing the pseudo-terminal failed\n");
            return;
        }
        rssPeak = std::max(rssPeak, residentKb());
    }
    // Taken once nothing waits on the line any more.
    int waiting = 1;
    while (::ioctl(pty.slave(), FIONREAD, &waiting) == 0 && waiting > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpuBefore;
    rssPeak = std::max(rssPeak, residentKb());
    serial.stop();
    std::printf("\n64 MB of serial input without a terminator: %.2f s, %.2f s CPU (device and reader), "
                "resident memory grew by at most %ld kB\n",
                seconds, cpu, rssPeak - rssBefore);
}

}  // namespace

int main()
{
    const std::string error = KL_EnterPrivateNetwork();
    if (!error.empty()) {
        std::printf("needs a private network namespace: %s\n", error.c_str());
        return 1;
    }
    KL_TestRoot root;
    boost::log::core::get()->set_logging_enabled(false);
    std::printf("%u cores; each row %lld s; connections kept open unless said\n", KL_BenchCores(),
                static_cast<long long>(kRun.count()));
    std::printf("%-15s %-18s %7s %12s %10s %10s\n", "server", "request", "clients", "requests/s", "p50 us", "p99 us");
    kleidRows();
    commandRows();
    craftedRequestRows();
    serialFloodRow();
    return 0;
}
