#pragma once
// Base of both dimensioners: digests every depth camera's pixels into points
// of one measuring frame, classifies them (floor, object, outside the work
// area, isolated, flying pixel, ghost) and files them in a top-view grid;
// then measures the item on that grid (blob, outline band, rectangle search),
// checks its position and stackability, draws the projection image and
// writes the item's point cloud.
#include "model/kl_dim_settings.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

class KL_CamView;
class KL_DimResult;
class KL_SensorCluster;
class KL_SoftMax;

// Classification bits ORed into a point's raw pixel flags.
enum : int32_t {
    KL_PT_ISOLATED = 0x4,
    KL_PT_FLYING = 0x8,
    KL_PT_GHOST = 0x10,
    KL_PT_OBJECT = 0x20,
    KL_PT_OUTSIDE = 0x40,
    KL_PT_FLOOR = 0x100,
    KL_PT_EXCLUDED = 0x400,  // raw bit: the pixel is dropped before any test
    // The point lies on a steep surface (a face seen from its side), by the
    // normal of the flying-pixel test; above every raw bit of the families.
    KL_PT_STEEP = 0x1000000,
    // A face seen at a grazing angle (76 to 84 degrees from its normal):
    // flagged flying for everything but placing the item's sides.
    KL_PT_GRAZING = 0x2000000,
    // Flagged flying only for bending a little away from its surface's line
    // beside a drop: on a top returning little light, the range noise alone
    // bends its last pixels so. They count for where that top ends.
    KL_PT_BENT = 0x4000000,
    // Not a good object point: excluded, floor, ghost, flying or isolated.
    KL_PT_NOT_OBJECT = KL_PT_EXCLUDED | KL_PT_FLOOR | KL_PT_GHOST | KL_PT_FLYING | KL_PT_ISOLATED,  // 0x51c
    // Points that give no height: the above and outside the work area.
    KL_PT_NO_HEIGHT = KL_PT_NOT_OBJECT | KL_PT_OUTSIDE,  // 0x55c
};

class KL_PointCloudDim {
public:
    // One coarse cell of the rectangle search: mean position and point count.
    struct weightedPoint {
        float x;
        float y;
        int32_t weight;
    };

    KL_PointCloudDim(KL_SensorCluster* cluster, const KL_CloudSettings& settings, bool verbose, bool exportPointCloud);
    virtual ~KL_PointCloudDim();
    KL_PointCloudDim(const KL_PointCloudDim&) = delete;
    KL_PointCloudDim& operator=(const KL_PointCloudDim&) = delete;

    // Pixel tests on one camera's depth plane. A depth of 0 or less is an
    // invalid pixel: isolated and a suspected flying pixel. A neighbour
    // distance of 0 or less is derived from the depth (about 4 m / depth).
    virtual bool isIsolatedPoint(const int32_t* depth, int width, int height, int row, int col, int neighbourDistance,
                                 double threshold, int averaged);
    virtual bool isSuspectedFlyingPixel(const int32_t* depth, const int32_t* x, const int32_t* y, int width, int height,
                                        int row, int col, int neighbourDistance);
    // One capture: 0 or a negative code with its message in the result.
    virtual int dimension(KL_DimResult* result) = 0;

