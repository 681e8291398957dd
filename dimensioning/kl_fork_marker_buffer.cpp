/*
 * Keeps the poses of a fork's two markers over a ring of recent frames and decides whether they
 * form one plausible track. addTopFrame registers the newest frame and counts the hits.
 * markersAreConsistent then follows a track from an old reference frame towards the newest,
 * settles which marker is which and checks the track against the work area. Its results (flipped
 * slots, velocity, direction, diameters) stay in members, and getMarkersCS applies the flips when
 * a pose is read. Separately, viewLeads compares where each view saw the markers along the motion
 * to find how far the views are apart in time.
 */
#include "dimensioning/kl_fork_marker_buffer.h"

#include "dimensioning/kl_fork_markers.h"
#include "sensors/kl_cam_view.h"
#include "utilities/kl_geometry.h"
#include "utilities/kl_log.h"

#include <algorithm>
#include <cmath>
#include <string>

// A half turn about Z: it reverses X and Y and keeps Z, which is what exchanging the two markers
// does to a pose.
const float KL_ForkMarkerBuffer::flipAroundZ[3][3] = {{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}};

// At least one slot is kept, since the slot arithmetic divides by the frame count.
KL_ForkMarkerBuffer::KL_ForkMarkerBuffer(const KL_MarkerSettings& settings, const int32_t (&workArea)[4], int nFrames,
                                         float minScore)
    : m_settings(settings), m_nFrames(std::max(1, nFrames)), m_markersScoreThresh(minScore)
{
    m_workAreaCx = workArea[0];
    m_workAreaCy = workArea[1];
    // The work area is judged as a square on its shorter side: 2400 by 2000 gives a half size of
    // 1000.
    m_workAreaHalfSize = std::min(workArea[2], workArea[3]) / 2;
    m_timeStamps.assign(m_nFrames, 0);
    m_markersCS.assign(m_nFrames, KL_MarkersCS());
    m_hits.assign(m_nFrames, false);
    m_consistent.assign(m_nFrames, false);
    m_flipped.assign(m_nFrames, false);
    m_scores.assign(m_nFrames, 0.f);
    m_lineages.assign(m_nFrames, 0.f);
    // Runs after the vectors have their size, because it only fills what is there; it also gives
    // the count, the direction and the velocity their first values.
    clearPastHits();
}

void KL_ForkMarkerBuffer::applySettings(const KL_MarkerSettings& settings)
{
    m_settings = settings;
}

// Forgets the hits, scores, lineages and held diameters, but leaves the poses and time stamps in
// their slots. Poses are therefore only meaningful where m_hits is set.
void KL_ForkMarkerBuffer::clearPastHits()
{
    std::fill(m_hits.begin(), m_hits.end(), false);
    std::fill(m_scores.begin(), m_scores.end(), 0.f);
    std::fill(m_lineages.begin(), m_lineages.end(), 0.f);
    for (KL_MarkersCS& cs : m_markersCS)
        cs.trackDiameters[0] = cs.trackDiameters[1] = 0.f;
    m_nbHits = 0;
    m_reverse = 0;
    m_velocity[0] = m_velocity[1] = m_velocity[2] = 0.f;
    m_oriented = false;
}

// Frame i of the views goes into the slot of the same age. The slot must not be counted in
// m_nbHits any more when this is called: the hit flag is reset here without lowering the count, so
// addTopFrame does that beforehand.
bool KL_ForkMarkerBuffer::registerFrame(const std::vector<KL_CamView*>& views, int i, bool verbose)
{
    const int s = slot(i);
    KL_MarkersCS& cs = m_markersCS[s];
    // The first view's stamp stands for the whole frame; the other views' stamps are kept beside
    // it so that stampLag can take their differences out.
    m_timeStamps[s] = views.empty() ? 0 : static_cast<int64_t>(views[0]->frame(i).stampUs());
    cs.viewStamps.clear();
    for (const KL_CamView* view : views)
        cs.viewStamps.push_back(static_cast<int64_t>(view->frame(i).stampUs()));
    cs.trackDiameters[0] = cs.trackDiameters[1] = 0.f;
    m_hits[s] = false;
    m_flipped[s] = false;
    if (!KL_ForkMarkerRegistration(m_settings, views, cs.R, cs.T, &m_scores[s], cs.markerDiameters, cs.markerPoints, i,
                                   verbose, &cs.sightings))
        return false;
    m_hits[s] = true;
    // A fresh hit vouches only for itself. markersAreConsistent raises the lineage later to the
    // best one of the track the frame belongs to.
    m_lineages[s] = m_scores[s];
    ++m_nbHits;
    return true;
}

