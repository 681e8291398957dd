#include "dimensioning/kl_drop_and_clear_dim.h"

#include "dimensioning/kl_dim_codes.h"
#include "model/kl_dim_result.h"
#include "dimensioning/kl_soft_max.h"
#include "sensors/kl_cam_view.h"
#include "sensors/kl_int_image.h"
#include "sensors/kl_sensor_cluster.h"
#include "utilities/kl_geometry.h"
#include "utilities/kl_log.h"
#include "utilities/kl_text.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

const char* const Mode = "Drop and Clear";
constexpr float InchPerMM = 0.03937008f;
// mm a face of the item's lowest part may lie beyond a side: noise and the
// mixed pixels at a face's foot
constexpr float LowerTolerance = 2.5f;
// The same beyond two opposite sides together, both placed on faces.
// Measured: at most 1.4 mm where the sides are right; 2.7 mm and more where
// they lie on the load above a pallet's rim 5 mm or more beyond it, which
// the rim's mixed pixels draw in by two thirds.
constexpr float LowerPairTolerance = 2.f;

// Whether a side landed on the load's face above a rim reaching further out.
bool sideOnTheLoad(const KL_PointCloudDim::SideReport& sides)
{
    const float* beyond = sides.lowerBeyond;
    const auto onFace = [&](int k) { return sides.onFace[k] ? beyond[k] : 0.f; };
    return *std::max_element(beyond, beyond + 4) > LowerTolerance ||
           std::max(onFace(0) + onFace(1), onFace(2) + onFace(3)) > LowerPairTolerance;
}

std::string inches(float mm)
{
    return KL_floatToFixedStr(mm * InchPerMM, 0.01f);
}

}  // namespace

KL_DropAndClearDim::KL_DropAndClearDim(KL_SensorCluster* cluster_, const KL_DimSettings& settings_,
                                       bool exportPointCloud_, bool verbose_)
    : KL_PointCloudDim(cluster_, settings_.cloud, verbose_, exportPointCloud_), settings(settings_.dropAndClear)
{
    gridColOrigin = gridCols / 2;
    gridRowOrigin = gridRows / 2;
    binWidth = 12.7f;
    const float flip[9] = {1, 0, 0, 0, -1, 0, 0, 0, -1};
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    matMat(refView ? refView->orientation : identity, flip, measuringRotation[0]);
    measuringOrigin[0] = refView ? refView->location[0] : 0.f;
    measuringOrigin[1] = refView ? refView->location[1] : 0.f;
    measuringOrigin[2] = 0.f;
    projectionImage.assign(gridCells() + 1, 0);

    const int frames = setUpFrames();
    // A capture of several frames digests the next one in the background.
    if (frames > 1)
        prepareBackgroundDigest();
}

KL_DropAndClearDim::~KL_DropAndClearDim() = default;

void KL_DropAndClearDim::applySettings(const KL_DropAndClearSettings& settings_)
{
    settings = settings_;
}

std::string KL_DropAndClearDim::codeMessage(int code)
{
    return KL_DimCodeText(code, KL_BY_DROP_AND_CLEAR, "No item in sight");
}

void KL_DropAndClearDim::copyPlatformCoverage()
{
    const size_t cells = gridCells();
    const int32_t* coverage = cluster->platformCoverage.empty() ? nullptr : cluster->platformCoverage.data();
    if (!coverage || refView->width != gridCols || refView->height != gridRows) {
        std::memset(platformGrid, 0, cells * sizeof(int32_t));
        return;
    }
    // The coverage is counted in reference-image pixels, whose rows run
    // against the grid's (the reference camera's y points the other way):
    // look every cell up through its floor point.
    const float* M = measuringRotation[0];
    for (int row = 0; row < gridRows; ++row) {
        for (int col = 0; col < gridCols; ++col) {
            const float q[3] = {static_cast<float>(col - gridColOrigin) / pixelsPerMM,
                                static_cast<float>(row - gridRowOrigin) / pixelsPerMM, 0.f};
            float w[3], r[3];
            matVect_plusVect(M, q, measuringOrigin, w);
            matT_VectMinusVect(refView->orientation, w, refView->location, r);
            const float u = std::floor(r[0] * pixelsPerMM + refView->cx + 0.5f);
            const float v = std::floor(r[1] * pixelsPerMM + refView->cy + 0.5f);
            const bool inside = u >= 0 && u < gridCols && v >= 0 && v < gridRows;
            platformGrid[static_cast<size_t>(row) * gridCols + col] =
                inside ? coverage[static_cast<size_t>(v) * gridCols + static_cast<size_t>(u)] : 0;
        }
    }
}

