/*
 * Finds a checkerboard in the collected grey frames and computes the pose of each camera from it.
 * lookForCalibrationObject() stores the corners of one frame set at a time, after a board has been
 * chosen from the calibration parameters. calibrate() can then re-estimate centre and lens,
 * straighten the corners, and let solvePoses() build a graph, solve and refine, leaving out the
 * worst detection until the rest agree. The shared state is cornerStore, a list per view with one
 * entry per frame set, empty where nothing was found. A refused run leaves its reason in refusal.
 */
#include "sensors/kl_checker_calibrator.h"

#include "sensors/kl_cam_view.h"
#include "utilities/kl_log.h"
#include "utilities/kl_text.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iomanip>
#include <memory>
#include <sstream>

KL_CheckerCalibrator::KL_CheckerCalibrator() = default;

KL_CheckerCalibrator::~KL_CheckerCalibrator() = default;

float KL_CheckerCalibrator::calibrationObjectHeight()
{
    return boardHeight;
}

// Zero corner counts mean that no board is chosen yet, so the next search or calibration runs
// findCheckerSize() again. The views go first, through the base class.
void KL_CheckerCalibrator::clear()
{
    KL_Calibrator::clear();
    cornersPerRow = 0;
    cornersPerColumn = 0;
    squareWidth = 0.f;
    squareHeight = 0.f;
    boardHeight = 0.f;
    for (auto& list : cornerStore)
        list.clear();
}

// Returns an image of the view's size in every case: a view of another data type or a missing
// frame gives a black one, in which the search simply has nothing to find.
cv::Mat KL_CheckerCalibrator::camView2Mat(int view, int frameIndex, bool invert) const
{
    const KL_CamView* v = calibViews[view].get();
    cv::Mat image = cv::Mat::zeros(v->height, v->width, CV_8UC1);
    if (v->dataType != "GRAY8") {
        BOOST_LOG_TRIVIAL(debug) << "[checkerCalib > camView2Mat()] incorrect cam data type (" << v->dataType
                                 << " instead of KL_CAM_DATA_TYPE_GRAY8)";
        return image;
    }
    // Slots 0 to 2 of a calibration view hold the X, Y and Z planes, as calibrate() reads them, so
    // grey frame 0 sits in slot 3.
    const KL_FrameView frame = v->frame(frameIndex + 3);
    if (frame.empty())
        return image;
    const int32_t* src = frame.plane(0);
    const size_t n = static_cast<size_t>(v->width) * v->height;
    // A freshly created cv::Mat has no gaps between its rows, which lets one index run over the
    // whole image.
    uint8_t* dst = image.data;
    for (size_t k = 0; k < n; ++k) {
        // The low byte alone is kept, so a word of 300 would become 44. Inverting gives 255 - g:
        // 200 becomes 55.
        const uint8_t g = static_cast<uint8_t>(src[k] & 0xff);
        dst[k] = invert ? static_cast<uint8_t>(~g) : g;
    }
    return image;
}

// The result is indexed [view][frame - firstFrame]. A view number without a calibration view still
// gets an empty entry per frame, so callers can index by view and frame without checking for gaps.
KL_CornerStore KL_CheckerCalibrator::findCheckerCorners(int firstFrame, int lastFrame, int cw, int ch, bool inv)
{
    KL_CornerStore results(static_cast<size_t>(viewCount));
    for (int v = 0; v < viewCount; ++v) {
        for (int i = firstFrame; i <= lastFrame; ++i) {
            if (static_cast<size_t>(v) >= calibViews.size()) {
                results[v].emplace_back();
                continue;
            }
            const cv::Mat image = camView2Mat(v, i, inv);
            results[v].push_back(KL_SearchBoardCorners(image, cw, ch, v, i, cornerSearch));
        }
    }
    return results;
}

