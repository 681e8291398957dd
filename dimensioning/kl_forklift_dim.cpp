#include "dimensioning/kl_forklift_dim.h"

#include "dimensioning/kl_dim_codes.h"
#include "model/kl_dim_result.h"
#include "dimensioning/kl_fork_marker_buffer.h"
#include "dimensioning/kl_fork_markers.h"
#include "dimensioning/kl_soft_max.h"
#include "sensors/kl_cam_view.h"
#include "sensors/kl_int_image.h"
#include "sensors/kl_sensor_cluster.h"
#include "utilities/kl_geometry.h"
#include "utilities/kl_log.h"
#include "utilities/kl_text.h"

#include <boost/algorithm/string/case_conv.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr float InchPerMM = 0.03937008f;

std::string inches(float mm)
{
    return KL_floatToFixedStr(mm * InchPerMM, 0.01f);
}

}  // namespace

std::string speedMpsToStr(float speed, const std::string& unitText)
{
    const std::string unit = boost::algorithm::to_lower_copy(unitText);
    const float factor = unit == "kph"   ? 3.6f
                         : unit == "mph" ? 2.237f
                         : unit == "fpm" ? 196.85f
                         : unit == "fps" ? 3.281f
                                         : 1.f;
    return KL_floatToFixedStr(speed * factor, 0.1f) + " " + unit;
}

KL_ForkliftDim::KL_ForkliftDim(KL_SensorCluster* cluster_, const KL_DimSettings& settings_, bool exportPointCloud_,
                               bool verbose_)
    : KL_PointCloudDim(cluster_, settings_.cloud, verbose_, exportPointCloud_), settings(settings_.forklift)
{
    const KL_ForkliftSetup& setup = settings_.forkliftSetup;
    gridColOrigin = gridCols / 2;
    gridRowOrigin = 15;
    // The carriage and mast stand in front of the load's face towards them.
    hiddenFace[0] = 0.f;
    hiddenFace[1] = -1.f;
    onBlades = true;
    binWidth = 12.7f;
    bladesHeightMin = setup.bladesHeightMin;
    bladesHeightMax = setup.bladesHeightMax;
    float minScore = setup.markersMinScore;
    if (sensorCount <= 4)
        minScore *= static_cast<float>(sensorCount * sensorCount) * 0.04f;
    maxSpeedForward = setup.maxSpeedForward;
    maxSpeedReverse = setup.maxSpeedReverse;

    prepareInclineVote(setup);
    projectionImage.assign(gridCells() + 1, 0);

    const bool sick = cluster && cluster->family == KL_CameraFamily::sick;
    forkStep = sick ? 12.7f : 25.4f;
    const int frames = setUpFrames();
    framePosed.assign(frames, 0);
    frameForkX.assign(frames, 0.0);
    frameForkY.assign(frames, 0.0);
    frameStamp.assign(frames, 0.0);
    markerBuffer = std::make_unique<KL_ForkMarkerBuffer>(settings.markers, settings_.cloud.workArea, frames, minScore);
}

void KL_ForkliftDim::applySettings(const KL_ForkliftSettings& settings_)
{
    settings = settings_;
    if (markerBuffer)
        markerBuffer->applySettings(settings.markers);
}

void KL_ForkliftDim::prepareInclineVote(const KL_ForkliftSetup& setup)
{
    // Side view and the incline vote.
    xrayPixelSize = setup.xrayPixelSize;
    if (!(xrayPixelSize > 0.5f))
        xrayPixelSize = 6.35f;  // a side view of millions of pixels would be a misconfiguration
    xrayCols = xrayRows = static_cast<int32_t>(2438.4f / xrayPixelSize);
    accumulatorWidth = 2 * xrayCols;
    inclineStep = setup.inclineDivision * 0.017453292f;
    const float a = setup.minInclineDeg * 0.017453292f, b = setup.maxInclineDeg * 0.017453292f;
    const float steps = inclineStep > 0.f ? (b - a) / inclineStep : 0.f;
    inclineCount = std::max(0, std::min(2000, static_cast<int32_t>(steps) + 20));
    firstIncline = a - 10.f * inclineStep;
    float angle = firstIncline;
    for (int i = 0; i < inclineCount; ++i, angle += inclineStep) {
        inclineCos.push_back(std::cos(angle));
        inclineSin.push_back(std::sin(angle));
    }
    sideView.assign(static_cast<size_t>(xrayRows) * xrayCols, 0);
    inclineVotes.assign(2 * static_cast<size_t>(inclineCount) * accumulatorWidth, 0);
    smoothedVotes.assign(2 * static_cast<size_t>(inclineCount) * accumulatorWidth, 0);
    inclineScore.assign(inclineCount, 0.f);
    smoothedScore.assign(inclineCount, 0);
}

KL_ForkliftDim::~KL_ForkliftDim() = default;

std::string KL_ForkliftDim::getErrorMsg(int code)
{
    return KL_DimCodeText(code, KL_BY_FORKLIFT, "Unspecified");
}

bool KL_ForkliftDim::trackFork(bool verbose)
{
    (void)verbose;
    if (!markerBuffer)
        return false;
    return markerBuffer->addTopFrame(views, false) > 0;
}

