#pragma once
// A daemon object for tests: the real retriever (state machine, command
// server, configuration) with one configured camera and a daemon body that
// only beats, so start, stop and watchdog can run without devices.
#include "retriever/kl_retriever.h"
#include "tests/common/kl_fake_clock.h"

#include <atomic>

class KL_TestDaemon : public KL_Retriever {
public:
    // commandPort 0 binds an ephemeral port.
    explicit KL_TestDaemon(int commandPort = 0, const KL_Clock& clock = KL_Clock::real());
    ~KL_TestDaemon() override { shutdown(); }

    bool dimensioningDaemon() override;
    bool calibratingDaemon() override;

    // Stop beating while still running (a hung daemon).
    std::atomic<bool> hang{false};
    // End the daemon body by itself (set before the start: it never runs).
    std::atomic<bool> quit{false};
    // Ignore the stop flag (a daemon that does not stop); quit still ends it.
    std::atomic<bool> deaf{false};
    // Rounds of the body's loop done, each one after its beat (if any): once
    // it has moved on after hang was set, no more beats come.
    std::atomic<long> rounds{0};

private:
    bool body(int mode, KL_DaemonState state);
};

// A sensor descriptor as the discovery hands it out.
boost::property_tree::ptree KL_TestSensorDescriptor(const std::string& ip, bool calibrated);