// Expects one call per new frame of the views, since the ring moves on by one slot each time.
// Returns the number of hits now in the buffer.
int KL_ForkMarkerBuffer::addTopFrame(std::vector<KL_CamView*> views, bool verbose)
{
    m_oriented = false;
    // With a single slot there is no track to follow, so neither stamps nor sightings are stored
    // and the count is simply 0 or 1.
    if (m_nFrames == 1) {
        const bool hit =
            KL_ForkMarkerRegistration(m_settings, views, m_markersCS[0].R, m_markersCS[0].T, &m_scores[0],
                                      m_markersCS[0].markerDiameters, m_markersCS[0].markerPoints, 0, verbose);
        m_hits[0] = hit;
        m_nbHits = hit ? 1 : 0;
        return m_nbHits;
    }
    // Steps backwards so that the oldest slot becomes the newest: with 8 frames, top slot 0 is
    // followed by 7. Adding m_nFrames keeps the remainder from going negative.
    m_topFrame = (m_topFrame + m_nFrames - 1) % m_nFrames;
    // The hit that drops out of the ring must leave the count before its slot is registered again,
    // or m_nbHits would grow beyond the slots that are really hits.
    if (m_hits[m_topFrame]) {
        m_hits[m_topFrame] = false;
        m_scores[m_topFrame] = m_lineages[m_topFrame] = 0.f;
        if (--m_nbHits < 0) {
            BOOST_LOG_TRIVIAL(warning) << "shiftBuffer(): Inconsistency detected in the fork marker buffer";
            clearPastHits();
        }
    }
    // A new marker distance invalidates every hit: register all frames again.
    int newest = 0;
    // The fraction is cut off, so a change from 500.2 to 500.9 does not register the old frames
    // again.
    const int d = static_cast<int>(m_settings.distance);
    if (m_settings.valid && d != m_markersDistance) {
        if (verbose)
            BOOST_LOG_TRIVIAL(debug)
                << "New marker distance detected -> clearing the marker hits and reconsidering old frames!";
        clearPastHits();
        m_markersDistance = d;
        newest = m_nFrames - 1;
    }
    // Normally only frame 0 is registered; after a new distance it runs from the oldest frame to
    // the newest.
    for (int i = newest; i >= 0; --i)
        registerFrame(views, i, verbose);
    return m_nbHits;
}

// Takes the difference between the neighbouring hits, or between the frame and one neighbour when
// the other is missing. Millimetres per millisecond are metres per second: 60 mm between stamps
// 40000 us apart give 1.5 m/s. Without a neighbouring hit, or with stamps that do not increase,
// there is no velocity and v is left untouched.
bool KL_ForkMarkerBuffer::frameVelocity(int i, float (&v)[2]) const
{
    if (i < 0 || i >= m_nFrames || !m_hits[slot(i)])
        return false;
    // Between the hits next to it (0 is the newest frame).
    const int newer = i > 0 && m_hits[slot(i - 1)] ? i - 1 : i;
    const int older = i + 1 < m_nFrames && m_hits[slot(i + 1)] ? i + 1 : i;
    const float ms = static_cast<float>(m_timeStamps[slot(newer)] - m_timeStamps[slot(older)]) * 0.001f;
    if (newer == older || !(ms > 0.f))
        return false;
    const float* a = m_markersCS[slot(newer)].T;
    const float* b = m_markersCS[slot(older)].T;
    v[0] = (a[0] - b[0]) / ms;
    v[1] = (a[1] - b[1]) / ms;
    return true;
}

