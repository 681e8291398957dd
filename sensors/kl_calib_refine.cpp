// The cameras' poses and the boards' places refined together, every board
// lying flat on one plane: the poses that best explain all the accepted
// detections at once. Chained and averaged detections (KL_SolveCameraPoses)
// carry each detection's own error in the board's tilt, which a board a few
// hundred pixels across in a camera three metres up does not pin down; the
// floor that every board lies on does.
#include "sensors/kl_calib_pose.h"

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// A board's place on the plane: turned by yaw about z and moved by (x, y);
// a board whose frame's z points down maps its y the other way.
struct BoardPlace {
    double x = 0, y = 0, yaw = 0;
    bool flipped = false;
};

struct Detection {
    int view;
    int frame;
    const KL_Corners* corners;
};

struct Problem {
    std::vector<cv::Matx33d> R0;  // cameras' starting rotations
    std::vector<cv::Vec3d> t0;
    std::vector<KL_CalibIntrinsics> views;
    std::vector<BoardPlace> boards;
    std::vector<int> boardParam;  // first parameter of each board, -1 for the board held still
    std::vector<cv::Vec2d> model;
    std::vector<Detection> detections;
    int parameters = 0;
};

cv::Matx33d nearestRotation(const cv::Matx33d& M)
{
    cv::Mat w, u, vt;
    cv::SVD::compute(cv::Mat(M), w, u, vt);
    cv::Mat R = u * vt;
    if (cv::determinant(R) < 0) {
        u.col(2) *= -1;
        R = u * vt;
    }
    return cv::Matx33d(R);
}

cv::Matx33d rotation(const cv::Vec3d& w)
{
    cv::Matx33d R;
    cv::Rodrigues(w, R);
    return R;
}

// Camera v's rotation and position, and board f's place, under parameters p.
void camera(const Problem& pb, const std::vector<double>& p, int v, cv::Matx33d& R, cv::Vec3d& t)
{
    const double* q = &p[static_cast<size_t>(v) * 6];
    R = rotation(cv::Vec3d(q[0], q[1], q[2])) * pb.R0[v];
    t = pb.t0[v] + cv::Vec3d(q[3], q[4], q[5]);
}

BoardPlace board(const Problem& pb, const std::vector<double>& p, int f)
{
    BoardPlace b = pb.boards[f];
    if (pb.boardParam[f] >= 0) {
        const double* q = &p[static_cast<size_t>(pb.boardParam[f])];
        b.x = q[0];
        b.y = q[1];
        b.yaw = q[2];
    }
    return b;
}

cv::Vec3d onFloor(const BoardPlace& b, const cv::Vec2d& m)
{
    const double c = std::cos(b.yaw), s = std::sin(b.yaw), my = b.flipped ? -m[1] : m[1];
    return cv::Vec3d(b.x + c * m[0] - s * my, b.y + s * m[0] + c * my, 0.0);
}

// Pixel errors of every corner of one detection, two per corner.
void detectionResiduals(const Problem& pb, const std::vector<double>& p, const Detection& d, double* out)
{
    cv::Matx33d R;
    cv::Vec3d t;
    camera(pb, p, d.view, R, t);
    const BoardPlace b = board(pb, p, d.frame);
    const KL_CalibIntrinsics& k = pb.views[d.view];
    for (size_t j = 0; j < pb.model.size(); ++j) {
        const cv::Vec3d q = R.t() * (onFloor(b, pb.model[j]) - t);
        *out++ = k.m_focal * q[0] / q[2] + k.m_cx - (*d.corners)[j].x;
        *out++ = k.m_focal * q[1] / q[2] + k.m_cy - (*d.corners)[j].y;
    }
}

// Pixel errors of every detection, one after the other.
void residuals(const Problem& pb, const std::vector<double>& p, std::vector<double>& r)
{
    const size_t each = 2 * pb.model.size();
    r.assign(pb.detections.size() * each, 0.0);
    for (size_t i = 0; i < pb.detections.size(); ++i)
        detectionResiduals(pb, p, pb.detections[i], &r[i * each]);
}

