// The simulated cameras' answers to the family's discovery: a search in a
// network of the test's own finds the rig's cameras once each, with the
// identity they announce, and nothing that should stay silent.
#include "platform/ifm3d/ifm3d_sim.h"
#include "sensors/ifm/kl_ifm_discovery.h"
#include "sim/kl_sim_rig.h"
#include "sim/kl_sim_scene_file.h"
#include "tests/common/kl_private_net.h"
#include "tests/sensors_ifm/manual_clock.h"
#include "utilities/kl_process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>

using namespace kltrk::ifm3d;
using namespace std::chrono_literals;

namespace {

// Three ifm cameras (the second without a serial number in the file) and a
// SICK camera, which the ifm family does not answer for.
const char* const kRig = R"({
  "cameras": [
    {"name": "a", "family": "ifm", "address": "127.0.0.31", "serial": "O3D303-40-7C-31", "mac": "00:02:01:40:7C:31",
     "position": [0, 0, 3000]},
    {"name": "b", "family": "ifm", "address": "127.0.0.32", "mac": "00:02:01:40:7c:32", "position": [500, 0, 3000]},
    {"name": "c", "family": "ifm", "address": "127.0.0.33", "serial": "O3D303-40-7C-33", "mac": "00:02:01:40:7C:33",
     "position": [-500, 0, 3000]},
    {"name": "s", "family": "sick", "address": "127.0.0.34", "serial": "23010034", "position": [0, 500, 3000]}
  ]
})";

// "address serial mac" of each record, sorted.
std::vector<std::string> identities(const std::vector<IFMNetworkDevice>& devices)
{
    std::vector<std::string> out;
    for (const auto& d : devices)
        out.push_back(d.ipAddress + " " + d.serialNumber + " " + d.macAddress);
    std::sort(out.begin(), out.end());
    return out;
}

// Holds a camera's process interface port as another program simulating it would.
int holdPort(const std::string& ip)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(ifm3d::DEFAULT_PCIC_PORT);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

class IfmSimDiscovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        KL_REQUIRE_PRIVATE_NETWORK();
        std::string error;
        ASSERT_TRUE(KL_ParseSimScene(kRig, *rig, error)) << error;
    }
    void TearDown() override { ifm3d::sim::ClearCameras(); }

    // One search, ended by the test's clock once the expected records are in.
    std::vector<IFMNetworkDevice> search(std::size_t expected)
    {
        KL_ManualClock clock;
        IFMDeviceDiscovery discovery(clock);
        auto result = std::async(std::launch::async, [&] { return discovery.NetworkSearch(); });
        EXPECT_TRUE(clock.waitForSleeper());
        for (int i = 0; i < 1000 && discovery.deviceCount() < expected; ++i)
            std::this_thread::sleep_for(5ms);
        // Anything more on its way comes within the next moment.
        std::this_thread::sleep_for(100ms);
        clock.advance(3s);
        return result.get();
    }

    std::shared_ptr<KL_SimRig> rig = std::make_shared<KL_SimRig>();
};

}  // namespace

TEST_F(IfmSimDiscovery, EveryCameraOfTheRigAnswersOnceWithItsIdentity)
{
    ASSERT_EQ(ifm3d::sim::AddRigCameras(rig), 3);
    const int before = ifm3d::sim::DiscoveryAnswers();
    const auto found = search(3);
    EXPECT_EQ(identities(found), (std::vector<std::string>{
                                     "127.0.0.31 O3D303-40-7C-31 00::02::01::40::7c::31",
                                     // As shipped: the article and the MAC's last three bytes.
                                     "127.0.0.32 O3D303-40-7c-32 00::02::01::40::7c::32",
                                     "127.0.0.33 O3D303-40-7C-33 00::02::01::40::7c::33",
                                 }));
    EXPECT_EQ(ifm3d::sim::DiscoveryAnswers() - before, 3);
}

TEST_F(IfmSimDiscovery, RemovedCamerasAndCamerasOfAnotherProgramStaySilent)
{
    // Another program simulates camera a already: its answers come from there.
    const int held = holdPort("127.0.0.31");
    ASSERT_GE(held, 0);
    ASSERT_EQ(ifm3d::sim::AddRigCameras(rig), 3);
    ifm3d::sim::RemoveCamera("127.0.0.33");
    const auto found = search(1);
    ::close(held);
    EXPECT_EQ(identities(found), (std::vector<std::string>{"127.0.0.32 O3D303-40-7c-32 00::02::01::40::7c::32"}));
}

TEST_F(IfmSimDiscovery, OnlyRequestsFromTheCamerasOwnNetworkAreAnswered)
{
    // The search asks on a second network too; the loopback cameras answer
    // there neither, so each is found once.
    ASSERT_EQ(KL_Run({"ip", "addr", "add", "10.1.2.3/8", "dev", "lo"}), 0);
    ASSERT_EQ(ifm3d::sim::AddRigCameras(rig), 3);
    const int before = ifm3d::sim::DiscoveryAnswers();
    const auto found = search(3);
    EXPECT_EQ(found.size(), 3u);
    EXPECT_EQ(ifm3d::sim::DiscoveryAnswers() - before, 3);
}
