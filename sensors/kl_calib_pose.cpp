/*
 * Turns checkerboard detections into camera poses in one shared frame and measures how well they
 * agree. KL_BuildPoseGraph solves a board pose per view and frame and links the two in the graph
 * when the pixel error is small enough. KL_SolveCameraPoses then prunes that graph, averages
 * transforms along its paths, fits a plane through the corners and levels the frame on it.
 * KL_ViewDisagreement checks finished poses against the same corner lists. The graph, pose table
 * and corner store share frame numbering, so a frame dropped from one must be dropped from all of
 * them.
 */
#include "sensors/kl_calib_pose.h"

#include "sensors/kl_calib_paths.h"

#include "utilities/kl_log.h"

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>

KL_CalibTransform::KL_CalibTransform()
    : m_invRotation(cv::Mat::eye(3, 3, CV_64F)),
      m_invTranslation(cv::Mat::zeros(3, 1, CV_64F)),
      m_rotation(cv::Mat::eye(3, 3, CV_64F)),
      m_translation(cv::Mat::zeros(3, 1, CV_64F))
{
}

KL_CalibTransform::KL_CalibTransform(const cv::Mat& R, const cv::Mat& T)
{
    R.convertTo(m_rotation, CV_64F);
    T.convertTo(m_translation, CV_64F);
    // A row vector or a three-channel value becomes 3x1 here, the shape the matrix product below
    // needs.
    m_translation = m_translation.reshape(1, 3);
    // A true inverse, not the transpose: the solver passes in element-wise means of rotations,
    // which are not exactly orthogonal.
    cv::invert(m_rotation, m_invRotation, cv::DECOMP_LU);
    // Solving x' = R x + T for x gives R^-1 x' - R^-1 T.
    m_invTranslation = m_invRotation * (-m_translation);
}

Graph::Graph(int nFrames, int nViews)
    : m_adjacency(static_cast<size_t>(nFrames + nViews)),
      m_nodeCount(nFrames + nViews),
      m_frameCount(nFrames),
      m_viewCount(nViews)
{
}

void Graph::addEdge(int frameNode, int viewNode)
{
    m_adjacency[frameNode].push_back(viewNode);
    m_adjacency[viewNode].push_back(frameNode);
}

// Depth-first walk that marks everything reachable from node. visited needs one entry per node.
// Marking before recursing is what ends the walk on cycles.
void Graph::addToConnection(std::vector<bool>& visited, int node) const
{
    visited[node] = true;
    for (int n : m_adjacency[node])
        if (!visited[n])
            addToConnection(visited, n);
}

// Backtracking search. path is written by index, so the caller must size it for the longest path,
// at most one entry per node, while length counts the entries in use. With frames 0 and 1 both
// linked to views 2 and 3, going from 0 to 1 yields 0-2-1 and 0-3-1.
void Graph::getAllPathsFromTo(int from, int to, std::vector<bool>& visited, std::vector<int>& path, int& length,
                              std::vector<std::vector<int>>& paths) const
{
    visited[from] = true;
    path[length++] = from;
    if (from == to) {
        paths.emplace_back(path.begin(), path.begin() + length);
    } else {
        for (int n : m_adjacency[from])
            if (!visited[n])
                getAllPathsFromTo(n, to, visited, path, length, paths);
    }
    // Undoing the step lets other paths use this node again and hands visited and length back as
    // they came in, so the buffers can be reused for the next pair.
    --length;
    visited[from] = false;
}

