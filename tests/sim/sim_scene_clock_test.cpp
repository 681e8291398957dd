// The scene clock on a clock the test drives: it runs with it, stands still
// while a camera holds it, goes on from where it stood, never runs backwards,
// and a skip moves it on past every hold of before.
#include "sim/kl_sim_scene_clock.h"
#include "tests/common/kl_fake_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace std::chrono_literals;

namespace {

class SceneClock : public ::testing::Test {
protected:
    // Moves the base clock on by d.
    void pass(std::chrono::nanoseconds d) { base.sleepFor(d); }
    double scene() const { return clock->sceneTime(); }

    KL_FakeClock base{std::chrono::milliseconds(1)};
    std::shared_ptr<KL_SimSceneClock> clock = std::make_shared<KL_SimSceneClock>(base);
};

}  // namespace

TEST_F(SceneClock, StandsWhileHeldAndGoesOnFromThere)
{
    EXPECT_NEAR(0.0, scene(), 1e-9);
    pass(1s);
    EXPECT_NEAR(1.0, scene(), 1e-9);
    KL_SimSceneClock::Hold hold = clock->holdAt(1.5);
    pass(1s);
    EXPECT_NEAR(1.5, scene(), 1e-9);
    pass(10s);
    EXPECT_NEAR(1.5, scene(), 1e-9) << "a late camera holds the scene as long as it takes";
    hold.reset();
    EXPECT_NEAR(1.5, scene(), 1e-9) << "no jump when it is let go";
    pass(250ms);
    EXPECT_NEAR(1.75, scene(), 1e-9);
    // The clock's time points follow the scene.
    EXPECT_LT(std::chrono::abs(clock->timeOf(1.75) - clock->now()), 1us);
}

TEST_F(SceneClock, TheEarliestHoldCountsAndAHoldThatHasPassedStandsItWhereItIs)
{
    pass(1s);
    KL_SimSceneClock::Hold later = clock->holdAt(1.2);
    KL_SimSceneClock::Hold sooner = clock->holdAt(1.1);
    pass(1s);
    EXPECT_NEAR(1.1, scene(), 1e-9);
    later.reset();
    pass(1s);
    EXPECT_NEAR(1.1, scene(), 1e-9);
    sooner.reset();
    pass(100ms);
    EXPECT_NEAR(1.2, scene(), 1e-9);

    // Never backwards: a hold at a moment already shown stands the scene there.
    KL_SimSceneClock::Hold past = clock->holdAt(0.5);
    EXPECT_NEAR(1.2, scene(), 1e-9);
    pass(1s);
    EXPECT_NEAR(1.2, scene(), 1e-9);
    past.reset();
    pass(1s);
    EXPECT_NEAR(2.2, scene(), 1e-9);
}

TEST_F(SceneClock, ASkipMovesOnPastTheHoldsOfBefore)
{
    KL_SimSceneClock::Hold hold = clock->holdAt(0.5);
    pass(1s);
    EXPECT_NEAR(0.5, scene(), 1e-9);
    clock->skipTo(100.0);
    EXPECT_NEAR(100.0, scene(), 1e-9);
    pass(1s);
    EXPECT_NEAR(101.0, scene(), 1e-9);
    hold.reset();  // its frame comes out after the skip: it no longer counts
    pass(1s);
    EXPECT_NEAR(102.0, scene(), 1e-9);
    clock->skipTo(50.0);
    EXPECT_NEAR(102.0, scene(), 1e-9) << "a skip never goes back";
}

TEST_F(SceneClock, TheSceneBeginsAtItsFirstBeginning)
{
    pass(2s);
    clock->begin();
    EXPECT_NEAR(0.0, scene(), 1e-9);
    pass(1s);
    clock->begin();
    EXPECT_NEAR(1.0, scene(), 1e-9);
    EXPECT_LT(std::chrono::abs(clock->now() - 1s - clock->timeOf(0.0)), 1us);
    KL_SimSceneClock::Hold hold = clock->holdAt(1.5);  // scene time, not the clock's
    pass(1s);
    EXPECT_NEAR(1.5, scene(), 1e-9);
}

TEST_F(SceneClock, ASleepLastsUntilTheSceneHasMovedOnThatFar)
{
    KL_SimSceneClock::Hold hold = clock->holdAt(0.0);
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        clock->sleepFor(100ms);
        woke = true;
    });
    // The base clock moves on by the sleeper's own sleeps; the scene stands.
    while (base.now() - clock->timeOf(0.0) < 2s)
        std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(woke);
    const auto heldAt = clock->now();
    hold.reset();
    sleeper.join();
    EXPECT_GE(clock->now() - heldAt, 100ms);
}
