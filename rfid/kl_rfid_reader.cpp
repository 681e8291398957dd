/*
 * Runs a tag thread that feeds device reports into the tag list, and pauses it for writes.
 * startDaemon launches rfidDaemon, which stays inside the concrete reader's awaitTags; that asks
 * keepPolling whether to go on and passes reports to addTag. Two atomic flags link the threads:
 * m_stop asks the loop to end, and m_daemonRunning tells when it has. writeKltrkTag stops a
 * running thread before the write and starts it again afterwards.
 */
#include "rfid/kl_rfid_reader.h"

#include "config/kl_config.h"
#include "utilities/kl_log.h"
#include "utilities/kl_text.h"

#include <cctype>
#include <system_error>

namespace {

constexpr auto kStopWait = std::chrono::seconds(2);
constexpr auto kWaitStep = std::chrono::milliseconds(10);
constexpr auto kPollPause = std::chrono::milliseconds(10);

}  // namespace

// The reader holds a reference to the clock, which must outlive it. Without the settings section
// m_parameters stays empty and lookups fall back to their defaults.
KL_RfidReader::KL_RfidReader(KL_Config* config, const KL_Clock& clock) : m_clock(clock), m_tagList(clock)
{
    if (config) {
        if (const auto section =
                config->m_config.get_child_optional("Configuration.UnprotectedParameters.RfidParameters"))
            m_parameters = *section;
    }
}

KL_RfidReader::~KL_RfidReader()
{
    // The concrete destructor has joined the thread already; this only guards
    // against a reader that never started one.
    shutdownDaemon();
    m_tagList.clear();
}

bool KL_RfidReader::connect()
{
    return false;
}

bool KL_RfidReader::disconnect()
{
    return false;
}

bool KL_RfidReader::accessPassword(std::uint32_t& password) const
{
    const std::string text = KL_ltrim(KL_rtrim(m_parameters.get<std::string>("AccessPassword", "00000000")));
    // Checked first because stoul would accept "0x12" and stop early in "12zz". Eight hex digits
    // also fit 32 bits: "000000ff" gives 255.
    bool valid = text.size() == 8;
    for (char c : text)
        valid = valid && std::isxdigit(static_cast<unsigned char>(c));
    if (!valid) {
        BOOST_LOG_TRIVIAL(error) << "The RFID tag access password setting is not 8 hexadecimal digits";
        return false;
    }
    password = static_cast<std::uint32_t>(std::stoul(text, nullptr, 16));
    return true;
}

void KL_RfidReader::joinEndedThread()
{
    if (m_tagThread.joinable())
        m_tagThread.join();
}

bool KL_RfidReader::startDaemon()
{
    if (m_daemonRunning)
        return true;
    if (!m_connected && !connect()) {
        BOOST_LOG_TRIVIAL(error) << "Failed to connect to the RFID reader";
        return false;
    }
    // Must be cleared before the thread starts, or the first keepPolling would end it at once.
    m_stop = false;
    BOOST_LOG_TRIVIAL(info) << "Starting the RFID reader daemon";
    // A previous thread has cleared its running flag as its last step.
    joinEndedThread();
    // Running from here: a thread slow to be scheduled must not look like
    // one that never started, or the next start would join it while it polls.
    m_daemonRunning = true;
    try {
        m_tagThread = std::thread(&KL_RfidReader::rfidDaemon, this);
    } catch (const std::system_error&) {
        m_daemonRunning = false;
        BOOST_LOG_TRIVIAL(error) << "Failed to start the RFID reader daemon";
        return false;
    }
    return true;
}

bool KL_RfidReader::stopDaemon()
{
    if (!m_daemonRunning)
        return true;
    BOOST_LOG_TRIVIAL(debug) << "Stopping the RFID reader daemon";
    m_stop = true;
    const auto deadline = m_clock.now() + kStopWait;
    while (m_daemonRunning && m_clock.now() < deadline)
        m_clock.sleepFor(kWaitStep);
    // After a timeout m_stop stays set, so the thread is still asked to end; once it has, a later
    // startDaemon or shutdownDaemon joins it.
    if (m_daemonRunning) {
        BOOST_LOG_TRIVIAL(info) << "Failed to stop the RFID reader daemon";
        return false;
    }
    joinEndedThread();
    BOOST_LOG_TRIVIAL(info) << "The RFID reader daemon is stopped";
    return true;
}

// Joins without a time limit if stopDaemon gives up after its 2 s. A concrete destructor has to
// call this first, because the thread runs that class's awaitTags.
void KL_RfidReader::shutdownDaemon()
{
    stopDaemon();
    m_stop = true;
    joinEndedThread();
}

void KL_RfidReader::rfidDaemon()
{
    BOOST_LOG_TRIVIAL(debug) << "Awaiting tags...";
    awaitTags([this] { return keepPolling(); }, [this](KL_TagReport report) { m_tagList.addTag(report); },
              [](const std::string& text) { BOOST_LOG_TRIVIAL(error) << "Error in awaitTags(): " << text; });
    m_stop = false;
    m_daemonRunning = false;
}

bool KL_RfidReader::keepPolling()
{
    if (m_stop || !m_connected)
        return false;
    m_tagList.expireTags();
    m_clock.sleepFor(kPollPause);
    // Tested again so that a stop request made during the pause prevents one more poll.
    return !m_stop && m_connected;
}

std::string KL_RfidReader::getTruckName()
{
    const auto tag = m_tagList.getKltrkTag(KL_TAG_TRUCK, "");
    return tag ? tag->id() : std::string();
}

int KL_RfidReader::writeKltrkTag(const KL_RfidTag& tag, const KL_ByteString& newEpc)
{
    m_lastWrittenTag.reset();
    // Matches the tag list's key rule: a TID of 5 bytes or more selects the tag by TID (mode 1), a
    // shorter one by EPC (mode 0).
    const bool byTid = tag.tid.size() > 4;
    const KL_ByteString& target = byTid ? tag.tid : tag.epc;

    const bool wasRunning = m_daemonRunning;
    if (wasRunning && !stopDaemon())
        return WRITE_DAEMON_NOT_STOPPED;

    if (!writeTag(target, tag.pc, newEpc, byTid ? 1 : 0)) {
        // A failed restart outranks a failed write: the result is then 18, not 17.
        if (wasRunning && !startDaemon())
            return WRITE_DAEMON_NOT_RESTARTED;
        return WRITE_FAILED;
    }
    // The written tag comes back under its new EPC at the next poll.
    m_tagList.clear();
    if (wasRunning && !startDaemon())
        return WRITE_DAEMON_NOT_RESTARTED;
    m_lastWrittenTag =
        std::make_unique<KL_RfidTag>(newEpc, KL_ByteString(), KL_ByteString(), KL_ByteString(), 0, m_clock.now());
    return WRITE_OK;
}

std::optional<KL_RfidTag> KL_RfidReader::lastWrittenTag() const
{
    if (!m_lastWrittenTag)
        return std::nullopt;
    return *m_lastWrittenTag;
}