    // Digests frame `frame` of camera `sensor` into the measuring frame
    // (world = rotation p + origin); returns the number of kept points.
    // Runs on one thread per camera; writes only that camera's arrays.
    int digestCurrentSensor(const float* origin, const float (*rotation)[3], float floorLevel, int sensor,
                            int neighbourDistance, int frame);
    // Starts one digest thread per camera and joins them all; returns totalPoints.
    int digestAllSensors(const float* origin, const float (*rotation)[3], float floorLevel, int neighbourDistance,
                         int frame);
    // The same into a second set of point arrays, in the background, so the
    // next frame is digested while the current one is measured; the frame
    // (origin and rotation must outlive it) becomes current with
    // takeBackgroundDigest, which joins the threads and returns its totalPoints.
    // The second set is made by prepareBackgroundDigest (or at the first use).
    void startBackgroundDigest(const float* origin, const float (*rotation)[3], float floorLevel, int neighbourDistance,
                               int frame);
    int takeBackgroundDigest();
    // Per camera, world mm its points are moved back by before they enter
    // the measuring frame (none: empty): a camera that took its frame a
    // little off the others' time saw a moving load displaced along the motion.
    std::vector<std::array<float, 3>> cameraShift;
    // Per camera, whether its timing is unknown (none: empty): its points
    // may lie off along the motion (motionAxis). Where its sides across the
    // motion show, they tell how far (untimedShift, mm along the motion);
    // elsewhere it places no side across the motion.
    std::vector<uint8_t> cameraUntimed;
    std::vector<float> untimedShift;
    // Per camera, the shifts found so far in the frames of one capture (the
    // caller empties them): each frame's is their median, as one frame's
    // sides may show little. Once the caller has them settled, frames
    // measured add none.
    std::vector<std::vector<float>> untimedShifts;
    bool untimedSettled = false;
    // Set when a frame was measured with a camera whose timing is unknown
    // (the caller clears it).
    bool untimedUsed = false;
    // The motion's direction in the measuring frame (x, y, unit; none: 0, 0).
    float motionAxis[2] = {0.f, 0.f};
    // How far (mm along the motion) a camera whose timing is unknown may lie
    // off the others' middle, as far as clocks can disagree.
    float untimedReach = 0.f;
    // The measuring frame's origin for camera sensor's points: origin
    // moved by the camera's shift.
    void shiftedOrigin(int sensor, const float* origin, float (&out)[3]) const;

    // Projection grid (kl_projection_grid.cpp).
    void expandToNegativeSpace(int flagMask, int32_t* occupancy, int32_t* blob, int32_t* scratch, int radius,
                               int window);
    bool measureLengthAndWidth(int excludeMask, KL_DimResult* result);
    void getRectangle(float angleDegrees, const std::vector<weightedPoint>& points, KL_DimResult* result);

    // How the cameras saw each side of a measured rectangle: sides in the
    // order +length, -length, +width, -width of its angle.
    struct SideReport {
        bool cameraOnSide[4] = {false, false, false, false};  // a camera stands beyond the side's plane
        bool measured[4] = {false, false, false, false};      // a face or a top's edge was found
        float coverage[4] = {0, 0, 0, 0};                     // share of the side's length shown near its edge
        float onSideCoverage[4] = {0, 0, 0, 0};               // the same, by cameras standing on that side
        float inView[4] = {0, 0, 0, 0};                       // share showing anything within 40 mm of it
        int outOfBoundsBit[4] = {0, 0, 0, 0};                 // the side's bit of the out-of-bounds word
        bool onFace[4] = {false, false, false, false};        // placed on a face, not on a top's edge
        // How far the face of the item's lowest part (a pallet's rim, 25 to
        // 150 mm above the floor) lies beyond the side placed; 0 when it
        // does not or is not seen. The load's face outweighs a rim a few
        // pixels tall, so a rim reaching out a little is not placed.
        float lowerBeyond[4] = {0, 0, 0, 0};
        float normal[4][2] = {};  // the side's outward direction in the measuring frame (x, y)
    };
    // Places the four sides of the rectangle that measureLengthAndWidth left
    // in the result on the item's outermost surface (kl_item_sides.cpp) and
    // moves its length, width and centre accordingly. 0 when every side is
    // seen well enough to measure; -1 when a side has no camera standing on
    // its side of the item (the out-of-bounds word gets 0x10 and the side's
    // bit: the item reaches beyond what the cameras can measure); -2 when a
    // side is seen by too few points near its edge.
    int measureSides(int excludeMask, KL_DimResult* result, SideReport* report = nullptr);
    // The measuring frame's direction (x, y, unit; none: 0, 0) of a side
    // whose face no camera can see (a forklift load's side against the
    // carriage, which stands in front of it, its face through the origin):
    // it is placed on its top's edge and judged by how much of that edge
    // shows, and by whether anything may lie unseen between it and the carriage.
    float hiddenFace[2] = {0.f, 0.f};
    // The item stands on a fork's blades, its base their top: a face seen
    // just above it, below the pallet's deck, is the pallet's own.
    bool onBlades = false;

