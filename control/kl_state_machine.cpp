/*
 * Keeps the daemon's state and the data of its current capture, and publishes both as an XML
 * status document with a checksum. updateStateMachine() carries out a change of state: under
 * m_smMutex it numbers a new capture, adds the audit record of a finished one and builds the
 * document, then writes the files with that mutex released. A finished capture's document also
 * goes to one of five slot folders, picked by its id modulo 5, where getResultTree() finds it
 * until a later capture takes the slot. Files that could not be written are collected in
 * m_unstored for takeUnstoredLocked() to report.
 */
#include "control/kl_state_machine.h"

#include "control/kl_audit_trail.h"
#include "model/kl_dim_result.h"
#include "control/kl_tcp_server.h"
#include "utilities/kl_number_text.h"
#include "control/kl_thread_error.h"
#include "utilities/kl_log.h"
#include "utilities/kl_paths.h"
#include "utilities/kl_files.h"
#include "utilities/kl_text.h"
#include "utilities/kl_time.h"
#include "utilities/kl_xml.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

namespace pt = boost::property_tree;
namespace fs = boost::filesystem;

const char* const KL_XML_NAMESPACE = "http://www.karlon.com/kltracker";

namespace {

const char* const kStatusPath = "/dev/shm/karlon/KarlonStatus.xml";
const char* const kCaptureIdPath = "/data/karlon/klcaptureid";

KL_XmlSettings statusSettings()
{
    return KL_XmlSettings(' ', 0, "utf-8");
}

bool emptyTree(const pt::ptree& t)
{
    return t.empty() && t.data().empty();
}

// First line of the capture-id file as a number.
bool readCaptureIdFile(int& id)
{
    std::ifstream in(KL_Path(kCaptureIdPath));
    if (!in)
        return false;
    std::string line;
    std::getline(in, line);
    return KL_parseLeadingInt(line, id);
}

// Capture ids run from 1 to the largest int and then start again at 1: 0
// and negative ids count back from the last capture in result lookups.
int nextCaptureId(int id)
{
    // Tested before the addition, since INT_MAX + 1 has no defined result; 41 gives 42 and INT_MAX
    // gives 1.
    if (id >= INT_MAX || id < 0) {
        BOOST_LOG_TRIVIAL(warning) << "The capture Id wrapped around to 1";
        return 1;
    }
    return id + 1;
}

std::string documentText(const pt::ptree& tree, const KL_XmlSettings& settings)
{
    std::ostringstream out;
    pt::write_xml(out, tree, settings);
    return out.str();
}

}  // namespace

KL_StateMachine::KL_StateMachine(const KL_Clock& clock) : m_clock(clock)
{
    // Starts from empty error slots, because the last step of the constructor copies them into
    // m_errorCode and m_errorMessage: an error found there was raised on the way.
    KL_ThreadError::clearError();

    std::ifstream urandom("/dev/urandom", std::ios::binary);
    boost::random::mt19937::result_type seed = 0;
    if (urandom)
        urandom.read(reinterpret_cast<char*>(&seed), sizeof seed);
    m_engine.seed(seed);

    std::ifstream serial(KL_Path("/boot/device_info/serial_no"));
    if (serial) {
        std::getline(serial, m_serialNo);
    } else {
        BOOST_LOG_TRIVIAL(error) << "Couldn't find the system's serial number\n";
        m_serialNo = "MOLTRA";
    }

    // A slot folder that cannot be created leaves the object unusable; the
    // daemon object sees it as the error code of the state machine.
    for (int n = 0; n < 5; ++n) {
        const std::string slot = KL_Path("/dev/shm/karlon/") + std::to_string(n);
        boost::system::error_code ec;
        // create_directory() returning false without an error code means the folder is there by
        // now, which is no failure.
        if (!fs::exists(slot, ec) && !fs::create_directory(slot, ec) && ec) {
            BOOST_LOG_TRIVIAL(error) << "Failed to create the result slot " << slot << ": " << ec.message();
            KL_ThreadError::dispatchError(1, "Failed to create the result slot " + slot);
            break;
        }
    }

    boost::system::error_code ec;
    const std::string dataDir = KL_Path("/data/karlon");
    if (!fs::exists(dataDir, ec))
        fs::create_directory(dataDir, ec);
    int id = 0;
    if (readCaptureIdFile(id)) {
        if (id >= 0)
            m_captureId = id;
        else
            BOOST_LOG_TRIVIAL(error) << "Ignoring the negative capture Id " << id << " of " << KL_Path(kCaptureIdPath);
    }

    m_dimResult = std::make_unique<KL_DimResult>(std::string());
    updateStateMachine(KL_DaemonState::starting);
}

