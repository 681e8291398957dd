// SICK cluster: capture threads, synchronised frame sets, the grab and the
// conversion of a frame into its camera view.
#include "sensors/sick/kl_sick_cluster.h"

#include "sensors/kl_cam_view.h"
#include "utilities/kl_log.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

namespace {

// Also the last index of the intensity table: a raw value below it can be looked up directly, and
// one at or above it must be handled as saturated before the lookup.
constexpr int kSaturated = 525;

// The least of a + b q + c q^2 over 0 <= q <= Q is above 0.
bool positiveOn(double a, double b, double c, double Q)
{
    // A quadratic has its least value at an end of the interval or, when it opens upwards, at its
    // vertex. With a = 1, b = -4, c = 4 and Q = 1 both ends give 1, but the vertex at q = 0.5
    // gives 0, so the answer is false.
    double least = std::min(a, a + b * Q + c * Q * Q);
    if (c > 0) {
        const double q = -b / (2 * c);
        if (q > 0 && q < Q)
            least = std::min(least, a + b * q + c * q * q);
    }
    return least > 0;
}

}  // namespace

std::string KL_SickLensFault(const visionary::CameraParameters& p)
{
    // Finiteness is settled first because a NaN makes comparisons false and would slip through
    // range tests such as the one on the image centre.
    const std::pair<const char*, double> named[] = {{"fx", p.fx}, {"fy", p.fy},    {"cx", p.cx}, {"cy", p.cy},
                                                    {"k1", p.k1}, {"k2", p.k2},    {"p1", p.p1}, {"p2", p.p2},
                                                    {"k3", p.k3}, {"f2rc", p.f2rc}};
    for (const auto& n : named)
        if (!std::isfinite(n.second))
            return std::string(n.first) + " is not finite";
    for (double m : p.cam2worldMatrix)
        if (!std::isfinite(m))
            return "the camera-to-world matrix is not finite";
    std::ostringstream why;
    if (p.width < 1 || p.height < 1) {
        why << "image size " << p.width << "x" << p.height;
        return why.str();
    }
    // From about 170 degrees across to a fraction of a degree; square pixels, give or take.
    const double side = std::max(p.width, p.height);
    // For a 512x424 image each focal length must lie between 51.2 and 51200 px, and neither may be
    // more than twice the other.
    if (!(p.fx >= side / 10 && p.fx <= side * 100 && p.fy >= side / 10 && p.fy <= side * 100) || p.fx > 2 * p.fy ||
        p.fy > 2 * p.fx) {
        why << "focal lengths " << p.fx << " " << p.fy << " px for a " << p.width << "x" << p.height << " image";
        return why.str();
    }
    // The centre may lie on the border pixels, 0 to 511 for a width of 512. Keeping it inside also
    // keeps the corner distances below from going negative.
    if (p.cx < 0 || p.cx > p.width - 1 || p.cy < 0 || p.cy > p.height - 1) {
        why << "image centre " << p.cx << " " << p.cy << " outside the " << p.width << "x" << p.height << " image";
        return why.str();
    }
    if (std::fabs(p.f2rc) >= 1000) {
        why << "focal-to-ray-cross distance " << p.f2rc << " mm";
        return why.str();
    }
    // Every ray of the image in front of the camera, and the rays in the
    // order of their pixels: m(q) = 1 + k1 q + k2 q^2 and the distorted
    // radius r m(r^2), whose slope is 1 + 3 k1 q + 5 k2 q^2, stay positive
    // out to the farthest corner.
    const double dx = std::max(p.cx, p.width - 1 - p.cx) / p.fx;
    const double dy = std::max(p.cy, p.height - 1 - p.cy) / p.fy;
    // Squared radius of the farthest corner in units of the focal length. For 512x424 with centre
    // 256 212 and both focal lengths 367, dx is 256/367, dy is 212/367 and Q is about 0.82.
    const double Q = dx * dx + dy * dy;
    // The slope usually fails before the factor itself: with Q = 0.82, k1 = -0.5 and k2 = 0 the
    // factor is still 0.59 at the corner, but the slope is 1 - 1.5 * 0.82 = -0.23, so the model is
    // refused.
    if (!positiveOn(1, p.k1, p.k2, Q) || !positiveOn(1, 3 * p.k1, 5 * p.k2, Q)) {
        why << "radial terms k1 " << p.k1 << " k2 " << p.k2 << " fold the rays over inside the image";
        return why.str();
    }
    return std::string();
}