    // Position, stackability, drawings and the item point cloud (kl_item_checks.cpp).
    bool checkForOutOfBounds(KL_DimResult* result);
    bool checkCenterInsideZOI(KL_DimResult* result);
    bool checkIfStackable(KL_DimResult* result, int radius, float threshold);
    void drawWorkAreaOnProjection(int32_t* image, KL_DimResult* result);
    void drawBoundingBoxOnProjection(int32_t* image, KL_DimResult* result);
    void prepareItemPointCloud(KL_DimResult* result, float zOffset);

    // The item's points' heights (into heightBuffer, the height estimate's
    // scratch) and its highest point and cell (the grid's centre when none).
    struct ItemTop {
        int heights = 0;
        float highest = 0.f;
        int row = 0, col = 0;
    };
    ItemTop collectItemHeights();
    // Cells of the outline band per occupied one among them (plus one).
    float outlineSparsity() const;

    // False, after an error log, when the reference view gives no usable grid.
    bool gridUsable() const;
    int32_t* plane(int index) const { return gridBlock.get() + static_cast<size_t>(index) * gridRows * gridCols; }
    size_t gridCells() const { return static_cast<size_t>(gridRows) * gridCols; }

    std::vector<float> heightBuffer;  // one float per pixel of all depth cameras: the heights of one frame
    bool verbose;
    int32_t depthMin = 700;
    int32_t depthMax = 4500;
    int32_t flagMask = 0;
    int32_t workArea[4] = {0, 0, 0, 0};        // Cx, Cy, W, H, mm in the reference camera's frame
    int32_t zoneOfInterest[4] = {0, 0, 0, 0};  // Cx, Cy, W, H
    int32_t gridRows = 0;
    int32_t gridCols = 0;
    int32_t gridColOrigin = 0;
    int32_t gridRowOrigin = 0;
    int32_t workAreaRowMin = 0;
    int32_t workAreaRowMax = 0;
    int32_t workAreaColMin = 0;
    int32_t workAreaColMax = 0;
    float pixelsPerMM = 0.f;
    float floorTolerance = 0.03f;
    float leniencyThreshold = 5.f;
    float binWidth = 12.7f;
    std::unique_ptr<KL_SoftMax> softMax;  // set by setUpFrames
    // One result per frame of a capture: the ring's frames on a SICK
    // cluster, one otherwise.
    std::vector<std::unique_ptr<KL_DimResult>> frameResults;
    // The family's soft-max and the frame results; returns the frame count.
    int setUpFrames();
    KL_SensorCluster* cluster;
    int32_t sensorCount = 0;
    // The cluster's reference view and views when set up, not owned; a
    // cluster whose views differ from these has changed since.
    KL_CamView* refView = nullptr;
    std::vector<KL_CamView*> views;
    // Whether the cluster's reference view or views are no longer these.
    bool camerasChanged() const;

    // Per camera: kept points 0 .. keptCount - 1 in pixel order.
    std::vector<float*> worldX, worldY, worldZ;
    std::vector<float*> localX, localY, localZ;  // measuring frame; localZ is the height
    std::vector<float*> rawDepth;
    std::vector<float*> intensity;    // the frame's intensity value (see KL_amplitudeOf)
    std::vector<int32_t*> cellIndex;  // row x gridCols + column
    std::vector<int32_t*> pointFlags;
    std::vector<int32_t> keptCount;
    int32_t totalPoints = 0;  // summed under mtx_
    // Per camera: the indices of the kept points without the floor bit, in
    // order; the passes that leave floor points out visit only these.
    std::vector<int32_t*> objectIndex;
    std::vector<int32_t> objectCount;
    bool exportPointCloud;
    std::ostringstream pointCloudText;