KL_StateMachine::~KL_StateMachine()
{
    m_dimResult.reset();
    // An object destroyed in another state leaves its last error in the status file under the word
    // for stopped, so readers do not go on seeing the state it was in.
    if (m_state != KL_DaemonState::stopped)
        dumpStopStatus(m_errorCode, m_errorMessage);
}

void KL_StateMachine::updateStateMachine(KL_DaemonState requested)
{
    KL_DaemonState state = requested;
    // Once m_stop is set, the state can move to stopping or stopped and nowhere else; other
    // requests return without writing a document.
    if (m_stop && state != KL_DaemonState::stopping && state != KL_DaemonState::stopped)
        return;

    // The audit trail's lock is taken before the state-machine mutex and for
    // a bounded time, so a trim of the trail never holds up the readers of
    // the state, nor the daemon for long.
    std::optional<KL_AuditTrailLock> auditLock;
    // The old state is not looked at yet, so a repeated remove takes the lock too, though it
    // appends nothing. The guard that append() makes on this thread shares this hold.
    if (m_auditTrail && state == KL_DaemonState::remove)
        auditLock.emplace(KL_AuditTrailLock::kWait, m_clock);

    bool finished = false;
    std::string slotFolder;
    int captureId = 0;
    int errorCode = 0;
    std::string errorMessage;
    pt::ptree capturedData;
    unsigned long long seq = 0;
    pt::ptree status;
    bool built = false;
    {
        std::unique_lock<boost::shared_mutex> lock(m_smMutex);
        const KL_DaemonState old = m_state;

        // Leaving dimensioning for another state gives the capture its id, slot, time and Uuid
        // together. With 41 as the last id the capture becomes 42 and its slot folder "2/".
        if (old == KL_DaemonState::dimensioning && state != KL_DaemonState::dimensioning) {
            m_captureId = nextCaptureId(m_captureId);
            int id = m_captureId;
            // A copy is passed because captidToSubdir() may rewrite its argument.
            m_slotFolder = captidToSubdir(id);
            m_unstored.clear();
            // Look-ups of 0 or negative ids count from the number in this file, so a failed write
            // is noted for the client; the capture itself goes on under its new id.
            if (!KL_replaceFile(KL_Path(kCaptureIdPath), std::to_string(m_captureId))) {
                BOOST_LOG_TRIVIAL(error) << "Failed to update the system's capture Id";
                m_unstored.push_back(KL_Path(kCaptureIdPath));
            }
            try {
                const fs::path slot = KL_Path("/dev/shm/karlon/") + std::to_string(m_captureId % 5);
                // Removes what the capture five ids earlier left, so capture 42 does not share
                // slot 2 with the files of 37.
                if (fs::exists(slot)) {
                    fs::remove_all(slot);
                    fs::create_directory(slot);
                }
            } catch (const std::exception&) {
                BOOST_LOG_TRIVIAL(debug) << "Failed to cleanup " << m_slotFolder;
            }
            m_captureTime = KL_DateTime();
            m_captureUuid = boost::uuids::to_string(m_uuidGen());
            // For remove the tree is built further down, with the images and after the audit
            // record. Other states get it now, without images, for the status document built
            // below.
            if (state != KL_DaemonState::remove)
                m_capturedData = getCapturedDataTree(false);
        }

        // A capture is finished once: a second remove in a row, or a return from sleeping or
        // recovering, adds no further audit record.
        if (state == KL_DaemonState::remove && old != KL_DaemonState::remove && old != KL_DaemonState::sleeping &&
            old != KL_DaemonState::recovering) {
            // With m_auditTrail set, auditLock holds a value here, since it was filled on the same
            // two conditions. The record goes to disk first; without it the capture is not
            // finished and gets no slot document.
            if (!m_auditTrail || (auditLock->locked() && appendAuditRecord())) {
                m_capturedData = getCapturedDataTree(true);
                finished = true;
            } else {
                // The request turns into a stop. The error enters the thread's slots before they
                // are copied below, so the status document shows it, and m_stop turns away later
                // requests for a working state.
                KL_ThreadError::dispatchError(1, "Failed to add an entry to the audit trail", pt::ptree());
                m_stop = true;
                state = KL_DaemonState::stopping;
            }
        }

        m_state = state;
        m_errorCode = KL_ThreadError::errorCode();
        m_errorMessage = KL_ThreadError::errorMessage();
        slotFolder = m_slotFolder;
        captureId = m_captureId;
        errorCode = m_errorCode;
        errorMessage = m_errorMessage;
        if (finished)
            capturedData = m_capturedData;
        // Built here, with the state it shows; written below in number order.
        seq = ++m_statusSeq;
        try {
            status = statusTreeLocked();
            built = true;
        } catch (const std::exception&) {
        }
    }
    auditLock.reset();

    const std::string statusPath = KL_Path(kStatusPath);
    std::vector<std::string> unsaved;
    if (built) {
        // Lets one writer in at a time now that m_smMutex is released. If document 8 is written
        // before 7, then 7 is not greater than m_statusWritten and is dropped, so the status file
        // does not fall back to an older state.
        std::lock_guard<std::mutex> files(m_statusFileMutex);
        // Each document is replaced whole or left as it was: a failure is
        // remembered and logged by its file.
        const auto write = [&](const std::string& path) {
            try {
                KL_writeXml(path, status, std::locale(), statusSettings());
                m_statusWriteLog.succeeded(path);
                return true;
            } catch (const std::exception&) {
                m_statusWriteLog.failed(path, "Failed to save status to " + path);
                unsaved.push_back(path);
                return false;
            }
        };
        // A document built after this one may already be in place.
        if (seq > m_statusWritten && write(statusPath))
            m_statusWritten = seq;
        // The number test does not apply here: this file belongs to one capture and is needed even
        // when the live document has moved on.
        if (finished)
            write(KL_Path("/dev/shm/karlon/" + slotFolder + "KarlonStatus.xml"));
    } else {
        BOOST_LOG_TRIVIAL(error) << "Failed to save status to " << statusPath;
    }
    // What a capture's client and the result look-ups read.
    if (state == KL_DaemonState::imaging || state == KL_DaemonState::remove)
        for (const std::string& path : unsaved)
            noteUnstored(path);

    if (finished) {
        pt::ptree doc;
        doc.add_child("CapturedData", capturedData);
        BOOST_LOG_TRIVIAL(info) << "Dimensioner returned " << errorCode << " [" << errorMessage << "]\n"
                                << documentText(doc, KL_XmlSettings('\t', 1, "utf-8"));
        BOOST_LOG_TRIVIAL(debug) << "State: " << state << " (CaptureId: " << captureId << ")";
    } else {
        BOOST_LOG_TRIVIAL(debug) << "State: " << state;
    }
}