namespace {

// How far apart two diameters (A, B) lie, mm.
float diameterGap(const float* d)
{
    return std::fabs(d[1] - d[0]);
}

// The view whose lead lies furthest from the middle of the views' leads, when
// that is more than `bound`; leads.size() when none does.
size_t farthestLead(const std::vector<float>& leads, float bound)
{
    // Views without a lead are NAN; they must stay out of the sort, where NAN has no order, and
    // can never be the farthest.
    std::vector<float> known;
    for (float l : leads)
        if (std::isfinite(l))
            known.push_back(l);
    if (known.empty())
        return leads.size();
    std::sort(known.begin(), known.end());
    const size_t n = known.size();
    // The median, so that one stray view hardly moves the middle. For leads 1, 2 and 12 it is 2,
    // and with a bound of 5 the third view is returned, being 10 away. For an even number both
    // middle values are averaged.
    const float middle = (known[(n - 1) / 2] + known[n / 2]) / 2.f;
    size_t farthest = leads.size();
    float worst = bound;
    for (size_t u = 0; u < leads.size(); ++u) {
        // The strict comparison lets the first of equally distant views win. With only two known
        // leads both lie equally far from their middle.
        if (std::isfinite(leads[u]) && std::fabs(leads[u] - middle) > worst) {
            worst = std::fabs(leads[u] - middle);
            farthest = u;
        }
    }
    return farthest;
}

// Each view's lead and each frame's offset (where the frame's markers were
// placed against the views' mean), from where every view saw the markers
// along the motion in every frame (ms: mm over m/s; NAN where it did not).
class LeadSolver {
public:
    // along holds one row per frame with one value per view, so its size must be frames times
    // views.
    LeadSolver(std::vector<float> along, size_t frames, size_t views)
        : m_along(std::move(along)), m_frames(frames), m_views(views), m_lead(views, NAN), m_offset(frames, 0.f)
    {
    }

    // Least squares in turns: the leads for the offsets, then the offsets
    // for the leads.
    void solve()
    {
        constexpr size_t MinFrames = 3;
        // Starts afresh on every call, so that a view left out since the last solution has no
        // influence through old offsets.
        std::fill(m_offset.begin(), m_offset.end(), 0.f);
        for (int pass = 0; pass < 30; ++pass) {
            for (size_t u = 0; u < m_views; ++u) {
                m_work.clear();
                for (size_t f = 0; f < m_frames; ++f)
                    if (std::isfinite(along(f, u)))
                        m_work.push_back(along(f, u) - m_offset[f]);
                // The median: a frame whose markers were partly hidden
                // from a view places them off in that view alone.
                m_lead[u] = m_work.size() >= MinFrames ? median() : NAN;
            }
            for (size_t f = 0; f < m_frames; ++f) {
                m_work.clear();
                for (size_t u = 0; u < m_views; ++u)
                    if (seen(f, u))
                        m_work.push_back(along(f, u) - m_lead[u]);
                // A frame that no view with a lead has seen keeps offset 0; timing() leaves it out
                // of the average.
                m_offset[f] = m_work.empty() ? 0.f : mean();
            }
        }
    }
    // The view whose sightings lie furthest from its lead (their median),
    // when that is more than bound; the view count when none does.
    size_t wanderingView(float bound)
    {
        float worst = bound;
        size_t found = m_views;
        for (size_t u = 0; u < m_views; ++u) {
            m_work.clear();
            for (size_t f = 0; f < m_frames; ++f)
                if (seen(f, u))
                    m_work.push_back(std::fabs(along(f, u) - m_offset[f] - m_lead[u]));
            // The median of the deviations ignores a few bad frames; a view is reported only when
            // at least about half of its sightings are off.
            const float spread = m_work.empty() ? 0.f : median();
            if (spread > worst) {
                worst = spread;
                found = u;
            }
        }
        return found;
    }
    // Cannot be undone: with all its sightings NAN the view gets no lead in the next solve() and
    // is not picked again.
    void leaveOut(size_t view)
    {
        for (size_t f = 0; f < m_frames; ++f)
            m_along[f * m_views + view] = NAN;
    }
    const std::vector<float>& leads() const { return m_lead; }
    // The leads against the mean of the frames' offsets, which is where the
    // fork's origin lies on average, and each frame's offset from that mean.
    KL_ViewLeads timing() const
    {
        double sum = 0.0;
        int counted = 0;
        std::vector<char> placed(m_frames, 0);
        for (size_t f = 0; f < m_frames; ++f) {
            for (size_t u = 0; u < m_views; ++u)
                placed[f] = placed[f] || seen(f, u);
            if (placed[f]) {
                sum += m_offset[f];
                ++counted;
            }
        }
        const float average = counted > 0 ? static_cast<float>(sum / counted) : 0.f;
        KL_ViewLeads out;
        out.lead = m_lead;
        // Moves the average from the offsets to the leads, so that lead plus offset stays the
        // same: offsets 1 and 3 with lead 4 become -1 and 1 with lead 6. A view without a lead
        // stays NAN.
        for (float& l : out.lead)
            l += average;
        out.frameOffset.assign(m_frames, 0.f);
        for (size_t f = 0; f < m_frames; ++f)
            out.frameOffset[f] = placed[f] ? m_offset[f] - average : 0.f;
        return out;
    }

private:
    float along(size_t f, size_t u) const { return m_along[f * m_views + u]; }
    bool seen(size_t f, size_t u) const { return std::isfinite(along(f, u)) && std::isfinite(m_lead[u]); }
    float mean() const
    {
        double sum = 0.0;
        for (float w : m_work)
            sum += w;
        return static_cast<float>(sum / static_cast<double>(m_work.size()));
    }
    // Needs at least one value in m_work and reorders it. nth_element leaves the smaller half
    // unsorted in front, so for an even count the lower middle value is the largest of that half.
    float median()
    {
        const size_t n = m_work.size();
        std::nth_element(m_work.begin(), m_work.begin() + n / 2, m_work.end());
        const float upper = m_work[n / 2];
        if (n % 2 != 0)
            return upper;
        return (upper + *std::max_element(m_work.begin(), m_work.begin() + n / 2)) / 2.f;
    }

