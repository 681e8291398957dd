/*
 * Turns CheckerBoard settings into candidate patterns and locates a pattern's inner corners in a
 * grey image. The search works on a copy, shrunk when the image is large, in a thread of its own;
 * its corners are scaled back and then refined on the full image, with a window sized from their
 * spacing. A separate check tells whether a corner list leaves room around the board. The
 * functions keep no state between calls and report failure as false or an empty list.
 */
#include "sensors/kl_calib_board.h"

#include "sensors/kl_calibrator.h"
#include "utilities/kl_log.h"
#include "utilities/kl_text.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <cfloat>
#include <cmath>
#include <future>
#include <memory>
#include <climits>

namespace {

bool readFloat(const boost::property_tree::ptree& board, const char* key, const char* def, float& out)
{
    return KL_ReadCalibNumber(board, key, def, out, "CheckerBoard ");
}

}  // namespace

bool KL_ReadBoardCandidates(const boost::property_tree::ptree& params, std::vector<KL_BoardCandidate>& candidates)
{
    candidates.clear();
    for (const auto& child : params) {
        if (child.first != "CheckerBoard")
            continue;
        const auto& board = child.second;
        float blocksW = 0, blocksH = 0, widthMM = 0, heightMM = 0, thickness = 0;
        // A value that cannot be read ends the whole reading; boards inserted before it stay in
        // the list, so the caller must heed the false.
        if (!readFloat(board, "BlocksWidth", "8", blocksW) || !readFloat(board, "BlocksHeight", "7", blocksH) ||
            !readFloat(board, "WidthMM", "1118", widthMM) || !readFloat(board, "HeightMM", "982", heightMM) ||
            !readFloat(board, "ThicknessMM", "5", thickness))
            return false;
        KL_BoardCandidate c;
        // Inner corners lie between blocks, hence one fewer each way: 8 x 7 blocks have 7 x 6
        // corners, and a width of 1118 mm makes squares 139.75 mm wide.
        c.m_cornersPerRow = blocksW - 1.f;
        c.m_cornersPerColumn = blocksH - 1.f;
        c.m_squareWidth = widthMM / blocksW;
        c.m_squareHeight = heightMM / blocksH;
        c.m_thickness = thickness;
        c.m_inverted = KL_strToBool(board.get<std::string>("Inverted", "false")) ? 1.f : 0.f;

        auto it = candidates.begin();
        // Stepping past equal products too puts a later board behind an earlier one with as many
        // corners.
        while (it != candidates.end() && !(it->cornerProduct() < c.cornerProduct()))
            ++it;
        candidates.insert(it, c);
    }
    return true;
}

std::vector<cv::Point2f> callFindChessboardCorners(const cv::Mat& image, cv::Size patternSize, int flags)
{
    std::vector<cv::Point2f> corners;
    // OpenCV may leave a partial list when it fails.
    if (!cv::findChessboardCorners(image, patternSize, corners, flags))
        corners.clear();
    return corners;
}

int KL_RefineHalfWindow(const KL_Corners& corners, int cw, int ch)
{
    float d = FLT_MAX;
    auto step = [&](const cv::Point2f& a, const cv::Point2f& b) {
        // The spacing of two neighbours is their larger axis difference, because the refinement
        // window is a square along the axes.
        d = std::min(d, std::max(std::fabs(a.x - b.x), std::fabs(a.y - b.y)));
    };
    for (int r = 0; r < ch; ++r)
        for (int c = 0; c < cw; ++c) {
            const size_t i = static_cast<size_t>(r * cw + c);
            if (c + 1 < cw && i + 1 < corners.size())
                step(corners[i], corners[i + 1]);
            if (r + 1 < ch && i + cw < corners.size())
                step(corners[i], corners[i + cw]);
        }
    // The window stays short of the nearest neighbour: a spacing of 10 px gives 7. Without any
    // neighbour pair d is still FLT_MAX, and the cap avoids an overflowing cast.
    const float w = 0.8f * d - 1.f;
    return w >= static_cast<float>(INT_MAX) ? INT_MAX : static_cast<int>(w);
}