void KL_ForkliftDim::markFloorInFrames(int frame)
{
    // Pixels whose depth reaches (nearly) the floor seen by that pixel.
    for (size_t k = 0; k < views.size(); ++k) {
        const KL_Frame points = views[k]->writablePointFrame(frame);
        if (points.empty() || cluster->platformTables.empty() || static_cast<int>(k) >= cluster->sensorCount)
            continue;
        const size_t n = points.size.pixels();
        const int32_t* Z = points.plane(2);
        int32_t* F = points.plane(4);
        const int32_t* floorZ = cluster->platformTables[k].data() + 2 * n;
        const float keep = 1.f - floorTolerance;
        for (size_t i = 0; i < n; ++i)
            if (Z[i] != 0 && floorZ[i] != 0 && static_cast<float>(floorZ[i]) * keep < static_cast<float>(Z[i]))
                F[i] |= KL_PT_FLOOR;
    }
}

void KL_ForkliftDim::placeFrame(KL_DimResult* r, const Capture& cap) const
{
    // The fork origin lies below the markers' midpoint by their offsets.
    float offset[3];
    const float zero[3] = {0, 0, 0};
    matVect_plusVect(r->m_rotation, cap.markers.location, zero, offset);
    for (int i = 0; i < 3; ++i)
        r->m_translation[i] = forkTranslation[i] - offset[i];
}

void KL_ForkliftDim::drawProjection(KL_DimResult* r, const Capture& cap, float highest, int highRow, int highCol)
{
    const size_t cells = gridCells();
    const float topLevel = highest - 2.f * 12.7f;
    for (size_t c = 0; c < cells; ++c) {
        int32_t v = 0;
        if (projectionGrid[c] != 0)
            v = projectionGrid[c];
        else if (contourGrid[c] != 0)
            v = 80;
        else if (itemGrid[c] != 0 && static_cast<float>(maxHeightGrid[c]) > topLevel)
            v = 30;
        projectionImage[c] = v;
    }
    for (int row = 0; row < gridRows; ++row)
        projectionImage[static_cast<size_t>(row) * gridCols + highCol] = 100;
    for (int col = 0; col < gridCols; ++col)
        projectionImage[static_cast<size_t>(highRow) * gridCols + col] = 100;
    drawWorkAreaOnProjection(projectionImage.data(), r);
    drawBoundingBoxOnProjection(projectionImage.data(), r);
    if (bladeColumns[0] < bladeColumns[1]) {
        for (int32_t col : bladeColumns)
            KL_drawLine(projectionImage.data(), gridCols, gridRows, 150, static_cast<float>(col), 0.f,
                        static_cast<float>(col), static_cast<float>(gridRows - 1));
    }
    if (exportPointCloud) {
        float offset = 0.f;
        if (cap.palletConfigured())
            offset = cap.palletTare ? -cap.topDeck : cap.palletHeight - cap.topDeck;
        prepareItemPointCloud(r, offset);
    }
}

void KL_ForkliftDim::moveDigestedPoints(const KL_DimResult* r)
{
    for (int k = 0; k < sensorCount; ++k) {
        float origin[3];
        shiftedOrigin(k, r->m_translation, origin);
        for (int i = 0; i < keptCount[k]; ++i) {
            const float w[3] = {worldX[k][i], worldY[k][i], worldZ[k][i]};
            float q[3];
            matT_VectMinusVect(r->m_rotation, w, origin, q);
            localX[k][i] = q[0];
            localY[k][i] = q[1];
            localZ[k][i] = q[2];
        }
    }
}

bool KL_ForkliftDim::digestOnBlades(const Capture& cap, KL_DimResult* r, int frame, float defaultIncline)
{
    // Digest, then the blade incline; a large correction digests again.
    for (int pass = 0; pass < 2; ++pass) {
        float rotation[3][3];
        std::copy(r->m_rotation, r->m_rotation + 9, rotation[0]);
        if (digestAllSensors(r->m_translation, rotation, -100.f, 0, frame) == 0)
            return false;
        if (pass == 1)
            break;
        const float theta = estimateIncline(defaultIncline);
        if (std::fabs(theta) <= 0.0035f)
            break;
        const float c = std::cos(theta), s = std::sin(theta);
        const float Rx[9] = {1, 0, 0, 0, c, -s, 0, s, c};
        float turned[9];
        matMat(r->m_rotation, Rx, turned);
        std::copy(turned, turned + 9, r->m_rotation);
        placeFrame(r, cap);
        if (std::fabs(theta) > 0.026f)
            continue;
        // A small turn: move the digested points into the turned frame.
        moveDigestedPoints(r);
        break;
    }
    return true;
}

void KL_ForkliftDim::clearMarkerBands(const Capture& cap)
{
    // No outline where the markers' supports stand.
    const int W = gridCols, H = gridRows;
    const int F = static_cast<int>(cap.markers.distance * pixelsPerMM);
    if (F >= W - 20)
        return;
    const int m0 = static_cast<int>(cap.markers.location[1] * pixelsPerMM) + 15;
    const int e = (W - F) / 2;
    for (int row = std::max(m0 - 10, 0); row <= std::min(m0 + 10, H - 1); ++row)
        for (int c0 : {e, e + F})
            for (int col = std::max(c0 - 10, 0); col <= std::min(c0 + 10, W - 1); ++col)
                contourGrid[static_cast<size_t>(row) * W + col] = 0;
}