void KL_DropAndClearDim::blobAndBand(bool lenient)
{
    const bool sick = cluster->family == KL_CameraFamily::sick;
    const int rc = static_cast<int>(std::floor((lenient ? 254.0 : 127.0) * pixelsPerMM + 0.5));
    const int window = lenient ? 1 : (sick ? 2 : 3);
    const int rr = static_cast<int>(std::floor((lenient ? 101.6 : 25.4) * pixelsPerMM + 0.5));
    const int W = gridCols, H = gridRows;
    const size_t cells = gridCells();

    expandToNegativeSpace(flagMask, occupancyGrid, blobGrid, workGrid3, rc, window);
    for (size_t c = 0; c < cells; ++c)
        if (occupancyGrid[c] > 0 && blobGrid[c] == 0)
            occupancyGrid[c] = 0;
    KL_GrowOrShrink(occupancyGrid, itemGrid, workGrid3, 2, 2, W, H, 0);
    KL_GrowOrShrink(itemGrid, workGrid3, workGrid1, rc, rc, W, H, 1);
    KL_MaskEdges(workGrid3, workGrid3, W, H);
    KL_GrowOrShrink(workGrid3, itemGrid, workGrid1, rc, rc, W, H, -1);
    // The band of about rr cells on both sides of the outline.
    KL_GrowOrShrink(blobGrid, contourGrid, workGrid2, rr, rr, W, H, 1);
    KL_GrowOrShrink(itemGrid, workGrid3, workGrid1, rr, rr, W, H, -1);
    for (size_t c = 0; c < cells; ++c)
        if (contourGrid[c] > 0 && workGrid3[c] > 0)
            contourGrid[c] = 0;
}

void KL_DropAndClearDim::drawProjection(KL_DimResult* r, float highest, int highRow, int highCol)
{
    const size_t cells = gridCells();
    const float topLevel = highest - 2.f * binWidth;
    for (size_t c = 0; c < cells; ++c) {
        int32_t v = projectionGrid[c] != 0 ? projectionGrid[c] : contourGrid[c] * 80;
        if (projectionGrid[c] == 0 && contourGrid[c] == 0 && itemGrid[c] != 0 &&
            static_cast<float>(maxHeightGrid[c]) > topLevel)
            v = 30;  // the top surface
        projectionImage[c] = v;
    }
    for (int row = 0; row < gridRows; ++row)
        projectionImage[static_cast<size_t>(row) * gridCols + highCol] = 200;
    for (int col = 0; col < gridCols; ++col)
        projectionImage[static_cast<size_t>(highRow) * gridCols + col] = 200;
    drawWorkAreaOnProjection(projectionImage.data(), r);
    drawBoundingBoxOnProjection(projectionImage.data(), r);
    if (exportPointCloud)
        prepareItemPointCloud(r, 0.f);
}

int KL_DropAndClearDim::refuse(KL_DimResult* result, int code)
{
    result->clear(Mode);
    result->m_unknownDimensions = true;
    result->m_unknownDimensionsReason = result->m_message = codeMessage(code);
    return code;
}

void KL_DropAndClearDim::logSuspiciousShare() const
{
    int inRange = 0, suspicious = 0;
    for (int s = 0; s < sensorCount; ++s) {
        for (int i = 0; i < keptCount[s]; ++i) {
            if (itemGrid[cellIndex[s][i]] == 0)
                continue;
            ++inRange;
            if (pointFlags[s][i] & (KL_PT_ISOLATED | KL_PT_FLYING | KL_PT_GHOST))
                ++suspicious;
        }
    }
    BOOST_LOG_TRIVIAL(debug) << (suspicious * 100) / (inRange + 1) << "% of the " << inRange
                             << " points in the object's range are suspicious";
}

