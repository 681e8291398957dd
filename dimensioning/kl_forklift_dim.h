#pragma once
// Dimensioner of an item carried on a forklift's forks, standing or moving
// through the zone. The fork markers give each buffered frame's fork pose;
// the points are expressed in the fork's frame (blades at height 0), the
// fork and the truck are removed, and the item is measured per frame in up
// to two orientations of the fork; the frames are merged.
#include "dimensioning/kl_fork_marker_buffer.h"
#include "dimensioning/kl_point_cloud_dim.h"
#include "model/kl_dim_settings.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

// A speed (m/s) as a text of the unit: "mph", "kph", "fpm", "fps", or m/s.
std::string speedMpsToStr(float speed, const std::string& unit);

class KL_ForkliftDim : public KL_PointCloudDim {
public:
    KL_ForkliftDim(KL_SensorCluster* cluster, const KL_DimSettings& settings, bool exportPointCloud,
                   bool verbose = true);
    ~KL_ForkliftDim() override;
    // The settings of the configuration as it stands now (a capture's
    // override, a truck's markers, a change of the document): the fork
    // tracking and the next capture go by them.
    void applySettings(const KL_ForkliftSettings& settings);

    // 0, or -2 "Item is too large", -3 / -4 "Center the freight" (also a
    // side with no camera standing on its side of the load; a moving fork
    // gets KL_DIM_SIDE_NOT_SEEN or KL_DIM_OUTSIDE_ZONE instead), -5 "No
    // item in sight", -6 "Fork is moving too fast", -7 / -8 fork too low or high,
    // -9 "Reflectors not found", -10 "Sensor obstruction detected", and
    // KL_DIM_SIDE_NOT_SEEN (a side of the load seen by too few points to
    // measure) or KL_DIM_NO_PALLET (a pallet configured, none under the
    // load), see kl_dim_codes.h. Over several frames the outcome nearest a
    // measurement wins (Capture::raise).
    int dimension(KL_DimResult* result) override;
    // Feeds the cameras' newest frames to the marker buffer; true when it holds a hit.
    bool trackFork(bool verbose);
    static std::string getErrorMsg(int code);
    // The markers' distance, their offsets (along the blades, above them) and
    // handedness of the truck in view, for its tag (enrolment).
    bool estimateMarkersDescriptor(int* markersD, int* markersY, int* markersZ, int* handedness, bool trace);
    // Its steps (kl_marker_descriptor.cpp): the markers' frame found from
    // clusters of crossing lines of sight (its Y towards the zone of
    // interest), the votes of the side view below the markers, the blade
    // line among them and the far end of the load along it.
    struct EnrolmentFrame {
        float R[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        float T[3] = {0, 0, 0};
        float distance = 0.f;         // between the markers, mm
        float diameters[2] = {0, 0};  // marker A, B, mm
    };
    struct BladeLine {
        int incline = 0, offset = 0;  // index of the incline, offset of the line
    };
    bool findEnrolmentFrame(EnrolmentFrame& frame);
    EnrolmentFrame enrolmentFrame(const std::vector<float>& A, const std::vector<float>& B) const;
    void voteEnrolmentLines();
    BladeLine strongestBladeLine();
    int denseEndAlong(int incline) const;
    // Blade incline (kl_blade_incline.cpp): the incline (radians) of the
    // load's support line in the side view of the current points; the
    // default when the view holds too little to tell.
    float estimateIncline(float defaultIncline);
    // Its steps: the votes of the side view (their total) and the choice
    // among the smoothed scores of the inclines.
    int32_t voteInclines();
    float chooseIncline(float defaultIncline) const;