    // The twelve top-view planes, one block.
    int32_t* contourGrid = nullptr;
    int32_t* occupancyGrid = nullptr;
    int32_t* blobGrid = nullptr;
    int32_t* blobCoreGrid = nullptr;
    int32_t* workGrid1 = nullptr;
    int32_t* workGrid2 = nullptr;
    int32_t* workGrid3 = nullptr;
    int32_t* itemGrid = nullptr;
    int32_t* projectionGrid = nullptr;
    int32_t* minHeightGrid = nullptr;
    int32_t* maxHeightGrid = nullptr;
    int32_t* platformGrid = nullptr;

protected:
    // Makes the second set of point arrays now, for a dimensioner that
    // digests in the background, so that its first capture allocates nothing.
    void prepareBackgroundDigest();
    // The work area's box in grid cells, from workArea and the grid's scale.
    void placeWorkAreaBox();
    // Camera pixels and their arrays as allocated at construction.
    std::vector<int32_t> cameraPixels;
    // The upper median of values, reordering them; not for an empty list.
    static float medianOf(std::vector<float>& v);

private:
    // One camera's output arrays of a digest.
    struct PointArrays {
        float *worldX, *worldY, *worldZ, *localX, *localY, *localZ, *rawDepth, *intensity;
        int32_t *cellIndex, *pointFlags, *objectIndex;
    };
    // Every camera's depth of the frame being digested, as the ghost test
    // between cameras reads it: one 16-bit word a pixel, so that a look-up
    // into another camera touches one cache line (see packGhostDepth).
    using GhostDepth = std::vector<std::vector<uint16_t>>;
    // One camera's work rows of a digest (kl_point_cloud_dim.cpp), made for
    // an image width and a camera count.
    struct DigestRows;
    static std::shared_ptr<DigestRows> newDigestRows(int width, int cameras);
    // A set of every camera's point arrays.
    struct PointBank {
        std::vector<float*> worldX, worldY, worldZ, localX, localY, localZ, rawDepth, intensity;
        std::vector<int32_t*> cellIndex, pointFlags, objectIndex;
        std::vector<int32_t> keptCount, objectCount;
        int32_t totalPoints = 0;
        GhostDepth ghostDepth;                          // scratch of the digest that fills this bank
        std::vector<std::shared_ptr<DigestRows>> rows;  // per camera, scratch of that digest
    };
    // The digest proper: camera `sensor`'s frame into out; the kept count,
    // and the count of those without the floor bit in objects.
    // ghost holds the packed depth of frame `frame` of every other camera.
    int digestSensor(const PointArrays& out, int& objects, const GhostDepth& ghost, DigestRows& rows,
                     const float* origin, const float (*rotation)[3], float floorLevel, int sensor,
                     int neighbourDistance, int frame) const;
    // Its steps (kl_point_cloud_dim.cpp): what the rows of one camera's frame
    // read, then each row's pixels kept, transformed and classified into out
    // after those of the rows before (at), with the row's object points
    // left in rows for the ghost test.
    struct DigestPass;
    struct DigestCount;
    DigestPass digestPassOf(const KL_CamView* view, const int32_t* planes, const float* origin,
                            const float (*rotation)[3], float floorLevel, int neighbourDistance) const;
    DigestCount digestRow(const DigestPass& pass, int row, DigestRows& rows, const PointArrays& out,
                          DigestCount at) const;
    // Packs frame `frame` of every camera but `skip` into ghost.
    void packGhostDepth(GhostDepth& ghost, int frame, int skip) const;
    // digestSensor with its counts stored: total is summed under mtx_.
    int digestAndCount(const PointArrays& out, const GhostDepth& ghost, DigestRows& rows, int32_t& kept,
                       int32_t& objects, int32_t& total, const float* origin, const float (*rotation)[3],
                       float floorLevel, int sensor, int neighbourDistance, int frame);
    PointArrays arraysOf(int sensor);
    // Allocates the per-camera arrays and the digest's scratch of one bank
    // (its pointer vectors filled), every page of them touched, so that no
    // digest into it allocates or faults a page in.
    void allocateBank(PointBank& bank);
    void swapWithBank(PointBank& bank);
    // Runs body(sensor) on one thread per camera (on the caller's thread when
    // none can be started).
    template <typename Body>
    void startPerCamera(std::vector<std::thread>& threads, Body body);