// The candidate holds its numbers as floats: the corner counts are cut to whole numbers, and a
// value above 0 means an inverted board.
void KL_CheckerCalibrator::chooseBoard(const KL_BoardCandidate& b)
{
    cornersPerRow = static_cast<int>(b.m_cornersPerRow);
    cornersPerColumn = static_cast<int>(b.m_cornersPerColumn);
    squareWidth = b.m_squareWidth;
    squareHeight = b.m_squareHeight;
    boardHeight = b.m_thickness;
    inverted = b.m_inverted > 0.f;
}

// Picks the board that later searches look for. A single candidate is taken without looking at an
// image; among several, the frames collected so far decide, and the order of the candidates in the
// parameters is their priority.
bool KL_CheckerCalibrator::findCheckerSize()
{
    std::vector<KL_BoardCandidate> candidates;
    if (!KL_ReadBoardCandidates(calibParameters, candidates))
        return false;
    if (candidates.empty()) {
        BOOST_LOG_TRIVIAL(error) << "KL_CheckerCalibrator::findCheckerSize(): Couldn't find any <CheckerBoard> in "
                                    "ptree calibrationParameters.";
        return false;
    }
    if (candidates.size() == 1) {
        chooseBoard(candidates[0]);
        BOOST_LOG_TRIVIAL(debug) << "KL_CheckerCalibrator::findCheckerSize(): Found only one <CheckerBoard> in "
                                    "ptree calibrationParameters, so we'll keep it.";
        return true;
    }

    // The searches for all candidates are made up front, because a rejected frame below has to be
    // struck from the results of the later candidates too.
    std::vector<KL_CornerStore> results;
    for (const auto& b : candidates)
        results.push_back(findCheckerCorners(0, frameCount - 1, static_cast<int>(b.m_cornersPerRow),
                                             static_cast<int>(b.m_cornersPerColumn), b.m_inverted > 0.f));
    bool chosen = false;
    for (size_t c = 0; c < candidates.size() && !chosen; ++c) {
        const KL_BoardCandidate& b = candidates[c];
        const int n = static_cast<int>(b.m_cornersPerRow), m = static_cast<int>(b.m_cornersPerColumn);
        for (size_t v = 0; v < results[c].size() && !chosen; ++v) {
            for (size_t f = 0; f < results[c][v].size() && !chosen; ++f) {
                const KL_Corners& corners = results[c][v][f];
                // The test on v also protects the access to calibViews below, since viewCount may
                // exceed the number of views.
                if (static_cast<float>(corners.size()) != b.cornerProduct() || v >= calibViews.size())
                    continue;
                const KL_CamView* view = calibViews[v].get();
                if (KL_OuterCornersInside(corners, n, m, view->width, view->height)) {
                    chooseBoard(b);
                    chosen = true;
                } else {
                    // A full set of corners that fails the outer-corner test disqualifies this
                    // view's frame for all candidates. Otherwise a later candidate could be chosen
                    // from the same image. The loops then go on with the next frame.
                    for (auto& r : results)
                        if (v < r.size() && f < r[v].size())
                            r[v][f].clear();
                }
            }
        }
    }
    BOOST_LOG_TRIVIAL(debug) << "Done with findCheckerSize(). Found corners " << cornersPerRow << " x "
                             << cornersPerColumn << "\t\t" << squareWidth << "mm x " << squareHeight
                             << "mm thickness = " << boardHeight << " inverted = " << (inverted ? 1 : 0);
    // The counts are still 0 when no candidate was chosen, so they serve as the result.
    return cornersPerRow != 0 && cornersPerColumn != 0;
}

