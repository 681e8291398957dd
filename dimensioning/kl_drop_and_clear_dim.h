#pragma once
// Dimensioner of an item set down in the measuring zone and left standing:
// every buffered frame set is measured on its own (all frames of a SICK
// cluster's rings, the current one otherwise) and the frames are merged.
#include "dimensioning/kl_point_cloud_dim.h"
#include "model/kl_dim_settings.h"

#include <memory>
#include <string>
#include <vector>

class KL_DropAndClearDim : public KL_PointCloudDim {
public:
    KL_DropAndClearDim(KL_SensorCluster* cluster, const KL_DimSettings& settings, bool exportPointCloud,
                       bool verbose = true);
    ~KL_DropAndClearDim() override;
    // The settings of the configuration as it stands now (a capture's
    // override, a change of the document): the next capture measures with them.
    void applySettings(const KL_DropAndClearSettings& settings);

    // 0, or -1 "Item is too large", -2 / -3 "Center the freight",
    // -4 "No item in sight", -10 "Sensor obstruction detected", and
    // KL_DIM_SIDE_NOT_SEEN (a side seen by too few points to measure) or
    // KL_DIM_PALLET_EDGE (a pallet reaching a little beyond its load), see
    // kl_dim_codes.h. A side with no camera standing on its side of the item
    // is out of bounds (-3, or -1 when both opposite sides are).
    int dimension(KL_DimResult* result) override;
    static std::string codeMessage(int code);

    float measuringRotation[3][3];  // reference orientation x diag(1, -1, -1): x, -y, up
    float measuringOrigin[3];       // the floor point below the reference camera
    float palletHeight = 0.f;
    std::vector<int32_t> projectionImage;  // the grid's size

private:
    // What a capture's frames add up.
    struct Tally {
        int frames = 0;
        int validFrames = 0;
        int lowerBeyond = 0;  // frames left out: the item's lowest part reaches beyond a side
        float sparsitySum = 0.f;
        bool drawn = false;  // the projection image of a valid frame is drawn
    };
    static int refuse(KL_DimResult* result, int code);
    // The settings last handed over (applySettings).
    KL_DropAndClearSettings settings;
    // Measures every buffered frame: the code of the newest.
    int measureFrames(Tally& tally);
    // Measures frame `frame`, whose points are the current ones: its code.
    int dimensionFrame(int frame, Tally& tally);
    // Its steps: the blob (true when found leniently; the outline's
    // sparsity), the item's position (its code) and the merged result.
    bool findBlob(float& sparsity);
    void logSuspiciousShare() const;
    int judgeFrame(KL_DimResult* r, bool lenient, Tally& tally);
    // The frame's result refused with code's message; why goes to the debug log.
    int refuseFrame(KL_DimResult* r, int code, const std::string& why) const;
    void finishMeasured(KL_DimResult* result, const Tally& tally) const;
    // Blob, item mask and outline band of the digested points.
    void blobAndBand(bool lenient);
    // The cluster's platform coverage (reference-image pixels) in grid cells.
    void copyPlatformCoverage();
    // Draws the projection image of the frame just measured.
    void drawProjection(KL_DimResult* r, float highest, int highRow, int highCol);
};
