#pragma once
// A camera cluster whose health the retriever tests script.
#include "config/kl_config.h"
#include "retriever/kl_retriever.h"
#include "sensors/kl_sensor_cluster.h"
#include "tests/common/kl_test_daemon.h"

#include <atomic>
#include <functional>
#include <chrono>
#include <thread>

// Cameras whose status words the test sets; connect gives the status the
// test chose for after a connection.
class KL_ScriptedCluster : public KL_SensorCluster {
public:
    explicit KL_ScriptedCluster(KL_Config& config) : KL_SensorCluster(config) {}

    bool connect() override
    {
        ++connects;
        if (whileConnecting)
            whileConnecting();
        setAll(afterConnect.load());
        return connectResult;
    }
    bool disconnect() override
    {
        ++disconnects;
        return true;
    }
    bool grabDataFrame(int, int) override
    {
        ++grabs;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return grabResult;
    }
    void setAll(int32_t status)
    {
        for (auto& s : sensorStatus)
            s = status;
    }

    // What a connection does before it ends (strikes of cameras that do not answer).
    std::function<void()> whileConnecting;
    std::atomic<bool> connectResult{true};
    std::atomic<int32_t> afterConnect{0};
    std::atomic<bool> grabResult{true};
    std::atomic<int> connects{0}, disconnects{0}, grabs{0};
};