const std::vector<int>& KL_SickCluster::intensityLut()
{
    // Built once, on the first call, and shared read-only afterwards. Entry 0 keeps its initial 0
    // because the loop starts at 1.
    static const std::vector<int> table = [] {
        std::vector<int> t(kSaturated + 1, 0);
        for (int i = 1; i <= kSaturated; ++i) {
            const double a = std::floor(KL_intensityOf(KL_CameraFamily::sick, i));
            t[i] = static_cast<int>(std::min(255.0, std::max(0.0, a)));
        }
        return t;
    }();
    return table;
}

void KL_SickCluster::frameCaptureDaemon(int index)
{
    // The ring reference and the raw grabber pointer are kept for the whole life of the thread, so
    // dataHandlers must not be resized nor the grabber destroyed until this thread has ended.
    auto& ring = dataHandlers.at(index);
    visionary::FrameGrabberBase* grabber = frameGrabbers.at(index).get();
    bool dropping = false;
    while (!stopCapture) {
        std::shared_ptr<visionary::VisionaryData> slot;
        int next;
        {
            boost::unique_lock<boost::shared_mutex> lock(frameMutex);
            // The slot after the newest is the oldest one; with ten slots, 9 is followed by 0. The
            // index is published only once the slot holds its new frame.
            next = (lastFrameIdx[index] + 1) % nbDataHandlers;
            slot = ring.at(next);
        }
        // The exchange happens on a copy: ring slots change only under the lock.
        if (grabber && grabber->genGetCurrentFrame(slot)) {
            // A frame no points can be made of never enters the ring: to the
            // grabs the camera sends nothing, and they strike it as such.
            const std::string fault = KL_SickLensFault(slot->getCameraParameters());
            if (fault.empty()) {
                // A usable frame rearms the warning, so each run of bad frames is reported once.
                // Dropped frames leave lastFrameIdx alone, and the next frame goes for the same
                // slot.
                dropping = false;
                boost::unique_lock<boost::shared_mutex> lock(frameMutex);
                ring.at(next) = std::move(slot);
                lastFrameIdx[index] = next;
            } else if (!dropping) {
                dropping = true;
                BOOST_LOG_TRIVIAL(warning) << "Sensor #" << index << " sends frames with an unusable camera model ("
                                           << fault << "): frames dropped";
            }
        }
        // Keeps the polling from spinning. stopCapture is looked at once per round, so a stop
        // takes effect after the current fetch and this sleep.
        m_clock.sleepFor(std::chrono::milliseconds(2));
    }
}

uint64_t KL_SickCluster::stampOf(int sensor, int slot) const
{
    // A stamp of 0 stands for no frame: unknown sensor, missing slot or null handler. The search
    // below then treats such a slot as older than any real frame.
    if (sensor < 0 || static_cast<size_t>(sensor) >= dataHandlers.size())
        return 0;
    auto it = dataHandlers[sensor].find(slot);
    return it == dataHandlers[sensor].end() || !it->second ? 0 : it->second->getTimestampMS();
}

