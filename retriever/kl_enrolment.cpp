// Truck enrolment (writing a truck tag or blanking a tag), the tags in view
// and the target check of the pallet dimensioner.
#include "retriever/kl_pallet_retriever.h"

#include "config/kl_config.h"
#include "control/kl_thread_error.h"
#include "dimensioning/kl_forklift_dim.h"
#include "rfid/kl_rfid_reader.h"
#include "sensors/kl_sensor_cluster.h"
#include "utilities/kl_number_text.h"
#include "utilities/kl_paths.h"
#include "utilities/kl_text.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/log/trivial.hpp>

#include <mutex>
#include <sstream>

namespace pt = boost::property_tree;

namespace {

const char* const kNoReader = "Truck enrollment requires an RFID reader";

// Results of an enrolment besides the reader's own write results.
enum {
    // These share one int with the reader's WRITE_ results, and resultMessage() switches over
    // both, so a new value must differ from each of those.
    kEnrollOk = 0,
    kTooManyTags = 11,
    kTooManyBlankTags = 12,
    kTagNotFound = 13,
    kEncodingFailure = 15,
    // Has no case of its own in resultMessage(): its text comes from the default branch, which
    // takes any code above 100 as a failed markers analysis.
    kAnalysisFailed = 101,
};

// The daemon serves a hand-over within a pass or two; a client gives up
// after this long without an answer.
constexpr std::chrono::seconds kEnrollAnswerWait{30};

// Only WRITE_FAILED makes use of readerError; the other codes have a fixed text.
std::string resultMessage(int code, const std::string& readerError)
{
    switch (code) {
    case kEnrollOk:
        return "";
    case kTooManyTags:
        return "Too many RFID tags to pick from";
    case kTooManyBlankTags:
        return "Too many blank RFID tags to pick from";
    case kTagNotFound:
        return "RFID tag not found";
    case kEncodingFailure:
        return "Fork tag encoding failure";
    case KL_RfidReader::WRITE_DAEMON_NOT_STOPPED:
        return "Failed to pause RFID daemon";
    case KL_RfidReader::WRITE_FAILED:
        return readerError.empty() ? "Failed to write RFID tag" : "Failed to write RFID tag: " + readerError;
    case KL_RfidReader::WRITE_DAEMON_NOT_RESTARTED:
        return "Failed to resume RFID daemon";
    default:
        return code > 100 ? "Markers descriptors analysis failed" : "Unspecified";
    }
}

// Three integers separated by blanks; false when the text holds fewer.
bool parseDescriptor(const std::string& text, int& distance, int& markersY, int& markersZ)
{
    // "120 35 -40" gives distance 120, markersY 35 and markersZ -40; text after the third word is
    // ignored. When a later word is no integer, the earlier outputs may already be set, so the
    // caller must not use them after false.
    std::istringstream in(text);
    std::string words[3];
    for (std::string& word : words)
        if (!(in >> word))
            return false;
    return KL_parseInt(words[0], distance) && KL_parseInt(words[1], markersY) && KL_parseInt(words[2], markersZ);
}

}  // namespace

bool KL_PalletRetriever::checkTarget(std::string target)
{
    // An empty target addresses nobody in particular and is accepted.
    if (target.empty())
        return true;
    if (m_rfidReader) {
        // The truck reported last (for 30 s after its last report), or any
        // truck tag in view.
        const std::string truck = boost::algorithm::to_upper_copy(target);
        KL_ActiveRfidTagList& tags = m_rfidReader->tagList();
        if (tags.lastTruckId() == truck || tags.getKltrkTag(KL_TAG_TRUCK, truck))
            return true;
    }
    // Gets the target as it was spelled; the upper-case copy serves only the comparison with truck
    // tags.
    return KL_Config::checkTarget(target);
}

bool KL_PalletRetriever::getActiveTags(pt::ptree& tags)
{
    if (!m_rfidReader) {
        KL_ThreadError::dispatchError(1, kNoReader);
        return false;
    }
    tags = m_rfidReader->tagList().getTagListTree();
    return true;
}

