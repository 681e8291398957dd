#pragma once
// The path means of the camera pose solution: the board of frame i carried to
// the board of frame j through the cameras that saw both, averaged over the
// paths of the camera-and-frame graph, and each camera carried to each
// frame's board the same way.
#include "sensors/kl_calib_pose.h"

#include <vector>

struct KL_PathMeans {
    std::vector<std::vector<KL_CalibTransform>> boards;   // [i][j]: board of frame i to board of frame j
    std::vector<std::vector<KL_CalibTransform>> cameras;  // [v][f]: camera v to board of frame f
};

// Paths per ordered pair of nodes, [from][to], each a list of node numbers.
using KL_PathSets = std::vector<std::vector<std::vector<std::vector<int>>>>;

// Every simple path from each frame to every later frame and from each camera
// to every frame (the pairs the means use), found one by one. Their number
// grows exponentially with the frames: only for small graphs (the tests'
// reference).
KL_PathSets KL_AllSimplePaths(const Graph& graph);
// All shortest paths from every node (breadth first).
KL_PathSets KL_AllShortestPaths(const Graph& graph);

// The means over the given path sets: boards[i][j] (i < j) the mean of the
// composed steps of the paths from frame i to frame j, boards[j][i] its
// inverse; cameras[v][f] the mean over the paths from camera v to frame f of
// boards[f1][f] after the camera's pose in f1, the path's first frame.
// Identity where there is no path.
void KL_PathSetMeans(const Graph& graph, const KL_PoseTable& poses, const KL_PathSets& paths, KL_PathMeans& means);

// The same means over every simple path, for graphs of at most 5 cameras,
// without listing the paths: partial paths are summed per set of cameras
// used, and frames met twice are taken out by inclusion and exclusion. The
// cost grows polynomially with the frames.
void KL_SimplePathMeans(const Graph& graph, const KL_PoseTable& poses, KL_PathMeans& means);