pt::ptree KL_StateMachine::getStatusTree()
{
    // Only reads: every client asking for the status at once reads at once.
    boost::shared_lock<boost::shared_mutex> lock(m_smMutex);
    return statusTreeLocked();
}

// Needs m_smMutex held by the caller; a shared hold is enough, as nothing is changed.
pt::ptree KL_StateMachine::statusTreeLocked()
{
    pt::ptree status;
    status.put("<xmlattr>.xmlns", KL_XML_NAMESPACE);
    status.put("<xmlattr>.Version", "2.0");
    status.put("<xmlattr>.Status", KL_stateWord(m_state));
    status.put("<xmlattr>.CaptureId", m_captureId);
    status.put("<xmlattr>.ExtendedStatus", KL_rtrim(m_extendedStatus));
    status.put("<xmlattr>.OutOfBounds", m_dimResult ? m_dimResult->m_outOfBounds : 0);
    status.add("DateTime", KL_DateTime());
    status.add("SerialNo", m_serialNo);
    pt::ptree error;
    error.put("<xmlattr>.Code", m_errorCode);
    error.put("<xmlattr>.Message", m_errorMessage);
    status.add_child("Error", error);
    if (!m_liveData.empty() && m_state != KL_DaemonState::stopped)
        status.add_child("LiveData", m_liveData);
    if (m_state == KL_DaemonState::remove || m_state == KL_DaemonState::configuring ||
        m_state == KL_DaemonState::imaging)
        status.add_child("CapturedData", m_capturedData);
    pt::ptree doc;
    doc.add_child("KLStatus", status);
    // The Crc node is added after the sum is taken, so the sum covers the document without it.
    const std::string crc = KL_GetCrc32(doc);
    doc.get_child("KLStatus").add("Crc", crc);
    return doc;
}

