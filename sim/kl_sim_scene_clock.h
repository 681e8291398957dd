#pragma once
// The time of a simulated scene, shared by its cameras and by whatever waits
// on what they show. It runs with its base clock, except that it stands still
// while a camera is late for a frame: a camera holds the scene at the moment
// its next frame is due (a triggered camera at the moment of its trigger)
// until its frame is out. A machine too slow to render the cameras in real
// time so slows the scene, and everything timed by this clock (request
// deadlines, the heartbeat, frame waits) slows with it: the machine's speed
// changes nothing but the wall time. The clock never runs backwards.
#include "utilities/kl_clock.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

class KL_SimSceneClock : public KL_Clock, public std::enable_shared_from_this<KL_SimSceneClock> {
public:
    explicit KL_SimSceneClock(const KL_Clock& base = KL_Clock::real());

    std::chrono::steady_clock::time_point now() const override;
    // Until the scene has moved on by d.
    void sleepFor(std::chrono::nanoseconds d) const override;

    // The clock it runs with.
    const KL_Clock& base() const { return m_base; }
    // Seconds since the scene began (begin()), the moment the cameras show.
    double sceneTime() const;
    // The clock's time point of scene time t.
    std::chrono::steady_clock::time_point timeOf(double t) const;
    // The scene begins now, the first time only (until then scene time counts
    // from the clock's making).
    void begin();

    // While the returned token lives the scene goes no further than scene
    // time t (or than now, when t has passed). A token must not outlive a
    // clock that is not held by a shared pointer.
    using Hold = std::shared_ptr<void>;
    Hold holdAt(double t);
    // Moves the scene on to t: holds taken before no longer hold it.
    void skipTo(double t);

    // The scene of this process's simulated cameras (those of the scene file
    // named by KL_SIM_SCENE), on the real clock.
    static const std::shared_ptr<KL_SimSceneClock>& process();

private:
    double visible() const;  // s since the clock's making, under m_mutex
    void release(uint64_t id, unsigned generation);

    const KL_Clock& m_base;
    const std::chrono::steady_clock::time_point m_origin;
    mutable std::mutex m_mutex;
    double m_lag = 0.0;   // s the scene stood still so far
    double m_zero = 0.0;  // s of the clock at scene time 0
    bool m_begun = false;
    mutable double m_last = 0.0;         // the latest time shown
    std::map<uint64_t, double> m_holds;  // id -> s of the clock
    uint64_t m_nextHold = 1;
    unsigned m_generation = 0;  // advanced by a skip
};

// The clock of the waits that stand for time on the cameras: the scene's when
// the cameras are simulated (KL_SIM_SCENE set), the real one otherwise.
const KL_Clock& KL_CameraTimeClock();
