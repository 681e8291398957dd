#pragma once
// Pose bookkeeping of the checkerboard calibration: the rigid transform
// record, the camera-and-frame graph, the per-detection board poses and the
// chaining of those poses into one levelled measuring frame.
#include <opencv2/core.hpp>

#include <vector>

// x' = R x + T, with the transform back kept beside it.
struct KL_CalibTransform {
    KL_CalibTransform();                                    // identity
    KL_CalibTransform(const cv::Mat& R, const cv::Mat& T);  // deep copies, 3x3 and 3x1 doubles

    cv::Mat m_invRotation;     // R^-1
    cv::Mat m_invTranslation;  // -R^-1 T
    cv::Mat m_rotation;        // R
    cv::Mat m_translation;     // T
};

// Undirected bipartite graph: nodes 0..F-1 are collected frames, F..F+V-1 the
// calibration views.
class Graph {
public:
    Graph(int nFrames = 0, int nViews = 0);

    void addEdge(int frameNode, int viewNode);
    void addToConnection(std::vector<bool>& visited, int node) const;
    void getAllPathsFromTo(int from, int to, std::vector<bool>& visited, std::vector<int>& path, int& length,
                           std::vector<std::vector<int>>& paths) const;

    std::vector<std::vector<int>> m_adjacency;
    int m_nodeCount = 0;
    int m_frameCount = 0;
    int m_viewCount = 0;
};

using KL_Corners = std::vector<cv::Point2f>;
using KL_CornerStore = std::vector<std::vector<KL_Corners>>;       // [view][frame]
using KL_PoseTable = std::vector<std::vector<KL_CalibTransform>>;  // [view][frame]

// What the pose stages need of a calibration view.
struct KL_CalibIntrinsics {
    float m_focal = 0.f;
    float m_cx = 0.f;
    float m_cy = 0.f;
};

struct KL_BoardGeometry {
    int m_cornersPerRow = 0;
    int m_cornersPerColumn = 0;
    float m_squareWidth = 0.f;
    float m_squareHeight = 0.f;
};

// Board poses per view and frame, scored by re-projection error; edges for
// the accepted detections. scores[v] is set per view. False when a view has
// fewer than minGoodFrames accepted frames (views after it untouched).
bool KL_BuildPoseGraph(Graph& graph, KL_PoseTable& poses, KL_CornerStore& corners,
                       const std::vector<KL_CalibIntrinsics>& views, std::vector<float>& scores,
                       const KL_BoardGeometry& board, int frameCount, int minGoodFrames, float rmsThreshold);

// Chains the accepted detections into every camera's pose (R, T: camera frame
// to the levelled board-plane frame). Drops frames not connected to camera 0
// (graph, poses and corner store shrink). False when a camera is unconnected.
bool KL_SolveCameraPoses(Graph& graph, KL_PoseTable& poses, KL_CornerStore& corners,
                         const std::vector<KL_CalibIntrinsics>& views, int trackerIndex,
                         std::vector<cv::Mat>& rotations, std::vector<cv::Mat>& translations);

// A detection's pixel error (rms over its corners) against a pose solution.
struct KL_DetectionFit {
    double rms = 0.0;
    int view = -1;
    int frame = -1;
};

// How well the solved poses agree with the detections: for every accepted
// detection (view v, frame f: a complete corner list), the board of frame f
// placed as every camera that saw it places it through its pose (the mean of
// their placements), projected into camera v and compared with the corners v
// found. The worst detection (rms 0 without detections).
KL_DetectionFit KL_ViewDisagreement(const KL_PoseTable& poses, const KL_CornerStore& corners,
                                    const std::vector<KL_CalibIntrinsics>& views, const KL_BoardGeometry& board,
                                    const std::vector<cv::Mat>& rotations, const std::vector<cv::Mat>& translations);

// Refines the solved poses (rotations, translations: camera to the levelled
// frame, the boards' plane z = 0) together with every board's place on that
// plane, to the least squares of all accepted detections' pixel errors
// (corners free of lens distortion), then lays the frame as the pose
// solution does: origin on the plane below the cameras' centroid, x along
// the tracking camera's x axis laid flat. worst (may be null) receives the
// detection the refined poses explain worst. False, poses unchanged, when
// there is nothing to refine or the result is not a number.
bool KL_RefinePosesOnPlane(const KL_PoseTable& poses, const KL_CornerStore& corners,
                           const std::vector<KL_CalibIntrinsics>& views, const KL_BoardGeometry& board,
                           int trackerIndex, std::vector<cv::Mat>& rotations, std::vector<cv::Mat>& translations,
                           KL_DetectionFit* worst);