// Builds two forms: without images for the audit record and a capture still under way, with them
// for the finished one. Empty parts are left out, except Dimensions and, in the image form,
// TrackerImage, which then has an empty Url. It takes no lock; updateStateMachine() calls it with
// m_smMutex held.
pt::ptree KL_StateMachine::getCapturedDataTree(bool images)
{
    pt::ptree data;
    const auto name = m_captureDefinition.get_optional<std::string>("<xmlattr>.Name");
    data.put("<xmlattr>.CaptureDefinitionName", name ? *name : std::string("None"));
    data.put("<xmlattr>.CaptureId", m_captureId);
    data.put("<xmlattr>.Uuid", m_captureUuid);
    data.add("DateTime", m_captureTime);
    if (!emptyTree(m_tags))
        data.add_child("Tags", m_tags);
    if (!emptyTree(m_scaleData))
        data.add_child("ScaleData", m_scaleData);
    if (!emptyTree(m_rfidTags))
        data.add_child("RfidTags", m_rfidTags);
    data.add_child("Dimensions", m_dimensions);
    if (!emptyTree(m_externalData))
        data.add_child("ExternalData", m_externalData);
    if (images) {
        if (emptyTree(m_trackerImage)) {
            pt::ptree tracker;
            tracker.put("<xmlattr>.Url", "");
            data.add_child("TrackerImage", tracker);
        } else {
            data.add_child("TrackerImage", m_trackerImage);
        }
        if (!emptyTree(m_images))
            data.add_child("Images", m_images);
        if (!emptyTree(m_lowResImages))
            data.add_child("LowResImages", m_lowResImages);
        if (!emptyTree(m_highResImages))
            data.add_child("HighResImages", m_highResImages);
        if (!emptyTree(m_itemPcd))
            data.add_child("ItemPcd", m_itemPcd);
    }
    if (!emptyTree(m_temperatures))
        data.add_child("Temperatures", m_temperatures);
    return data;
}

