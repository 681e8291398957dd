/*
 * Supplies the real sleep and one shared clock, created on first use.
 */
#include "utilities/kl_clock.h"

#include <thread>

void KL_Clock::sleepFor(std::chrono::nanoseconds d) const
{
    std::this_thread::sleep_for(d);
}

KL_Clock& KL_Clock::real()
{
    static KL_Clock clock;
    return clock;
}
