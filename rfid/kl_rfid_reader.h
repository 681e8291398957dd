#pragma once
// The RFID reader of the dimensioning daemon: identifies the forklift truck
// by its UHF tag and writes (enrols) truck tags.
//
// Use:
//   std::unique_ptr<KL_RfidReader> reader = KL_RfidReader::fetchRfidReader(config);  // connected, or null
//   reader->startDaemon();          // tag thread: polls the reader, keeps tagList()
//   reader->getTruckName();         // Id of the truck tag in view
//   reader->tagList().getTagListTree();
//   reader->writeKltrkTag(tag, KL_RfidTag::epcEncode(...));  // pauses the tag thread
//   reader->stopDaemon();
//   delete reader;                  // joins the tag thread, then closes the device
//
// startDaemon, stopDaemon and writeKltrkTag are called from one thread (the
// dimensioning daemon's); the tag list may be read from any thread.
#include "rfid/kl_rfid_tag.h"
#include "utilities/kl_clock.h"

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

class KL_Config;

class KL_RfidReader {
public:
    // Tag wait callbacks: true from stop() means polling goes on.
    using StopFn = std::function<bool()>;
    using TagFn = std::function<void(KL_TagReport)>;
    using ErrorFn = std::function<void(const std::string&)>;

    // writeKltrkTag results.
    enum WriteResult {
        WRITE_OK = 0,
        WRITE_DAEMON_NOT_STOPPED = 16,
        WRITE_FAILED = 17,
        WRITE_DAEMON_NOT_RESTARTED = 18
    };

    // The first reader of the configured ReaderType that connects (LLRP, then
    // Yanzeo for "AUTO"); null for "NONE", an unknown type or no reader. The
    // caller owns it; its waits and the tags' expiry run on the clock.
    static std::unique_ptr<KL_RfidReader> fetchRfidReader(KL_Config* config, const KL_Clock& clock = KL_Clock::real());

    // Copies Configuration.UnprotectedParameters.RfidParameters once.
    explicit KL_RfidReader(KL_Config* config, const KL_Clock& clock = KL_Clock::real());
    virtual ~KL_RfidReader();
    KL_RfidReader(const KL_RfidReader&) = delete;
    KL_RfidReader& operator=(const KL_RfidReader&) = delete;

    virtual bool connect();
    virtual bool disconnect();
    // Polls the device until stop() returns false; one onTag call per tag
    // reported, onError for a failed poll. False at once when not connected.
    virtual bool awaitTags(StopFn stop, TagFn onTag, ErrorFn onError) = 0;
    // Writes newEpc into the one tag whose EPC (mode 0) or TID (mode 1) is
    // target. Only called while the tag thread is stopped.
    virtual bool writeTag(const KL_ByteString& target, const KL_ByteString& pc, const KL_ByteString& newEpc,
                          int mode) = 0;

    // Starts the tag thread (connecting first when needed); true when it runs.
    bool startDaemon();
    // Asks the tag thread to end and waits up to 2 s; true when it has ended.
    bool stopDaemon();
    // Id of the truck tag in view, empty when there is none.
    std::string getTruckName();
    // Writes newEpc into the tag (a copy taken from the tag list), pausing the
    // tag thread around the write; a WriteResult. On success the tag list is
    // emptied and lastWrittenTag() describes the new EPC.
    int writeKltrkTag(const KL_RfidTag& tag, const KL_ByteString& newEpc);

    KL_ActiveRfidTagList& tagList() { return m_tagList; }
    std::optional<KL_RfidTag> lastWrittenTag() const;
    // Text of the last failed tag write (LLRP reader), empty when none.
    const std::string& errorText() const { return m_errorText; }
    bool isConnected() const { return m_connected; }
    bool isDaemonRunning() const { return m_daemonRunning; }

protected:
    // The tag access password of the settings (`AccessPassword`, 8 hex
    // digits, default 00000000). False, logged without the value, when the
    // setting is malformed. Never log the password.
    bool accessPassword(std::uint32_t& password) const;

    // For the concrete destructors: stops the tag thread and joins it, however
    // long its last poll takes, so it never outlives the device it uses.
    void shutdownDaemon();

    const KL_Clock& clock() const { return m_clock; }

    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_daemonRunning{false};
    boost::property_tree::ptree m_parameters;
    std::string m_errorText;

private:
    void rfidDaemon();
    bool keepPolling();
    void joinEndedThread();

    const KL_Clock& m_clock;
    KL_ActiveRfidTagList m_tagList;
    std::thread m_tagThread;
    std::atomic<bool> m_stop{false};
    std::unique_ptr<KL_RfidTag> m_lastWrittenTag;
};