// Runs on a client's thread and hands the work to the daemon thread through m_enrollState: idle to
// requested here, requested to in progress and back to idle in enrollmentStep(). The returned tree
// is empty on failure, with the reason in the error dispatched.
pt::ptree KL_PalletRetriever::triggerEnrollment(pt::ptree& request)
{
    if (!m_rfidReader) {
        KL_ThreadError::dispatchError(1, kNoReader, pt::ptree());
        return pt::ptree();
    }
    // Only the dimensioning daemon's passes carry an enrolment out.
    if (!m_running || m_daemonMode != 0) {
        KL_ThreadError::dispatchError(1,
                                      "Truck enrollment requires the retriever's daemon running in dimensioning mode");
        return pt::ptree();
    }

    // Held until the answer has been read: there is a single request slot and a single result, so
    // a second client waits here for its turn.
    std::lock_guard<std::mutex> one(m_enrollMutex);
    m_enrollRequest = request;
    // The release store must follow the copy of the request: the daemon's exchange acquires it and
    // then reads m_enrollRequest without a lock.
    m_enrollState.store(kEnrollRequested, std::memory_order_release);
    const auto deadline = m_clock.now() + kEnrollAnswerWait;
    bool answered = false;
    for (;;) {
        m_clock.sleepFor(std::chrono::milliseconds(300));
        if (m_enrollState.load(std::memory_order_acquire) == kEnrollIdle) {
            answered = true;
            break;
        }
        // Withdrawn unless the daemon has begun it: then it ends in this pass.
        if (!m_running || m_clock.now() >= deadline) {
            // Set anew on each round because a failed exchange overwrites it with the state found.
            // Failure means the daemon has taken the request, so the loop goes on past the
            // deadline until the state is idle again; success means the daemon can no longer start
            // it.
            int requested = kEnrollRequested;
            if (m_enrollState.compare_exchange_strong(requested, kEnrollIdle, std::memory_order_acq_rel))
                break;
        }
    }
    if (!answered) {
        BOOST_LOG_TRIVIAL(warning) << "The truck enrollment got no answer from the daemon";
        KL_ThreadError::dispatchError(1, "Truck enrollment was not carried out by the retriever's daemon");
        return pt::ptree();
    }

    // The acquire load that saw idle makes this plain field readable: the daemon stored it before
    // its release.
    const int code = m_enrollResult;
    pt::ptree error;
    error.put("<xmlattr>.Code", code);
    error.put("<xmlattr>.Message", resultMessage(code, m_rfidReader->errorText()));
    pt::ptree written;
    if (code != kEnrollOk) {
        // A failure reports the tags in view, so that the client can see what there was to pick
        // from.
        error.put_child("RfidTags", m_rfidReader->tagList().getTagListTree());
    } else if (auto tag = m_rfidReader->lastWrittenTag()) {
        written = tag->tree;
    }
    KL_ThreadError::clearError();
    KL_ThreadError::dispatchError(code, error.get<std::string>("<xmlattr>.Message"), error);
    return written;
}

// Called at the end of a daemon pass. A pass that returns early, as one does while recovering,
// leaves the request waiting.
void KL_PalletRetriever::enrollmentStep()
{
    int requested = kEnrollRequested;
    if (!m_enrollState.compare_exchange_strong(requested, kEnrollInProgress, std::memory_order_acq_rel))
        return;
    // The result has to be in place before idle is published, since the client reads it as soon as
    // it sees that state.
    m_enrollResult = enroll(m_enrollRequest);
    m_enrollState.store(kEnrollIdle, std::memory_order_release);
}