    std::vector<float> m_along;
    const size_t m_frames, m_views;
    std::vector<float> m_lead, m_offset, m_work;
};

}  // namespace

std::vector<float> KL_ForkMarkerBuffer::sightingsAlongMotion(size_t views) const
{
    constexpr float MinSpeed = 0.5f;  // m/s: slower, a sighting's own error outweighs a lead
    const size_t frames = static_cast<size_t>(m_nFrames);
    std::vector<float> along(frames * views, NAN);
    for (size_t f = 0; f < frames; ++f) {
        float v[2];
        if (!frameVelocity(static_cast<int>(f), v))
            continue;
        const float speed2 = v[0] * v[0] + v[1] * v[1];
        const std::vector<KL_ViewSighting>& seen = m_markersCS[slot(static_cast<int>(f))].sightings;
        // Projects the view's shift on the direction of motion and divides by the speed, which
        // turns millimetres into milliseconds: a shift of 30 mm along 1.5 m/s is 45 / 2.25 = 20
        // ms. What the stamps already explain is taken off, so only the unexplained part remains.
        // Slow frames leave their row NAN.
        for (size_t u = 0; speed2 >= MinSpeed * MinSpeed && u < std::min(views, seen.size()); ++u)
            if (seen[u].markers > 0)
                along[f * views + u] =
                    (seen[u].shift[0] * v[0] + seen[u].shift[1] * v[1]) / speed2 - stampLag(static_cast<int>(f), u);
    }
    return along;
}

// How much later view u was stamped than view 0, in ms: 1005000 against 1000000 us gives 5. A
// stamp of 0 counts as unknown and gives no lag.
float KL_ForkMarkerBuffer::stampLag(int i, size_t u) const
{
    if (i < 0 || i >= m_nFrames)
        return 0.f;
    const std::vector<int64_t>& stamps = m_markersCS[slot(i)].viewStamps;
    if (u >= stamps.size() || stamps[u] == 0 || stamps[0] == 0)
        return 0.f;
    return static_cast<float>(stamps[u] - stamps[0]) * 0.001f;
}

float KL_ForkMarkerBuffer::fastestFrame() const
{
    float fastest = 0.f;
    for (int i = 0; i < m_nFrames; ++i) {
        float v[2];
        if (frameVelocity(i, v))
            fastest = std::max(fastest, std::hypot(v[0], v[1]));
    }
    return fastest;
}