std::vector<int> KL_SickCluster::getSyncFramesIdx(int budgetMs)
{
    // At 30 frames per second the period is 33 ms, the wait between tries 16 ms and the tolerance
    // 8 ms. The frame rate has to stay within 1 to 500, because a half period of 0 would never use
    // up the budget.
    const int period = 1000 / frameRate;
    const int half = period / 2;
    const uint64_t tol = static_cast<uint64_t>(period / 4);
    const int nb = nbDataHandlers;
    std::vector<int> result;
    // The budget counts the pauses, not the time spent searching: 1000 ms in steps of 16 ms allows
    // 63 tries.
    while (result.empty() && budgetMs > 0) {
        {
            boost::unique_lock<boost::shared_mutex> lock(frameMutex);
            // Without sensors or their ring indices waiting cannot help, so the search gives up at
            // once with an empty result.
            if (sensorCount < 1 || lastFrameIdx.size() < static_cast<size_t>(sensorCount))
                return result;
            // Walks sensor 0's ring from newest to oldest. It stops one slot short of the full
            // ring, leaving out the slot that the capture thread replaces next.
            for (int c = 0; c <= nb - 2; ++c) {
                const int k = (lastFrameIdx[0] + nb - c) % nb;
                const uint64_t t = stampOf(0, k);
                if (lastSyncTimestamp >= t)
                    break;  // this frame and every older one were used already
                result.assign(1, k);
                for (int s = 1; s < sensorCount; ++s) {
                    int match = -1;
                    for (int j = 0; j <= nb - 2; ++j) {
                        const int slot = (lastFrameIdx[s] + nb - j) % nb;
                        const uint64_t v = stampOf(s, slot);
                        // With t = 1000 and a tolerance of 8, stamps from 992 to 1007 match. The
                        // search runs from new to old, so the first stamp inside the window is
                        // taken and one below it ends the search.
                        if (v + tol < t)
                            break;  // older ones are older still
                        if (v >= t + tol)
                            continue;  // too new
                        match = slot;
                        break;
                    }
                    // One sensor without a match spoils the whole set; the partial result is
                    // cleared below and the next older frame of sensor 0 is tried.
                    if (match < 0)
                        break;
                    result.push_back(match);
                }
                if (result.size() == static_cast<size_t>(sensorCount)) {
                    // Moved forward only for a complete set, so a frame that found no partners yet
                    // can still be used on a later try. The stamp of sensor 0 stands for the whole
                    // set.
                    lastSyncTimestamp = t;
                    break;
                }
                result.clear();
            }
        }
        if (result.empty()) {
            // The lock is released before the pause, otherwise the capture threads could not store
            // the frames being waited for.
            pause(std::chrono::milliseconds(half));
            budgetMs -= half;
        }
    }
    return result;
}

bool KL_SickCluster::grabDataFrame(int mode, int sensorId)
{
    (void)mode;
    (void)sensorId;
    // With a nonzero state the grab does nothing and still reports success, leaving the views as
    // they were.
    if (state() != 0)
        return true;
    const std::vector<int> slots = getSyncFramesIdx(1000);
    if (slots.empty()) {
        ++syncFailures;
        BOOST_LOG_TRIVIAL(warning) << "No synchronized frame set was found among the following time stamps - Strike "
                                   << syncFailures;
        {
            boost::unique_lock<boost::shared_mutex> lock(frameMutex);
            std::ostringstream dump;
            // One line per ring position from newest to oldest, one column per sensor; a slot
            // without a frame prints as 0.
            for (int d = 0; d < nbDataHandlers - 1; ++d) {
                for (int s = 0; s < sensorCount && static_cast<size_t>(s) < lastFrameIdx.size(); ++s)
                    dump << (s ? ", " : "") << stampOf(s, (lastFrameIdx[s] + nbDataHandlers - d) % nbDataHandlers);
                dump << '\n';
            }
            std::cout << dump.str() << std::flush;
        }
        // Emptied so that the points of the previous grab are not taken for new ones.
        for (const auto& view : views)
            if (view)
                view->writableFrame(0).clear();
        // Strikes 1 to 9 cost a second each and still return true; from the tenth on the cluster
        // is connected again and the grab returns that result. A set that is found sets the count
        // back to 0.
        if (syncFailures < 10) {
            pause(std::chrono::milliseconds(1000));
            return true;
        }
        return connect();
    }
    syncFailures = 0;
    // Cleared before the conversion starts, because the converters only ever add bits.
    obstructionBits = 0;
    std::vector<std::shared_ptr<visionary::VisionaryData>> handlers(slots.size());
    {
        // The copied pointers keep the frames alive even when a capture thread replaces their
        // slots, so the lock need not be held during the much longer conversion.
        boost::unique_lock<boost::shared_mutex> lock(frameMutex);
        for (size_t s = 0; s < slots.size(); ++s)
            handlers[s] = dataHandlers[s].at(slots[s]);
    }
    loadFrameSet(handlers);
    return true;
}

