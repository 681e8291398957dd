#pragma once
// Exact board corners seen by ideal cameras, for the pose-stage tests.
#include "sensors/kl_calib_pose.h"
#include "sim/kl_sim_checkerboard.h"

#include <opencv2/calib3d.hpp>

#include <cmath>

// The default board, centred at (x, y) and turned by yaw.
inline KL_SimCheckerboard KL_SynthBoardAt(double x, double y, double yaw)
{
    KL_SimCheckerboard b;
    b.m_centerX = x;
    b.m_centerY = y;
    b.m_yaw = yaw;
    return b;
}

// Projection of the board's inner corners (pattern order) into the camera;
// empty when any corner leaves the image.
inline KL_Corners KL_SynthCorners(const KL_SimCheckerCamera& cam, const KL_SimCheckerboard& board)
{
    std::vector<float> xs, ys;
    if (!KL_ProjectCheckerCorners(cam, board, xs, ys))
        return KL_Corners();
    KL_Corners out;
    for (size_t i = 0; i < xs.size(); ++i)
        out.emplace_back(xs[i], ys[i]);
    return out;
}

// KL_SynthCorners with every x moved by dx pixels on alternate corners
// (a controlled re-projection error).
inline KL_Corners KL_SynthNoisyCorners(const KL_SimCheckerCamera& cam, const KL_SimCheckerboard& board, float dx)
{
    KL_Corners k = KL_SynthCorners(cam, board);
    for (size_t i = 0; i < k.size(); ++i)
        k[i].x += (i % 2 ? dx : -dx);
    return k;
}

inline KL_BoardGeometry KL_SynthGeometry(const KL_SimCheckerboard& b)
{
    KL_BoardGeometry g;
    g.m_cornersPerRow = b.m_blocksWidth - 1;
    g.m_cornersPerColumn = b.m_blocksHeight - 1;
    g.m_squareWidth = b.m_widthMM / b.m_blocksWidth;
    g.m_squareHeight = b.m_heightMM / b.m_blocksHeight;
    return g;
}

inline KL_CalibIntrinsics KL_SynthIntrinsics(const KL_SimCheckerCamera& c)
{
    KL_CalibIntrinsics i;
    i.m_focal = c.m_focal;
    i.m_cx = c.m_cx;
    i.m_cy = c.m_cy;
    return i;
}

// Re-projection rms of a detection of the board by the camera, worked out
// the way the pose graph scores it.
inline double KL_SynthRms(const KL_SimCheckerCamera& cam, const KL_SimCheckerboard& board, const KL_Corners& corners)
{
    const KL_BoardGeometry g = KL_SynthGeometry(board);
    std::vector<cv::Point3f> model;
    for (int i = 0; i < g.m_cornersPerColumn; ++i)
        for (int j = 0; j < g.m_cornersPerRow; ++j)
            model.emplace_back(j * g.m_squareWidth, -i * g.m_squareHeight, 0.f);
    cv::Mat K = (cv::Mat_<float>(3, 3) << cam.m_focal, 0, cam.m_cx, 0, cam.m_focal, cam.m_cy, 0, 0, 1);
    cv::Mat dist = cv::Mat::zeros(1, 5, CV_32F), r, t;
    cv::solvePnP(model, corners, K, dist, r, t, false, cv::SOLVEPNP_ITERATIVE);
    std::vector<cv::Point2f> projected;
    cv::projectPoints(model, r, t, K, dist, projected);
    const double e = cv::norm(cv::Mat(corners), cv::Mat(projected), cv::NORM_L2);
    return std::sqrt(e * e / static_cast<double>(corners.size()));
}
