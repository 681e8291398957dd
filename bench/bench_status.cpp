// Status requests answered by the command server while the dimensioning
// daemon runs its passes over four simulated SICK cameras (the empty dock):
// requests per second and their latency, for 1, 4 and 16 clients that each
// keep one connection and ask again as soon as the reply is in.
// Runs in a network namespace of its own (the cameras and the command port
// live on its loopback); the simulated cameras render on the same machine,
// so they take their share of the cores.
#include "bench/kl_bench_cores.h"
#include "control/kl_tcp_client.h"
#include "control/kl_tcp_server.h"
#include "retriever/kl_pallet_retriever.h"
#include "sim/kl_sim_scene_file.h"
#include "tests/common/kl_fake_sudo.h"
#include "tests/common/kl_private_net.h"
#include "tests/common/kl_test_root.h"
#include "tests/retriever/kl_rig_config.h"

#include <boost/log/core.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    long requests = 0, failures = 0;
    double seconds = 0;
    std::vector<double> latencyUs;
};

Figures hammer(int port, int clients, std::chrono::seconds duration)
{
    std::vector<std::vector<double>> latencies(clients);
    std::atomic<long> failures{0};
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + duration;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            KL_TcpClient client(port);
            while (Clock::now() < end) {
                const Clock::time_point sent = Clock::now();
                auto reply = client.sendRequest("<Status/>");
                const Clock::time_point answered = Clock::now();
                if (!reply || reply->find("<KLStatus") == std::string::npos) {
                    ++failures;
                    continue;
                }
                latencies[c].push_back(std::chrono::duration<double, std::micro>(answered - sent).count());
            }
        });
    }
    for (auto& t : threads)
        t.join();
    Figures f;
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& l : latencies)
        f.latencyUs.insert(f.latencyUs.end(), l.begin(), l.end());
    f.requests = static_cast<long>(f.latencyUs.size());
    f.failures = failures;
    std::sort(f.latencyUs.begin(), f.latencyUs.end());
    return f;
}

double percentile(const std::vector<double>& sorted, double p)
{
    if (sorted.empty())
        return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size())))];
}

}  // namespace

int main()
{
    const std::string net = KL_EnterPrivateNetwork();
    if (!net.empty()) {
        std::fprintf(stderr, "bench_status needs a network namespace of its own: %s\n", net.c_str());
        return 1;
    }
    boost::log::core::get()->set_logging_enabled(std::getenv("KL_BENCH_LOG") != nullptr);
    KL_TestRoot root;
    KL_FakeSudo sudo;  // the certified save of the rig's configuration remounts nothing
    const std::string scene = KL_SourceDir() + "/sim/scenes/empty_dock.json";
    KL_SimRig rig;
    std::string error;
    if (!KL_LoadSimScene(scene, rig, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    setenv("KL_SIM_SCENE", scene.c_str(), 1);
    KL_StoreRigConfiguration(rig, true);

    KL_PalletRetriever retriever(KL_Config::configPath(), 0);
    if (!retriever.commandServer() || !retriever.startDaemon(0)) {
        std::fprintf(stderr, "the dimensioning daemon did not start\n");
        return 1;
    }
    // READY once a pass has found the floor clear: the passes run from then on.
    for (int i = 0; i < 600 && retriever.currentState() != KL_DaemonState::ready; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int port = retriever.commandServer()->getPort();

    std::printf("Status requests on the command port while the daemon runs (%s, 4 SICK cameras), %u cores\n",
                KL_stateWord(retriever.currentState()), KL_BenchCores());
    std::printf("%-8s %10s %9s %12s %10s %10s %10s %10s\n", "clients", "requests", "failed", "requests/s", "p50 us",
                "p95 us", "p99 us", "max us");
    for (int clients : {1, 4, 16}) {
        const Figures f = hammer(port, clients, std::chrono::seconds(3));
        std::printf("%-8d %10ld %9ld %12.0f %10.0f %10.0f %10.0f %10.0f\n", clients, f.requests, f.failures,
                    static_cast<double>(f.requests) / f.seconds, percentile(f.latencyUs, 50),
                    percentile(f.latencyUs, 95), percentile(f.latencyUs, 99),
                    f.latencyUs.empty() ? 0.0 : f.latencyUs.back());
    }
    std::printf("daemon state at the end: %s\n", KL_stateWord(retriever.currentState()));
    retriever.stopDaemon(0, "");
    return 0;
}
