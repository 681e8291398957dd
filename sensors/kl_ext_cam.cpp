/*
 * Keeps the latest frames of network video streams in memory and writes the one nearest a wanted
 * time as a JPEG file. KL_ExtCam makes one KL_cvImgBuffer per configured camera that answers, and
 * each buffer runs a thread that grabs frames and, while recording is on, stores them with a stamp
 * in a ring. Buffer and thread share a State, whose lock guards the ring and the clock and whose
 * generation number shuts out a thread that was given up. A picture is cloned from the ring under
 * the lock and encoded after it is released; without a running thread, saveFrame opens the stream
 * itself.
 */
#include "sensors/kl_ext_cam.h"

#include "sensors/kl_media.h"
#include "utilities/kl_log.h"
#include "utilities/kl_paths.h"
#include "utilities/kl_files.h"
#include "utilities/kl_text.h"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <system_error>

using boost::property_tree::ptree;
using Steady = std::chrono::steady_clock;

namespace {

const char* const kStreamSuffix = "?resolution=800x600&fps=10";
// Failed rounds in a row before the thread gives up; one good round refills it.
const int kGrabBudget = 10;
const auto kRetryPause = std::chrono::milliseconds(10);
// Longest time stopDaemon blocks on a thread that does not end.
const auto kStopWait = std::chrono::milliseconds(200);
// A grab this quick returned a frame that was already waiting in the stream.
const auto kQueuedGrab = std::chrono::nanoseconds(2999999);
// A wanted stamp further than this after the newest frame asks for the newest.
const uint64_t kFutureMs = 10000;
const uint64_t kFirstCheckMs = 30000;

// While it lives OpenCV logs nothing. Its back ends report a stream they
// cannot open with the whole address in their own log lines, credentials
// included. Opens may overlap: the first sets the level, the last restores it.
class QuietOpenCvLog {
public:
    QuietOpenCvLog()
    {
        std::lock_guard<std::mutex> g(s_lock);
        // Only the first user saves the level: a second would read back the silent level, and
        // restoring that would leave logging off for good.
        if (s_users++ == 0)
            s_saved = cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    }
    ~QuietOpenCvLog()
    {
        std::lock_guard<std::mutex> g(s_lock);
        if (--s_users == 0)
            cv::utils::logging::setLogLevel(s_saved);
    }
    QuietOpenCvLog(const QuietOpenCvLog&) = delete;
    QuietOpenCvLog& operator=(const QuietOpenCvLog&) = delete;

private:
    static std::mutex s_lock;
    static int s_users;
    static cv::utils::logging::LogLevel s_saved;
};
std::mutex QuietOpenCvLog::s_lock;
int QuietOpenCvLog::s_users = 0;
cv::utils::logging::LogLevel QuietOpenCvLog::s_saved = cv::utils::logging::LOG_LEVEL_WARNING;

// Opens a stream with any back end; the library's errors become a failure.
bool openStream(KL_VideoCapture& capture, const std::string& address)
{
    // Stays null when masking changes nothing, so OpenCV still logs for addresses without
    // credentials. The catch below also uses it to decide whether the exception text may be
    // logged.
    std::unique_ptr<QuietOpenCvLog> quiet;
    if (KL_maskStreamAddress(address) != address)
        quiet.reset(new QuietOpenCvLog());
    try {
        return capture.open(address);
    } catch (const std::exception& e) {
        // The library's message may quote the address, credentials and all.
        BOOST_LOG_TRIVIAL(debug) << "Video capture: " << (quiet ? "failed to open the stream" : e.what());
        return false;
    }
}

// Replaces the file with the frame as a JPEG image.
bool writeJpeg(const std::string& file, const cv::Mat& frame)
{
    try {
        std::vector<uchar> encoded;
        // The image is encoded in memory first, so a failed encoding never touches the existing
        // file.
        return KL_imencode(".jpg", frame, encoded) && KL_replaceFile(file, std::string(encoded.begin(), encoded.end()));
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(debug) << "JPEG encoder: " << e.what();
        return false;
    }
}

}  // namespace

std::string KL_maskStreamAddress(const std::string& address)
{
    return KL_maskUrlCredentials(address);
}