KL_ViewLeads KL_ForkMarkerBuffer::viewLeads(size_t views) const
{
    // How far (mm along the motion) one view's sightings may lie from its
    // lead: a marker's blob is placed to a millimetre or two. Slower than
    // 2.5 m/s that is more than 1 ms.
    constexpr float MaxSpreadMm = 2.5f;
    // The tolerance in ms shrinks with speed: 2.5 at 1 m/s, but never below 1. The floor of 0.1
    // m/s avoids a division by zero when no frame has a velocity and caps the tolerance at 25 ms.
    const float maxSpread = std::max(1.f, MaxSpreadMm / std::max(fastestFrame(), 0.1f));
    // A view further off than MaxLeadMs sees the markers off their place
    // (partly hidden behind a wide load, 13 mm along the motion in every
    // frame), and at 1.5 m/s that had passed for a 9 ms lead.
    LeadSolver solver(sightingsAlongMotion(views), static_cast<size_t>(m_nFrames), views);
    // A view whose sightings wander (a marker partly hidden, a blob beside
    // it) shows no lead of its own: the worst is left out and the rest
    // solved again, until the sightings of every view left agree.
    for (;;) {
        solver.solve();
        size_t drop = solver.wanderingView(maxSpread);
        // Distance from the other leads is judged only once no view wanders, because a wandering
        // view would also pull the offsets that the other leads rest on.
        if (drop == views)
            drop = farthestLead(solver.leads(), MaxLeadMs);
        if (drop == views)
            break;
        // Each round removes one view for good, so the loop ends at the latest when none has a
        // lead left.
        solver.leaveOut(drop);
    }
    return solver.timing();
}

bool KL_ForkMarkerBuffer::getMarkersCS(int i, float (*R)[3], float* T, float& score) const
{
    if (i < 0 || i >= m_nFrames || !m_hits[slot(i)])
        return false;
    const int s = slot(i);
    const KL_MarkersCS& cs = m_markersCS[s];
    // The stored pose stays as it was registered; the flip is applied on reading only, so a later
    // decision about the orientation can still change it.
    if (m_flipped[s])
        matMat(cs.R[0], flipAroundZ[0], R[0]);
    else
        std::copy(cs.R[0], cs.R[0] + 9, R[0]);
    std::copy(cs.T, cs.T + 3, T);
    score = m_scores[s];
    return true;
}

int KL_ForkMarkerBuffer::referenceFrame() const
{
    // From the oldest frame towards the newest (not included).
    int fi = m_nFrames - 1;
    while (fi > 0 && !m_hits[slot(fi)] && m_lineages[slot(fi)] > m_markersScoreThresh)
        --fi;
    return fi;
}

KL_ForkMarkerBuffer::Track KL_ForkMarkerBuffer::followTrack(int fi) const
{
    const int f = slot(fi);
    Track track;
    track.consistent.assign(m_nFrames, false);
    track.consistent[f] = true;
    track.bestLineage = m_lineages[f];
    track.bestScore = m_scores[f];
    const KL_MarkersCS& ref = m_markersCS[f];
    // Goes from the reference towards the newest frame, so dt is positive and grows. It is
    // measured from the reference and not from the previous frame, hence the whole track must fit
    // into the one second allowed below.
    for (int i = fi - 1; i >= 0; --i) {
        const int k = slot(i);
        if (!m_hits[k])
            continue;
        const float dtUs = static_cast<float>(m_timeStamps[k] - m_timeStamps[f]);
        const float dt = dtUs * 0.000001f;
        if (dtUs < 10000.f || dtUs > 1000000.f) {
            BOOST_LOG_TRIVIAL(warning) << "markersAreConsistent(): Inconsistency detected in the fork marker buffer "
                                          "(bad time stamps): dt_sec = "
                                       << dt << " between frames " << f << " and " << k << " (k = " << i << ")";
            track.badTimeStamps = true;
            return track;
        }
        const KL_MarkersCS& cs = m_markersCS[k];
        float r[3];
        // The distance from where the velocity found so far would have put the fork, in mm (m/s
        // times 1000 times seconds).
        for (int j = 0; j < 3; ++j)
            r[j] = cs.T[j] - ref.T[j] - 1000.f * track.velocity[j] * dt;
        if (std::fabs(r[2]) > m_maxJitter)
            continue;
        // While the reference is alone there is no velocity to predict with, so the second frame
        // may lie anywhere within reach of the top speed. From then on only jitter around the
        // prediction is accepted.
        const float limit = track.count == 1 ? m_maxSpeed * 1000.f * dt : m_maxJitter;
        if (lenVect(r) > limit)
            continue;
        // Heading: the Y axes may only have turned so far (or point opposite).
        if (std::fabs(cs.R[0][1] * ref.R[1][1] - cs.R[1][1] * ref.R[0][1]) > std::fabs(std::sin(dt * m_maxTurnRate)))
            continue;
        ++track.count;
        track.consistent[k] = true;
        track.bestLineage = std::max(track.bestLineage, m_lineages[k]);
        track.bestScore = std::max(track.bestScore, m_scores[k]);
        // Corrects the velocity so that it leads exactly from the reference to this frame. With
        // 150 mm after 0.1 s it is 1.5 m/s; at 0.2 s 300 mm are expected, 304 are found, and 1.5 +
        // 0.001 * 4 / 0.2 gives 1.52. The vertical part is not updated.
        track.velocity[0] += 0.001f * r[0] / dt;
        track.velocity[1] += 0.001f * r[1] / dt;
    }
    return track;
}