// J^T J and J^T r of the residuals at p, the Jacobian by differences. A
// detection's errors depend on its camera's six parameters and its board's
// three only, so each is differenced in those alone.
void normalEquations(const Problem& pb, const std::vector<double>& p, const std::vector<double>& r, cv::Mat& JtJ,
                     cv::Mat& Jtr)
{
    const int m = pb.parameters;
    JtJ = cv::Mat::zeros(m, m, CV_64F);
    Jtr = cv::Mat::zeros(m, 1, CV_64F);
    const size_t each = 2 * pb.model.size();
    std::vector<double> q = p, moved(each);
    std::vector<std::vector<double>> columns;
    std::vector<int> index;
    for (size_t i = 0; i < pb.detections.size(); ++i) {
        const Detection& d = pb.detections[i];
        const double* base = &r[i * each];
        index.clear();
        for (int k = 0; k < 6; ++k)
            index.push_back(d.view * 6 + k);
        if (pb.boardParam[d.frame] >= 0)
            for (int k = 0; k < 3; ++k)
                index.push_back(pb.boardParam[d.frame] + k);
        columns.assign(index.size(), std::vector<double>(each));
        for (size_t c = 0; c < index.size(); ++c) {
            const int k = index[c];
            // Rotations and the yaw in radians, positions in millimetres.
            const bool angle = c < 6 ? c < 3 : c == 8;
            const double h = angle ? 1e-7 : 1e-4;
            q[static_cast<size_t>(k)] += h;
            detectionResiduals(pb, q, d, moved.data());
            q[static_cast<size_t>(k)] = p[static_cast<size_t>(k)];
            for (size_t e = 0; e < each; ++e)
                columns[c][e] = (moved[e] - base[e]) / h;
        }
        for (size_t a = 0; a < index.size(); ++a) {
            double g = 0;
            for (size_t e = 0; e < each; ++e)
                g += columns[a][e] * base[e];
            Jtr.at<double>(index[a]) += g;
            for (size_t b = 0; b <= a; ++b) {
                double s = 0;
                for (size_t e = 0; e < each; ++e)
                    s += columns[a][e] * columns[b][e];
                JtJ.at<double>(index[a], index[b]) += s;
                if (a != b)
                    JtJ.at<double>(index[b], index[a]) += s;
            }
        }
    }
}

double sumOfSquares(const std::vector<double>& r)
{
    double s = 0;
    for (double e : r)
        s += e * e;
    return s;
}

// Where a camera places a board it saw: the detection's board pose through
// the camera's pose, laid onto the plane (a rotation, or a reflection for a
// board whose frame's z points down, fitted to the corners).
BoardPlace placeBoard(const std::vector<cv::Vec2d>& model, const std::vector<cv::Vec3d>& placed)
{
    cv::Vec2d mb(0, 0), mp(0, 0);
    for (size_t j = 0; j < model.size(); ++j) {
        mb += model[j];
        mp += cv::Vec2d(placed[j][0], placed[j][1]);
    }
    mb *= 1.0 / static_cast<double>(model.size());
    mp *= 1.0 / static_cast<double>(model.size());
    double h00 = 0, h01 = 0, h10 = 0, h11 = 0;
    for (size_t j = 0; j < model.size(); ++j) {
        const cv::Vec2d a = model[j] - mb, b = cv::Vec2d(placed[j][0], placed[j][1]) - mp;
        h00 += a[0] * b[0];
        h01 += a[0] * b[1];
        h10 += a[1] * b[0];
        h11 += a[1] * b[1];
    }
    BoardPlace out;
    out.flipped = h00 * h11 - h01 * h10 < 0;
    if (out.flipped) {
        h10 = -h10;
        h11 = -h11;
    }
    out.yaw = std::atan2(h01 - h10, h00 + h11);
    const cv::Vec3d centre = onFloor(out, mb);
    out.x = mp[0] - centre[0];
    out.y = mp[1] - centre[1];
    return out;
}

}  // namespace