bool KL_isSafeCameraName(const std::string& name)
{
    // Names become parts of file names. Refusing a leading dot rules out "." and "..", and the
    // character list below has no slash, so a name cannot lead to another folder.
    if (name.empty() || name.size() > 64 || name[0] == '.')
        return false;
    for (unsigned char ch : name) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                        ch == '-' || ch == '.';
        if (!ok)
            return false;
    }
    return true;
}

// Returns -1 when no slot has been filled. Slots need not be in time order, so all are compared;
// on a tie the lower slot wins: stamps 100 and 200 with t = 150 give slot 0.
int KL_nearestFrameSlot(const std::vector<cv::Mat>& frames, const std::vector<uint64_t>& stamps, uint64_t t)
{
    int best = -1;
    uint64_t bestDelta = 0;
    for (size_t i = 0; i < frames.size() && i < stamps.size(); ++i) {
        if (frames[i].empty())
            continue;  // never filled
        // Subtracts the smaller from the larger, because an unsigned difference below zero would
        // wrap to a huge value.
        const uint64_t delta = stamps[i] > t ? stamps[i] - t : t - stamps[i];
        if (best < 0 || delta < bestDelta) {
            best = static_cast<int>(i);
            bestDelta = delta;
        }
    }
    return best;
}

// What the frame thread shares with the buffer. The thread holds it too, so
// a thread that outlives a timed-out stop (stuck in the stream) still owns
// everything it touches; the generation tells it that it is no longer the
// buffer's thread, so it never writes the ring again.
struct KL_cvImgBuffer::State {
    // These three strings are set in the constructor before any thread starts and not changed
    // afterwards, so they are read without the lock.
    std::string address;
    std::string masked;  // for log lines
    std::string name;

    std::mutex lock;  // the ring, the clock, recording and the generation
    std::condition_variable threadEnded;
    std::vector<cv::Mat> frames = std::vector<cv::Mat>(kRingSize);
    std::vector<uint64_t> stamps = std::vector<uint64_t>(kRingSize, 0);
    // Next slot to write, which is also the oldest frame once the ring is full.
    int head = 0;
    uint64_t lastTimeStampMs = 0;
    uint64_t nextCheckTime = kFirstCheckMs;
    // The instant that lastTimeStampMs stands for; the two must be changed together under the
    // lock.
    Steady::time_point reference = Steady::now();
    bool recording = false;
    uint64_t generation = 0;  // of the thread allowed to run
    uint64_t ended = 0;       // generation of the last thread that ended

    std::atomic<bool> opened{false};
    std::atomic<bool> running{false};
    std::atomic<bool> stopRequest{false};

    bool current(uint64_t gen)
    {
        // The generation is guarded by the lock, so a thread that was stopped or replaced learns
        // it here at its next round.
        std::lock_guard<std::mutex> g(lock);
        return gen == generation && !stopRequest;
    }
};

KL_cvImgBuffer::KL_cvImgBuffer(const std::string& streamAddress, const std::string& name, bool opened)
    : m_state(std::make_shared<State>())
{
    m_state->address = streamAddress;
    m_state->masked = KL_maskStreamAddress(streamAddress);
    m_state->name = name;
    m_state->opened = opened;
}

KL_cvImgBuffer::~KL_cvImgBuffer()
{
    // stopDaemon returns at once if the thread ended by itself, which leaves the handle joinable.
    // Destroying a joinable std::thread terminates the program, hence the detach.
    stopDaemon();
    if (m_thread.joinable())
        m_thread.detach();
}

const std::string& KL_cvImgBuffer::name() const
{
    return m_state->name;
}

const std::string& KL_cvImgBuffer::streamAddress() const
{
    return m_state->address;
}

bool KL_cvImgBuffer::opened() const
{
    return m_state->opened;
}

bool KL_cvImgBuffer::running() const
{
    return m_state->running;
}

bool KL_cvImgBuffer::recording() const
{
    std::lock_guard<std::mutex> g(m_state->lock);
    return m_state->recording;
}

void KL_cvImgBuffer::setRecording(bool on)
{
    // While this is off the thread still grabs, so the stream does not back up, but decodes and
    // stores nothing.
    std::lock_guard<std::mutex> g(m_state->lock);
    m_state->recording = on;
}