bool KL_OuterCornersInside(const KL_Corners& corners, int n, int m, int width, int height)
{
    // The diagonal neighbours below need two rows and two columns, and the exact size keeps their
    // indices in range.
    if (n < 2 || m < 2 || corners.size() != static_cast<size_t>(n * m))
        return false;
    // Each outer corner with its inward diagonal neighbour; for n = 7, m = 6 these are 0-8, 6-12,
    // 35-29 and 41-33.
    const int pairs[4][2] = {
        {0, n + 1}, {n - 1, 2 * n - 2}, {(m - 1) * n, (m - 2) * n + 1}, {n * m - 1, (m - 1) * n - 2}};
    for (const auto& p : pairs) {
        const cv::Point2f& c = corners[p[0]];
        const cv::Point2f& nb = corners[p[1]];
        // A corner at (20, 20) with its neighbour at (40, 40) extends to (-10, -10), which is
        // outside.
        const cv::Point2f e = c + 1.5f * (c - nb);
        if (!(e.x >= 0.f && e.x < static_cast<float>(width) && e.y >= 0.f && e.y < static_cast<float>(height)))
            return false;
    }
    return true;
}

KL_Corners KL_SearchBoardCorners(const cv::Mat& image, int cw, int ch, int view, int frame,
                                 const KL_CornerSearch& search)
{
    KL_Corners found;
    float s = 1.f;
    cv::Mat searchImage;
    try {
        // The product is taken in 64 bits so that it cannot overflow; 1600 x 1200 is searched at
        // 640 x 480.
        if (static_cast<long long>(image.rows) * image.cols > 1000000LL) {
            s = 0.4f;
            cv::Mat scaled;
            cv::resize(image, scaled, cv::Size(), s, s, cv::INTER_LINEAR);
            cv::blur(scaled, searchImage, cv::Size(3, 3));
        } else {
            cv::resize(image, searchImage, cv::Size(), 1.0, 1.0, cv::INTER_LINEAR);
        }

        // The search thread owns its copy of the image and hands its result
        // back through the shared state only, so a search that outlives the
        // time limit never touches the caller's data.
        const cv::Size pattern(cw, ch);
        const KL_CornerFinder finder = search.m_finder;
        std::future<std::vector<cv::Point2f>> task =
            std::async(std::launch::async, [img = searchImage.clone(), pattern, finder]() {
                return finder(img, pattern, cv::CALIB_CB_ADAPTIVE_THRESH);
            });
        if (task.wait_for(search.m_timeLimit) != std::future_status::ready) {
            BOOST_LOG_TRIVIAL(debug)
                << "findCheckerCorners(): findChessboardCorners() took too long. We'll skip this frame :(";
            task.wait();
        } else {
            // An exception thrown in the search thread is rethrown here and ends in the catch
            // below.
            found = task.get();
        }
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(debug) << "findCheckerCorners(): corner search failed: " << e.what();
        found.clear();
    }

    if (s != 1.f) {
        // Back to full-image pixels: x = 100 found at scale 0.4 becomes 250.
        const double back = 1.0 / static_cast<double>(s);
        for (cv::Point2f& p : found) {
            p.x = static_cast<float>(p.x * back);
            p.y = static_cast<float>(p.y * back);
        }
    }

    if (cw > 0 && ch > 0 && found.size() == static_cast<size_t>(cw) * static_cast<size_t>(ch)) {
        // Corners closer than 2.5 px leave no usable window.
        const int w = KL_RefineHalfWindow(found, cw, ch);
        // The upper bound also turns away the INT_MAX of a pattern without neighbours, such as 1 x
        // 1.
        if (w >= 1 && w <= std::max(image.rows, image.cols)) {
            try {
                // Refines in place on the original image, at most 30 rounds per corner or until it
                // moves less than 0.01 px.
                cv::cornerSubPix(image, found, cv::Size(w, w), cv::Size(-1, -1),
                                 cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.01));
                return found;
            } catch (const std::exception& e) {
                // Falls through to the empty result, so unrefined corners are not returned.
                BOOST_LOG_TRIVIAL(debug) << "findCheckerCorners(): corner refinement failed: " << e.what();
            }
        }
    }
    BOOST_LOG_TRIVIAL(debug) << "findCheckerCorners(): sensor# " << view << " NO corners found in frame# " << frame;
    return KL_Corners();
}
