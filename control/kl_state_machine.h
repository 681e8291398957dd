#pragma once
// The capture state machine: the system's state, the capture id and result
// slots, the data of the current capture and the live data. Every state change
// goes through updateStateMachine, which applies the capture rules and
// rewrites the status document "/dev/shm/karlon/KarlonStatus.xml". Base of the
// daemon object.
#include "control/kl_daemon_state.h"
#include "utilities/kl_clock.h"
#include "utilities/kl_log.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/random/mersenne_twister.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/uuid/random_generator.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class KL_AuditTrail;
class KL_DimResult;
class KL_TcpServer;

// Namespace URI on the root of the system's XML documents and replies.
extern const char* const KL_XML_NAMESPACE;

class KL_StateMachine {
public:
    // clock: the one the daemon's waits go by (tests drive it).
    explicit KL_StateMachine(const KL_Clock& clock = KL_Clock::real());
    virtual ~KL_StateMachine();
    KL_StateMachine(const KL_StateMachine&) = delete;
    KL_StateMachine& operator=(const KL_StateMachine&) = delete;

    // Requests a state change and rewrites the status document. Call it
    // without m_smMutex held: it takes the mutex itself.
    void updateStateMachine(KL_DaemonState state);

    // The status document (root holding KLStatus); takes m_smMutex.
    boost::property_tree::ptree getStatusTree();
    // CapturedData content from the current members; caller holds m_smMutex.
    boost::property_tree::ptree getCapturedDataTree(bool images);
    // Caption lines of the captured low-resolution images; caller holds m_smMutex.
    std::vector<std::string> compileImageCaptions();

    static boost::property_tree::ptree newTagNode(const std::string& name, const std::string& value,
                                                  const std::string& source);
    // Writes the minimal STOPPED status document; false, with code
    // KL_ERROR_NOT_STORED and a message naming the file in the calling
    // thread's error slots, when it could not be written.
    static bool dumpStopStatus(int code, const std::string& message);
    // Status document kept in the slot of a capture, or an empty tree (with
    // the error in the calling thread's slots). Ids of 0 and below count back
    // from the last capture and are made absolute.
    static boost::property_tree::ptree getResultTree(int& captureId);
    // Slot folder text ("2/") of a capture id, or "" when a relative id
    // cannot be resolved.
    static std::string captidToSubdir(int& captureId);
    // The capture id a result look-up asks for: the text's leading integer,
    // or 0 (the last capture) when it has none. False for a number no
    // capture can have (outside int), with the error of an unknown id in the
    // calling thread's slots.
    static bool readCaptureId(const std::string& text, int& captureId);

    boost::shared_mutex m_smMutex;  // guards every member below; taken exclusively but by getStatusTree
    std::string m_serialNo;
    KL_DaemonState m_state = KL_DaemonState::starting;
    std::string m_extendedStatus;
    int m_errorCode = 0;
    std::string m_errorMessage;
    int m_captureId = 0;
    std::string m_slotFolder;  // "<capture id mod 5>/"
    std::string m_captureTime;
    std::string m_captureUuid;
    std::unique_ptr<KL_DimResult> m_dimResult;
    std::unique_ptr<KL_AuditTrail> m_auditTrail;  // set by the daemon object; null when disabled
    std::unique_ptr<KL_TcpServer> m_tcpServer;    // set by the daemon object, which frees it before its devices
    // Read by the daemon loops without the mutex.
    std::atomic<bool> m_stop{false};
    boost::property_tree::ptree m_liveData;
    boost::property_tree::ptree m_scaleData;
    boost::property_tree::ptree m_rfidTags;
    boost::property_tree::ptree m_captureDefinition;
    boost::property_tree::ptree m_dimensions;
    boost::property_tree::ptree m_tags;
    boost::property_tree::ptree m_itemPcd;
    boost::property_tree::ptree m_externalData;
    boost::property_tree::ptree m_images;
    boost::property_tree::ptree m_trackerImage;
    boost::property_tree::ptree m_temperatures;
    boost::property_tree::ptree m_lowResImages;
    boost::property_tree::ptree m_highResImages;
    boost::property_tree::ptree m_capturedData;

    // Files of the capture under way (from its IMAGING on) that could not be
    // written.
    std::vector<std::string> m_unstored;
    // Notes such a file; takes m_smMutex.
    void noteUnstored(const std::string& path);
    // What of the capture under way could not be stored, as a message naming
    // the first such file, or "" when everything was; forgets it. m_smMutex held.
    std::string takeUnstoredLocked();

protected:
    // Appends the audit record of the finished capture; m_smMutex and the
    // audit trail's lock held.
    bool appendAuditRecord();

    const KL_Clock& m_clock;

private:
    // A status document that cannot be written fails again at every state
    // change: logged once, then counted.
    KL_RepeatLog m_statusWriteLog{m_clock};

    // The status document; m_smMutex held.
    boost::property_tree::ptree statusTreeLocked();

    // Every status document built by updateStateMachine gets the next number
    // (under m_smMutex); the file is only ever replaced by a newer one.
    unsigned long long m_statusSeq = 0;
    std::mutex m_statusFileMutex;  // guards m_statusWritten and the writes of the file
    unsigned long long m_statusWritten = 0;

    boost::random::mt19937 m_engine;
    boost::uuids::basic_random_generator<boost::random::mt19937> m_uuidGen{&m_engine};
};