// Ties stampMs to the present instant, and later frames count on from there: after
// alignClock(5000), a frame stored 120.4 ms later is stamped 5120. Stamps already in the ring keep
// their old values.
void KL_cvImgBuffer::alignClock(uint64_t stampMs)
{
    std::lock_guard<std::mutex> g(m_state->lock);
    m_state->lastTimeStampMs = stampMs;
    m_state->reference = Steady::now();
}

uint64_t KL_cvImgBuffer::lastTimeStampMs() const
{
    std::lock_guard<std::mutex> g(m_state->lock);
    return m_state->lastTimeStampMs;
}

uint64_t KL_cvImgBuffer::nextCheckTime() const
{
    std::lock_guard<std::mutex> g(m_state->lock);
    return m_state->nextCheckTime;
}

void KL_cvImgBuffer::setNextCheckTime(uint64_t ms)
{
    std::lock_guard<std::mutex> g(m_state->lock);
    m_state->nextCheckTime = ms;
}

// Opens and closes the stream once, and blocks for as long as that takes. Success sets the flag
// that startDaemon requires.
bool KL_cvImgBuffer::probe()
{
    if (m_state->opened)
        return true;
    KL_VideoCapture capture;
    const bool answered = openStream(capture, m_state->address);
    capture.release();
    if (answered)
        m_state->opened = true;
    return answered;
}

// True means that a thread is running or was launched, not that its stream opened: the thread
// opens the stream itself and clears opened and running if that fails.
bool KL_cvImgBuffer::startDaemon()
{
    State& s = *m_state;
    if (s.running)
        return true;
    if (!s.opened)
        return false;
    BOOST_LOG_TRIVIAL(debug) << "Starting video stream " << s.name;
    uint64_t gen;
    {
        std::lock_guard<std::mutex> g(s.lock);
        // Set before the thread exists: a thread that fails at once clears running, and setting it
        // afterwards would overwrite that. The new number also makes any earlier thread fail
        // current().
        gen = ++s.generation;
        s.stopRequest = false;
        s.running = true;
    }
    // An earlier thread has ended or is stuck; either way it no longer counts.
    if (m_thread.joinable())
        m_thread.detach();
    try {
        m_thread = std::thread(frameCollectionDaemon, m_state, gen);
    } catch (const std::system_error& e) {
        BOOST_LOG_TRIVIAL(debug) << e.what();
        s.running = false;
        return false;
    }
    std::lock_guard<std::mutex> g(s.lock);
    // Counted on the stream clock, not from zero: a last stamp of 5000 gives 35000.
    s.nextCheckTime = s.lastTimeStampMs + kFirstCheckMs;
    return true;
}

// Asks the thread to end and waits a limited time. The thread checks the request only between
// rounds, so a grab that blocks can outlast the wait.
void KL_cvImgBuffer::stopDaemon()
{
    State& s = *m_state;
    if (!s.running)
        return;
    BOOST_LOG_TRIVIAL(debug) << "Stopping video stream " << s.name;
    std::unique_lock<std::mutex> g(s.lock);
    const uint64_t gen = s.generation;
    s.stopRequest = true;
    // Waiting releases the lock, which the thread needs in order to finish. Comparing ended with
    // this generation also covers a thread that ended before the wait began.
    const bool ended = s.threadEnded.wait_for(g, kStopWait, [&] { return s.ended == gen; });
    if (!ended) {
        BOOST_LOG_TRIVIAL(warning) << "Failed to stop collecting frames from " << s.masked;
        ++s.generation;  // the stuck thread must not write the ring any more
    }
    s.running = false;
    s.recording = false;
    // Once the request is cleared, only the raised generation keeps a stuck thread from carrying
    // on.
    s.stopRequest = false;
    g.unlock();
    if (m_thread.joinable()) {
        if (ended)
            m_thread.join();  // it has only its return left
        else
            m_thread.detach();
    }
}