bool KL_BuildPoseGraph(Graph& graph, KL_PoseTable& poses, KL_CornerStore& corners,
                       const std::vector<KL_CalibIntrinsics>& views, std::vector<float>& scores,
                       const KL_BoardGeometry& board, int frameCount, int minGoodFrames, float rmsThreshold)
{
    std::vector<cv::Point3f> model;
    // Corners run row by row with y going negative, all at z = 0. The detected corners must come
    // in this same order, since they are paired by index.
    for (int i = 0; i < board.m_cornersPerColumn; ++i)
        for (int j = 0; j < board.m_cornersPerRow; ++j)
            model.emplace_back(j * board.m_squareWidth, -i * board.m_squareHeight, 0.f);
    const size_t n = model.size();
    const int F = graph.m_frameCount;

    scores.resize(views.size());
    poses.resize(views.size());
    for (size_t k = 0; k < views.size(); ++k) {
        cv::Mat K = cv::Mat::zeros(3, 3, CV_32F);
        K.at<float>(0, 0) = views[k].m_focal;
        K.at<float>(1, 1) = views[k].m_focal;
        K.at<float>(0, 2) = views[k].m_cx;
        K.at<float>(1, 2) = views[k].m_cy;
        K.at<float>(2, 2) = 1.f;
        // Zero distortion: the corners are taken as already free of lens distortion.
        cv::Mat dist = cv::Mat::zeros(1, 5, CV_32F);

        // Stays FLT_MAX when no detection of this view is accepted.
        scores[k] = FLT_MAX;
        poses[k].resize(static_cast<size_t>(frameCount));
        int good = 0;
        for (int f = 0; f < frameCount; ++f) {
            if (k >= corners.size() || static_cast<size_t>(f) >= corners[k].size())
                continue;
            KL_Corners& found = corners[k][f];
            // An incomplete detection is passed over: its pose stays identity and it gets no edge.
            if (n == 0 || found.size() != n)
                continue;
            cv::Mat r, t;
            cv::solvePnP(model, found, K, dist, r, t, false, cv::SOLVEPNP_ITERATIVE);
            cv::Mat R;
            cv::Rodrigues(r, R);
            cv::Mat Rinv;
            cv::invert(R, Rinv, cv::DECOMP_LU);
            // solvePnP gives board to camera, but the table holds camera to board. The
            // board-to-camera direction is therefore found in the m_inv members.
            poses[k][f] = KL_CalibTransform(Rinv, Rinv * (-t));

            std::vector<cv::Point2f> projected;
            cv::projectPoints(model, r, t, K, dist, projected);
            // The norm runs over all x and y differences together, so e * e is the sum of squared
            // corner distances. With 48 corners and e = 4, rms is sqrt(16 / 48), about 0.58
            // pixels.
            const double e = cv::norm(cv::Mat(found), cv::Mat(projected), cv::NORM_L2);
            const double rms = std::sqrt(e * e / static_cast<double>(n));
            if (rms < static_cast<double>(rmsThreshold)) {
                // Frame nodes come first, so with 10 frames view 2 is node 12. The graph must have
                // been built for these frames before this call.
                graph.addEdge(f, F + static_cast<int>(k));
                ++good;
                // The worst accepted detection sets the score: rms 0 gives 1, rms 0.5 gives 0.75,
                // and anything above 2 goes negative.
                scores[k] = std::min(scores[k], static_cast<float>((2.0 - rms) * 0.5));
            } else {
                // The emptied list keeps the rejected detection out of the plane fit and of
                // KL_ViewDisagreement, both of which read the corner store and not the graph.
                found.clear();
            }
        }
        BOOST_LOG_TRIVIAL(debug) << "Sensor #" << k << " score = " << scores[k] << " nbGoodFrames = " << good;
        if (good < minGoodFrames) {
            BOOST_LOG_TRIVIAL(debug) << "buildGraph(): not enough good frames";
            return false;
        }
    }
    return true;
}

namespace {

// Removes frame node i from every table, renumbering the nodes after it.
void removeFrame(Graph& graph, KL_PoseTable& poses, KL_CornerStore& corners, std::vector<bool>& visited, int i)
{
    // The per-view lists can be shorter than the frame count, hence the bounds test.
    for (auto& list : corners)
        if (static_cast<size_t>(i) < list.size())
            list.erase(list.begin() + i);
    for (auto& list : poses)
        if (static_cast<size_t>(i) < list.size())
            list.erase(list.begin() + i);
    graph.m_adjacency.erase(graph.m_adjacency.begin() + i);
    --graph.m_nodeCount;
    --graph.m_frameCount;
    // Camera nodes lie after the frames, so their numbers shift too. Removing node 3 drops each 3
    // from the lists and turns a 5 into a 4.
    for (auto& adj : graph.m_adjacency) {
        std::vector<int> kept;
        kept.reserve(adj.size());
        for (int n : adj) {
            if (n == i)
                continue;
            kept.push_back(n > i ? n - 1 : n);
        }
        adj.swap(kept);
    }
    // Keeps the flags aligned with the renumbered nodes while the caller is still looping over
    // them.
    visited.erase(visited.begin() + i);
}

}  // namespace