void KL_ForkliftDim::shapeBlob(const Capture& cap, bool lenient)
{
    const int W = gridCols, H = gridRows;
    const size_t cells = gridCells();
    const bool sick = cluster->family == KL_CameraFamily::sick;
    const int rho = static_cast<int>(std::floor(pixelsPerMM * (lenient ? 152.4f : 76.2f) + 0.5f));
    const int level = lenient ? 1 : (sick ? 2 : 3);
    expandToNegativeSpace(flagMask, occupancyGrid, blobGrid, workGrid3, rho, level);
    for (size_t c = 0; c < cells; ++c)
        if (occupancyGrid[c] > 0 && blobGrid[c] == 0)
            occupancyGrid[c] = 0;
    KL_GrowOrShrink(occupancyGrid, itemGrid, workGrid3, 2, 2, W, H, 0);
    KL_GrowOrShrink(itemGrid, workGrid3, workGrid1, rho, rho, W, H, 1);
    KL_MaskEdges(workGrid3, workGrid3, W, H);
    KL_GrowOrShrink(workGrid3, itemGrid, workGrid1, rho, rho, W, H, -1);
    const int g = static_cast<int>(std::floor(pixelsPerMM * (lenient ? 101.6f : 25.4f) + 0.5f));
    KL_GrowOrShrink(blobGrid, contourGrid, workGrid2, g, g, W, H, 1);
    KL_GrowOrShrink(itemGrid, workGrid3, workGrid1, g, g, W, H, -1);
    for (size_t c = 0; c < cells; ++c)
        if (workGrid3[c] > 0)
            contourGrid[c] = 0;
    clearMarkerBands(cap);
}

KL_ForkliftDim::Blob KL_ForkliftDim::findItemBlob(const Capture& cap)
{
    // Blob and outline band, leniently again when the outline is sparse.
    Blob blob;
    shapeBlob(cap, false);
    blob.sparsity = outlineSparsity();
    if (blob.sparsity <= leniencyThreshold)
        return blob;
    blob.lenient = true;
    shapeBlob(cap, true);
    return blob;
}

bool KL_ForkliftDim::measureItem(KL_DimResult* r, const Blob& blob, const ItemTop& top, int frame, int direction)
{
    r->m_height = KL_SoftMax::SkipGap(heightBuffer.data(), top.heights, top.highest, 12.7f, blob.lenient ? 10 : 30);
    if (r->m_height < 50.8f)
        return false;
    const int exclude = blob.lenient ? (KL_PT_EXCLUDED | KL_PT_FLOOR | KL_PT_GHOST) : flagMask + KL_PT_NOT_OBJECT;
    if (!measureLengthAndWidth(exclude, r) || r->m_length < 50.8f || r->m_width < 50.8f)
        return false;
    if (verbose)
        BOOST_LOG_TRIVIAL(debug) << "Frame #" << frame << " direction #" << direction << " ---> " << inches(r->m_length)
                                 << " x " << inches(r->m_width) << " x " << inches(r->m_height)
                                 << " in w/blade incline estimated at " << std::asin(r->m_rotation[7]) * 57.29578f
                                 << " degs";
    r->setFlag("Leniency", blob.lenient);
    return true;
}

void KL_ForkliftDim::acceptDirection(Capture& cap, KL_DimResult* r, const Blob& blob, float sigma)
{
    r->m_unknownDimensions = false;
    r->m_unknownDimensionsReason.clear();
    cap.inclineSum += std::asin(r->m_rotation[7]);
    cap.valid += 1;
    cap.sparsitySum += blob.sparsity;
    if (cap.stackability.enabled) {
        const int radius = static_cast<int>(std::floor(pixelsPerMM * (blob.lenient ? 50.8f : 25.4f) + 0.5f));
        r->setFlag("Stackable", checkIfStackable(r, radius, cap.stackability.scoreThreshold));
    }
    r->m_mergeWeight = sigma * sigma * sigma;
    if (cap.code != 0) {
        cap.code = 0;
        cap.result->m_outOfBounds = r->m_outOfBounds;
    }
}

bool KL_ForkliftDim::Capture::raise(int newCode)
{
    // The refusals of a load placed well but not measurable rank just
    // below a measurement, above every refusal of its position.
    const auto rank = [](int c) { return c == KL_DIM_SIDE_NOT_SEEN || c == KL_DIM_NO_PALLET ? -1 : c; };
    if (rank(newCode) <= rank(code))
        return false;
    code = newCode;
    return true;
}

void KL_ForkliftDim::refuseDirection(KL_DimResult* r, int code, const char* why)
{
    r->m_unknownDimensions = true;
    r->m_unknownDimensionsReason = getErrorMsg(code);
    if (verbose)
        BOOST_LOG_TRIVIAL(debug) << why << r->m_unknownDimensionsReason;
}

