#pragma once
// Checkerboard calibration: finds a board lying on the floor in the
// calibration views' frames and computes every camera's pose from it.
#include "sensors/kl_calib_board.h"
#include "sensors/kl_calib_pose.h"
#include "sensors/kl_calibrator.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

class KL_CheckerCalibrator : public KL_Calibrator {
public:
    using Calibration = KL_CalibTransform;

    KL_CheckerCalibrator();
    ~KL_CheckerCalibrator() override;

    bool calibrate() override;
    bool lookForCalibrationObject(int frameIndex) override;
    float calibrationObjectHeight() override;
    void clear() override;

    // Corners of frames first..last of every calibration view ([view][frame]).
    KL_CornerStore findCheckerCorners(int firstFrame, int lastFrame, int cornersPerRow, int cornersPerColumn,
                                      bool inverted);
    // Chooses the board among the CheckerBoard descriptions.
    bool findCheckerSize();
    // Board poses per view and frame, accepted detections as graph edges,
    // every view's calibration score.
    bool buildGraph(Graph& graph, std::vector<std::vector<Calibration>>& poses, int minGoodFrames, float rmsThreshold);

    int cornersPerRow = 0;
    int cornersPerColumn = 0;
    float squareWidth = 0.f;   // mm
    float squareHeight = 0.f;  // mm
    float boardHeight = 0.f;   // thickness of the chosen board (mm)
    bool inverted = false;
    KL_CornerStore cornerStore;  // [view][collected frame]
    // Of the last calibrate() that solved the poses: the largest rms (pixels)
    // between a detection and the board as all cameras place it.
    double viewDisagreement = 0.0;

    // Time limit and finder of the corner search (tests shorten them).
    KL_CornerSearch cornerSearch;

private:
    cv::Mat camView2Mat(int view, int frameIndex, bool invert) const;
    // Focal length and centre of the first viewCount calibration views.
    std::vector<KL_CalibIntrinsics> calibIntrinsics() const;
    KL_BoardGeometry boardGeometry() const;
    // Every camera's pose (R, T) from the detections. A view that disagrees
    // with all the others is left out, and the poses solved again; false,
    // with the refusal set, when the views still disagree.
    bool solvePoses(bool rectify, float rmsThreshold, std::vector<cv::Mat>& R, std::vector<cv::Mat>& T);
    // Why buildGraph refused (whole: complete detections per view before it
    // ran): the cameras short of frames with the whole board, and how short.
    std::string shortfall(const Graph& graph, const std::vector<int>& whole, int need, float rmsThreshold) const;
    // Why the cameras cannot be chained to camera 0 through the board places.
    std::string unconnected(const Graph& graph) const;
    void chooseBoard(const KL_BoardCandidate& board);
};