void KL_SickCluster::loadFrameSet(const std::vector<std::shared_ptr<visionary::VisionaryData>>& handlers)
{
    intensityLut();  // complete before any converter reads it
    const size_t count = std::min(handlers.size(), static_cast<size_t>(sensorCount));
    // Sized before any converter runs: each touches only its own sensor's entries.
    if (m_points.size() < count) {
        m_points.resize(count);
        m_sizeWarned.resize(count, 0);
        m_lensWarned.resize(count, 0);
    }
    if (m_converters.size() < count)
        m_converters.resize(count);
    std::vector<char> posted(count, 0);
    for (size_t i = 0; i < count; ++i) {
        // Threads start on demand and stay for later grabs. An entry whose thread failed to start
        // remains null, so the next grab tries again.
        if (!m_converters[i]) {
            auto c = std::make_unique<Converter>();
            try {
                const int index = static_cast<int>(i);
                // Taken before the unique_ptr is moved into the list; the move leaves the
                // Converter itself at the same address.
                Converter* own = c.get();
                c->thread = std::thread([this, own, index] { frameConversionDaemon(*own, index); });
                // Stored only after the thread has started, since a converter without a thread
                // would never clear busy and the wait below would not end.
                m_converters[i] = std::move(c);
            } catch (const std::system_error& e) {
                BOOST_LOG_TRIVIAL(warning)
                    << "Failed to start the conversion thread of sensor #" << i << " (" << e.what() << ")";
            }
        }
        if (Converter* c = m_converters[i].get()) {
            {
                std::lock_guard<std::mutex> lock(c->mutex);
                // Set together under the mutex. A thread that is not waiting yet misses the
                // notification but finds busy set when it tests its condition.
                c->frame = handlers[i];
                c->busy = true;
            }
            c->wake.notify_one();
            posted[i] = 1;
        }
    }
    // A sensor without a thread to spare is converted here.
    for (size_t i = 0; i < count; ++i)
        if (!posted[i])
            loadCamviewFromDataHandler(handlers[i], static_cast<int>(i));
    // Not returning before each posted frame is done means that the views are complete and
    // obstructionBits is final when the grab ends.
    for (size_t i = 0; i < count; ++i) {
        if (!posted[i])
            continue;
        Converter& c = *m_converters[i];
        std::unique_lock<std::mutex> lock(c.mutex);
        c.done.wait(lock, [&c] { return !c.busy; });
    }
}

void KL_SickCluster::frameConversionDaemon(Converter& c, int index)
{
    std::unique_lock<std::mutex> lock(c.mutex);
    for (;;) {
        // Sleeps with the mutex released until there is work. A stop takes precedence over a frame
        // that is still pending.
        c.wake.wait(lock, [&c] { return c.busy || c.stop; });
        if (c.stop)
            return;
        // The frame is taken out under the lock and converted without it, so the mutex is held
        // only for the handover.
        std::shared_ptr<visionary::VisionaryData> frame = std::move(c.frame);
        lock.unlock();
        // An exception leaving a thread function would end the process. Catching it here also lets
        // busy be cleared below, without which loadFrameSet would wait forever.
        try {
            loadCamviewFromDataHandler(std::move(frame), index);
        } catch (const std::exception& e) {
            BOOST_LOG_TRIVIAL(error) << "Failed to convert a frame of sensor #" << index << ": " << e.what();
        }
        lock.lock();
        c.busy = false;
        c.done.notify_all();
    }
}