bool KL_SolveCameraPoses(Graph& graph, KL_PoseTable& poses, KL_CornerStore& corners,
                         const std::vector<KL_CalibIntrinsics>& views, int trackerIndex,
                         std::vector<cv::Mat>& rotations, std::vector<cv::Mat>& translations)
{
    const int V = graph.m_viewCount;
    if (V <= 0)
        return false;

    // 1. Keep only the frames related to camera 0.
    std::vector<bool> visited(graph.m_nodeCount, false);
    // The first node after the frames is camera 0.
    graph.addToConnection(visited, graph.m_frameCount);
    // i stays put after a removal because the next node has moved into its place; m_nodeCount
    // shrinks with it.
    for (int i = 0; i < graph.m_nodeCount;) {
        if (visited[i]) {
            ++i;
            continue;
        }
        // Frames precede cameras, so by the time an unreached camera is met the unconnected frames
        // are already gone. The tables have then shrunk even though the call returns false.
        if (i >= graph.m_frameCount) {
            BOOST_LOG_TRIVIAL(debug)
                << "KL_CheckerCalibrator::calibrate(): Cannot calibrate as some nodes aren't connected";
            return false;
        }
        removeFrame(graph, poses, corners, visited, i);
    }
    const int F = graph.m_frameCount;
    // Happens with a single camera that has no accepted frame: it reaches itself, and every frame
    // is removed.
    if (F == 0) {
        BOOST_LOG_TRIVIAL(debug) << "KL_CheckerCalibrator::calibrate(): no frame relates the cameras to the floor";
        return false;
    }

    // 2 to 4. Boards to boards and cameras to boards, averaged over the paths
    // of the graph: every simple path up to 5 cameras, the shortest beyond.
    KL_PathMeans means;
    if (V <= 5)
        KL_SimplePathMeans(graph, poses, means);
    else
        KL_PathSetMeans(graph, poses, KL_AllShortestPaths(graph), means);
    const auto& B = means.boards;
    const auto& C = means.cameras;

    // 5. Board of frame f to the reference frame below the cameras' centroid.
    std::vector<KL_CalibTransform> X(F);
    for (int f = 0; f < F; ++f) {
        // The translation of a camera-to-board transform is the camera's centre in board
        // coordinates. Averaging these and zeroing z gives the point of the board plane below the
        // centroid.
        cv::Mat a = cv::Mat::zeros(3, 1, CV_64F);
        for (int v = 0; v < V; ++v)
            a += C[v][f].m_translation;
        a *= 1.0 / V;
        a.at<double>(2) = 0.0;
        // B[0][f] leads from board 0 to board f, so its inverse rotation turns board f's axes into
        // board 0's. All boards thus share one orientation, and the point a maps to the origin.
        const cv::Mat& RfInv = B[0][f].m_invRotation;
        X[f] = KL_CalibTransform(RfInv, RfInv * (-a));
    }

    // 6. Camera v to the reference frame.
    std::vector<KL_CalibTransform> Y(V);
    // Each frame offers its own estimate of the camera's pose, by way of its board; rotation and
    // translation are averaged element by element.
    for (int v = 0; v < V; ++v) {
        cv::Mat sumR = cv::Mat::zeros(3, 3, CV_64F), sumT = cv::Mat::zeros(3, 1, CV_64F);
        for (int f = 0; f < F; ++f) {
            sumR += X[f].m_rotation * C[v][f].m_rotation;
            sumT += X[f].m_rotation * C[v][f].m_translation + X[f].m_translation;
        }
        Y[v] = KL_CalibTransform(sumR / static_cast<double>(F), sumT / static_cast<double>(F));
    }

    // 7. Every corner on its board plane, in the reference frame.
    std::vector<cv::Point3f> points;
    for (int v = 0; v < V && static_cast<size_t>(v) < corners.size(); ++v) {
        const double cx = views[v].m_cx, cy = views[v].m_cy, fl = views[v].m_focal;
        for (int f = 0; f < F && static_cast<size_t>(f) < corners[v].size(); ++f) {
            const cv::Mat& R = C[v][f].m_rotation;
            const double Tz = C[v][f].m_translation.at<double>(2);
            for (const cv::Point2f& c : corners[v][f]) {
                const double dx = (c.x - cx) / fl, dy = (c.y - cy) / fl;
                // Depth at which the pixel's ray meets the board: the z row of R (lambda dx,
                // lambda dy, lambda) + T set to zero and solved for lambda. For a camera facing
                // the board squarely from 2 units away, R(2,2) = -1 and Tz = 2, so the centre
                // pixel gets lambda = 2.
                const double lambda = Tz / (((cx - c.x) * R.at<double>(2, 0) + (cy - c.y) * R.at<double>(2, 1)) / fl -
                                            R.at<double>(2, 2));
                cv::Mat p = (cv::Mat_<double>(3, 1) << dx * lambda, dy * lambda, lambda);
                cv::Mat q = Y[v].m_rotation * p + Y[v].m_translation;
                points.emplace_back(static_cast<float>(q.at<double>(0)), static_cast<float>(q.at<double>(1)),
                                    static_cast<float>(q.at<double>(2)));
            }
        }
    }

    // 8. Least-squares plane z = a x + b y + c through the corners.
    double sxx = 0, sxy = 0, sx = 0, syy = 0, sy = 0, sxz = 0, syz = 0, sz = 0;
    for (const cv::Point3f& p : points) {
        sxx += double(p.x) * p.x;
        sxy += double(p.x) * p.y;
        sx += p.x;
        syy += double(p.y) * p.y;
        sy += p.y;
        sxz += double(p.x) * p.z;
        syz += double(p.y) * p.z;
        sz += p.z;
    }
    // Normal equations of the fit, M (a, b, c) = rhs; the last entry is the sum of ones, hence the
    // point count.
    cv::Mat M = (cv::Mat_<double>(3, 3) << sxx, sxy, sx, sxy, syy, sy, sx, sy, double(points.size()));
    cv::Mat rhs = (cv::Mat_<double>(3, 1) << sxz, syz, sz);
    cv::Mat Minv;
    cv::invert(M, Minv, cv::DECOMP_LU);
    cv::Mat abc = Minv * rhs;
    const double pa = abc.at<double>(0), pb = abc.at<double>(1), pc = abc.at<double>(2);

    // 9. Level the plane: z along its normal, x along the tracking camera's x axis.
    const int t = trackerIndex >= 0 && trackerIndex < V ? trackerIndex : 0;
    // The plane z = a x + b y + c has normal (-a, -b, 1), which keeps z pointing up. A slope of a
    // = 0.1 gives about (-0.0995, 0, 0.995) after scaling.
    cv::Vec3f third(static_cast<float>(-pa), static_cast<float>(-pb), 1.f);
    third *= 1.f / std::sqrt(static_cast<float>(pa * pa + pb * pb + 1.0));
    // Column 0 of the rotation is the camera's x axis seen in the reference frame; its z part is
    // dropped.
    cv::Vec3f first(static_cast<float>(Y[t].m_rotation.at<double>(0, 0)),
                    static_cast<float>(Y[t].m_rotation.at<double>(1, 0)), 0.f);
    first = cv::normalize(first);
    // The flattened x axis need not be perpendicular to a tilted normal. Two cross products fix
    // that: y comes from z and x, then x is rebuilt from y and z, which leaves a right-handed set.
    cv::Vec3f second = cv::normalize(third.cross(first));
    first = cv::normalize(second.cross(third));
    cv::Mat L(3, 3, CV_64F);
    // The new axes are the columns, so L leads from levelled to reference coordinates and its
    // inverse is the one applied to the cameras.
    for (int r = 0; r < 3; ++r) {
        L.at<double>(r, 0) = first[r];
        L.at<double>(r, 1) = second[r];
        L.at<double>(r, 2) = third[r];
    }
    cv::Mat Linv;
    cv::invert(L, Linv, cv::DECOMP_LU);
    // The plane cuts the reference z axis at height pc. Shifting by -pc before levelling brings
    // that point to the origin.
    cv::Mat origin = (cv::Mat_<double>(3, 1) << 0.0, 0.0, -pc);

    rotations.assign(V, cv::Mat());
    translations.assign(V, cv::Mat());
    for (int v = 0; v < V; ++v) {
        KL_CalibTransform levelled(Linv * Y[v].m_rotation, Linv * Y[v].m_translation + Linv * origin);
        rotations[v] = levelled.m_rotation.clone();
        translations[v] = levelled.m_translation.clone();
    }
    return true;
}

