/*
 * Keeps one current reading up to date from a background thread and serves it as a record, while
 * set-up commands run from other threads. startDaemon connects if needed and starts scaleDaemon,
 * which calls pollOnce about every 100 ms until a stop is requested or the connection is lost. The
 * driver's getScaleData fills the reading, usually through normalizeWeight. Three locks divide the
 * work: one for start and stop, one for commands, and a recursive one for the reading and the
 * device. Start and stop may take the reading lock while holding their own, but the polling thread
 * never takes theirs, so they can wait for it.
 */
#include "scales/kl_scale.h"

#include "config/kl_config.h"
#include "utilities/kl_log.h"
#include "utilities/kl_number_text.h"

#include <boost/algorithm/string/case_conv.hpp>

#include <climits>
#include <cmath>

using namespace std::chrono_literals;

namespace {

const char* const kScaleParameters = "Configuration.UnprotectedParameters.ScaleParameters";

// The steps in which waits look at a flag another thread changes.
constexpr auto kWaitStep = 10ms;

}  // namespace

KL_Scale::KL_Scale(KL_Config* config, const KL_Clock& clock) : m_clock(clock)
{
    // A null configuration or a missing section leaves the parameters empty, and the drivers'
    // defaults then apply.
    if (config) {
        if (auto params = config->m_config.get_child_optional(kScaleParameters))
            m_scaleParameters = *params;
    }
}

KL_Scale::~KL_Scale()
{
    // Every concrete scale has ended the thread already; this only keeps a
    // forgotten one from terminating the process.
    endPolling();
}

std::string KL_Scale::configuredType(const KL_Config* config)
{
    if (!config)
        return "NONE";
    return boost::algorithm::to_upper_copy(
        config->m_config.get<std::string>(std::string(kScaleParameters) + ".ScaleType", "NONE"));
}

std::string KL_Scale::commsParamsOr(const std::string& defaultParams) const
{
    const std::string params = m_scaleParameters.get<std::string>("ScaleCommsParams", "");
    return params.empty() ? defaultParams : params;
}

bool KL_Scale::connect()
{
    return false;
}
bool KL_Scale::disconnect()
{
    return false;
}
std::string KL_Scale::RecordAlibi()
{
    return std::string();
}
bool KL_Scale::setTare()
{
    return notSupported();
}
bool KL_Scale::setZero()
{
    return notSupported();
}
bool KL_Scale::setDeviceUnit(const std::string&)
{
    return notSupported();
}
bool KL_Scale::setFilterSpeed(const std::string&)
{
    return notSupported();
}
bool KL_Scale::calibrateZero()
{
    return notSupported();
}
bool KL_Scale::calibrateSpan(const std::string&)
{
    return notSupported();
}
bool KL_Scale::finalizeConfiguration()
{
    return notSupported();
}

bool KL_Scale::succeed(const std::string& message)
{
    // m_commandOutcome is guarded by the command mutex, not by this lock, so succeed and fail
    // belong inside a command started by runCommand.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_errorCode = 0;
    m_errorMessage = message;
    m_commandOutcome = {0, message};
    return true;
}

bool KL_Scale::fail(const std::string& message)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_errorCode = 1;
    m_errorMessage = message;
    m_commandOutcome = {1, message};
    return false;
}

bool KL_Scale::notSupported()
{
    return fail("This function is not supported for this scale.");
}

KL_Scale::Outcome KL_Scale::runCommand(Command command, const std::string& value)
{
    std::lock_guard<std::mutex> commandLock(m_commandMutex);
    // Preset to a failure, so a value outside the enum does not return the previous command's
    // outcome. The handlers' bool results are ignored; succeed and fail deliver the outcome here.
    m_commandOutcome = {1, "Unrecognized scale command"};
    switch (command) {
    case Command::SetTare:
        setTare();
        break;
    case Command::SetZero:
        setZero();
        break;
    case Command::SetUnit:
        setDeviceUnit(value);
        break;
    case Command::SetFilterSpeed:
        setFilterSpeed(value);
        break;
    case Command::CalibrateZero:
        calibrateZero();
        break;
    case Command::CalibrateSpan:
        calibrateSpan(value);
        break;
    case Command::FinalizeConfiguration:
        finalizeConfiguration();
        break;
    }
    return m_commandOutcome;
}

bool KL_Scale::awaitZero()
{
    const std::string sent = "ZERO command sent, check if the scale is zeroed";
    // Without the polling thread no new reading can confirm the zero, so the caller is told to
    // check.
    if (!m_daemonRunning)
        return succeed(sent);
    // 20 steps of 50 ms make the 1 s limit. The caller must not hold the scale's lock here, since
    // pollOnce needs it to take the reading being waited for.
    for (int step = 0; step < 20 && m_zeroState != 1 && m_daemonRunning; ++step)
        m_clock.sleepFor(50ms);
    switch (m_zeroState.load()) {
    case 1:
        return succeed();
    // No reading has arrived since the command, which is not proof of failure, so the outcome is
    // success with a hint.
    case 0:
        return succeed(sent);
    default:
        return fail("Failed to set zero");
    }
}

