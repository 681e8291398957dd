#pragma once
// The fork's markers over the last N frame sets: each buffered frame's
// markers coordinate system, and whether they form one fork moving
// plausibly (positions on a constant-velocity track, steady heading,
// plausible speed, enough confirmations). From the consistent frames come
// the fork's velocity, which marker is which (handedness, motion or the work
// area's side), and whether the fork drives in reverse.
#include "dimensioning/kl_fork_markers.h"
#include "model/kl_dim_settings.h"

#include <cstdint>
#include <vector>

class KL_CamView;

struct KL_MarkersCS {
    float R[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};  // columns X, Y, Z in the world
    float T[3] = {0, 0, 0};                             // origin, mm
    float markerDiameters[2] = {0, 0};                  // mm, marker A and B
    int32_t markerPoints[2] = {0, 0};                   // blob pixels of A and B
    std::vector<KL_ViewSighting> sightings;             // per view
    std::vector<int64_t> viewStamps;                    // per view, us on its own clock
    // A and B's diameters (mm) over the track this frame belongs to, where
    // they told the markers apart best; 0 until they did.
    float trackDiameters[2] = {0, 0};
};

// When each view took its frames against the fork's markers, over the
// buffered frames of a moving fork.
struct KL_ViewLeads {
    // Per view, ms its frames lag behind the markers' placing, less what
    // its own time stamps show; NAN for a view whose lead is not known.
    std::vector<float> lead;
    // Per buffered frame, ms the frame's markers were placed after the
    // average (they are placed where the views that saw them agree).
    std::vector<float> frameOffset;
};

class KL_ForkMarkerBuffer {
public:
    // workArea: Cx, Cy, W, H of the work area (mm), where a track driving in begins.
    KL_ForkMarkerBuffer(const KL_MarkerSettings& settings, const int32_t (&workArea)[4], int nFrames, float minScore);

    // The marker settings of the configuration as it stands now; a new
    // distance between the markers registers every buffered frame again.
    void applySettings(const KL_MarkerSettings& settings);

    // Registers the views' newest frame set (all N after a change of the
    // marker distance); the number of buffered hits.
    int addTopFrame(std::vector<KL_CamView*> views, bool verbose);
    // True when the buffered hits form a consistent fork track; then the
    // velocity, direction, diameters and flips hold its results.
    bool markersAreConsistent(KL_CamView* refView, bool checkWorkArea, bool verbose);
    void clearPastHits();
    // Buffered frame i (0 newest): false when it has no hit.
    bool getMarkersCS(int i, float (*R)[3], float* T, float& score) const;
    // The fork's velocity (m/s, world x and y) at buffered frame i, from
    // the hits beside it; false when there are none.
    bool frameVelocity(int i, float (&v)[2]) const;
    // Per view, how long (ms) its frames were taken after the other views',
    // from where each view saw the markers of a moving fork over the
    // buffered hits, beyond what the views' time stamps show (their clocks
    // disagree by an offset no stamp shows; the stamps show each frame's
    // jitter); NAN for a view that shows none, whose sightings wander, or
    // whose lead lies further from the others' than clocks do. A frame's
    // markers are placed where the views that saw them agree, so the leads
    // are solved together with each frame's own offset.
    KL_ViewLeads viewLeads(size_t views) const;
    // ms a view's lead may lie from the views' middle: the rigs' clocks have
    // lain within 8 ms of each other.
    static constexpr float MaxLeadMs = 7.f;
    // How much later (ms) view u's frame i was stamped than the first view's.
    float stampLag(int i, size_t u) const;
    // The time stamp (us) of buffered frame i.
    int64_t frameTime(int i) const { return i >= 0 && i < m_nFrames ? m_timeStamps[slot(i)] : 0; }

    static const float flipAroundZ[3][3];

    KL_MarkerSettings m_settings;
    int m_nFrames;
    int m_topFrame = 0;
    int m_nbHits = 0;
    int m_markersDistance = 0;  // mm, whole: the distance the hits were registered with
    float m_markersScoreThresh;
    float m_maxJitter = 50.8f;         // mm from the constant-velocity prediction
    float m_maxSpeed = 6.7f;           // m/s to the first consistent frame
    float m_maxTurnRate = 0.7853982f;  // rad/s
    int m_workAreaCx = 0, m_workAreaCy = 0, m_workAreaHalfSize = 0;
    std::vector<int64_t> m_timeStamps;  // us
    std::vector<KL_MarkersCS> m_markersCS;
    std::vector<bool> m_hits, m_consistent, m_flipped;
    std::vector<float> m_scores, m_lineages;
    float m_markersDiameters[2] = {0, 0};
    int m_reverse = 0;
    float m_velocity[3] = {0, 0, 0};  // m/s
    // The flips, velocity and direction were worked out from the frames
    // buffered now; a frame added since has no flip of its own yet.
    bool m_oriented = false;

private:
    // The frames consistent with the reference frame: which, how many, the
    // fork's velocity (m/s) and the best lineage and score among them.
    struct Track {
        std::vector<bool> consistent;
        int count = 1;
        float velocity[3] = {0, 0, 0};
        float bestLineage = 0.f, bestScore = 0.f;
        bool badTimeStamps = false;  // the buffer cannot be trusted
    };
    // Which marker is which over a track: the frames' flips, the markers'
    // diameters (A, B) and whether the fork drives in reverse.
    struct Orientation {
        std::vector<bool> flipped;
        float diameters[2] = {0, 0};
        int reverse = 0;
    };

    int slot(int i) const { return (m_topFrame + i) % m_nFrames; }
    // Per buffered frame and view (frame x views + view), where the view saw
    // the markers along the fork's motion, in ms (mm over m/s); NAN where it
    // saw none or the fork went too slowly to tell.
    std::vector<float> sightingsAlongMotion(size_t views) const;
    // The fastest speed (m/s) of the fork between buffered frames.
    float fastestFrame() const;
    // The oldest buffered frame a track starts from (0: none).
    int referenceFrame() const;
    Track followTrack(int fi) const;
    Orientation orientMarkers(const Track& track, bool verbose) const;
    // Whether the markers of the orientation reference o turn half a turn,
    // from their diameters (A, B) or the motion along o's Y axis.
    bool flipsTrack(const float* diameters, float along, int o, bool verbose) const;
    // Whether diameters d[0], d[1] (A, B) differ enough to tell the markers apart.
    bool tellsApart(const float* d) const;
    // Markers that read alike now but were told apart earlier in the track
    // (a truck backing through: the markers go behind its load as it
    // leaves) keep the diameters that told them apart best.
    void recallDiameters(const Track& track, Orientation& out) const;
    // Each consistent frame keeps the track's diameters (in its own A and
    // B) where they tell the markers apart better than those it holds.
    void holdDiameters();
    // Whether the oriented track starts (driving in) or ends (backing out)
    // where a capture may be triggered.
    bool trackInWorkArea(const KL_CamView* refView, int fi) const;
    bool registerFrame(const std::vector<KL_CamView*>& views, int i, bool verbose);
};
