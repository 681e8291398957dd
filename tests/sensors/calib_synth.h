#pragma once
// Exact board corners seen by ideal cameras, for the pose-stage tests.
#include "sensors/kl_calib_pose.h"
#include "sim/kl_sim_checkerboard.h"

#include <cmath>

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