KL_Scale::Reading KL_Scale::reading() const
{
    // One lock around the whole copy keeps weight, factor and unit from the same reading.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Reading r;
    r.weight = m_weight;
    r.scaleFactor = m_scaleFactor;
    r.weightUnit = m_weightUnit;
    r.displayWeight = m_displayWeight;
    r.rawData = m_rawData;
    r.stable = m_isStable;
    r.atZero = m_atZero;
    r.zeroState = m_zeroState;
    r.errorCode = m_errorCode;
    r.errorMessage = m_errorMessage;
    return r;
}

std::string KL_Scale::name() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_name;
}

bool KL_Scale::normalizeWeight(weight_units unit, double value, weight_units subUnit, double subValue)
{
    // A sub-value counts in the value's direction: -2 lb 3 oz is -35 oz.
    const double signedSub = value < 0 ? -subValue : subValue;
    switch (unit) {
    case POUND:
        // Pounds and ounces end in ounces, metric units in grams, so a record uses just these two
        // units. A sub-value whose unit does not pair with the main one is ignored.
        value = value * 16 + (subUnit == OUNCE ? signedSub : 0);
        m_weightUnit = "oz";
        break;
    case OUNCE:
        m_weightUnit = "oz";
        break;
    case GRAM:
        m_weightUnit = "g";
        break;
    case KILOGRAM:
        value = value * 1000 + (subUnit == GRAM ? signedSub : 0);
        m_weightUnit = "g";
        break;
    case METRIC_TONNE:
        value *= 1000000;
        m_weightUnit = "g";
        break;
    case SHORT_TON:
        // A short ton is 2000 lb of 16 oz each.
        value *= 32000;
        m_weightUnit = "oz";
        break;
    default:
        // The value goes on unconverted, but the error code makes the final return false.
        m_errorCode = 1;
        m_errorMessage = "Unknown weight units";
        break;
    }

    // Mantissa and exponent, with up to three trailing zeros taken into the
    // exponent. A mantissa that does not fit the record is refused rather
    // than wrapped.
    const double scaled = std::floor(value * 100000 + 0.5);
    // The bound lies below the largest long long, about 9.22e18, because converting a double
    // outside that range is undefined. NaN and infinity are refused here too.
    if (!std::isfinite(scaled) || std::fabs(scaled) > 9.0e18) {
        m_errorCode = 1;
        m_errorMessage = "Weight out of range";
        return false;
    }
    long long n = static_cast<long long>(scaled);
    int exponent = -5;
    // 1500 g starts as 150000000 with exponent -5 and ends as 150000 with exponent -2. Zero is
    // left out because it would divide by ten on every pass; it keeps exponent -5.
    for (int stripped = 0; stripped < 3 && n != 0 && n % 10 == 0; ++stripped) {
        n /= 10;
        ++exponent;
    }
    // 21474.83648 g gives 2147483648, which has no trailing zero to strip and is one more than a
    // 32-bit int holds.
    if (n > INT_MAX || n < INT_MIN) {
        m_errorCode = 1;
        m_errorMessage = "Weight out of range";
        return false;
    }
    m_weight = static_cast<int>(n);
    m_scaleFactor = exponent;
    // The error code is not cleared in here, so a caller must reset it first or an old error makes
    // a good weight fail.
    return m_errorCode == 0;
}

bool KL_Scale::normalizeWeight(weight_units unit, const std::string& value, weight_units subUnit,
                               const std::string& subValue)
{
    double v = 0;
    double sub = 0;
    if (!KL_parseDouble(subValue, sub) || !KL_parseDouble(value, v)) {
        m_errorCode = 1;
        m_errorMessage = "Not a weight value";
        return false;
    }
    return normalizeWeight(unit, v, subUnit, sub);
}

bool KL_Scale::startDaemon()
{
    std::lock_guard<std::mutex> daemonLock(m_daemonMutex);
    // A running thread with a stop already requested does not count as running. It is joined
    // first, because its last act is to clear both flags, which would otherwise hit the new
    // thread's.
    if (m_daemonRunning && !m_stopFlag)
        return true;
    // A thread that outlived an earlier stop ends within one reading.
    if (m_pollingThread.joinable())
        m_pollingThread.join();

    if (!m_connected) {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (!connect()) {
            BOOST_LOG_TRIVIAL(error) << "Failed to connect to the scale";
            return false;
        }
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_weight = 0;
        m_scaleFactor = 0;
        m_isStable = false;
        m_weightUnit = "unknown";
    }
    // A stop that crossed with the thread's own ending can leave this flag set, and the new thread
    // would then quit at once.
    m_stopFlag = false;
    BOOST_LOG_TRIVIAL(info) << "Starting the scale daemon";
    // Set before the thread exists, so that a second start or a record taken
    // at once sees a running daemon.
    m_daemonRunning = true;
    try {
        m_pollingThread = std::thread(&KL_Scale::scaleDaemon, this);
    } catch (const std::exception&) {
        m_daemonRunning = false;
        BOOST_LOG_TRIVIAL(error) << "Failed to start the scale daemon";
        return false;
    }
    // Leaves the first reading time to arrive.
    m_clock.sleepFor(1s);
    // The connection may have been lost during the wait, in which case the thread has already
    // ended.
    return m_daemonRunning;
}