// Body of the frame thread. It takes the shared_ptr by value, so State outlives the buffer if the
// thread is detached. Every way out records the generation in ended and notifies, which is what
// stopDaemon waits for.
void KL_cvImgBuffer::frameCollectionDaemon(std::shared_ptr<State> state, uint64_t gen)
{
    State& s = *state;
    KL_VideoCapture capture;
    if (!openStream(capture, s.address)) {
        BOOST_LOG_TRIVIAL(warning) << "Error opening video stream: " << s.masked << " -> disconnecting";
        std::lock_guard<std::mutex> g(s.lock);
        // A thread that has been replaced must leave the flags alone, since they now describe its
        // successor.
        if (gen == s.generation) {
            s.opened = false;
            s.running = false;
            s.recording = false;
        }
        s.ended = gen;
        s.threadEnded.notify_all();
        return;
    }
    BOOST_LOG_TRIVIAL(debug) << "Collecting frames from " << s.name;
    int budget = kGrabBudget;
    while (s.current(gen)) {
        bool ok = false;
        try {
            // Drain what waits in the stream: the first slow grab is fresh.
            int purged = 0;
            // Example: three waiting frames come back in 0.1 ms each and the fourth grab takes 60
            // ms; purged ends at 3 and the fourth frame is the one used. A failed grab also ends
            // the loop.
            for (;;) {
                const auto start = Steady::now();
                ok = capture.grab();
                if (!ok || Steady::now() - start > kQueuedGrab)
                    break;
                ++purged;
            }
            if (ok && purged > 0)
                BOOST_LOG_TRIVIAL(debug) << "Purged " << purged << " frame(s) from the video buffer";
            bool record;
            {
                std::lock_guard<std::mutex> g(s.lock);
                // Copied out so that decoding the frame, the slow part, runs without the lock.
                record = s.recording;
            }
            if (ok && record) {
                cv::Mat frame;
                // A frame that decodes to nothing counts as a failed round and uses up budget.
                ok = capture.retrieve(frame) && !frame.empty();
                if (ok) {
                    std::lock_guard<std::mutex> g(s.lock);
                    // stopDaemon may have given this thread up during the decoding. The test
                    // shares one lock with the write below, so the generation cannot change in
                    // between. The break leaves the outer while loop.
                    if (gen != s.generation)
                        break;
                    // Whole milliseconds move the clock; the remainder stays in the reference.
                    const auto now = Steady::now();
                    // With frames 33.7 ms apart the clock first moves 33 ms and keeps 0.7 ms, then
                    // moves 34 ms out of 34.4. Setting the reference to now instead would lose the
                    // fraction at every frame and let the stamps fall behind.
                    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - s.reference);
                    s.lastTimeStampMs += static_cast<uint64_t>(ms.count());
                    s.reference += ms;
                    s.frames[s.head] = std::move(frame);
                    s.stamps[s.head] = s.lastTimeStampMs;
                    // Advances only after a frame is stored, so the newest frame is in the slot
                    // before head.
                    s.head = (s.head + 1) % kRingSize;
                }
            }
        } catch (const std::exception& e) {
            BOOST_LOG_TRIVIAL(debug) << "Video capture: " << e.what();
            // An exception is handled like a failed grab, so one bad frame does not end the
            // thread.
            ok = false;
        }
        if (ok) {
            budget = kGrabBudget;
            continue;
        }
        // Ten failures in a row include nine pauses, so a stream that fails at once is dropped
        // after about 90 ms.
        if (--budget == 0) {
            BOOST_LOG_TRIVIAL(warning) << "Failed to grab a frame from " << s.masked
                                       << " after 10 trials -> stopping collection daemon";
            break;
        }
        std::this_thread::sleep_for(kRetryPause);
    }
    BOOST_LOG_TRIVIAL(debug) << "Stopped collecting frames from " << s.name;
    // Released before ended is published, so a stopDaemon that sees the thread as ended knows that
    // the stream is closed.
    capture.release();
    std::lock_guard<std::mutex> g(s.lock);
    if (gen == s.generation) {
        s.running = false;
        s.recording = false;
        s.stopRequest = false;
    }
    s.ended = gen;
    s.threadEnded.notify_all();
}