// Searches one frame set and stores what was found. It returns false without storing anything when
// no view shows the full number of corners, so such a set takes no place in cornerStore.
bool KL_CheckerCalibrator::lookForCalibrationObject(int frameIndex)
{
    if ((cornersPerRow == 0 || cornersPerColumn == 0) && !findCheckerSize())
        return false;
    KL_CornerStore results = findCheckerCorners(frameIndex, frameIndex, cornersPerRow, cornersPerColumn, inverted);
    const size_t full = static_cast<size_t>(cornersPerRow) * static_cast<size_t>(cornersPerColumn);
    bool any = false;
    for (const auto& r : results)
        any = any || (!r.empty() && r[0].size() == full);
    if (!any)
        return false;

    // Every view gets an entry, an empty one too, so the lists grow together and the same position
    // means the same frame set in all of them. The pose graph relates cameras through these common
    // positions.
    cornerStore.resize(static_cast<size_t>(viewCount));
    for (int v = 0; v < viewCount; ++v)
        cornerStore[v].push_back(results[v].empty() ? KL_Corners() : results[v][0]);

    // Entry 0 exists for every view here, because the search above covered exactly one frame.
    if (trackerIndex >= 0 && trackerIndex < viewCount && static_cast<size_t>(trackerIndex) < calibViews.size() &&
        results[trackerIndex][0].size() == full) {
        // Corners are stored row by row, and the integer halves pick the middle one, or the one
        // just before the middle for even counts: a board of 8 x 6 corners gives 7 / 2 + 8 x (5 /
        // 2) = 3 + 16 = 19.
        const int centre = (cornersPerRow - 1) / 2 + cornersPerRow * ((cornersPerColumn - 1) / 2);
        KL_TrackerDetection d;
        d.x = results[trackerIndex][0][centre].x;
        d.y = results[trackerIndex][0][centre].y;
        // Slot frameCount + 2 is the one camView2Mat() reads for frame frameCount - 1, the last
        // one collected, so the stamp belongs to the corners when frameIndex is that frame.
        d.timeStamp = calibViews[trackerIndex]->frame(frameCount + 2).stampUs();
        trackerDetections.push_back(d);
    }
    return true;
}

// Read afresh from the views at each call, so the solver sees the centres calibrate() has just
// set. The lens terms are not part of it: corners have to be straightened beforehand where the
// lens matters.
std::vector<KL_CalibIntrinsics> KL_CheckerCalibrator::calibIntrinsics() const
{
    std::vector<KL_CalibIntrinsics> intrinsics;
    for (int v = 0; v < viewCount && static_cast<size_t>(v) < calibViews.size(); ++v)
        intrinsics.push_back({calibViews[v]->focLength, calibViews[v]->cx, calibViews[v]->cy});
    return intrinsics;
}

KL_BoardGeometry KL_CheckerCalibrator::boardGeometry() const
{
    KL_BoardGeometry board;
    board.m_cornersPerRow = cornersPerRow;
    board.m_cornersPerColumn = cornersPerColumn;
    board.m_squareWidth = squareWidth;
    board.m_squareHeight = squareHeight;
    return board;
}

// Runs KL_BuildPoseGraph() on copies of the views' scores and writes them back afterwards, also
// when it fails; calibrate() then restores the old scores. The corner lists are first brought to
// the number of intrinsics, so that both are indexed by the same view number.
bool KL_CheckerCalibrator::buildGraph(Graph& graph, std::vector<std::vector<Calibration>>& poses, int minGoodFrames,
                                      float rmsThreshold)
{
    const std::vector<KL_CalibIntrinsics> intrinsics = calibIntrinsics();
    std::vector<float> scores;
    for (size_t v = 0; v < intrinsics.size(); ++v)
        scores.push_back(calibViews[v]->calibrationScore);
    cornerStore.resize(intrinsics.size());
    const bool ok = KL_BuildPoseGraph(graph, poses, cornerStore, intrinsics, scores, boardGeometry(), frameCount,
                                      minGoodFrames, rmsThreshold);
    // Views after the first one short of good frames keep their score.
    for (size_t v = 0; v < scores.size(); ++v)
        calibViews[v]->calibrationScore = scores[v];
    return ok;
}