bool KL_DropAndClearDim::findBlob(float& sparsity)
{
    // Blob and outline band; a sparse outline is measured again leniently.
    blobAndBand(false);
    sparsity = outlineSparsity();
    if (verbose)
        BOOST_LOG_TRIVIAL(debug) << "Data sparsity: contourArea / projBlob = " << KL_floatToFixedStr(sparsity, 0.01f);
    if (!(sparsity > leniencyThreshold))
        return false;
    if (verbose)
        BOOST_LOG_TRIVIAL(debug) << "->\tengaging leniency mode";
    blobAndBand(true);
    return true;
}

int KL_DropAndClearDim::refuseFrame(KL_DimResult* r, int code, const std::string& why) const
{
    r->m_unknownDimensions = true;
    r->m_unknownDimensionsReason = codeMessage(code);
    if (verbose)
        BOOST_LOG_TRIVIAL(debug) << why << r->m_unknownDimensionsReason;
    return code;
}

int KL_DropAndClearDim::judgeFrame(KL_DimResult* r, bool lenient, Tally& tally)
{
    // The sides on the item's outermost surface, from its good points only:
    // the flagged ones of a lenient outline hang beyond its edges.
    SideReport report;
    const int sides = measureSides(flagMask + KL_PT_NOT_OBJECT, r, &report);
    const bool placed = !checkForOutOfBounds(r) && checkCenterInsideZOI(r);
    if (placed && sides == -2)
        return refuseFrame(r, KL_DIM_SIDE_NOT_SEEN, "A side of the item is not seen well enough -> ");
    if (placed) {
        r->m_unknownDimensions = false;
        r->m_unknownDimensionsReason.clear();
        if (settings.stackability.enabled) {
            const int radius = static_cast<int>(std::floor((lenient ? 50.8f : 25.4f) * pixelsPerMM + 0.5f));
            r->setFlag("Stackable", checkIfStackable(r, radius, settings.stackability.scoreThreshold));
        }
        if (sideOnTheLoad(report)) {
            ++tally.lowerBeyond;
            return refuseFrame(r, KL_DIM_PALLET_EDGE, "The item's lowest part reaches beyond a side -> ");
        }
        return 0;
    }
    const int f = r->m_outOfBounds;
    int code = -2;
    if ((f & 0x10) && ((f & 3) == 3 || (f & 0xc) == 0xc))
        code = -1;
    else if (f & 0x10)
        code = -3;
    return refuseFrame(r, code, "Item position is not valid (OOB flag = " + std::to_string(f) + ") -> ");
}

int KL_DropAndClearDim::dimensionFrame(int frame, Tally& tally)
{
    KL_DimResult* r = frameResults[frame].get();
    r->clear(Mode);
    r->m_sensorIndex = frame;
    std::memcpy(r->m_rotation, measuringRotation, sizeof(r->m_rotation));
    std::memcpy(r->m_translation, measuringOrigin, sizeof(r->m_translation));
    r->m_unknownDimensions = true;
    r->m_unknownDimensionsReason = codeMessage(-4);
    if (totalPoints == 0)
        return -4;
    float sparsity = 0.f;
    const bool lenient = findBlob(sparsity);
    if (verbose)
        logSuspiciousShare();

    // Heights of the good points over the item.
    const ItemTop top = collectItemHeights();
    if (top.heights == 0)
        return -4;
    r->m_height = KL_SoftMax::SkipGap(heightBuffer.data(), top.heights, top.highest, binWidth, lenient ? 10 : 30);
    if (verbose)
        BOOST_LOG_TRIVIAL(debug) << "maxVal is " << inches(top.highest)
                                 << "in; and KL_SoftMax() returned d3 = " << inches(r->m_height) << "in";
    const int exclude = lenient ? (KL_PT_EXCLUDED | KL_PT_FLOOR | KL_PT_GHOST) : flagMask + KL_PT_NOT_OBJECT;
    if (!measureLengthAndWidth(exclude, r))
        return -4;
    r->setFlag("Leniency", lenient);
    const int code = judgeFrame(r, lenient, tally);
    if (code == 0) {
        ++tally.validFrames;
        tally.sparsitySum += sparsity;
    }
    // The drawing that stays is that of the first valid frame, else that of
    // the last frame that was badly placed.
    if (!tally.drawn) {
        drawProjection(r, top.highest, top.row, top.col);
        tally.drawn = code == 0;
    }
    return code;
}