KL_ForkMarkerBuffer::Orientation KL_ForkMarkerBuffer::orientMarkers(const Track& track, bool verbose) const
{
    const int N = m_nFrames;
    // Which marker is which: every consistent frame in the orientation of the first one.
    Orientation out;
    out.flipped = m_flipped;
    int o = -1;
    float sumD[2] = {0, 0}, sumP[2] = {0, 0};
    // Runs over slots, not ages, so the orientation reference o is the consistent frame with the
    // lowest slot. followTrack marks at least its own reference, so o is always found.
    for (int k = 0; k < N; ++k) {
        if (!track.consistent[k])
            continue;
        const KL_MarkersCS& cs = m_markersCS[k];
        if (o < 0) {
            o = k;
            out.flipped[k] = false;
        } else {
            const KL_MarkersCS& oc = m_markersCS[o];
            // Y axes pointing against each other (negative dot product) mean that the two markers
            // were taken in the opposite order.
            out.flipped[k] = cs.R[0][1] * oc.R[0][1] + cs.R[1][1] * oc.R[1][1] + cs.R[2][1] * oc.R[2][1] < 0.f;
        }
        if (m_scores[k] > m_markersScoreThresh) {
            const int a = out.flipped[k] ? 1 : 0;
            for (int m = 0; m < 2; ++m) {
                // Diameters are averaged with their point counts as weights, each marker under its
                // number in the common orientation: 80 from 10 points and 83 from 20 give 2460 /
                // 30 = 82.
                sumD[m] += cs.markerDiameters[(a + m) % 2] * static_cast<float>(cs.markerPoints[(a + m) % 2]);
                sumP[m] += static_cast<float>(cs.markerPoints[(a + m) % 2]);
            }
        }
        if (verbose)
            BOOST_LOG_TRIVIAL(debug) << "Slot " << k << ": score " << m_scores[k] << ", diameters "
                                     << cs.markerDiameters[0] << " " << cs.markerDiameters[1] << ", points "
                                     << cs.markerPoints[0] << " " << cs.markerPoints[1] << ", flipped "
                                     << out.flipped[k];
    }
    const KL_MarkersCS& oc = m_markersCS[o];
    if (sumP[0] > 0.f && sumP[1] > 0.f) {
        out.diameters[0] = sumD[0] / sumP[0];
        out.diameters[1] = sumD[1] / sumP[1];
    } else {
        // Without a well scored frame both diameters are set equal, so their gap is 0 and cannot
        // decide the orientation by itself.
        out.diameters[0] = out.diameters[1] = oc.markerDiameters[0];
    }
    // Must come before flipsTrack, which would otherwise fall back on the motion although an
    // earlier capture of this track had told the markers apart.
    if (!tellsApart(out.diameters))
        recallDiameters(track, out);
    const float Yo[2] = {oc.R[0][1], oc.R[1][1]};
    const float along = Yo[0] * track.velocity[0] + Yo[1] * track.velocity[1];
    const bool flip = flipsTrack(out.diameters, along, o, verbose);
    if (flip) {
        if (verbose)
            BOOST_LOG_TRIVIAL(debug) << "Flipping all CS";
        std::swap(out.diameters[0], out.diameters[1]);
        for (int k = 0; k < N; ++k)
            out.flipped[k] = !out.flipped[k];
    }
    // along was taken before the flip, so its sign counts the other way round after one: 0.8 with
    // a flip is reverse. Below 0.1 m/s the track counts as forward, and so does one that was
    // oriented by its motion.
    out.reverse = ((!flip && along <= -0.1f) || (flip && along >= 0.1f)) ? 1 : 0;
    if (verbose)
        BOOST_LOG_TRIVIAL(debug) << "Speed " << lenVect(track.velocity) << " m/s, along Y " << along << ": "
                                 << (out.reverse ? "in reverse" : "forward");
    return out;
}