namespace {

// Image centre from the camera's own points: where the mean of Y/Z over a
// row (X/Z over a column) crosses zero.
float centreFromPlanes(const int32_t* A, const int32_t* Z, int w, int h, bool rows)
{
    const int lines = rows ? h : w;
    // Rows are scanned over the middle half of the image, columns over the first three quarters:
    // for a height of 240 these are rows 60 to 179, for a width of 320 columns 0 to 239.
    const int from = rows ? h / 4 : 0;
    const int to = rows ? 3 * h / 4 : 3 * w / 4;
    // The middle of the image is the answer when no scanned line has a measured point.
    float estimate = lines * 0.5f;
    float best = FLT_MAX;
    int prev = 0;
    float prevMean = 0.f;
    for (int r = from; r < to; ++r) {
        float sum = 0.f;
        int count = 0;
        const int along = rows ? w : h;
        for (int k = 0; k < along; ++k) {
            const size_t i = rows ? static_cast<size_t>(r) * w + k : static_cast<size_t>(k) * w + r;
            // Z 0 marks a pixel without distance; it would divide by zero.
            if (Z[i] != 0) {
                sum += static_cast<float>(A[i]) / static_cast<float>(Z[i]);
                ++count;
            }
        }
        if (count == 0)
            continue;
        const float m = sum / static_cast<float>(count);
        // The line whose mean is nearest to zero so far sets the estimate, and later lines replace
        // it only when they come closer.
        if (std::fabs(m) < best) {
            // Without a line before this one, or with an equal mean, there is no slope to divide
            // by, so the line itself is the estimate.
            if (prev == 0 || m == prevMean) {
                estimate = static_cast<float>(r);
            } else {
                const float s = (m - prevMean) / static_cast<float>(r - prev);
                // Equals r - m / s, the zero of the straight line through the last two means. With
                // -0.01 at row 100 and 0.005 at row 101 the slope is 0.015 and the crossing lies
                // at 101 - 0.33 = 100.67. The distance r - prev may exceed 1, since lines without
                // points are skipped.
                estimate = ((s * r - m) / (m - prevMean)) * static_cast<float>(r - prev);
            }
            best = std::fabs(m);
        }
        prev = r;
        prevMean = m;
    }
    return estimate;
}

}  // namespace

// Puts into words why buildGraph() failed, from the counts of whole boards taken before any
// detection was left out.
std::string KL_CheckerCalibrator::shortfall(const Graph& graph, const std::vector<int>& whole, int need,
                                            float rmsThreshold) const
{
    // The graph has the accepted detections of every view up to the first
    // one short of them; the views after it were not looked at.
    std::string why;
    bool failed = false;
    for (int v = 0; v < viewCount && static_cast<size_t>(v) < whole.size(); ++v) {
        // The graph numbers the frames first and the views after them, so view v is node
        // m_frameCount + v, and the length of its adjacency list is its number of accepted
        // detections.
        const int accepted = static_cast<int>(graph.m_adjacency[graph.m_frameCount + v].size());
        const bool first = !failed && accepted < need;
        failed = failed || first;
        std::ostringstream text;
        // From the first short view on, a view with too few whole boards is named. The misfit
        // message goes to the first short view alone, as the accepted counts of later ones say
        // nothing. With 3 needed, view 1 with 5 whole and 2 accepted gets the misfit text; view 2
        // with 4 whole is not mentioned, with 1 whole it is.
        if (failed && whole[v] < need)
            text << viewName(v) << " saw the whole board in " << whole[v] << " of the " << need << " frames needed ("
                 << frameCount << " frames collected)";
        else if (first)
            text << viewName(v) << " saw the whole board in " << whole[v] << " frames, but only " << accepted
                 << " of them fit the board within " << rmsThreshold << " pixels (RmsThreshold), " << need << " needed";
        if (!text.str().empty())
            why += (why.empty() ? "" : "; ") + text.str();
    }
    return why + ": grab frames with the board lying flat and whole in the view of each camera named";
}