void KL_SickCluster::stopConverters()
{
    for (auto& c : m_converters) {
        if (!c)
            continue;
        {
            std::lock_guard<std::mutex> lock(c->mutex);
            // Set under the mutex so that it cannot fall between the thread's test of its
            // condition and its going to sleep, which would lose the wake-up and hang the join.
            c->stop = true;
        }
        c->wake.notify_one();
        if (c->thread.joinable())
            c->thread.join();
    }
    // Safe to destroy only after the joins, as the threads use the mutex and conditions inside.
    // With the list empty, the next frame set starts new threads.
    m_converters.clear();
}

void KL_SickCluster::loadCamviewFromDataHandler(std::shared_ptr<visionary::VisionaryData> handler, int index)
{
    if (index < 0 || index >= sensorCount || !views[index] || views[index]->ringLength() < 1)
        return;
    KL_CamView& view = *views[index];
    // Gives null for a null handler as well as for a frame of another type; both end in an empty
    // frame with stamp 0.
    auto data = std::dynamic_pointer_cast<visionary::VisionaryTMiniData>(handler);
    // The ring moves on before the frame is checked, so a rejected frame leaves a new empty entry
    // instead of the previous picture. The stamp is scaled from milliseconds by 1000.
    view.rotateRing(data ? data->getTimestampMS() * 1000 : 0);
    const KL_Frame frame = view.writableFrame(0);
    const int w = frame.size.width;
    const int h = frame.size.height;
    const size_t n = frame.size.pixels();
    if (!data || frame.size.channels < 5) {
        frame.clear();
        return;
    }
    if (static_cast<size_t>(index) >= m_points.size()) {
        // Called outside a grab (tests): a grab sizes these before its converters start.
        m_points.resize(sensorCount);
        m_sizeWarned.resize(sensorCount, 0);
        m_lensWarned.resize(sensorCount, 0);
    }
    // The loop below indexes the maps without bounds checks, so the intensity and state maps must
    // hold exactly one entry per pixel of the view.
    if (data->getWidth() != w || data->getHeight() != h || data->getDistanceMap().size() != n ||
        data->getIntensityMap().size() != n || data->getStateMap().size() != n) {
        if (!m_sizeWarned[index])
            BOOST_LOG_TRIVIAL(warning) << "Sensor #" << index << " sends " << data->getWidth() << "x"
                                       << data->getHeight() << " frames, its view is " << w << "x" << h
                                       << ": frames dropped";
        m_sizeWarned[index] = 1;
        frame.clear();
        return;
    }
    // A fitting frame rearms the warning, so a later mismatch is reported again.
    m_sizeWarned[index] = 0;
    const std::string fault = KL_SickLensFault(data->getCameraParameters());
    if (!fault.empty()) {
        if (!m_lensWarned[index])
            BOOST_LOG_TRIVIAL(warning) << "Sensor #" << index << " sends frames with an unusable camera model ("
                                       << fault << "): frames dropped";
        m_lensWarned[index] = 1;
        frame.clear();
        return;
    }
    m_lensWarned[index] = 0;

    const int* lut = intensityLut().data();
    const uint16_t* intensity = data->getIntensityMap().data();
    const uint16_t* state = data->getStateMap().data();
    // Each sensor has its own point buffer, so converters running side by side do not share one.
    std::vector<visionary::PointXYZ>& points = m_points[index];
    data->generatePointCloud(points);
    const visionary::PointXYZ* cloud = points.data();

    // Every value of the frame is written once; only an obstructed frame,
    // whose conversion stops early, leaves a rest to clear.
    int32_t* X = frame.plane(0);
    int32_t* Y = frame.plane(1);
    int32_t* Z = frame.plane(2);
    int32_t* A = frame.plane(3);
    int32_t* F = frame.plane(4);
    if (frame.size.channels > 5)
        std::fill(frame.plane(5), frame.values + frame.size.values(), 0);
    const float bias = view.depthBias;
    // Pixel i into the five planes; its flags are returned.
    const auto convert = [&](size_t i) {
        const visionary::PointXYZ& p = cloud[i];
        int32_t x = 0, y = 0, z = 0;
        // Points without a positive depth become 0 0 0. The test also keeps the division by the
        // ray length below from dividing by zero.
        if (p.z > 0) {
            // Metres to millimetres, moved bias mm towards the camera along
            // its ray, with x and y turned back to grow right and down.
            const float s = 1000.f - bias / std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
            // Example: the point 0.3 0 0.4 is 0.5 m away, so a bias of 10 gives s = 980 and the
            // result -294 0 392, which is 490 mm away. Adding 0.5 before the floor rounds to the
            // nearest millimetre.
            x = static_cast<int32_t>(std::floor(0.5f - p.x * s));
            y = static_cast<int32_t>(std::floor(0.5f - p.y * s));
            z = static_cast<int32_t>(std::floor(p.z * s + 0.5f));
        }
        X[i] = x;
        Y[i] = y;
        Z[i] = z;
        const int v = intensity[i];
        const bool saturated = v >= kSaturated;
        // The camera's state value sits above the low four bits and saturation is bit 1: state 3
        // on a saturated pixel gives 48 + 2 = 50.
        const int32_t f = (static_cast<int32_t>(state[i]) << 4) | (saturated ? 2 : 0);
        A[i] = saturated ? 255 : lut[v];
        F[i] = f;
        return f;
    };
    // The obstruction test counts the pixels of the central window.
    const int32_t flagMask = pixelFlagMask;
    const int32_t zMin = depthMin;
    // An eighth of the whole image, not of the window: for 512x424 that is 27136, and the 27137th
    // blocked pixel makes the frame obstructed.
    const size_t limit = n / 8;
    // For a width of 512 the window covers columns 129 to 383, and for a height of 424 the test
    // below admits rows 107 to 317, both centred on the middle of the image.
    const int c0 = std::max(0, w / 2 - w / 4 + 1), c1 = std::min(w, w / 2 + w / 4);
    size_t count = 0;
    for (int row = 0; row < h; ++row) {
        const size_t r0 = static_cast<size_t>(row) * w;
        // Rows above and below the window are converted without counting, as are all rows of an
        // image too narrow to have a window.
        if (std::abs(row - h / 2) >= h / 4 || c0 >= c1) {
            for (int col = 0; col < w; ++col)
                convert(r0 + col);
            continue;
        }
        for (int col = 0; col < c0; ++col)
            convert(r0 + col);
        for (int col = c0; col < c1; ++col) {
            const size_t i = r0 + col;
            // The call to convert has to come first because it writes the Z[i] tested after it. A
            // pixel counts once even when both its flags and its depth are bad, and a pixel
            // without depth counts whenever depthMin is above 0.
            if (((convert(i) & flagMask) != 0 || Z[i] < zMin) && ++count > limit) {
                // Converters of several sensors may set their bits at the same moment, so the
                // update must be atomic; sensor 2 sets the value 4. Relaxed order is enough, as
                // the grab reads on only after the mutex handover in loadFrameSet.
                __atomic_fetch_or(&obstructionBits, 1 << index, __ATOMIC_RELAXED);
                // The pixels after this one are not converted.
                for (int32_t* plane : {X, Y, Z, A, F})
                    std::fill(plane + i + 1, plane + n, 0);
                return;
            }
        }
        for (int col = c1; col < w; ++col)
            convert(r0 + col);
    }
}