bool KL_ForkliftDim::judgePosition(Capture& cap, KL_DimResult* r, const Blob& blob, float sigma, bool bareBlades)
{
    r->m_outOfBounds = 0;
    // The sides on the load's outermost surface, from its good points only.
    SideReport report;
    const int sides = measureSides(flagMask + KL_PT_NOT_OBJECT, r, &report);
    // Nothing of a pallet below the blades tells only where a camera stands
    // beyond the load's end the tips show at: seen from across, a pallet's
    // faces are hidden as a bare load's underside is.
    for (int k = 0; k < 4; ++k) {
        if (!cap.tipsShown || !(report.normal[k][1] > 0.7f))
            continue;
        const bool seen = report.cameraOnSide[k] && report.onSideCoverage[k] >= 0.25f;
        cap.tipFrames += seen ? 1 : 0;
        if (verbose)
            BOOST_LOG_TRIVIAL(debug) << "The blade tips show beyond side " << k << ", "
                                     << (seen ? "seen from its side" : "not seen from its side");
    }
    // Sides no camera stands beyond are out of bounds as sides beyond the
    // work area are; which of the two it was decides the reason given.
    const int beyondCameras = r->m_outOfBounds;
    r->m_outOfBounds = 0;
    const bool inWorkArea = !checkForOutOfBounds(r);
    r->m_outOfBounds |= beyondCameras;
    const bool placed = inWorkArea && !(beyondCameras & 0x10) && checkCenterInsideZOI(r);
    // A pallet is added under a load that stands on bare blades: refused.
    const bool withoutPallet = bareBlades && cap.palletConfigured();
    if (placed && (sides == -2 || withoutPallet)) {
        const int code = withoutPallet ? KL_DIM_NO_PALLET : KL_DIM_SIDE_NOT_SEEN;
        refuseDirection(r, code,
                        withoutPallet ? "The load stands on bare blades -> "
                                      : "A side of the load is not seen well enough -> ");
        cap.raise(code);
        return false;
    }
    if (placed) {
        acceptDirection(cap, r, blob, sigma);
        return true;
    }
    const int f = r->m_outOfBounds;
    cap.sideBeyondCameras = cap.sideBeyondCameras || (inWorkArea && (beyondCameras & 0x10));
    int c = -3;
    // A moving load is too large only for the work area: one whose sides lie
    // beyond every camera as it passes is not fully in sight (-4 becomes so).
    if (f & 0x10)
        c = ((f & 3) == 3 || (f & 0xc) == 0xc) && !(cap.moving && inWorkArea) ? -2 : -4;
    const std::string why = "Item position is not valid (OOB flag = " + std::to_string(f) + ") -> ";
    refuseDirection(r, c, why.c_str());
    if (cap.raise(c))
        cap.result->m_outOfBounds = f;
    return false;
}

bool KL_ForkliftDim::measureDirection(Capture& cap, KL_DimResult* r, int frame, int direction, float sigma)
{
    placeFrame(r, cap);
    const float defaultIncline = cap.valid > 0 ? cap.inclineSum / static_cast<float>(cap.valid) : 0.f;
    if (!digestOnBlades(cap, r, frame, defaultIncline))
        return false;
    placeMotionAxis(r);
    platformGridInForkFrame(r);
    const bool bareBlades = removeForkAndTruck(cap);
    const Blob blob = findItemBlob(cap);
    const ItemTop top = collectItemHeights();
    if (top.heights == 0 || !measureItem(r, blob, top, frame, direction))
        return false;
    const bool valid = judgePosition(cap, r, blob, sigma, bareBlades);
    // The image kept is that of the first valid direction, else of the
    // first direction of the frames measured so far.
    if ((valid && !cap.drawnValid) || (!valid && direction == 0 && !cap.drawnValid)) {
        drawProjection(r, cap, top.highest, top.row, top.col);
        cap.drawnValid = valid;
    }
    return valid;
}

void KL_ForkliftDim::measureFrame(Capture& cap, int frame, int orientations, const std::string& mode)
{
    KL_DimResult* r = frameResults[frame].get();
    r->clear(mode);
    r->m_sensorIndex = frame;
    r->m_unknownDimensions = true;
    r->m_unknownDimensionsReason = getErrorMsg(-9);
    float sigma = 0.f;
    framePosed[frame] = 0;
    if (!markerBuffer->getMarkersCS(frame, forkRotation, forkTranslation, sigma))
        return;
    framePosed[frame] = 1;
    if (std::isfinite(cap.forkHeight))
        forkTranslation[2] = cap.forkHeight;
    frameForkX[frame] = forkTranslation[0];
    frameForkY[frame] = forkTranslation[1];
    frameStamp[frame] = static_cast<double>(markerBuffer->frameTime(frame));
    shiftCameras(frame);
    const float h = forkTranslation[2], mz = cap.markers.location[2];
    int codeF = 0;
    if (h < bladesHeightMin + mz)
        codeF = -7;
    else if (h > mz + bladesHeightMax)
        codeF = -8;
    if (verbose)
        BOOST_LOG_TRIVIAL(debug) << "Fork found in frame " << frame << " (" << std::floor(0.5f - mz + h)
                                 << " mm off the floor; score: " << KL_floatToFixedStr(sigma, 0.01f) << ")";
    if (codeF != 0) {
        cap.raise(codeF);
        r->m_unknownDimensionsReason = getErrorMsg(codeF);
        if (verbose)
            BOOST_LOG_TRIVIAL(debug) << r->m_unknownDimensionsReason;
        return;
    }
    cap.raise(-5);
    r->m_unknownDimensionsReason = getErrorMsg(-5);
    markFloorInFrames(frame);
    std::copy(forkRotation[0], forkRotation[0] + 9, r->m_rotation);
    if (measureDirection(cap, r, frame, 0, sigma) || orientations < 2)
        return;
    // A stopped fork may carry its load either way round: turn it half a turn.
    matMat(forkRotation[0], KL_ForkMarkerBuffer::flipAroundZ[0], r->m_rotation);
    measureDirection(cap, r, frame, 1, sigma);
}