// Takes the pair with the widest gap among the consistent frames and turns it from that frame's
// own marker order into the track's. When none exceeds the threshold, the diameters stay as they
// are.
void KL_ForkMarkerBuffer::recallDiameters(const Track& track, Orientation& out) const
{
    float best = m_settings.diffThreshold;
    for (int k = 0; k < m_nFrames; ++k) {
        const float* held = m_markersCS[k].trackDiameters;
        if (!track.consistent[k] || !(diameterGap(held) > best))
            continue;
        best = diameterGap(held);
        const int a = out.flipped[k] ? 1 : 0;
        out.diameters[0] = held[a];
        out.diameters[1] = held[1 - a];
    }
}

void KL_ForkMarkerBuffer::holdDiameters()
{
    const float delta = diameterGap(m_markersDiameters);
    for (int k = 0; k < m_nFrames; ++k) {
        float* held = m_markersCS[k].trackDiameters;
        // A frame that already holds a wider gap keeps it, so a weaker measurement does not
        // replace a clearer one.
        if (!m_consistent[k] || diameterGap(held) > delta)
            continue;
        // Stored in the frame's own marker order, which stays valid when a later call flips the
        // slot differently. m_flipped and m_markersDiameters must therefore belong to the same
        // orientation here.
        const int a = m_flipped[k] ? 1 : 0;
        held[0] = m_markersDiameters[a];
        held[1] = m_markersDiameters[1 - a];
    }
}

bool KL_ForkMarkerBuffer::tellsApart(const float* d) const
{
    return diameterGap(d) > m_settings.diffThreshold;
}

bool KL_ForkMarkerBuffer::flipsTrack(const float* diameters, float along, int o, bool verbose) const
{
    // Marker B larger than A on a left-handed truck (or the reverse), else
    // the direction of motion, else the side of the work area's centre.
    const KL_MarkersCS& oc = m_markersCS[o];
    // Uses the member, so markersAreConsistent has to store the track's velocity before it orients
    // the markers.
    const float speed = lenVect(m_velocity);
    bool flip;
    const float delta = diameters[1] - diameters[0];
    // On a left-handed truck diameters 80 and 90 give a delta of 10 and a flip, after which the
    // larger marker comes first.
    if (tellsApart(diameters))
        flip = m_settings.rightHanded ? delta < 0.f : delta > 0.f;
    else if (speed > 0.1f)
        flip = along < 0.f;
    else
        flip = (static_cast<float>(m_workAreaCx) - oc.T[0]) * oc.R[0][1] +
                   (static_cast<float>(m_workAreaCy) - oc.T[1]) * oc.R[1][1] <
               0.f;
    if (verbose)
        BOOST_LOG_TRIVIAL(debug) << "Orientation reference " << o << ", " << (m_settings.rightHanded ? "right" : "left")
                                 << " handed, delta " << delta;
    return flip;
}