// Writes the picture for time t to pathPrefix + name + ".jpg"; t = 0 asks for the newest. With
// debug and a searched time, every filled slot is written too. Without a running thread t is
// ignored and a live frame is taken.
void KL_cvImgBuffer::saveFrame(uint64_t t, const std::string& pathPrefix, bool debug)
{
    State& s = *m_state;
    cv::Mat frame;
    if (s.running) {
        std::vector<cv::Mat> ring;  // debug: every slot with its stamp
        std::vector<uint64_t> ringStamps;
        {
            std::lock_guard<std::mutex> g(s.lock);
            int slot;
            // With a last stamp of 50000, t = 60001 takes the newest frame directly, while t =
            // 60000 still goes through the search.
            if (t == 0 || t > s.lastTimeStampMs + kFutureMs) {
                // Adding kRingSize keeps the result from going negative: head 0 gives the last
                // slot. If nothing was recorded yet, that slot is empty and the check near the end
                // returns without writing.
                slot = (s.head + kRingSize - 1) % kRingSize;
                if (debug)
                    BOOST_LOG_TRIVIAL(debug) << "timeStampMs: " << t << " and m_lastTimeStampMs: " << s.lastTimeStampMs
                                             << " -> returning the most recent frame";
            } else {
                slot = KL_nearestFrameSlot(s.frames, s.stamps, t);
                if (debug) {
                    std::ostringstream text;
                    text << "Searching for " << t << " among:";
                    for (int k = 0; k < kRingSize; ++k) {
                        // Starting at head lists a full ring from oldest to newest.
                        const int i = (s.head + k) % kRingSize;
                        text << "\n\t#" << i << ": " << s.stamps[i];
                    }
                    // The unsigned difference wraps for a frame older than t, and the cast turns
                    // it back into a negative number: 100 - 150 is shown as -50.
                    if (slot >= 0)
                        text << "\n\t-> picked #" << slot << " (TS delta: " << static_cast<int64_t>(s.stamps[slot] - t)
                             << " ms)";
                    BOOST_LOG_TRIVIAL(debug) << text.str();
                    // Deep copies, so that drawing and encoding can go on without the lock while
                    // the thread overwrites the ring.
                    for (int i = 0; i < kRingSize; ++i)
                        ring.push_back(s.frames[i].clone());
                    ringStamps = s.stamps;
                }
            }
            if (slot >= 0)
                frame = s.frames[slot].clone();
        }
        for (size_t i = 0; i < ring.size(); ++i) {
            if (ring[i].empty())
                continue;
            const std::string stamp = std::to_string(ringStamps[i]);
            int baseline = 0;
            const cv::Size blank = cv::getTextSize(" ", cv::FONT_HERSHEY_PLAIN, 2.0, 2, &baseline);
            try {
                // The point is the lower left corner of the text, so its y must include the text
                // height or the stamp would be cut off at the top.
                cv::putText(ring[i], stamp, cv::Point(blank.width + 2 * baseline, blank.height + 2 * baseline),
                            cv::FONT_HERSHEY_PLAIN, 2.0, cv::Scalar(0, 255, 255), 2);
            } catch (const std::exception&) {
                // a frame of a form the library cannot draw on is written as it is
            }
            // The number is the slot in the ring, not the order in time.
            const std::string file = pathPrefix + s.name + "_" + std::to_string(i) + ".jpg";
            if (!writeJpeg(file, ring[i]))
                BOOST_LOG_TRIVIAL(error) << "Failed to save " << file;
        }
    } else {
        KL_VideoCapture capture;
        if (!openStream(capture, s.address)) {
            BOOST_LOG_TRIVIAL(warning) << "Error opening video stream: " << s.masked << " -> disconnecting";
            // startDaemon will now refuse until probe() succeeds again.
            s.opened = false;
        } else {
            for (int attempt = 0; attempt < 3; ++attempt) {
                if (attempt > 0)
                    std::this_thread::sleep_for(kRetryPause);
                try {
                    if (capture.read(frame) && !frame.empty())
                        break;
                } catch (const std::exception& e) {
                    BOOST_LOG_TRIVIAL(debug) << "Video capture: " << e.what();
                }
                // Drops what a failed attempt left behind, so that the test after the loop sees
                // only a good frame; success breaks out before this.
                frame.release();
            }
            if (frame.empty())
                BOOST_LOG_TRIVIAL(warning) << "Failed to grab a frame from " << s.masked;
        }
        capture.release();
    }
    if (frame.empty()) {
        BOOST_LOG_TRIVIAL(warning) << "The target frame appears to be empty";
        // Returns before writing, so a picture already stored under this name stays as it was.
        return;
    }
    const std::string file = pathPrefix + s.name + ".jpg";
    if (!writeJpeg(file, frame))
        BOOST_LOG_TRIVIAL(error) << "Failed to save " << file;
}