void KL_ForkliftDim::findCameraLeads(float speed)
{
    cameraLeads = KL_ViewLeads();
    untimedShifts.clear();
    if (!(speed > 0.1f))
        return;
    cameraLeads = markerBuffer->viewLeads(static_cast<size_t>(sensorCount));
    for (size_t s = 0; verbose && s < cameraLeads.lead.size(); ++s)
        BOOST_LOG_TRIVIAL(debug) << "Sensor# " << s << " takes its frames "
                                 << (std::isfinite(cameraLeads.lead[s])
                                         ? KL_floatToFixedStr(cameraLeads.lead[s], 0.01f) + " ms after the others"
                                         : std::string("at a time not known"));
}

namespace {

// The middle of the leads known (0 when none is).
float middleLead(const std::vector<float>& leads)
{
    std::vector<float> known;
    for (float l : leads)
        if (std::isfinite(l))
            known.push_back(l);
    if (known.empty())
        return 0.f;
    std::sort(known.begin(), known.end());
    return (known[(known.size() - 1) / 2] + known[known.size() / 2]) / 2.f;
}

}  // namespace

float KL_ForkliftDim::passForkHeight() const
{
    // A fork driving through keeps its height, while its markers, partly
    // hidden behind a tall load, gave it up to 50 mm apart from frame to
    // frame, and the load's height with it (the frames merged had it 23 mm
    // too tall): every frame takes the middle of them. Heights spread
    // wider than the markers scatter are a fork lifted or lowered on its
    // way: each frame keeps its own.
    // A frame whose markers a single pair of sightings placed (score 0; one
    // camera seeing both) has their height from their spacing in its image
    // only, where a pixel's shift moves it by tens of mm: where most frames
    // are such, the frames where most sightings agree (half the best score
    // or more) tell it.
    constexpr float Scatter = 100.f;  // mm
    const int frames = std::min(markerBuffer->m_nFrames, static_cast<int>(frameResults.size()));
    std::vector<std::pair<float, float>> seen;  // score, height
    float best = 0.f;
    for (int i = 0; i < frames; ++i) {
        float R[3][3], T[3], score;
        if (markerBuffer->getMarkersCS(i, R, T, score)) {
            seen.emplace_back(score, T[2]);
            best = std::max(best, score);
        }
    }
    if (seen.size() < 3)
        return NAN;
    const auto alone = std::count_if(seen.begin(), seen.end(), [](const auto& s) { return s.first <= 0.f; });
    const bool mostAlone = 2 * static_cast<size_t>(alone) > seen.size();
    std::vector<float> z, agreed;
    for (const auto& [score, height] : seen) {
        z.push_back(height);
        if (mostAlone && best > 0.f && score >= 0.5f * best)
            agreed.push_back(height);
    }
    const std::vector<float>& spread = agreed.size() >= 3 ? agreed : z;
    const auto [low, high] = std::minmax_element(spread.begin(), spread.end());
    if (*high - *low > Scatter)
        return NAN;
    return medianOf(agreed.empty() ? z : agreed);
}

void KL_ForkliftDim::shiftCameras(int frame)
{
    cameraShift.clear();
    cameraUntimed.clear();
    float v[2];
    if (cameraLeads.lead.empty() || !markerBuffer->frameVelocity(frame, v))
        return;
    frameVelocityNow[0] = v[0];
    frameVelocityNow[1] = v[1];
    // Clocks kept in step by the network agree this well: a camera whose
    // lead is not known may be that far off the middle of the others.
    constexpr float ClockAgreement = 5.f;  // ms
    const float speed = std::hypot(v[0], v[1]);
    const bool untimedCounts = ClockAgreement * speed > 0.25f * 12.7f;
    untimedReach = KL_ForkMarkerBuffer::MaxLeadMs * speed;
    const float middle = middleLead(cameraLeads.lead);
    const float offset =
        static_cast<size_t>(frame) < cameraLeads.frameOffset.size() ? cameraLeads.frameOffset[frame] : 0.f;
    cameraShift.assign(cameraLeads.lead.size(), {0.f, 0.f, 0.f});
    cameraUntimed.assign(cameraLeads.lead.size(), 0);
    for (size_t s = 0; s < cameraLeads.lead.size(); ++s) {
        const bool known = std::isfinite(cameraLeads.lead[s]);
        const float ms = (known ? cameraLeads.lead[s] : middle) + offset + markerBuffer->stampLag(frame, s);
        cameraShift[s] = {ms * v[0], ms * v[1], 0.f};
        cameraUntimed[s] = !known && untimedCounts ? 1 : 0;
    }
}

void KL_ForkliftDim::placeMotionAxis(const KL_DimResult* r)
{
    motionAxis[0] = motionAxis[1] = 0.f;
    if (std::find(cameraUntimed.begin(), cameraUntimed.end(), 1) == cameraUntimed.end())
        return;
    // The world's horizontal velocity in the fork frame: R^T v.
    const float* R = r->m_rotation;
    const float* v = frameVelocityNow;
    const float x = R[0] * v[0] + R[3] * v[1], y = R[1] * v[0] + R[4] * v[1];
    const float n = std::hypot(x, y);
    if (n > 0.f) {
        motionAxis[0] = x / n;
        motionAxis[1] = y / n;
    }
}