// Walks the graph from view 0 and names the views it does not reach. Two cameras are linked when
// they saw the board in the same frame set, directly or through other cameras, and a view without
// such a link has no pose relative to view 0.
std::string KL_CheckerCalibrator::unconnected(const Graph& graph) const
{
    std::vector<bool> reached(graph.m_nodeCount, false);
    graph.addToConnection(reached, graph.m_frameCount);
    std::string names;
    int count = 0;
    for (int v = 1; v < graph.m_viewCount; ++v)
        if (!reached[graph.m_frameCount + v])
            names += (count++ ? ", " : "") + viewName(v);
    if (count == 0)
        return "no frame relates the cameras to the floor";
    return names + (count > 1 ? " share" : " shares") + " no board place with " + viewName(0) +
           ", not even through other cameras: grab frames with the board lying whole in the views of cameras "
           "that overlap";
}

// Fills R and T with one pose per view, or sets refusal and returns false. It changes cornerStore
// as it goes, so the caller keeps a copy for the case of failure.
bool KL_CheckerCalibrator::solvePoses(bool rectify, float rmsThreshold, std::vector<cv::Mat>& R,
                                      std::vector<cv::Mat>& T)
{
    // A board moved while a frame set was taken shows in some views only:
    // such a view disagrees with all the others and is left out, as long
    // as at least three quarters of the views agree within the threshold.
    int detections = 0;
    // Counted once before the loop, so the share that may be left out refers to the original
    // number and does not shrink with each pass.
    for (const auto& list : cornerStore)
        for (const auto& corners : list)
            detections += corners.empty() ? 0 : 1;
    const int F = frameCount, V = viewCount;
    const int need = std::max(minGoodFrames, 1);  // every camera needs one detection to be placed at all
    // Frames in which each camera saw the whole board, before any is left out.
    std::vector<int> whole;
    const size_t full = static_cast<size_t>(cornersPerRow) * static_cast<size_t>(cornersPerColumn);
    for (const auto& list : cornerStore)
        whole.push_back(static_cast<int>(
            std::count_if(list.begin(), list.end(), [&](const KL_Corners& c) { return c.size() == full; })));
    // Each pass starts over with a new graph and new poses, since leaving out one detection can
    // change which views are connected and which still have enough frames. A camera that falls
    // below the need this way ends the run through shortfall().
    for (int dropped = 0;; ++dropped) {
        Graph graph(F, V);
        std::vector<std::vector<Calibration>> poses(V);
        if (!buildGraph(graph, poses, need, rmsThreshold)) {
            BOOST_LOG_TRIVIAL(debug) << "KL_CheckerCalibrator::calibrate: buildGraph() failed ==> calibration fails";
            refusal = shortfall(graph, whole, need, rmsThreshold);
            return false;
        }
        const std::string apart = unconnected(graph);
        if (!KL_SolveCameraPoses(graph, poses, cornerStore, calibIntrinsics(), trackerIndex, R, T)) {
            refusal = apart;
            return false;
        }
        // Every camera and every board fitted together, the boards lying on
        // one floor; what the fit cannot explain is where the views disagree.
        KL_DetectionFit worst;
        if (!KL_RefinePosesOnPlane(poses, cornerStore, calibIntrinsics(), boardGeometry(), trackerIndex, R, T,
                                   &worst)) {
            BOOST_LOG_TRIVIAL(warning) << "KL_CheckerCalibrator::calibrate(): the poses could not be refined";
            // When the refinement fails, the disagreement is measured on the solver's own poses,
            // so the decision below still has a value to go by.
            worst = KL_ViewDisagreement(poses, cornerStore, calibIntrinsics(), boardGeometry(), R, T);
        }
        viewDisagreement = worst.rms;
        BOOST_LOG_TRIVIAL(debug) << "KL_CheckerCalibrator::calibrate(): the poses explain every detection within "
                                 << worst.rms << " pixels (worst: sensor #" << worst.view << ", frame " << worst.frame
                                 << ")";
        // The worst single detection decides, not an average, so one bad view cannot hide behind
        // many good ones.
        if (worst.rms < rmsThreshold)
            return true;
        std::ostringstream fit;
        fit << viewName(worst.view) << "'s view of frame " << worst.frame << " within " << rmsThreshold << " pixels ("
            << std::fixed << std::setprecision(2) << worst.rms << ")";
        // Counts the detection about to be left out. With 20 detections a fifth may go, as 4 x 5
        // is not above 20, while a sixth gives 24 and ends the run. With fewer than four none may
        // go. Negative numbers mean that there is no detection to leave out.
        if (4 * (dropped + 1) > detections || worst.view < 0 || worst.frame < 0) {
            std::ostringstream why;
            why << "the cameras' views of the board disagree: no poses explain " << fit.str();
            if (!rectify)
                why << "; the corners were not rectified (NeedsRadialRectification is false)";
            refusal = why.str();
            BOOST_LOG_TRIVIAL(error) << "KL_CheckerCalibrator::calibrate(): " << refusal;
            return false;
        }
        BOOST_LOG_TRIVIAL(warning) << "KL_CheckerCalibrator::calibrate(): no poses explain " << fit.str()
                                   << ": that view is left out";
        // Emptied but not erased, so the entries behind it keep their positions and still match
        // the other views' frames.
        cornerStore[worst.view][worst.frame].clear();
    }
}

