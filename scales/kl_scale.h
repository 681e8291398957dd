#pragma once
// The weighing scale: the driver interface every scale implements, the
// normalised weight record and the polling thread.
//
// How the daemon and the tools use a scale:
//
//   std::unique_ptr<KL_Scale> scale = KL_Scale::fetchScale(config); // probed and connected, or null
//   scale->startDaemon();                 // reads the device every 100 ms
//   ptree record = scale->getPropertyTree(0);   // the record; empty while not polling
//   KL_Scale::Outcome o = scale->runCommand(KL_Scale::Command::SetTare);
//   scale->stopDaemon();
//   delete scale;                         // stops polling, then closes the device
//
// Every reading and every exchange with the device runs under the scale's
// lock. A caller holding the state machine's mutex may take the record: the
// scale never takes that mutex.
#include "utilities/kl_clock.h"

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class KL_Config;

class KL_Scale {
public:
    // Unit of a device value, the input of normalizeWeight. Any other value
    // (0 included) is not a unit.
    enum weight_units {
        NO_UNIT = 0,
        POUND = 1,
        OUNCE = 2,
        GRAM = 3,
        KILOGRAM = 4,
        METRIC_TONNE = 5,
        SHORT_TON = 6,
    };

    // The set-up commands a client can send (the children of a Scale request).
    enum class Command {
        SetTare,
        SetZero,
        SetUnit,
        SetFilterSpeed,
        CalibrateZero,
        CalibrateSpan,
        FinalizeConfiguration,
    };

    // Outcome of a command: code 0 on success (the message may still inform),
    // 1 and the reason on failure.
    struct Outcome {
        int code = 0;
        std::string message;
    };

    // A copy of the current reading and the scale's error.
    struct Reading {
        int weight = 0;
        int scaleFactor = 0;
        std::string weightUnit;
        std::string displayWeight;
        std::string rawData;
        bool stable = false;
        bool atZero = false;
        int zeroState = 0;
        int errorCode = 0;
        std::string errorMessage;
    };

    virtual ~KL_Scale();
    KL_Scale(const KL_Scale&) = delete;
    KL_Scale& operator=(const KL_Scale&) = delete;

    // The first scale of the configured ScaleType that connects, connected
    // and not yet polling; null when none does. The caller deletes it. The
    // clock paces the probing and every later wait of the scale.
    static std::unique_ptr<KL_Scale> fetchScale(KL_Config* config, const KL_Clock& clock = KL_Clock::real());

    // ScaleParameters.ScaleType of the configuration, upper-cased; "NONE"
    // when it is missing.
    static std::string configuredType(const KL_Config* config);

    // Finds and opens the device; true leaves it connected. Not while polling.
    virtual bool connect();
    // Closes the device; the polling thread then ends by itself.
    virtual bool disconnect();
    bool isConnected() const { return m_connected; }

    // Connects when needed and starts the polling thread; true when it runs.
    bool startDaemon();
    // Ends the polling thread, waiting at most 2 s; true when it no longer
    // runs. The reading is cleared when the thread ends.
    bool stopDaemon();
    bool isDaemonRunning() const { return m_daemonRunning; }

    // The scale record, after waiting up to ms milliseconds (in steps of
    // 100 ms) for a stable reading; empty while the polling thread does not
    // run. Entries: AlibiId (when the scale gives one), <xmlattr>.Name,
    // Weight, ScaleFactor, WeightUnit, RawData, DisplayWeight, IsStable and,
    // when the last operation failed, Error.<xmlattr>.Code and .Message.
    boost::property_tree::ptree getPropertyTree(int ms);

    // Runs one set-up command and returns its outcome. Commands run one at a
    // time, their exchanges never overlap a reading, and a reading never
    // overwrites the outcome returned here. Commands the scale does not have
    // answer 1 and "This function is not supported for this scale.".
    Outcome runCommand(Command command, const std::string& value = std::string());

    Reading reading() const;
    std::string name() const;
    // The device's line settings or ids (ScaleCommsParams).
    const std::string& commsParams() const { return m_commsParams; }

protected:
    // The scale parameters are copied from the configuration; the device is
    // not touched. The clock paces every wait.
    KL_Scale(KL_Config* config, const KL_Clock& clock);

    // Alibi number of the current weighing, or empty; called with the lock held.
    virtual std::string RecordAlibi();
    // The set-up commands, reached through runCommand. Each reports its
    // outcome with succeed or fail. The base answers "not supported".
    virtual bool setTare();
    virtual bool setZero();
    virtual bool setDeviceUnit(const std::string& unit);
    virtual bool setFilterSpeed(const std::string& speed);
    virtual bool calibrateZero();
    virtual bool calibrateSpan(const std::string& weight);
    virtual bool finalizeConfiguration();
    // Reads the device once into the reading; called with the lock held.
    // A failed reading leaves its error set.
    virtual bool getScaleData() = 0;

    // Stores the value, converted to ounces or grams, as an integer mantissa
    // with a decimal exponent from -5 to -2. For pounds with ounces and for
    // kilograms with grams the sub-value is added with the value's sign.
    // True when the error code is 0 afterwards.
    bool normalizeWeight(weight_units unit, double value, weight_units subUnit, double subValue);
    // The same with numbers given as text (the leading number counts); a text
    // without one fails with "Not a weight value".
    bool normalizeWeight(weight_units unit, const std::string& value, weight_units subUnit,
                         const std::string& subValue);

    // The outcome of the running command, also left as the scale's error.
    bool succeed(const std::string& message = std::string());
    bool fail(const std::string& message);
    bool notSupported();
    // After a zero command was sent: waits up to 1 s for a reading at zero.
    bool awaitZero();
    // The scale's value of ScaleCommsParams, or the default when it is empty.
    std::string commsParamsOr(const std::string& defaultParams) const;

    // Ends the polling thread for good. The destructor of every concrete scale
    // calls it first, before anything the thread uses goes away.
    void endPolling();

    // The scale's lock: guards the reading and every exchange with the
    // device. Recursive, so that connect and disconnect may take it whether
    // or not their caller already holds it.
    mutable std::recursive_mutex m_mutex;
    const KL_Clock& m_clock;

    int m_errorCode = 0;
    std::string m_errorMessage;
    std::atomic<bool> m_connected{false};
    boost::property_tree::ptree m_scaleParameters;
    std::string m_name = "Unknown";
    std::string m_commsParams;

    // The reading.
    int m_weight = 0;
    int m_scaleFactor = 0;
    std::string m_weightUnit;
    std::string m_displayWeight;
    std::string m_rawData;
    std::atomic<bool> m_isStable{false};
    bool m_atZero = false;
    // For the zero command: 0 no reading since the command, 1 the last one
    // was at zero, -1 it was not.
    std::atomic<int> m_zeroState{0};

private:
    void scaleDaemon();
    // One reading under the lock; a failed one never leaves the last weight
    // looking current.
    void pollOnce();
    void clearReading();

    std::mutex m_daemonMutex;  // start and stop, one at a time
    std::thread m_pollingThread;
    std::atomic<bool> m_daemonRunning{false};
    std::atomic<bool> m_stopFlag{false};

    std::mutex m_commandMutex;  // one command at a time
    Outcome m_commandOutcome;   // guarded by m_commandMutex
};