    std::unique_ptr<int32_t[]> gridBlock;
    std::vector<std::unique_ptr<float[]>> cameraBlocks;  // one allocation per camera and bank
    std::vector<std::unique_ptr<int32_t[]>> cameraIntBlocks;
    PointBank background;
    bool backgroundAllocated = false;
    bool backgroundPending = false;
    std::vector<std::thread> backgroundThreads;
    GhostDepth ghostDepth;                                // scratch of the digests into the current arrays
    std::vector<std::shared_ptr<DigestRows>> digestRows;  // likewise, per camera

    // Reused by every rectangle search (grown, never shrunk).
    struct OutlinePoint {
        int32_t cx, cy;  // coarse cell
        float x, y;      // mm, measuring frame
    };
    // The outline points and the box of coarse cells they fall in.
    struct Outline {
        std::vector<OutlinePoint> points;
        int cxMin = 0, cxMax = -1, cyMin = 0, cyMax = -1;
    };
    Outline outline;
    std::vector<float> coarseX, coarseY;
    std::vector<int32_t> coarseCount;
    std::vector<weightedPoint> weightedPoints;
    std::vector<float> rotatedU, rotatedV, pointWeights;

    // The steps of the blob and of the rectangle search (kl_projection_grid.cpp).
    // Marks the cells: seen (1: an object point there, or a platform cell
    // where no bare platform was seen), occupied by a good object point
    // (not in mask), and the heights there.
    void markSeenCells(int mask, int32_t* occupancy, int32_t* seen, int32_t* lowest, int32_t* highest) const;
    // The largest 4-connected component of blob seeded by occupied cells:
    // its cells are queue[start .. start + size - 1]; every cell visited is
    // cleared in blob.
    struct Component {
        size_t start = 0, size = 0;
    };
    Component largestComponent(const int32_t* occupancy, int32_t* blob, int32_t* queue) const;
    // Cells a quarter of the bin width wide over the grid, where the outline
    // points are gathered.
    struct CoarseGrid {
        float perMM = 0.f;  // coarse cells per millimetre
        int cols = 0, rows = 0;
        double colShift = 0.0, rowShift = 0.0;
    };
    CoarseGrid coarseGrid() const;
    // The points of the outline band below height (its cells marked in
    // projection), into the capacity of `into`.
    Outline gatherOutline(int excludeMask, float height, const CoarseGrid& grid, int32_t* projection,
                          Outline into) const;
    // One point per coarse cell of the outline, at its points' mean,
    // weighted by their count; into the capacity of points.
    std::vector<weightedPoint> weighCoarseCells(const Outline& outline, std::vector<weightedPoint> points);
    // The smallest rectangle around the points over the angles (getRectangle at each).
    void searchRectangle(const std::vector<weightedPoint>& points, KL_DimResult* result);
    // The points turned by an angle, filed in the histograms of the rectangle's
    // four sides; extentV: their extent across the first axis.
    struct SideHistograms;
    SideHistograms sideHistograms(const std::vector<weightedPoint>& points, float ca, float sa);

