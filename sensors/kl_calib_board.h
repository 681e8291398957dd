#pragma once
// Checkerboard descriptions and the corner search in one grey image.
#include "sensors/kl_calib_pose.h"

#include <boost/property_tree/ptree.hpp>
#include <opencv2/core.hpp>

#include <chrono>
#include <functional>
#include <vector>

// One CheckerBoard description, every value kept as a float until chosen.
struct KL_BoardCandidate {
    float m_cornersPerRow = 0.f;
    float m_cornersPerColumn = 0.f;
    float m_squareWidth = 0.f;
    float m_squareHeight = 0.f;
    float m_thickness = 0.f;
    float m_inverted = 0.f;

    float cornerProduct() const { return m_cornersPerRow * m_cornersPerColumn; }
};

// The CheckerBoard children of the calibration parameters, by decreasing
// number of corners (equal counts keep document order). False when a value
// is not a number.
bool KL_ReadBoardCandidates(const boost::property_tree::ptree& params, std::vector<KL_BoardCandidate>& candidates);

// The library's corner search; the corners when the whole pattern was found,
// else an empty list.
std::vector<cv::Point2f> callFindChessboardCorners(const cv::Mat& image, cv::Size patternSize, int flags);

using KL_CornerFinder = std::function<std::vector<cv::Point2f>(const cv::Mat&, cv::Size, int)>;

struct KL_CornerSearch {
    std::chrono::milliseconds m_timeLimit{5000};
    KL_CornerFinder m_finder = callFindChessboardCorners;
};

// Searches the 8-bit image for a cw x ch inner-corner pattern: scaled search
// above one megapixel on a thread of its own bounded by the time limit, then
// sub-pixel refinement at full resolution. Full corner list, or empty.
KL_Corners KL_SearchBoardCorners(const cv::Mat& image, int cw, int ch, int view, int frame,
                                 const KL_CornerSearch& search = KL_CornerSearch());

// Half-size of the refinement window for a complete corner list.
int KL_RefineHalfWindow(const KL_Corners& corners, int cw, int ch);

// True when the four outer corners, extrapolated 1.5 diagonal steps
// outwards, all lie inside a width x height image.
bool KL_OuterCornersInside(const KL_Corners& corners, int n, int m, int width, int height);
