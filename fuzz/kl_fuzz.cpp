/*
 * Gives the harnesses simulated time and files under a temporary root. LLVMFuzzerInitialize sets
 * up that root before any input runs, and KL_fuzzWrite then maps appliance paths through KL_Path.
 */
#include "fuzz/kl_fuzz.h"

#include "tests/common/kl_fake_sudo.h"
#include "tests/common/kl_test_root.h"
#include "utilities/kl_paths.h"

#include <boost/filesystem.hpp>
#include <boost/log/core.hpp>

#include <cstdlib>
#include <fstream>
#include <memory>

namespace {

std::unique_ptr<KL_TestRoot> s_root;
std::unique_ptr<KL_FakeSudo> s_sudo;  // a remount of the protected partition mounts nothing

}  // namespace

std::chrono::steady_clock::time_point KL_FuzzClock::now() const
{
    // Real time is read once, at the first call; after sleepFor of 5 s, now() is exactly 5 s
    // later.
    static const auto start = std::chrono::steady_clock::now();
    return start + std::chrono::nanoseconds(m_elapsed.load());
}

void KL_FuzzClock::sleepFor(std::chrono::nanoseconds d) const
{
    m_elapsed += d.count();
}

KL_FuzzClock& KL_fuzzClock()
{
    static KL_FuzzClock clock;
    return clock;
}

std::string KL_fuzzWrite(const std::string& absolute, const std::string& content)
{
    const std::string path = KL_Path(absolute);
    boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the path is returned.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
}

// libFuzzer calls this once before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    s_root.reset(new KL_TestRoot);
    s_sudo.reset(new KL_FakeSudo);
    // Tears down in reverse order of creation, the fake sudo before the root.
    std::atexit([] {
        s_sudo.reset();
        s_root.reset();
    });
    boost::log::core::get()->set_logging_enabled(false);
    return 0;
}