bool KL_Scale::stopDaemon()
{
    std::lock_guard<std::mutex> daemonLock(m_daemonMutex);
    if (!m_daemonRunning) {
        // After a lost connection the thread has finished but is still joinable, and destroying or
        // replacing a joinable std::thread terminates the process.
        if (m_pollingThread.joinable())
            m_pollingThread.join();
        return true;
    }
    BOOST_LOG_TRIVIAL(debug) << "Stopping the scale daemon";
    m_stopFlag = true;
    const auto deadline = m_clock.now() + 2s;
    while (m_daemonRunning && m_clock.now() < deadline)
        m_clock.sleepFor(kWaitStep);
    if (m_daemonRunning) {
        // It ends by itself at its next look at the stop flag.
        BOOST_LOG_TRIVIAL(info) << "Failed to stop the scale daemon";
        // The stop flag stays set and the thread unjoined; a later startDaemon or endPolling joins
        // it.
        return false;
    }
    m_pollingThread.join();
    BOOST_LOG_TRIVIAL(info) << "The scale daemon is stopped";
    return true;
}

void KL_Scale::endPolling()
{
    // Waits without a time limit, unlike stopDaemon. Never call it with the scale's lock held: the
    // thread needs that lock to finish. A repeated call finds nothing to join and returns.
    std::lock_guard<std::mutex> daemonLock(m_daemonMutex);
    if (!m_pollingThread.joinable())
        return;
    m_stopFlag = true;
    m_pollingThread.join();
}

void KL_Scale::scaleDaemon()
{
    while (!m_stopFlag && m_connected) {
        m_clock.sleepFor(100ms);
        // Looked at again after the sleep, so a stop made meanwhile does not cost another exchange
        // with the device.
        if (m_stopFlag || !m_connected)
            break;
        pollOnce();
    }
    clearReading();
    // A start waits for this thread to end before it clears the stop flag.
    m_daemonRunning = false;
    // Cleared after m_daemonRunning. In the other order, a start could see a running thread with
    // no stop request and return true for one about to end.
    m_stopFlag = false;
}

void KL_Scale::pollOnce()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (getScaleData())
        return;
    // The last weight stays in the reading, but is marked unstable and accompanied by an error.
    m_isStable = false;
    if (m_errorCode == 0) {
        m_errorCode = 1;
        m_errorMessage = "Failed to read the scale";
    }
}

void KL_Scale::clearReading()
{
    // The error code and message are kept, so the reason for a lost connection can still be read.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_weight = 0;
    m_scaleFactor = 0;
    m_rawData.clear();
    m_displayWeight.clear();
    m_weightUnit.clear();
    m_isStable = false;
    m_atZero = false;
    m_zeroState = 0;
}

boost::property_tree::ptree KL_Scale::getPropertyTree(int ms)
{
    boost::property_tree::ptree tree;
    if (!m_daemonRunning)
        return tree;
    // Waits without the lock so that polling can go on. With ms = 250 the loop sleeps three times,
    // 300 ms in all; with 0 it does not wait. A reading still unstable at the end is returned
    // anyway.
    for (int left = ms; !m_isStable && left > 0; left -= 100) {
        m_clock.sleepFor(100ms);
        if (!m_daemonRunning)
            return tree;
    }

    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // A command may have stopped the thread while this waited for the lock.
    if (!m_daemonRunning)
        return tree;
    // Taken under the same lock as the weight below, so no new reading can come between them.
    const std::string alibi = RecordAlibi();
    if (!alibi.empty())
        tree.put("AlibiId", alibi);
    tree.put("<xmlattr>.Name", m_name);
    tree.put("Weight", m_weight);
    tree.put("ScaleFactor", m_scaleFactor);
    tree.put("WeightUnit", m_weightUnit);
    tree.put("RawData", m_rawData);
    tree.put("DisplayWeight", m_displayWeight);
    tree.put("IsStable", m_isStable ? "true" : "false");
    if (m_errorCode != 0) {
        tree.put("Error.<xmlattr>.Code", m_errorCode);
        tree.put("Error.<xmlattr>.Message", m_errorMessage);
    }
    return tree;
}