float KL_ForkliftDim::speedOfMeasuredFrames(float trackSpeed) const
{
    const int frames = std::min(markerBuffer->m_nFrames, static_cast<int>(frameResults.size()));
    bool anyMeasured = false;
    for (int i = 0; i < frames; ++i)
        anyMeasured = anyMeasured || (framePosed[i] && !frameResults[i]->m_unknownDimensions);
    const auto taken = [&](int i) { return framePosed[i] && (!anyMeasured || !frameResults[i]->m_unknownDimensions); };
    // Of those, the frames that stood or those that moved, whichever are
    // more: a fork that stopped may have measured the last of its drive-in.
    const auto stood = [&](int i) {
        float v[2];
        return !markerBuffer->frameVelocity(i, v) || std::hypot(v[0], v[1]) <= 0.1f;
    };
    int standing = 0, moving = 0;
    for (int i = 0; i < frames; ++i)
        (stood(i) ? standing : moving) += taken(i) ? 1 : 0;
    const auto counts = [&](int i) { return taken(i) && stood(i) == (standing >= moving); };
    double n = 0, t = 0, x = 0, y = 0;
    for (int i = 0; i < frames; ++i) {
        if (!counts(i))
            continue;
        n += 1;
        t += frameStamp[i];
        x += frameForkX[i];
        y += frameForkY[i];
    }
    if (n < 3)
        return trackSpeed;
    t /= n;
    x /= n;
    y /= n;
    // The slopes of x and y over time, least squares.
    double tt = 0, tx = 0, ty = 0;
    for (int i = 0; i < frames; ++i) {
        if (!counts(i))
            continue;
        const double dt = frameStamp[i] - t;
        tt += dt * dt;
        tx += dt * (frameForkX[i] - x);
        ty += dt * (frameForkY[i] - y);
    }
    if (!(tt > 0))
        return trackSpeed;
    // mm per us are 1000 m/s.
    return static_cast<float>(1000.0 * std::sqrt(tx * tx + ty * ty) / tt);
}

int KL_ForkliftDim::fail(KL_DimResult* result, const std::string& message, int code)
{
    result->m_unknownDimensions = true;
    result->m_unknownDimensionsReason = result->m_message = message;
    return code;
}

int KL_ForkliftDim::refuse(KL_DimResult* result, const std::string& mode, const std::string& message, int code)
{
    result->clear(mode);
    return fail(result, message, code);
}

bool KL_ForkliftDim::markersUsable()
{
    KL_ForkMarkerBuffer& buffer = *markerBuffer;
    // The daemon feeds a SICK cluster's buffer on its passes. A frame it added
    // after its last check, or a track that check rejected, carries no valid
    // flip: measured as it is, the truck behind the carriage may become the load.
    const bool feed = cluster->family != KL_CameraFamily::sick || buffer.m_nbHits == 0;
    if (!feed && buffer.m_oriented)
        return true;
    if ((feed && !trackFork(false)) || !buffer.markersAreConsistent(refView, false, verbose)) {
        if (verbose)
            BOOST_LOG_TRIVIAL(debug) << "No consistent markers were found among " << buffer.m_nbHits << " hits out of "
                                     << buffer.m_nFrames << " frames";
        return false;
    }
    return true;
}

void KL_ForkliftDim::publishSpeed(KL_DimResult* result, const std::string& unit, const char* direction) const
{
    result->m_modeOfOperation = measuredSpeed > 0.1f ? "In Motion" : "Stop and Go";
    if (measuredSpeed > 0.1f) {
        result->setFlag("ObjectSpeed", speedMpsToStr(measuredSpeed, unit) + " " + direction);
        result->setFlag("MarkerDiameters", KL_floatToFixedStr(markerBuffer->m_markersDiameters[0], 0.1f) + "," +
                                               KL_floatToFixedStr(markerBuffer->m_markersDiameters[1], 0.1f));
    }
}

void KL_ForkliftDim::publishMeasured(const Capture& cap, KL_DimResult* result) const
{
    const float valid = static_cast<float>(cap.valid);
    result->setFlag("BladeIncline", KL_floatToFixedStr(cap.inclineSum * 57.296f / valid, 0.01f) + " degs");
    result->setFlag("DataSparsity", KL_floatToFixedStr(cap.sparsitySum / valid, 0.01f));
    if (cap.stackability.enabled)
        result->setFlag("Stackable", cap.stackability.scoreThreshold < result->m_stackability);
    if (verbose)
        BOOST_LOG_TRIVIAL(debug) << "-> across " << cap.valid << " valid frames we averaged "
                                 << result->m_length * InchPerMM << " x " << result->m_width * InchPerMM << " x "
                                 << result->m_height * InchPerMM << "in (with best confidence score : "
                                 << KL_floatToFixedStr(result->m_mergeWeight, 0.01f) << ")";
}

void KL_ForkliftDim::carryPalletTries(Capture& cap)
{
    // Only the same fork standing where it stood adds up.
    float R[3][3], T[3], score = 0.f;
    const bool same = palletTries.tries > 0 && markerBuffer->getMarkersCS(0, R, T, score) &&
                      std::hypot(T[0] - palletTries.fork[0], T[1] - palletTries.fork[1]) < 50.f;
    if (!same) {
        palletTries = PalletTries();
        return;
    }
    cap.tipFrames += palletTries.tipFrames;
    cap.underBlades += palletTries.underBlades;
}