// Runs the whole calibration on the collected frames and writes the poses into the views. The
// refusals before the copies are made return directly, as no view or detection has been changed up
// to there; later ones go through refuse().
bool KL_CheckerCalibrator::calibrate()
{
    refusal.clear();
    viewDisagreement = 0.0;
    if ((cornersPerRow == 0 || cornersPerColumn == 0) && !findCheckerSize()) {
        refusal = "no CheckerBoard of the calibration parameters was seen whole inside a camera's image";
        return false;
    }

    const bool computeCentre = KL_strToBool(calibParameters.get<std::string>("ComputeCxCyDistCoeffs", "true"));
    const bool rectify = KL_strToBool(calibParameters.get<std::string>("NeedsRadialRectification", "false"));
    float rmsThreshold = 0.5f;
    if (!KL_ReadCalibNumber(calibParameters, "RmsThreshold", "0.5", rmsThreshold,
                            "KL_CheckerCalibrator::calibrate(): ")) {
        refusal = "RmsThreshold of the calibration parameters is not a number";
        return false;
    }

    const int F = frameCount, V = viewCount;
    if (calibViews.empty() || V <= 0 || static_cast<size_t>(V) > calibViews.size()) {
        refusal = "there is no camera to calibrate";
        return false;
    }
    for (int v = 0; v < V; ++v) {
        // Three slots for the X, Y and Z planes plus one for each collected frame. Another length
        // would make the slot numbers used here and in camView2Mat() point at the wrong frames.
        if (calibViews[v]->ringLength() != F + 3) {
            BOOST_LOG_TRIVIAL(debug)
                << "KL_CheckerCalibrator::calibrate(): incompatible number of frames among the camViews";
            refusal = viewName(v) + " holds " + std::to_string(calibViews[v]->ringLength() - 3) + " frames where " +
                      std::to_string(F) + " were collected: start the calibration again";
            return false;
        }
    }

    // A refused run hands every view back exactly as it found it, so no view
    // is left marked calibrated (or with half-changed intrinsics) by a failure.
    std::vector<std::unique_ptr<KL_CamView>> before;
    for (int v = 0; v < V; ++v) {
        // An empty tree gives a "VIRTUAL" view without a ring, a light holder for what copyFrom()
        // carries. The frames themselves are not saved.
        before.push_back(std::make_unique<KL_CamView>(boost::property_tree::ptree(), 1));
        before.back()->copyFrom(calibViews[v].get());
    }
    // So are the detections, which a run rectifies, thins and renumbers.
    const KL_CornerStore detected = cornerStore;
    auto refuse = [&]() {
        for (int v = 0; v < V; ++v)
            calibViews[v]->copyFrom(before[v].get());
        cornerStore = detected;
        return false;
    };

    // Everything that changes views or detections stands inside this block, so an exception from
    // OpenCV or the solver also ends in refuse().
    try {
        if (computeCentre) {
            for (int v = 0; v < V; ++v) {
                KL_CamView* view = calibViews[v].get();
                const int32_t* X = view->frame(0).plane(0);
                const int32_t* Y = view->frame(1).plane(0);
                const int32_t* Z = view->frame(2).plane(0);
                // The mean of Y/Z changes from row to row and gives cy; X/Z changes from column to
                // column and gives cx. The distortion fit below keeps the centre it finds, so the
                // centres have to be set first.
                const float cy = centreFromPlanes(Y, Z, view->width, view->height, true);
                const float cx = centreFromPlanes(X, Z, view->width, view->height, false);
                view->setIntrinsics(view->focLength, cx, cy);
            }
            for (int v = 0; v < V; ++v) {
                // Caught per view, so one view without a fit does not stop the others.
                try {
                    estimateRadialDistortion(calibViews[v].get());
                } catch (const std::exception& e) {
                    // No depth points (e.g. a run from colour frames): keep the lens model.
                    BOOST_LOG_TRIVIAL(warning) << "KL_CheckerCalibrator::calibrate(): radial distortion of view " << v
                                               << " not estimated: " << e.what();
                }
            }
        }

        // The solver gets focal length and centre but no lens terms, so the corners are moved to
        // their ideal pixel positions first. This comes after the fit above in order to use the
        // new lens model. The tracker's detections go through the lens of their own view in the
        // same way.
        if (rectify) {
            for (size_t v = 0; v < cornerStore.size() && v < calibViews.size(); ++v)
                for (auto& corners : cornerStore[v])
                    for (auto& p : corners)
                        calibViews[v]->undistortPoint(&p.x, &p.y);
            if (trackerIndex >= 0 && static_cast<size_t>(trackerIndex) < calibViews.size())
                for (auto& d : trackerDetections)
                    calibViews[trackerIndex]->undistortPoint(&d.x, &d.y);
        }

        std::vector<cv::Mat> R, T;
        if (!solvePoses(rectify, rmsThreshold, R, T))
            return refuse();

        for (int v = 0; v < V; ++v) {
            KL_CamView* view = calibViews[v].get();
            view->isCalibrated = true;
            view->location[0] = static_cast<float>(T[v].at<double>(0));
            view->location[1] = static_cast<float>(T[v].at<double>(1));
            // The solved height counts from the plane of the board's corners; adding the board's
            // thickness moves the origin down to the surface it lies on. A camera 2500 mm above a
            // board 10 mm thick gets 2510.
            view->location[2] = static_cast<float>(T[v].at<double>(2) + boardHeight);
            // Stored row by row: element 5 is row 1, column 2.
            for (int k = 0; k < 9; ++k)
                view->orientation[k] = static_cast<float>(R[v].at<double>(k / 3, k % 3));
        }

        // Finds the lowest score and the view it belongs to. The comparison must come before sMin
        // is updated, or no view would ever be below it; on a tie the earlier view is named.
        float sMin = FLT_MAX;
        int worst = 0;
        for (int v = 0; v < V; ++v) {
            if (calibViews[v]->calibrationScore < sMin)
                worst = v;
            sMin = std::min(sMin, calibViews[v]->calibrationScore);
        }
        // A looser RmsThreshold also lowers the score to reach: 0.5 asks for more than 0.75, 1.0
        // for more than 0.5.
        const float th = (2.f - rmsThreshold) * 0.5f;
        BOOST_LOG_TRIVIAL(debug) << "KL_CheckerCalibrator::calibrate(): calibrationScoreMin " << sMin
                                 << " vs Th = " << th;
        // A score equal to the limit is refused too. The views already carry their new poses and
        // the calibrated mark at this point, so refuse() has to take them back.
        if (!(sMin > th)) {
            std::ostringstream why;
            why << viewName(worst) << " scores " << sMin << ", not above the acceptance score " << th
                << " (RmsThreshold " << rmsThreshold << "): grab sharper frames of the board in its view";
            refusal = why.str();
            return refuse();
        }
        return true;
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "KL_CheckerCalibrator::calibrate(): " << e.what();
        refusal = std::string("the pose computation failed: ") + e.what();
        return refuse();
    }
}