// Turns the markings made visible in the capture definition into caption lines, in the fixed order
// of the tests below. A marking without a Visible attribute counts as hidden, and a definition
// without markings gives no lines.
std::vector<std::string> KL_StateMachine::compileImageCaptions()
{
    std::vector<std::string> lines;
    const auto markings = m_captureDefinition.get_child_optional("LowResImages.Markings");
    if (!markings)
        return lines;
    auto visible = [&](const char* name) {
        return KL_strToBool(markings->get<std::string>(std::string(name) + ".<xmlattr>.Visible", "false"));
    };
    auto intOf = [](const std::string& text) {
        int v = 0;
        return KL_parseInt(text, v) ? v : 0;
    };
    if (visible("DateTimeStamp"))
        lines.push_back(KL_DateTime());
    if (visible("ScanId"))
        lines.push_back("Scan: " + std::to_string(m_captureId));
    if (visible("SerialNumber"))
        lines.push_back("S/N: " + m_serialNo);
    if (visible("Dimensions")) {
        // Length 48, Width 40 and Height 52 without a unit give "Dims (LxWxH): 48 x 40 x 52 (in)";
        // a missing size shows as 0.
        lines.push_back("Dims (LxWxH): " + m_dimensions.get<std::string>("Length", "0") + " x " +
                        m_dimensions.get<std::string>("Width", "0") + " x " +
                        m_dimensions.get<std::string>("Height", "0") + " (" +
                        m_dimensions.get<std::string>("<xmlattr>.DimUnit", "in") + ")");
        std::string flags;
        if (intOf(m_dimensions.get<std::string>("<xmlattr>.Oversize", "0")) > 0)
            flags += "[Oversize] ";
        if (intOf(m_dimensions.get<std::string>("<xmlattr>.Undersize", "0")) > 0)
            flags += "[Undersize]";
        if (!flags.empty())
            lines.push_back(flags);
    }
    if (visible("Indicators")) {
        const int o = intOf(m_dimensions.get<std::string>("<xmlattr>.OutOfBounds", "0"));
        const bool u = KL_strToBool(m_dimensions.get<std::string>("<xmlattr>.UnknownDimensions", "false"));
        if (o != 0 || u) {
            std::string line;
            if (u)
                line += "[Unknown dim.] ";
            // Bit 0x10 wins over the others: 18 (0x12) gives "[Out of bounds]", 2 gives "[Off
            // center]". With unknown dimensions as well, both texts share the line.
            if (o & 0x10)
                line += "[Out of bounds]";
            else if (o != 0)
                line += "[Off center]";
            lines.push_back(line);
        }
    }
    if (visible("Weight")) {
        const std::string weight = m_scaleData.get<std::string>("DisplayWeight", "");
        if (!weight.empty())
            lines.push_back("Weight: " + weight);
    }
    if (visible("Barcodes")) {
        const std::string barcode = m_externalData.get<std::string>("Barcode.TextData", "");
        if (!barcode.empty())
            lines.push_back("Barcode: " + barcode);
    }
    return lines;
}

pt::ptree KL_StateMachine::newTagNode(const std::string& name, const std::string& value, const std::string& source)
{
    pt::ptree tag;
    tag.put("<xmlattr>.Name", name);
    tag.put("<xmlattr>.Value", value);
    if (!source.empty())
        tag.put("<xmlattr>.Source", source);
    return tag;
}

// Takes m_smMutex itself, which is not recursive, so a caller must not hold it;
// updateStateMachine() calls it after its locked block. A path already listed is not added again,
// which keeps the count in the message right.
void KL_StateMachine::noteUnstored(const std::string& path)
{
    std::unique_lock<boost::shared_mutex> lock(m_smMutex);
    if (std::find(m_unstored.begin(), m_unstored.end(), path) == m_unstored.end())
        m_unstored.push_back(path);
}

// The caller must hold m_smMutex exclusively, since the list is emptied and a failure is thus
// reported once. Three paths give the first one "and 2 other files", two give "and 1 other file".
std::string KL_StateMachine::takeUnstoredLocked()
{
    if (m_unstored.empty())
        return std::string();
    std::string text = "Failed to store the result of capture " + std::to_string(m_captureId) + ": could not write " +
                       m_unstored.front();
    if (m_unstored.size() > 1)
        text += " and " + std::to_string(m_unstored.size() - 1) + " other file" + (m_unstored.size() > 2 ? "s" : "");
    m_unstored.clear();
    return text;
}