// An empty TruckId asks for a blanked tag, any other for a truck tag. The return value is one of
// the codes above or the reader's write result, passed on unchanged.
int KL_PalletRetriever::enroll(const pt::ptree& request)
{
    if (!m_rfidReader)
        return kTagNotFound;
    KL_ActiveRfidTagList& tags = m_rfidReader->tagList();
    const std::string match = request.get<std::string>("TagMatchData", "");
    const std::string truckId = request.get<std::string>("TruckId", "");

    std::optional<KL_RfidTag> tag;
    KL_ByteString epc;
    if (truckId.empty()) {
        // Blank whatever tag is meant, of any type.
        if (!match.empty()) {
            tag = tags.getMatchingTag(match);
        } else {
            const std::vector<KL_RfidTag> inView = tags.getTags();
            // Without match data only a lone tag is unambiguous: two in view give kTooManyTags,
            // none gives kTagNotFound.
            if (inView.size() > 1)
                return kTooManyTags;
            if (inView.size() == 1)
                tag = inView.front();
        }
        if (!tag)
            return kTagNotFound;
        epc = KL_RfidTag::epcEncode(0, "", 0, 0, 0, 0);
    } else {
        const std::string hand =
            KL_ltrim(KL_rtrim(boost::algorithm::to_lower_copy(request.get<std::string>("Handedness", "left"))));
        // Anything but "right" or "1" counts as left, an unknown word included; " Right " is
        // trimmed and lowered first and gives 1.
        int handedness = hand == "right" || hand == "1" ? 1 : 0;
        int distance = 0, markersY = 0, markersZ = 0;
        const std::string descriptor = request.get<std::string>("MarkersDescriptor", "");
        if (descriptor.empty()) {
            // Handedness goes in by reference, so the estimate can replace the request's value;
            // with a descriptor in the request, that value stands.
            if (!measureMarkers(distance, markersY, markersZ, handedness))
                return kAnalysisFailed;
        } else if (!parseDescriptor(descriptor, distance, markersY, markersZ)) {
            BOOST_LOG_TRIVIAL(error) << "The markers descriptor \"" << descriptor << "\" is not three integers";
            return kEncodingFailure;
        }
        if (!match.empty()) {
            tag = tags.getMatchingTag(match);
        } else {
            // Only blank tags are counted, so tags of other trucks in view do not stand in the
            // way. Match data skips this test.
            if (tags.getNbTags(KL_TAG_BLANK) > 1)
                return kTooManyBlankTags;
            tag = tags.getKltrkTag(KL_TAG_BLANK, "");
        }
        if (!tag)
            return kTagNotFound;
        epc = KL_RfidTag::epcEncode(1, truckId, distance, markersY, markersZ, handedness);
    }
    // An empty code means the values could not be encoded; nothing has been written to the tag
    // yet.
    if (epc.empty())
        return kEncodingFailure;
    return m_rfidReader->writeKltrkTag(*tag, epc);
}

// Takes m_configMutex itself, so the caller must not hold it. A false return becomes
// kAnalysisFailed in enroll().
bool KL_PalletRetriever::measureMarkers(int& distance, int& markersY, int& markersZ, int& handedness)
{
    BOOST_LOG_TRIVIAL(info) << "Markers descriptors will be analyzed from the sensor data";
    KL_SensorCluster* cluster = m_sensorCluster.get();
    if (!cluster || !m_forkliftDim)
        return false;
    // An ifm pass grabs only the tracking camera: the markers need every one.
    if (cluster->family == KL_CameraFamily::ifm && !cluster->grabDataFrame(0, 0)) {
        BOOST_LOG_TRIVIAL(error) << "A sensor is not responding";
        return false;
    }
    cluster->exportDataToDisk(KL_Path("/dev/shm/karlon/"));
    {
        std::lock_guard<std::mutex> config(m_configMutex);
        refreshDimSettings();
    }
    if (!m_forkliftDim->estimateMarkersDescriptor(&distance, &markersY, &markersZ, &handedness, false))
        return false;
    BOOST_LOG_TRIVIAL(info) << "Estimated: markersD = " << distance << ", markersY = " << markersY
                            << ", markersZ = " << markersZ << (handedness ? " (Right-handed)" : " (Left handed)");
    return true;
}
