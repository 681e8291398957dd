/*
 * Derives a scene time from a base clock: the base time elapsed less the accumulated lag, capped
 * by the lowest active hold and never below the latest value shown. visible() does this sum, and
 * now(), sceneTime(), begin() and holdAt() go through it; it updates m_last, so they take m_mutex
 * first. Letting go of a hold turns the standstill into lag, while skipTo() drops the holds and
 * can lower the lag.
 */
#include "sim/kl_sim_scene_clock.h"

#include <algorithm>
#include <cstdlib>

KL_SimSceneClock::KL_SimSceneClock(const KL_Clock& base) : m_base(base), m_origin(base.now())
{
}

double KL_SimSceneClock::visible() const
{
    double v = std::chrono::duration<double>(m_base.now() - m_origin).count() - m_lag;
    for (const auto& hold : m_holds)
        v = std::min(v, hold.second);
    m_last = std::max(v, m_last);
    return m_last;
}

std::chrono::steady_clock::time_point KL_SimSceneClock::now() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_origin + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(visible()));
}

void KL_SimSceneClock::sleepFor(std::chrono::nanoseconds d) const
{
    if (d.count() <= 0) {
        m_base.sleepFor(d);
        return;
    }
    const auto until = now() + d;
    // The scene moves at most as fast as the base clock: sleeping what is
    // left never oversleeps it.
    for (auto left = until - now(); left.count() > 0; left = until - now())
        m_base.sleepFor(left);
}

double KL_SimSceneClock::sceneTime() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return visible() - m_zero;
}

std::chrono::steady_clock::time_point KL_SimSceneClock::timeOf(double t) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_origin + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(t + m_zero));
}

void KL_SimSceneClock::begin()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_begun)
        return;
    m_zero = visible();
    m_begun = true;
}

KL_SimSceneClock::Hold KL_SimSceneClock::holdAt(double t)
{
    uint64_t id;
    unsigned generation;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Never back: a moment already shown holds the scene where it is.
        const double at = std::max(t + m_zero, visible());
        id = m_nextHold++;
        generation = m_generation;
        m_holds[id] = at;
    }
    // The token keeps a shared clock alive until it is released.
    std::shared_ptr<KL_SimSceneClock> owner = weak_from_this().lock();
    return Hold(static_cast<void*>(this), [this, owner, id, generation](void*) { release(id, generation); });
}

void KL_SimSceneClock::release(uint64_t id, unsigned generation)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (generation != m_generation)
        return;  // a skip let it go already
    const auto hold = m_holds.find(id);
    if (hold == m_holds.end())
        return;
    // The scene goes on from where it stood.
    const double shown = visible();
    // The time shown is taken while this hold still caps it; read after the erase, it could
    // already include the standstill.
    m_holds.erase(hold);
    const double elapsed = std::chrono::duration<double>(m_base.now() - m_origin).count();
    // With a hold at 2.0 s released when 2.5 s have elapsed and no earlier lag, the lag becomes
    // 0.5 s and the scene goes on from 2.0 s.
    m_lag = std::max(m_lag, elapsed - shown);
}

void KL_SimSceneClock::skipTo(double t)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const double elapsed = std::chrono::duration<double>(m_base.now() - m_origin).count();
    m_holds.clear();
    ++m_generation;
    // The smaller lag wins, so a skip cannot move the scene back. With 10 s elapsed, lag 3 and
    // m_zero 0, skipping to 9 sets the lag to 1, skipping to 5 leaves it at 3 and skipping to 12
    // makes it -2.
    m_lag = std::min(m_lag, elapsed - (t + m_zero));
}

const std::shared_ptr<KL_SimSceneClock>& KL_SimSceneClock::process()
{
    static const std::shared_ptr<KL_SimSceneClock> clock = std::make_shared<KL_SimSceneClock>(KL_Clock::real());
    return clock;
}

const KL_Clock& KL_CameraTimeClock()
{
    const char* scene = std::getenv("KL_SIM_SCENE");
    if (scene && *scene)
        return *KL_SimSceneClock::process();
    return KL_Clock::real();
}