// Builds its document from the arguments without reading the capture's members, so it carries no
// serial number or capture data. A failed write gives false, with KL_ERROR_NOT_STORED in the
// thread's error slots.
bool KL_StateMachine::dumpStopStatus(int code, const std::string& message)
{
    BOOST_LOG_TRIVIAL(info) << "Dumping " << KL_DaemonState::stopped << " status with err " << code << " - " << message;
    const std::string path = KL_Path(kStatusPath);
    try {
        pt::ptree status;
        status.put("<xmlattr>.xmlns", KL_XML_NAMESPACE);
        status.put("<xmlattr>.Version", "2.0");
        status.put("<xmlattr>.Status", KL_stateWord(KL_DaemonState::stopped));
        status.add("DateTime", KL_DateTime());
        pt::ptree error;
        error.put("<xmlattr>.Code", code);
        error.put("<xmlattr>.Message", message);
        status.add_child("Error", error);
        pt::ptree doc;
        doc.add_child("KLStatus", status);
        const std::string crc = KL_GetCrc32(doc);
        doc.get_child("KLStatus").add("Crc", crc);
        KL_writeXml(path, doc, std::locale(), statusSettings());
        return true;
    } catch (const std::exception&) {
        BOOST_LOG_TRIVIAL(error) << "Failed to save status to " << path;
        KL_ThreadError::dispatchError(KL_ERROR_NOT_STORED, "Failed to save status to " + path, pt::ptree());
        return false;
    }
}

// An id of 0 or below counts back from the last capture and is replaced in the caller's variable
// by the id it stands for. With 42 in the file, 0 becomes 42 in "2/" and -2 becomes 40 in "0/".
// Returns "" when the file cannot be read or the sum does not fit an int.
std::string KL_StateMachine::captidToSubdir(int& captureId)
{
    if (captureId <= 0) {
        int last = 0;
        if (!readCaptureIdFile(last))
            return std::string();
        const long long absolute = static_cast<long long>(captureId) + last;
        if (absolute < INT_MIN || absolute > INT_MAX)
            return std::string();
        captureId = static_cast<int>(absolute);
    }
    return std::to_string(captureId % 5) + "/";
}

// Text that starts with no number asks for the last capture and gives 0 and true. A number too
// large for an int gives false and an error that quotes it, so it is not mistaken for the last
// capture.
bool KL_StateMachine::readCaptureId(const std::string& text, int& captureId)
{
    captureId = 0;
    if (KL_parseLeadingInt(text, captureId))
        return true;
    // Leading blanks, a sign and digits: the number that did not fit.
    size_t begin = 0;
    while (begin < text.size() && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    size_t end = begin;
    if (end < text.size() && (text[end] == '-' || text[end] == '+'))
        ++end;
    const size_t digits = end;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
        ++end;
    captureId = 0;
    if (end == digits)
        return true;  // no number: the last capture
    // The message drops a plus sign but keeps a minus: " +99999999999" is quoted as 99999999999.
    if (text[begin] == '+')
        ++begin;
    KL_ThreadError::dispatchError(1, "Failed to find Capture ID " + text.substr(begin, end - begin), pt::ptree());
    return false;
}

pt::ptree KL_StateMachine::getResultTree(int& captureId)
{
    const std::string folder = captidToSubdir(captureId);
    pt::ptree doc;
    if (KL_readXmlFile(KL_Path("/dev/shm/karlon/" + folder + "KarlonStatus.xml"), doc)) {
        int stored = 0;
        // Slots are reused, so the id inside the document is compared: with 42 in slot 2, a
        // request for 37 reads the same file and is refused. captidToSubdir() has already turned a
        // relative id into the one it stands for.
        if (KL_parseInt(doc.get<std::string>("KLStatus.<xmlattr>.CaptureId", "0"), stored) && stored == captureId)
            return doc;
    }
    KL_ThreadError::dispatchError(1, "Failed to find Capture ID " + std::to_string(captureId), pt::ptree());
    return pt::ptree();
}

// Needs m_auditTrail set and m_smMutex held, as it reads the capture's members. SerialNo is added
// here because getCapturedDataTree() leaves it out.
bool KL_StateMachine::appendAuditRecord()
{
    pt::ptree record = getCapturedDataTree(false);
    record.add("SerialNo", m_serialNo);
    return m_auditTrail->append(record);
}