bool KL_ForkMarkerBuffer::trackInWorkArea(const KL_CamView* refView, int fi) const
{
    const int N = m_nFrames;
    const int f = slot(fi);
    const KL_MarkersCS& ref = m_markersCS[f];
    const float half = static_cast<float>(m_workAreaHalfSize);
    const float cx = static_cast<float>(m_workAreaCx), cy = static_cast<float>(m_workAreaCy);
    float p[3];
    if (!m_reverse) {
        // Driving in: the track must begin in the work area.
        if (fi != N - 1)
            return false;
        matT_VectMinusVect(refView->orientation, ref.T, refView->location, p);
        return !(std::fabs(p[0] - cx) > half || std::fabs(p[1] - cy) > half);
    }
    const int newest = slot(0);
    float T[3];
    if (m_consistent[newest]) {
        std::copy(m_markersCS[newest].T, m_markersCS[newest].T + 3, T);
    } else {
        // When the newest frame is not on the track, its place is extrapolated from the reference:
        // 1.5 m/s over 0.2 s adds 300 mm.
        const float dt = static_cast<float>(m_timeStamps[newest] - m_timeStamps[f]) * 0.000001f;
        for (int j = 0; j < 3; ++j)
            T[j] = ref.T[j] + 1000.f * m_velocity[j] * dt;
    }
    matT_VectMinusVect(refView->orientation, T, refView->location, p);
    float v[3];
    const float zero[3] = {0, 0, 0};
    // Subtracting zero makes this a pure rotation: a velocity has a direction but no location.
    matT_VectMinusVect(refView->orientation, m_velocity, zero, v);
    if (v[0] * p[0] + v[1] * p[1] + v[2] * p[2] < 0.f)
        return false;  // backing towards the reference camera
    // Backing out: no longer inside the inner square.
    return !(std::fabs(p[0] - cx) < 0.9f * half && std::fabs(p[1] - cy) < 0.9f * half);
}

bool KL_ForkMarkerBuffer::markersAreConsistent(KL_CamView* refView, bool checkWorkArea, bool verbose)
{
    const int N = m_nFrames;
    m_oriented = false;
    if (N == 1) {
        m_oriented = m_scores[0] > m_markersScoreThresh;
        return m_oriented;
    }
    // A track needs three consistent frames, so fewer hits cannot succeed. The hits are kept for
    // the next call.
    if (m_nbHits <= 2)
        return false;
    const int fi = referenceFrame();
    if (fi == 0) {
        BOOST_LOG_TRIVIAL(warning)
            << "markersAreConsistent(): Inconsistency detected in the fork marker buffer (bad nbHits)";
        clearPastHits();
        return false;
    }
    if (verbose)
        BOOST_LOG_TRIVIAL(debug) << "Reference slot " << slot(fi) << ", top slot " << m_topFrame;
    const Track track = followTrack(fi);
    m_consistent = track.consistent;
    if (track.badTimeStamps) {
        clearPastHits();
        return false;
    }
    // Passes the best lineage on to the whole track, so one strong sighting goes on vouching for
    // it after its own slot has been overwritten.
    for (int k = 0; k < N; ++k)
        if (m_consistent[k])
            m_lineages[k] = track.bestLineage;
    // Stored even when the track is refused below, so m_velocity describes the last track followed
    // and not necessarily an accepted one.
    std::copy(track.velocity, track.velocity + 3, m_velocity);
    if (track.count < 3) {
        if (verbose)
            BOOST_LOG_TRIVIAL(debug) << "Only " << track.count << " are consistent and we need at least " << 3;
        return false;
    }
    // The strong sighting may lie in the past (lineage), but a frame still in the buffer must
    // reach a score of 0.1.
    if (track.bestScore < 0.1f || track.bestLineage < m_markersScoreThresh) {
        if (verbose)
            BOOST_LOG_TRIVIAL(debug) << "Best score " << track.bestScore << ", best lineage " << track.bestLineage
                                     << ", threshold " << m_markersScoreThresh;
        return false;
    }
    Orientation orientation = orientMarkers(track, verbose);
    m_flipped = std::move(orientation.flipped);
    std::copy(orientation.diameters, orientation.diameters + 2, m_markersDiameters);
    m_reverse = orientation.reverse;
    // Set before the work area is checked: a false result for a track outside it still leaves the
    // orientation valid.
    m_oriented = true;
    if (tellsApart(m_markersDiameters))
        holdDiameters();
    if (checkWorkArea && refView && !trackInWorkArea(refView, fi))
        return false;
    if (verbose)
        BOOST_LOG_TRIVIAL(debug) << track.count << " consistent frames, best score " << track.bestScore << ", "
                                 << m_nbHits << " hits of " << N << ", reverse " << m_reverse << ", speed "
                                 << lenVect(m_velocity);
    return true;
}