bool KL_ForkliftDim::triesForPallet(const Capture& cap)
{
    constexpr int Tries = 3;
    float R[3][3], score = 0.f;
    if (cap.moving || markerBuffer->m_nFrames != 1 || palletTries.tries + 1 >= Tries ||
        !markerBuffer->getMarkersCS(0, R, palletTries.fork, score)) {
        palletTries = PalletTries();
        return false;
    }
    ++palletTries.tries;
    palletTries.tipFrames = cap.tipFrames;
    palletTries.underBlades = cap.underBlades;
    return true;
}

bool KL_ForkliftDim::palletMissing(const Capture& cap)
{
    // A pallet's faces showed 130 points or more over most passes tried, a
    // load on bare blades none in any frame. Seen nearly edge-on (a standing
    // fork under ifm cameras, one frame set) a pallet can show none too: that
    // pass is refused rather than published a pallet's height too tall.
    // With the tips hidden, the two cannot be told apart.
    constexpr long long PalletSeen = 8;
    return cap.palletConfigured() && cap.tipFrames > 0 && cap.underBlades < PalletSeen;
}

void KL_ForkliftDim::correctForPallet(const Capture& cap, KL_DimResult* result)
{
    if (!cap.palletConfigured())
        return;
    if (cap.palletTare) {
        result->m_height -= cap.topDeck;
        result->m_center[2] = cap.topDeck;
    } else {
        result->m_height += cap.palletHeight - cap.topDeck;
        result->m_center[2] = cap.topDeck - cap.palletHeight;
    }
}

namespace {

// Each frame's weight is the cube of its markers' score: a few frames taken
// where the markers show best can outweigh all the others. Where those few
// placed a side short (a pallet's deck behind a tall load, hidden from
// every camera but in part) the load had been published 29 mm narrow,
// while most frames placed it within a few millimetres. A dimension most
// frames measured do not place within a division of the value merged is
// not known to a division.
bool framesAgree(const std::vector<KL_DimResult*>& frames, const KL_DimResult& merged, bool verbose)
{
    constexpr float Division = 12.7f;
    const float values[3] = {merged.m_length, merged.m_width, merged.m_height};
    int measured = 0, near[3] = {0, 0, 0};
    for (const KL_DimResult* r : frames) {
        if (r->m_unknownDimensions)
            continue;
        ++measured;
        const float own[3] = {r->m_length, r->m_width, r->m_height};
        for (int d = 0; d < 3; ++d)
            near[d] += std::fabs(own[d] - values[d]) <= Division ? 1 : 0;
    }
    for (int d = 0; d < 3; ++d) {
        if (measured >= 3 && 2 * near[d] < measured) {
            if (verbose)
                BOOST_LOG_TRIVIAL(debug) << "Of " << measured << " frames measured, " << near[d]
                                         << " lie within a division of the merged " << values[d] << " mm";
            return false;
        }
    }
    return true;
}

}  // namespace

void KL_ForkliftDim::mergeFrames(Capture& cap, KL_DimResult* result, int orientations, const std::string& mode)
{
    const int frames = std::min(markerBuffer->m_nFrames, static_cast<int>(frameResults.size()));
    const Capture before = cap;
    untimedUsed = untimedSettled = false;
    for (int i = 0; i < frames; ++i) {
        measureFrame(cap, i, orientations, mode);
        // The newest frame that places the moving load holds it short of the
        // zone: the older ones hold it further back. A later frame set may
        // show it; this one is not measured further.
        const bool placed = framePosed[i] && frameResults[i]->m_length > 0.f;
        if (!cap.moving || !placed || cap.code == 0 || measureLater)
            continue;
        if (!(measureLater = (cap.code == -3 || cap.code == -4) && loadShortOfZone(i)))
            continue;
        for (int j = i + 1; j < frames; ++j) {
            frameResults[j]->clear(mode);
            frameResults[j]->m_unknownDimensions = true;
            framePosed[j] = 0;
        }
        break;
    }
    // A camera whose timing is unknown shows where it lies along the motion
    // frame by frame, and one frame may show little of it: the first frames
    // had its shift from one or two (8 mm along the motion on a pass
    // tried). Every frame is measured once more with what all of them found.
    if (!measureLater && untimedUsed) {
        cap = before;
        untimedSettled = true;
        for (int i = 0; i < frames; ++i)
            measureFrame(cap, i, orientations, mode);
    }
    // Later digests (the enrolment's) are of one moment, on every camera.
    cameraShift.clear();
    cameraUntimed.clear();
    motionAxis[0] = motionAxis[1] = 0.f;
    std::copy(projectionImage.begin(), projectionImage.begin() + gridCells(), projectionGrid);
    std::vector<KL_DimResult*> measured;
    for (int i = 0; i < frames; ++i)
        measured.push_back(frameResults[i].get());
    KL_DimResult::consolidateDimResults(measured, result, 1.5f * 12.7f);
    cap.framesApart = !result->m_unknownDimensions && !framesAgree(measured, *result, verbose);
}

