#pragma once
// The two retro-reflective markers on a forklift's fork carriage, found in
// one synchronised frame set: bright round blobs become camera rays (lines
// of sight), pairs of rays that pass the configured marker distance apart at
// a plausible height become marker candidates, and the candidate most other
// camera pairs agree with gives the fork's coordinate system (origin midway
// between the markers, X from marker A to marker B, Z up).
//
// The functions keep their work buffers in function-local statics: they
// are not reentrant and run on the dimensioning daemon's thread only.
#include "model/kl_dim_settings.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class KL_CamView;

struct KL_LineOfSight {
    KL_CamView* view = nullptr;  // not owned
    int32_t viewIndex = -1;      // in the views the line was fetched from
    int32_t nbPoints = 0;        // blob pixels
    float x = 0.f, y = 0.f;      // ideal blob centre, pixels
    float p1 = 0.f, p2 = 0.f;    // larger and smaller eigenvalue of the scatter matrix, pixels^2
    float r1 = 0.f, r2 = 0.f;    // radii along the major and minor axis, pixels
    float meanDepth = 0.f;       // mean non-zero Z of the blob, mm (0: none)
    int32_t nbDepths = 0;
    float rayDirection[3] = {0.f, 0.f, 1.f};  // world, scaled to a Z of 1
    float floorPoint[3] = {0.f, 0.f, 0.f};    // where the ray meets Z = 0
    float cameraRay[3] = {0.f, 0.f, 1.f};     // (xn, yn, 1)
    float worldRay[3] = {0.f, 0.f, 1.f};      // Orientation x cameraRay
    float invWorldRayZ = 0.f;
};

struct KL_MarkerPair {
    int32_t indexA = 0, indexB = 0;           // lines of sight of marker A and B
    float cameraPointI[3] = {0.f, 0.f, 0.f};  // along the lower-index line, its camera's frame
    float cameraPointJ[3] = {0.f, 0.f, 0.f};  // along the higher-index line
    float worldA[3] = {0.f, 0.f, 0.f}, worldB[3] = {0.f, 0.f, 0.f};
    float meanA[3] = {0.f, 0.f, 0.f}, meanB[3] = {0.f, 0.f, 0.f};
    float diameterA = 0.f, diameterB = 0.f;
    // The pair's diameters: the largest of the agreeing candidates', not their
    // mean. A marker partly hidden from a camera (by a tall load, the mast)
    // shows a smaller disc there, never a larger one, and the sizes tell
    // which marker is which.
    float meanDiameterA = 0.f, meanDiameterB = 0.f;
    int32_t nbPointsA = 0, nbPointsB = 0;
    float ownScore = 1.f;
    float totalWeight = 1.f;
};

// Where one view saw the markers of a pair, less where the pair puts them
// (world, mm): a camera whose frame was taken a few milliseconds off the
// others' sees a moving fork displaced along the motion.
struct KL_ViewSighting {
    float shift[2] = {0.f, 0.f};
    int32_t markers = 0;  // the pair's markers the view saw: 0 to 2
};
// All accepted blobs of frame `frame` of every view, views in order; none
// when the settings are not valid.
std::vector<KL_LineOfSight> fetchLinesOfSight(const KL_MarkerSettings& settings, std::vector<KL_CamView*> views,
                                              int frame, bool verbose);
// The pair of lines of sight most other pairs agree with; true when found.
bool findMarkers(const KL_MarkerSettings& settings, const std::vector<KL_LineOfSight>& lines, KL_MarkerPair* pair,
                 bool verbose);
// The markers coordinate system of a pair: world = R p + T, the columns of
// R its X, Y and Z axes. diameters and points may be null.
void computeMarkersCoordinateSystem(const KL_MarkerPair* pair, float (*R)[3], float* T, float* diameters,
                                    int32_t* points, bool verbose);
// Each of `views` views' sighting of the pair's markers.
std::vector<KL_ViewSighting> KL_MarkerSightings(const std::vector<KL_LineOfSight>& lines, const KL_MarkerPair& pair,
                                                size_t views);
// The three above on one frame set; score (may be null) = totalWeight - 1;
// sightings (may be null) each view's, see KL_MarkerSightings.
bool KL_ForkMarkerRegistration(const KL_MarkerSettings& settings, std::vector<KL_CamView*> views, float (*R)[3],
                               float* T, float* score, float* diameters, int32_t* points, int frame, bool verbose,
                               std::vector<KL_ViewSighting>* sightings = nullptr);

// Enrolment: a point where lines of sight of two different cameras nearly
// cross, and its label in the density clustering.
struct KL_MarkerCandidate {
    float distance = 0.f;             // between the rays at their closest points, mm
    float angle = 0.f;                // between the rays, degrees
    float x = 0.f, y = 0.f, z = 0.f;  // midpoint of the closest points, world
    float diameter = 0.f;             // estimated marker diameter, mm
    bool visited = false;
    int32_t cluster = -1;  // -1 not labelled, 0 noise, 1.. cluster number
};

// The candidates within eps (3-D) of candidate `index`, itself included, ascending.
std::vector<int> getNeighbours(const std::vector<KL_MarkerCandidate>& candidates, int index, double eps);
// DBSCAN: labels the candidates; per cluster the mean x, y, z and diameter.
std::vector<std::vector<float>> cluster(std::vector<KL_MarkerCandidate>& candidates, double eps, int minPts);