KL_ExtCam::KL_ExtCam(const ptree& externalCameras)
{
    try {
        int index = 0;
        for (const auto& child : externalCameras) {
            if (child.first != "ExternalCamera")
                continue;
            // Counts every ExternalCamera entry, reachable or not, so a substitute name depends
            // only on the position in the configuration: a third entry named "a/b" becomes
            // ExternalCamera3.
            ++index;
            const std::string path = child.second.get<std::string>("Path", "");
            std::string name = child.second.get<std::string>("<xmlattr>.Name", "Unknown");
            if (!KL_isSafeCameraName(name)) {
                const std::string safe = "ExternalCamera" + std::to_string(index);
                BOOST_LOG_TRIVIAL(warning) << "The external camera name [" << KL_printable(name)
                                           << "] cannot name files; its pictures are named " << safe;
                name = safe;
            }
            KL_VideoCapture probe;
            const bool opened = !path.empty() && openStream(probe, path);
            // Closes this connection before the frame thread opens its own.
            probe.release();
            std::unique_ptr<KL_cvImgBuffer> buffer(new KL_cvImgBuffer(path + kStreamSuffix, name, opened));
            if (!opened) {
                BOOST_LOG_TRIVIAL(warning)
                    << "Error opening video stream: " << KL_maskStreamAddress(buffer->streamAddress())
                    << " -> ignoring this camera";
                continue;
            }
            if (!buffer->startDaemon())
                BOOST_LOG_TRIVIAL(error) << "Failed to start the daemon thread for "
                                         << KL_maskStreamAddress(buffer->streamAddress());
            // Kept even if the thread did not start; collectFrames skips it because it is not
            // running.
            m_buffers.push_back(std::move(buffer));
        }
        if (m_buffers.empty()) {
            BOOST_LOG_TRIVIAL(warning) << "Failed to connect to any external camera";
            m_enabled = false;
        }
    } catch (const std::exception&) {
        BOOST_LOG_TRIVIAL(error) << "Failed to parse the external camera(s) described in the configuration";
        // Stops the cameras that were started before the exception.
        if (m_enabled)
            disconnect();
    }
}

KL_ExtCam::~KL_ExtCam()
{
    disconnect();
}

void KL_ExtCam::saveRefFrameProc(int index, uint64_t t, const std::string& pathPrefix, bool debug)
{
    // An index out of range is ignored.
    if (index >= 0 && index < static_cast<int>(m_buffers.size()))
        m_buffers[index]->saveFrame(t, pathPrefix, debug);
}

// Adds a link to out for each recording camera and saves the pictures in parallel. Links are added
// before the pictures exist, so one stays even if its save fails. slotFolder is joined to the name
// without a separator, so it must bring its own trailing slash.
void KL_ExtCam::collectFrames(ptree& out, const std::string& slotFolder, const std::string& key, uint64_t t)
{
    if (!m_enabled)
        return;
    const std::string prefix = KL_Path("/dev/shm/karlon/") + slotFolder;
    std::vector<std::thread> pictures;
    for (size_t i = 0; i < m_buffers.size(); ++i) {
        const KL_cvImgBuffer& b = *m_buffers[i];
        // Without a running thread saveFrame would open the stream itself, and without recording
        // the ring gets no new frames.
        if (!b.opened() || !b.running() || !b.recording())
            continue;
        ptree link;
        link.put("<xmlattr>.Url", "/Results/" + slotFolder + b.name() + ".jpg");
        link.put("<xmlattr>.Name", b.name());
        out.add_child(key, link);
        try {
            pictures.emplace_back(&KL_ExtCam::saveRefFrameProc, this, static_cast<int>(i), t, prefix, false);
        } catch (const std::system_error&) {
            saveRefFrameProc(static_cast<int>(i), t, prefix, false);  // no thread to spare: here
        }
    }
    // The threads use this object and m_buffers, so they must finish before the function returns;
    // by then each picture is written or given up.
    for (std::thread& th : pictures)
        th.join();
}

void KL_ExtCam::disconnect()
{
    for (auto& buffer : m_buffers) {
        buffer->setRecording(false);
        BOOST_LOG_TRIVIAL(debug) << "Stopped recording external camera feeds";
        // Runs the buffer's destructor, which can wait up to kStopWait for the thread. Cameras are
        // stopped one after another, so these waits add up.
        buffer.reset();
    }
    m_buffers.clear();
    m_enabled = false;
}