bool KL_RefinePosesOnPlane(const KL_PoseTable& poses, const KL_CornerStore& corners,
                           const std::vector<KL_CalibIntrinsics>& views, const KL_BoardGeometry& board,
                           int trackerIndex, std::vector<cv::Mat>& rotations, std::vector<cv::Mat>& translations,
                           KL_DetectionFit* worst)
{
    const size_t V = std::min({poses.size(), corners.size(), views.size(), rotations.size(), translations.size()});
    const size_t n = static_cast<size_t>(board.m_cornersPerRow) * static_cast<size_t>(board.m_cornersPerColumn);
    if (V == 0 || n < 4)
        return false;
    Problem pb;
    pb.views.assign(views.begin(), views.begin() + static_cast<long>(V));
    for (int i = 0; i < board.m_cornersPerColumn; ++i)
        for (int j = 0; j < board.m_cornersPerRow; ++j)
            pb.model.emplace_back(j * double(board.m_squareWidth), -i * double(board.m_squareHeight));
    for (size_t v = 0; v < V; ++v) {
        pb.R0.push_back(nearestRotation(cv::Matx33d(rotations[v].ptr<double>(0))));
        pb.t0.emplace_back(translations[v].ptr<double>(0));
    }

    // Every board where the cameras that saw it place it, on the plane.
    size_t frames = 0;
    for (size_t v = 0; v < V; ++v)
        frames = std::max(frames, std::min(poses[v].size(), corners[v].size()));
    pb.parameters = static_cast<int>(V) * 6;
    bool still = false;
    for (size_t f = 0; f < frames; ++f) {
        std::vector<cv::Vec3d> placed(n, cv::Vec3d(0, 0, 0));
        int seen = 0;
        for (size_t v = 0; v < V; ++v) {
            if (f >= corners[v].size() || f >= poses[v].size() || corners[v][f].size() != n)
                continue;
            const cv::Matx33d Bi(poses[v][f].m_invRotation.ptr<double>(0));
            const cv::Vec3d bt(poses[v][f].m_invTranslation.ptr<double>(0));
            for (size_t j = 0; j < n; ++j)
                placed[j] += pb.R0[v] * (Bi * cv::Vec3d(pb.model[j][0], pb.model[j][1], 0) + bt) + pb.t0[v];
            pb.detections.push_back({static_cast<int>(v), static_cast<int>(f), &corners[v][f]});
            ++seen;
        }
        if (seen == 0) {
            pb.boards.emplace_back();
            pb.boardParam.push_back(-1);
            continue;
        }
        for (auto& p : placed)
            p *= 1.0 / seen;
        pb.boards.push_back(placeBoard(pb.model, placed));
        // The first board seen holds the whole still on the plane.
        pb.boardParam.push_back(still ? pb.parameters : -1);
        if (still)
            pb.parameters += 3;
        still = true;
    }
    if (pb.detections.empty())
        return false;

    std::vector<double> p(static_cast<size_t>(pb.parameters), 0.0);
    for (size_t f = 0; f < pb.boards.size(); ++f)
        if (pb.boardParam[f] >= 0) {
            p[static_cast<size_t>(pb.boardParam[f])] = pb.boards[f].x;
            p[static_cast<size_t>(pb.boardParam[f]) + 1] = pb.boards[f].y;
            p[static_cast<size_t>(pb.boardParam[f]) + 2] = pb.boards[f].yaw;
        }

    // Levenberg-Marquardt on the pixel errors, Jacobian by differences.
    std::vector<double> r, r2;
    residuals(pb, p, r);
    double cost = sumOfSquares(r);
    const int m = pb.parameters;
    double lambda = -1;
    for (int iteration = 0; iteration < 50; ++iteration) {
        cv::Mat JtJ, Jtr;
        normalEquations(pb, p, r, JtJ, Jtr);
        if (lambda < 0)
            lambda = 1e-3 * cv::mean(JtJ.diag())[0];
        bool improved = false;
        for (int attempt = 0; attempt < 10 && !improved; ++attempt) {
            cv::Mat A = JtJ.clone();
            for (int k = 0; k < m; ++k)
                A.at<double>(k, k) += lambda * std::max(JtJ.at<double>(k, k), 1e-12);
            cv::Mat step;
            if (!cv::solve(A, -Jtr, step, cv::DECOMP_CHOLESKY))
                cv::solve(A, -Jtr, step, cv::DECOMP_SVD);
            std::vector<double> q = p;
            for (int k = 0; k < m; ++k)
                q[static_cast<size_t>(k)] += step.at<double>(k);
            residuals(pb, q, r2);
            const double c2 = sumOfSquares(r2);
            if (std::isfinite(c2) && c2 < cost) {
                improved = true;
                const double gain = cost - c2;
                p.swap(q);
                r.swap(r2);
                cost = c2;
                lambda = std::max(lambda / 3, 1e-12);
                if (gain < 1e-10 * cost)
                    iteration = 50;
            } else {
                lambda *= 4;
            }
        }
        if (!improved)
            break;
    }

    if (worst) {
        *worst = KL_DetectionFit();
        size_t i = 0;
        for (const Detection& d : pb.detections) {
            double sum = 0;
            for (size_t j = 0; j < 2 * n; ++j, ++i)
                sum += r[i] * r[i];
            const double rms = std::sqrt(sum / static_cast<double>(n));
            if (rms > worst->rms)
                *worst = {rms, d.view, d.frame};
        }
    }

    // The measuring frame as the pose solution lays it: origin on the plane
    // below the cameras' centroid, x along the tracking camera's x axis laid
    // flat.
    std::vector<cv::Matx33d> R(V);
    std::vector<cv::Vec3d> t(V);
    cv::Vec3d centroid(0, 0, 0);
    for (size_t v = 0; v < V; ++v) {
        camera(pb, p, static_cast<int>(v), R[v], t[v]);
        centroid += t[v] * (1.0 / static_cast<double>(V));
    }
    const size_t tr = trackerIndex >= 0 && static_cast<size_t>(trackerIndex) < V ? trackerIndex : 0;
    const double heading = std::atan2(R[tr](1, 0), R[tr](0, 0));
    const double c = std::cos(heading), s = std::sin(heading);
    const cv::Matx33d Q(c, s, 0, -s, c, 0, 0, 0, 1);
    for (size_t v = 0; v < V; ++v) {
        const cv::Matx33d Rv = Q * R[v];
        const cv::Vec3d tv = Q * (t[v] - cv::Vec3d(centroid[0], centroid[1], 0));
        if (!std::isfinite(tv[0]) || !std::isfinite(tv[1]) || !std::isfinite(tv[2]))
            return false;
        rotations[v] = cv::Mat(Rv).clone();
        translations[v] = cv::Mat(tv).clone();
    }
    return true;
}