    std::unique_ptr<KL_ForkMarkerBuffer> markerBuffer;
    float forkRotation[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    float forkTranslation[3] = {0, 0, 0};
    float bladesHeightMin = 100.f;
    float bladesHeightMax = 432.f;
    int32_t bladeColumns[2] = {0, 0};
    std::vector<uint8_t> floorSeen;  // top-view cells where a camera saw the floor

    // Side view and incline vote (blade incline, enrolment).
    float xrayPixelSize = 6.35f;
    int32_t xrayCols = 0, xrayRows = 0;
    int32_t accumulatorWidth = 0;
    float inclineStep = 0.f;
    int32_t inclineCount = 0;
    float firstIncline = 0.f;
    std::vector<float> inclineCos, inclineSin;
    std::vector<int32_t> sideView;       // rows x columns
    std::vector<int32_t> inclineVotes;   // 2 x count x width
    std::vector<int32_t> smoothedVotes;  // 2 x count x width
    std::vector<float> inclineScore;     // count
    std::vector<int32_t> smoothedScore;  // count

    std::vector<int32_t> projectionImage;  // the grid's size
    float maxSpeedForward = 4.5f;          // m/s
    float maxSpeedReverse = 2.7f;
    // The fork's speed (m/s) over the frames the last capture measured, the
    // speed its mode of operation and published figures are those of.
    float measuredSpeed = 0.f;
    // A later frame set may measure what the last capture refused (the
    // capture may wait for it): the moving load was still short of the
    // zone, no frame placing it well; or a standing fork's one frame set
    // showed nothing of a pallet below the blades, which the next may (at
    // most three sets; what each showed adds up).
    bool measureLater = false;

private:
    // What one call of dimension reads and accumulates.
    struct Capture : KL_ForkliftSettings {
        int code = -9;
        int valid = 0;
        float inclineSum = 0.f;
        float sparsitySum = 0.f;
        bool drawnValid = false;
        KL_DimResult* result = nullptr;
        // The fork drives through: a refusal of its position says the load
        // was not fully in sight or passed outside the zone, which is all a
        // driver passing (or the installer) can act on.
        bool moving = false;
        // Frames that showed the blade tips in front of the load, and the
        // item's points seen where a pallet would hang below the blades.
        int tipFrames = 0;
        long long underBlades = 0;
        bool tipsShown = false;  // in the direction measured now
        // The height every frame of a moving fork is measured at (NAN: each
        // frame its own; see passForkHeight).
        float forkHeight = NAN;
        // Most frames place a dimension more than a division off the value merged.
        bool framesApart = false;
        // A frame refused with the load inside the work area for a side
        // that no camera stands beyond.
        bool sideBeyondCameras = false;
        // Takes code when it ranks above the capture's: 0, then a side not
        // seen or no pallet, then -2 down to -9. True when it did.
        bool raise(int code);
    };
    // The blob of the item in the grid: its outline's sparsity, and whether
    // it was found leniently (the outline too sparse).
    struct Blob {
        float sparsity = 0.f;
        bool lenient = false;
    };

    void prepareInclineVote(const KL_ForkliftSetup& setup);
    // The result cleared with mode and refused with message: code.
    static int refuse(KL_DimResult* result, const std::string& mode, const std::string& message, int code);
    static int fail(KL_DimResult* result, const std::string& message, int code);
    // What the frame sets of a standing fork refused for its pallet showed
    // (see measureLater), and where the fork stood.
    struct PalletTries {
        int tries = 0;
        int tipFrames = 0;
        long long underBlades = 0;
        float fork[3] = {0, 0, 0};
    } palletTries;
    void carryPalletTries(Capture& cap);
    bool triesForPallet(const Capture& cap);
    // The settings last handed over (applySettings).
    KL_ForkliftSettings settings;
    // The fork removal's height step: 12.7 mm on a SICK cluster, 25.4 mm otherwise.
    float forkStep = 12.7f;
    // The steps of dimension: the refusals before any frame is measured (no
    // usable camera, an obstruction, no markers; 0 when none), the speed
    // limit's, and the capture's code once its frames are merged.
    int refuseUnmeasurable(KL_DimResult* result);
    int refuseTooFast(KL_DimResult* result, float speed, const std::string& unit);
    int captureCode(const Capture& cap, const KL_DimResult& result) const;
    // True when the marker buffer holds a consistent, oriented fork track.
    bool markersUsable();
    // Measures every buffered frame and merges them into result.
    void mergeFrames(Capture& cap, KL_DimResult* result, int orientations, const std::string& mode);
    void measureFrame(Capture& cap, int frame, int orientations, const std::string& mode);
    // The flags of a merged result.
    void publishSpeed(KL_DimResult* result, const std::string& unit, const char* direction) const;
    void publishMeasured(const Capture& cap, KL_DimResult* result) const;
    // Whether buffered frame i, measured, holds the moving load short of
    // the zone of interest's centre along the motion.
    bool loadShortOfZone(int i) const;
    // A pallet is configured, and the pass showed the blade tips but none of it.
    static bool palletMissing(const Capture& cap);
    static void correctForPallet(const Capture& cap, KL_DimResult* result);
    // The horizontal speed (m/s) of the fork over the frames of the capture
    // that measured the item (all frames with a fork when none did), from a
    // straight line through their positions; trackSpeed, the marker track's
    // own, when fewer than three frames tell.
    float speedOfMeasuredFrames(float trackSpeed) const;
    // One direction of a frame; true when the result came out valid.
    bool measureDirection(Capture& cap, KL_DimResult* r, int frame, int direction, float sigma);
    // Its steps: the points in the fork frame turned by the blades' incline
    // (false without points), the item's blob, its heights, its dimensions
    // (false when too small) and its position (true when valid).
    bool digestOnBlades(const Capture& cap, KL_DimResult* r, int frame, float defaultIncline);
    void moveDigestedPoints(const KL_DimResult* r);
    Blob findItemBlob(const Capture& cap);
    void shapeBlob(const Capture& cap, bool lenient);
    void clearMarkerBands(const Capture& cap);
    bool measureItem(KL_DimResult* r, const Blob& blob, const ItemTop& top, int frame, int direction);
    // Accepts the direction, or refuses it: the item out of bounds, a side
    // not seen, a load on bare blades while a pallet is configured.
    bool judgePosition(Capture& cap, KL_DimResult* r, const Blob& blob, float sigma, bool bareBlades);
    void acceptDirection(Capture& cap, KL_DimResult* r, const Blob& blob, float sigma);
    void refuseDirection(KL_DimResult* r, int code, const char* why);
    void placeFrame(KL_DimResult* r, const Capture& cap) const;
    void markFloorInFrames(int frame);
    // Side view of the current points (fork-frame y across, z up, 10 pixels
    // of margin) without floor and outside points; only points ahead of the
    // fork origin when aheadOnly, at most maxWorldZ high and maxAbsX to the side.
    void fillSideView(bool aheadOnly, float maxWorldZ, float maxAbsX, int rowLimit);
    // Fork and truck removal (kl_fork_removal.cpp).
    void platformGridInForkFrame(const KL_DimResult* r);
    // Marks the fork and the truck; returns whether the blades are seen bare
    // beside the load (a load carried without a pallet), and counts in cap
    // what shows a pallet missing under a wider load.
    bool removeForkAndTruck(Capture& cap);
    // Its steps: the occupancy and height grids in the fork frame, the rows
    // that show the bare blades (mean height and tolerance per row), the
    // fork's rows, and the mark on the fork's and the truck's points.
    struct BladeScan {
        int c0 = 0, B = 0;                    // centre column; 250 mm in cells
        int L1 = 0, R1 = 0;                   // the inner band's columns
        int lastRow = 0;                      // the last row scanned
        int bladeRows = 0;                    // rows that showed the bare blades
        int tipRows = 0;                      // of them, 250 mm or more from the carriage
        long long sumFirst = 0, sumLast = 0;  // their first and last blade columns, summed
        std::vector<int32_t> rowBlades;
        std::vector<float> rowMean, rowTolerance;
    };
    void fillForkHeightGrids();
    BladeScan scanBlades(const Capture& cap) const;
    std::vector<bool> findForkRows(const Capture& cap, const BladeScan& scan, int left, int right) const;
    bool rowHasOpening(int row, int left, int right, int gap, float top) const;
    bool bladesCoveredInRow(int row, int left, int right, int B, float mean, float s) const;
    std::pair<float, float> loadAcross(const BladeScan& scan) const;
    bool deckGoesOn(int cell, float z) const;
    bool itemGoesOn(int cell, float z) const;
    // The points of the fork marked; returns how many of the blades' top
    // showed beside a load narrower than their spread.
    long long markForkPoints(const Capture& cap, const BladeScan& scan, const std::vector<bool>& forkRow);
    bool loadOnBareBlades(Capture& cap, const BladeScan& scan, long long bladesBeside) const;
    void drawProjection(KL_DimResult* r, const Capture& cap, float highest, int highRow, int highCol);

    // How long after the markers' placing each camera takes its frames, on a
    // fork moving at speed (m/s); none when it stands. A frame's points of
    // each camera are moved back by as far as the fork went in that time
    // (cameraShift). A camera whose lead is unknown is taken at the middle
    // of the others', and when that could be off by more than a quarter of
    // a division its place along the motion comes from its top's edges
    // across the motion (cameraUntimed, untimedShift).
    void findCameraLeads(float speed);
    void shiftCameras(int frame);
    // The motion's direction in the fork frame of r, when a camera's timing is unknown.
    void placeMotionAxis(const KL_DimResult* r);
    KL_ViewLeads cameraLeads;
    float frameVelocityNow[2] = {0.f, 0.f};  // m/s, world, of the frame measured
    // Per buffered frame of the last capture: whether the fork was found, and
    // where (reference frame, mm) and when (us). Sized at construction.
    std::vector<char> framePosed;
    std::vector<double> frameForkX, frameForkY, frameStamp;
    // The middle of the heights (mm, reference frame) the markers gave the
    // fork over the buffered frames; NAN when too few frames show them or
    // they spread as a lift does.
    float passForkHeight() const;
};