    // Reused by every side measure (grown, never shrunk).
    struct ShownPoint {
        float n, t;   // mm along the side's outward normal and along the side
        bool onSide;  // seen by a camera standing on that side
    };
    struct TopPoint {
        float n;          // mm along the side's outward normal
        float footprint;  // mm its pixel covers
        float z;          // mm, its height
        int sensor;       // the camera that saw it
    };
    // A face point's height and how far up the face its pixel reaches: its
    // footprint stretched over the face as the camera sees it aslant.
    struct FaceExtent {
        float z, reach;
    };
    // The points near each side, away from its corners: on a face seen
    // from the side's own side, on a top, and every one that shows the side.
    struct SidePoints {
        std::vector<float> face[4];
        std::vector<int> faceSensor[4];         // the camera of each face point
        std::vector<FaceExtent> faceExtent[4];  // the height and reach of each face point
        std::vector<float> lowFace[4];          // the face points of the item's lowest part
        std::vector<float> palletFace[4];       // face points just above the blades
        std::vector<TopPoint> top[4];
        std::vector<TopPoint> bentTop[4];  // points at the top's height flagged only as bent
        std::vector<ShownPoint> shown[4];
        // At the hidden face's two corners (t < 0, t > 0): a pallet's deck
        // beside the load, reaching on behind it.
        std::vector<TopPoint> deck[4][2];
    };
    SidePoints sidePoints;
    std::vector<uint8_t> sideCameras, sidePieces;
    // The steps of measureSides (kl_item_sides.cpp): the rectangle's frame;
    // which cameras stand beyond each side's plane (their rays cross there;
    // four flags a camera), into the capacity of `into`; the points near the
    // sides, likewise; then each side placed, how much of it shows near
    // its place (seen: the side's pieces), and its out-of-bounds bit.
    struct SideFrame;
    struct SideEdge;
    struct SideCoverage;
    std::vector<uint8_t> camerasBeyondSides(const SideFrame& frame, const KL_DimResult& r,
                                            std::vector<uint8_t> into) const;
    // Camera s in the rectangle's axes (u, v) and its height.
    void cameraInRect(int s, const SideFrame& frame, const KL_DimResult& r, float (&at)[3]) const;
    SidePoints gatherSidePoints(const SideFrame& frame, const KL_DimResult& r, int excludeMask,
                                const std::vector<uint8_t>& onSide, SidePoints into) const;
    // What every camera's points are sorted by: the heights kept, the points
    // left out, and per side its share of the motion and whether it is the
    // face hidden against the carriage.
    struct SideGather {
        float zMax = 0.f, zMin = 0.f, faceTop = 0.f;
        int excludeMask = 0;
        float along[4] = {0.f, 0.f, 0.f, 0.f};
        bool hidden[4] = {false, false, false, false};
    };
    // One camera's points near the sides, added to `into`.
    void gatherCameraSidePoints(const SideFrame& f, const SideGather& g, int s, const std::vector<uint8_t>& onSide,
                                const float (&camera)[3], SidePoints& into) const;
    bool anyUntimed() const;
    // Camera s's timing is not known, and its points may lie off along the motion.
    bool untimedCamera(int s) const { return static_cast<size_t>(s) < cameraUntimed.size() && cameraUntimed[s]; }
    // The top's edge across side k as one camera sees it (from its points
    // lower than `below`), allowing for what it loses seen from across the item.
    float cameraTopEdge(int sensor, int k, const SideFrame& frame, const SidePoints& points,
                        float below = INFINITY) const;
    // Where side k lies as one camera sees it: its face, when the camera
    // stands beyond the side and sees it, else its top's edge.
    float cameraSideEdge(int sensor, int k, const SideFrame& frame, const SidePoints& points) const;
    // The median footprint of a top's pixels within 20 mm inside its edge (0 without any).
    float footprintInside(const std::vector<TopPoint>& top, float edge) const;
    // Whether a camera stands beyond side k (sideCameras).
    bool cameraBeyond(int k) const;
    // Whether a camera beyond side k sees the top within 20 mm inside its edge.
    bool seenFromBeyond(int k, const std::vector<TopPoint>& top, float edge) const;
    // Each untimed camera's shift along the motion that brings its sides
    // across the motion onto the others' (the median of the capture's
    // frames so far; NAN while none showed them).
    void alignUntimedCameras(const SideFrame& frame, const SidePoints& points);
    float untimedOffset(int sensor, const SideFrame& frame, const SidePoints& points) const;
    // Whether point i of camera s may show a side; `bent` when it counts
    // only as a top's point bent by the range noise.
    bool nearSides(const SideGather& g, int s, int i, bool& bent) const;
    // Side k's face point p (along its normal, along the side, height), seen
    // by camera s standing at `camera` in the rectangle's axes.
    void addFacePoint(SidePoints& into, const SideFrame& f, int k, int s, const float (&p)[3], float footprint,
                      const float (&camera)[3]) const;
    SideEdge placeSide(int k, const SideFrame& frame, const SidePoints& points) const;
    // Side k's top reaching beyond its face (NaN: none seen) is a lower
    // part's, placing the side, given the faces of the pallet and of the
    // item's lowest part (NaN: not seen).
    bool topIsLowerPart(int k, const SideFrame& frame, const SidePoints& points, float face, float top, float pallet,
                        float lower) const;
    // A low face (a pallet's rim) placed again from its points clear of its
    // top's corner; looked for among few points where `face` is NaN (none
    // found among as many as a load's face shows); `face` when too few are clear.
    // `low` is set when the low face is the one returned.
    float lowFaceBelowCorner(int k, float face, const SidePoints& points, float start, bool& low) const;
    // Side k's top points, with those flagged only as bent when asked.
    const std::vector<TopPoint>& topOf(int k, const SidePoints& points, bool withBent) const;
    // The edge of a pallet's deck reaching beyond its load on the blades, from
    // each camera's view of it (`top` where none shows it).
    float rimTopEdge(int k, const SideFrame& frame, const SidePoints& points, float top) const;
    // Where a pallet's deck ends behind its load against the carriage, as its
    // strips beside the load show at both corners; NAN where they don't agree.
    float hiddenDeckEdge(int k, const SideFrame& frame, const SidePoints& points) const;
    SideCoverage coverageNear(const std::vector<ShownPoint>& shown, float edge, float usable,
                              std::vector<uint8_t>& seen) const;
    int outOfBoundsBit(int k, const SideFrame& frame, const KL_DimResult& r) const;
    // Whether side k, placed, can be measured: 0, -1 (seen only from across
    // the item: beyond what the cameras can measure) or -2 (too little of it shows).
    int judgeSide(int k, const SideFrame& frame, const SideEdge& placed, const SideReport& rep, const KL_DimResult* r,
                  int excludeMask) const;
    // Whether side k, facing the hidden face and placed at edge, lies close
    // to it or the strip between shows empty (the blades or the floor through it).
    bool gapToHiddenFaceShown(int k, const SideFrame& frame, float edge) const;
    // Whether the item's top just inside side k's edge returns less light,
    // for its distance and slant, than the floor just beyond it (most
    // cameras that see both agree).
    bool topDarkerThanFloor(int k, const SideFrame& frame, float edge, const KL_DimResult& r, int excludeMask) const;
    // The median height of a side's top points within `depth` inside its edge.
    static float topHeightAt(const std::vector<TopPoint>& top, float edge, float depth, std::vector<float>& scratch);
    mutable std::vector<float> sideLevels, topLight, floorLight, cornerClear, cameraEdges;
    // A side's position from its face points (the outermost cluster) and
    // from its top's points (where their density halves), each a position
    // along the side's normal within 40 mm of start; NaN without enough points.
    float facePosition(const std::vector<float>& face, float start, int minCount) const;
    float topEdgePosition(const std::vector<TopPoint>& top, float start, int minCount) const;
    // The outermost edge of the tops at different heights (a pallet's deck
    // beside its load): each height's top on its own.
    float outermostTopEdge(const std::vector<TopPoint>& top, float start, int minCount) const;
    mutable std::vector<TopPoint> sideLayer, topWithBent;
};