KL_DetectionFit KL_ViewDisagreement(const KL_PoseTable& poses, const KL_CornerStore& corners,
                                    const std::vector<KL_CalibIntrinsics>& views, const KL_BoardGeometry& board,
                                    const std::vector<cv::Mat>& rotations, const std::vector<cv::Mat>& translations)
{
    KL_DetectionFit worst;
    const size_t n = static_cast<size_t>(board.m_cornersPerRow) * static_cast<size_t>(board.m_cornersPerColumn);
    // The shortest of the five tables bounds the view index, so none is read past its end.
    const size_t V = std::min({poses.size(), corners.size(), views.size(), rotations.size(), translations.size()});
    std::vector<cv::Vec3d> model;
    for (int i = 0; i < board.m_cornersPerColumn; ++i)
        for (int j = 0; j < board.m_cornersPerRow; ++j)
            model.emplace_back(j * double(board.m_squareWidth), -i * double(board.m_squareHeight), 0.0);
    std::vector<cv::Matx33d> R(V), Rinv(V);
    std::vector<cv::Vec3d> T(V);
    for (size_t v = 0; v < V; ++v) {
        // Reads nine consecutive doubles, so each rotation must be a continuous 3x3 CV_64F matrix,
        // as KL_SolveCameraPoses delivers.
        R[v] = cv::Matx33d(rotations[v].ptr<double>(0));
        Rinv[v] = R[v].inv(cv::DECOMP_LU);
        T[v] = cv::Vec3d(translations[v].ptr<double>(0));
    }
    size_t frames = 0;
    for (size_t v = 0; v < V; ++v)
        frames = std::max(frames, std::min(poses[v].size(), corners[v].size()));

    for (size_t f = 0; f < frames; ++f) {
        std::vector<size_t> seen;
        // Views can hold different numbers of frames, so both bounds are tested per view before
        // the corner count.
        for (size_t v = 0; v < V; ++v)
            if (f < corners[v].size() && f < poses[v].size() && n > 0 && corners[v][f].size() == n)
                seen.push_back(v);
        if (seen.empty())
            continue;
        // The board's corners in the measuring frame, as the cameras place them.
        std::vector<cv::Vec3d> placed(n, cv::Vec3d(0, 0, 0));
        for (size_t v : seen) {
            // The inverse members take board points into camera v; R[v] and T[v] then carry them
            // into the measuring frame.
            const cv::Matx33d Bi(poses[v][f].m_invRotation.ptr<double>(0));
            const cv::Vec3d bt(poses[v][f].m_invTranslation.ptr<double>(0));
            for (size_t j = 0; j < n; ++j)
                placed[j] += (R[v] * (Bi * model[j] + bt) + T[v]) * (1.0 / static_cast<double>(seen.size()));
        }
        for (size_t v : seen) {
            double sum = 0;
            for (size_t j = 0; j < n; ++j) {
                // Back from the measuring frame into camera v. When a single camera saw the frame,
                // this undoes its own placement, and what remains is the error of its own board
                // pose.
                const cv::Vec3d p = Rinv[v] * (placed[j] - T[v]);
                const double u = views[v].m_focal * p[0] / p[2] + views[v].m_cx;
                const double w = views[v].m_focal * p[1] / p[2] + views[v].m_cy;
                const double du = u - corners[v][f][j].x, dv = w - corners[v][f][j].y;
                sum += du * du + dv * dv;
            }
            const double rms = std::sqrt(sum / static_cast<double>(n));
            // The strict comparison keeps the first of equal errors, and leaves view and frame at
            // -1 when no error exceeds zero.
            if (rms > worst.rms)
                worst = {rms, static_cast<int>(v), static_cast<int>(f)};
        }
    }
    return worst;
}