int KL_DropAndClearDim::measureFrames(Tally& tally)
{
    const float floorLevel = settings.palletHeight + floorTolerance * refView->location[2];
    int frames = 1;
    if (cluster->family == KL_CameraFamily::sick && views[0]->ringLength() > 0)
        frames = std::min(views[0]->ringLength(), static_cast<int>(frameResults.size()));
    int code = -4;
    // The newest frame last; each frame's points are digested in the
    // background while the frame before it is measured.
    const float(*rotation)[3] = measuringRotation;
    for (int c = frames - 1; c >= 0; --c) {
        if (c == frames - 1)
            digestAllSensors(measuringOrigin, rotation, floorLevel, 0, c);
        else
            takeBackgroundDigest();
        if (c > 0)
            startBackgroundDigest(measuringOrigin, rotation, floorLevel, 0, c - 1);
        code = dimensionFrame(c, tally);
    }
    tally.frames = frames;
    return code;
}

void KL_DropAndClearDim::finishMeasured(KL_DimResult* result, const Tally& tally) const
{
    if (tally.validFrames > 0)
        result->setFlag("DataSparsity", KL_floatToFixedStr(tally.sparsitySum / tally.validFrames, 0.01f));
    if (settings.stackability.enabled)
        result->setFlag("Stackable", settings.stackability.scoreThreshold < result->m_stackability);
    if (verbose)
        BOOST_LOG_TRIVIAL(debug) << "-> across " << tally.validFrames << " valid frames we averaged "
                                 << result->m_length * InchPerMM << " x " << result->m_width * InchPerMM << " x "
                                 << result->m_height * InchPerMM << "in";
    result->m_center[2] = palletHeight;
    result->m_height -= palletHeight;
    result->m_message.clear();
}

int KL_DropAndClearDim::dimension(KL_DimResult* result)
{
    if (!gridUsable() || !softMax)
        return refuse(result, -4);
    if (camerasChanged()) {
        BOOST_LOG_TRIVIAL(error) << "The cameras changed since the dimensioner was built";
        return refuse(result, -4);
    }
    palletHeight = settings.palletHeight;
    copyPlatformCoverage();
    if (cluster->obstructionDetection && cluster->obstructionBits != 0) {
        if (verbose)
            BOOST_LOG_TRIVIAL(debug) << "A sensor obstruction was detected: " << cluster->obstructionBits;
        return refuse(result, -10);
    }

    Tally tally;
    int code = measureFrames(tally);
    std::vector<KL_DimResult*> measured;
    for (int i = 0; i < tally.frames; ++i)
        measured.push_back(frameResults[i].get());
    KL_DimResult::consolidateDimResults(measured, result, 1.5f * binWidth);
    std::copy(projectionImage.begin(), projectionImage.begin() + gridCells(), projectionGrid);
    // A pallet reaching a little beyond its load shows a rim below the
    // cameras' resolution: its place cannot be measured, only that it is
    // there. Frames that saw it are left out; when they are most of the
    // frames, those left saw it by chance no better.
    if (!result->m_unknownDimensions && tally.lowerBeyond > tally.validFrames) {
        if (verbose)
            BOOST_LOG_TRIVIAL(debug) << "The item's lowest part reaches beyond a side in " << tally.lowerBeyond
                                     << " frames, " << tally.validFrames << " valid";
        result->m_unknownDimensions = true;
        code = KL_DIM_PALLET_EDGE;
        result->m_unknownDimensionsReason = codeMessage(code);
    }
    if (!result->m_unknownDimensions) {
        finishMeasured(result, tally);
        return 0;
    }
    // A merge that failed is a failure even when the last frame measured.
    if (code == 0)
        code = -4;
    if (result->m_unknownDimensionsReason.empty())
        result->m_unknownDimensionsReason = codeMessage(code);
    result->m_message = result->m_unknownDimensionsReason;
    return code;
}