int KL_ForkliftDim::refuseUnmeasurable(KL_DimResult* result)
{
    if (!gridUsable() || !markerBuffer || !softMax || camerasChanged()) {
        BOOST_LOG_TRIVIAL(error) << "The forklift dimensioner has no usable cameras";
        return refuse(result, "Stop and Go", getErrorMsg(-9), -9);
    }
    if (cluster->obstructionDetection && cluster->obstructionBits != 0) {
        if (verbose)
            BOOST_LOG_TRIVIAL(debug) << "A sensor obstruction was detected: " << cluster->obstructionBits;
        return refuse(result, std::string(), KL_DimRefusalText(-10, KL_BY_FORKLIFT), -10);
    }
    if (!markersUsable())
        return refuse(result, "Stop and Go", getErrorMsg(-9), -9);
    return 0;
}

int KL_ForkliftDim::refuseTooFast(KL_DimResult* result, float speed, const std::string& unit)
{
    measuredSpeed = speed;
    result->setFlag("ObjectSpeed", speedMpsToStr(speed, unit));
    return fail(result, KL_DimRefusalText(-6, KL_BY_FORKLIFT), -6);
}

bool KL_ForkliftDim::loadShortOfZone(int i) const
{
    const KL_DimResult& r = *frameResults[i];
    float v[2];
    if (!framePosed[i] || !(r.m_length > 0.f) || !markerBuffer->frameVelocity(i, v))
        return false;
    // The load's centre and the velocity in the reference camera's frame.
    float w[3], c[3], dv[3];
    matVect_plusVect(r.m_rotation, r.m_center, r.m_translation, w);
    matT_VectMinusVect(refView->orientation, w, refView->location, c);
    const float world[3] = {v[0], v[1], 0.f}, zero[3] = {0.f, 0.f, 0.f};
    matT_VectMinusVect(refView->orientation, world, zero, dv);
    const float toZone[2] = {static_cast<float>(zoneOfInterest[0]) - c[0],
                             static_cast<float>(zoneOfInterest[1]) - c[1]};
    return toZone[0] * dv[0] + toZone[1] * dv[1] > 0.f;
}

int KL_ForkliftDim::captureCode(const Capture& cap, const KL_DimResult& result) const
{
    int code = cap.code;
    // A merge that failed is a failure even when a direction measured.
    if (code == 0 && result.m_unknownDimensions)
        code = -5;
    // A fork driving through whose load no frame showed placed well: the
    // load was not fully in sight (the driver cannot centre it) or not yet
    // (a later frame set may show it), or it passed outside the zone.
    if (cap.moving && (code == -3 || code == -4))
        code = cap.sideBeyondCameras || measureLater ? KL_DIM_SIDE_NOT_SEEN : KL_DIM_OUTSIDE_ZONE;
    if (code == 0 && cap.framesApart)
        code = KL_DIM_SIDE_NOT_SEEN;
    if (code == 0 && palletMissing(cap)) {
        if (verbose)
            BOOST_LOG_TRIVIAL(debug) << "The blade tips show in " << cap.tipFrames << " frames, and " << cap.underBlades
                                     << " points of a pallet below the blades' top";
        code = KL_DIM_NO_PALLET;
    }
    return code;
}

int KL_ForkliftDim::dimension(KL_DimResult* result)
{
    measuredSpeed = 0.f;
    measureLater = false;
    const int unmeasurable = refuseUnmeasurable(result);
    if (unmeasurable != 0)
        return unmeasurable;
    const KL_ForkMarkerBuffer& buffer = *markerBuffer;
    const float v = lenVect(buffer.m_velocity);
    const char* direction = buffer.m_reverse ? "in reverse" : "forward";
    if (verbose)
        BOOST_LOG_TRIVIAL(debug) << "Consistent markers were found in " << buffer.m_nbHits << " out of "
                                 << buffer.m_nFrames << " frames, moving " << direction << " at " << v << " m / s";
    const std::string mode = v > 0.1f ? "In Motion" : "Stop and Go";
    result->clear(mode);
    if (v > 0.1f && v > (buffer.m_reverse ? maxSpeedReverse : maxSpeedForward))
        return refuseTooFast(result, v, settings.speedUnit);

    Capture cap;
    static_cast<KL_ForkliftSettings&>(cap) = settings;
    cap.result = result;
    cap.moving = v > 0.1f;
    carryPalletTries(cap);
    findCameraLeads(v);
    cap.forkHeight = cap.moving ? passForkHeight() : NAN;
    mergeFrames(cap, result, v > 0.1f ? 1 : 2, mode);
    // The mode and speed published are those of the frames measured: the
    // track may still hold the drive-in of a fork measured standing.
    measuredSpeed = speedOfMeasuredFrames(v);
    if (verbose && (measuredSpeed > 0.1f) != (v > 0.1f))
        BOOST_LOG_TRIVIAL(debug) << "The frames measured moved at " << measuredSpeed << " m / s";
    publishSpeed(result, cap.speedUnit, direction);
    const int code = captureCode(cap, *result);
    measureLater = measureLater || (code == KL_DIM_NO_PALLET && triesForPallet(cap));
    if (code != KL_DIM_NO_PALLET)
        palletTries = PalletTries();
    if (code != 0)
        return fail(result, getErrorMsg(code), code);
    publishMeasured(cap, result);
    correctForPallet(cap, result);
    result->m_message.clear();
    return 0;
}
