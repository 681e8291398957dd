// Blade incline: the dominant straight support line of the load in a side
// view of the points, found by a vote over candidate inclines.
#include "dimensioning/kl_forklift_dim.h"

#include "utilities/kl_log.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

// Smoothing kernel of the votes and scores (its sum is 9947 / 10000).
constexpr int32_t Kernel[11] = {88, 270, 648, 1210, 1760, 1995, 1760, 1210, 648, 270, 88};

// Lines far from the fork origin count for more, then the row to total.
void weightVotes(int32_t* element, int width, int32_t total)
{
    // The factor is 1 / w, with w the distance from the middle as a share of half: with a half of
    // 100, votes 50 columns out are doubled, those at the very end keep their value, and those 2
    // columns out get the cap of 20, which also avoids a division by zero in the middle.
    const int half = width / 2;
    const float invHalf = 1.f / static_cast<float>(half);
    long long sum = 0;
    for (int j = 0; j < width; ++j) {
        const float w = static_cast<float>(std::abs(j - half)) * invHalf;
        element[j] = w > 0.05f ? static_cast<int32_t>(static_cast<float>(element[j]) * (1.f / w))
                               : static_cast<int32_t>(static_cast<float>(element[j]) * 20.f);
        sum += element[j];
    }
    if (sum > 0) {
        // Scaling every row to the same sum lets one threshold serve all inclines. With a total of
        // 1000 and a weighted sum of 2500, an element of 50 becomes 20.
        const float scale = static_cast<float>(total) / static_cast<float>(sum);
        for (int j = 0; j < width; ++j)
            element[j] = static_cast<int32_t>(static_cast<float>(element[j]) * scale);
    }
}

// The five elements at each end are not smoothed and count as 0.
template <typename In>
void smooth(const In* element, int32_t* smoothed, int width)
{
    std::fill(smoothed, smoothed + width, 0);
    if (width <= 10)
        return;
    // The bounds keep all eleven kernel taps inside the row; a width of 11 smooths just element 5.
    // A constant row of 100 comes out as 99, since the division cuts 99.47.
    for (int j = 5; j <= width - 6; ++j) {
        long long s = 0;
        for (int t = -5; t <= 5; ++t)
            s += static_cast<long long>(Kernel[t + 5]) * static_cast<int64_t>(element[j + t]);
        smoothed[j] = static_cast<int32_t>(s / 10000);
    }
}

// Sharp peaks over their surroundings make an incline's score.
float peakScore(const int32_t* element, const int32_t* smoothed, int width, int32_t V)
{
    float score = 0.f;
    if (width <= 4)
        return score;
    for (int j = 0; j <= width - 5; ++j) {
        const int32_t c = smoothed[j + 2];
        // A peak must exceed V and be strictly higher than both neighbours, so a flat top scores
        // nothing.
        if (c > V && smoothed[j + 1] < c && smoothed[j + 3] < c) {
            // Compares the raw peak with the smoothed level two elements to either side; the 1
            // prevents a division by zero. With V = 20, a raw peak of 100, a smoothed one of 60
            // and sides of 30 and 19, q is 200 / 50 = 4 and the score grows by 3 * 60 / 20 = 9.
            const float q = static_cast<float>(element[j + 2] + element[j + 2]) /
                            static_cast<float>(smoothed[j] + smoothed[j + 4] + 1);
            if (q > 1.f)
                score += (q - 1.f) * static_cast<float>(c) * (1.f / static_cast<float>(V));
        }
    }
    return score;
}

}  // namespace

// Counts the points falling in each cell of a height by depth grid. Passing infinity for maxWorldZ
// or maxAbsX switches that limit off.
void KL_ForkliftDim::fillSideView(bool aheadOnly, float maxWorldZ, float maxAbsX, int rowLimit)
{
    std::fill(sideView.begin(), sideView.end(), 0);
    const float q = xrayPixelSize;
    rowLimit = std::min(rowLimit, xrayRows);
    for (int k = 0; k < sensorCount; ++k) {
        for (int i = 0; i < keptCount[k]; ++i) {
            const float y = localY[k][i];
            if ((pointFlags[k][i] & (KL_PT_FLOOR | KL_PT_OUTSIDE)) || (aheadOnly && y < 0.f) ||
                worldZ[k][i] > maxWorldZ || std::fabs(localX[k][i]) > maxAbsX)
                continue;
            // Rounds to the nearest cell, then shifts by 10 so that slightly negative coordinates
            // still fit: with a pixel size of 10, a localZ of 43 gives row 14 and one of -104
            // gives row 0.
            const float row = std::floor(localZ[k][i] / q + 0.5f) + 10.f;
            const float col = std::floor(y / q + 0.5f) + 10.f;
            // Checked while still float, because converting a negative float to size_t is
            // undefined.
            if (row >= 0.f && row < static_cast<float>(rowLimit) && col >= 0.f && col < static_cast<float>(xrayCols))
                ++sideView[static_cast<size_t>(row) * xrayCols + static_cast<size_t>(col)];
        }
    }
}

int32_t KL_ForkliftDim::voteInclines()
{
    // Votes of every pixel for the lines through it at each incline; the total.
    const int width = accumulatorWidth, half = width / 2, count = inclineCount;
    std::fill(inclineVotes.begin(), inclineVotes.end(), 0);
    int32_t total = 0;
    for (int row = 0; row < xrayRows; ++row) {
        for (int col = 0; col < xrayCols; ++col) {
            const int32_t v = sideView[static_cast<size_t>(row) * xrayCols + col];
            if (v == 0)
                continue;
            total += v;
            for (int m = 0; m < count; ++m) {
                // Rounded offset of the line through this pixel at incline m; pixels on one line
                // share it, so their votes pile up in one column. With a cosine of 1 and a sine of
                // 0 it is simply the row.
                const float rho = std::floor(inclineCos[m] * static_cast<float>(row) + 0.5f -
                                             inclineSin[m] * static_cast<float>(col));
                // Keeps the column between 1 and 2 * half - 1, inside the row. The votes use the
                // accumulator rows from count on, the same ones that estimateIncline() reads.
                if (std::fabs(rho) < static_cast<float>(half))
                    inclineVotes[static_cast<size_t>(count + m) * width + half + static_cast<int>(rho)] += v;
            }
        }
    }
    return total;
}

float KL_ForkliftDim::chooseIncline(float defaultIncline) const
{
    const int count = inclineCount;
    int bestIndex = 0, secondIndex = 0;
    int32_t bestValue = 0, secondValue = 0;
    // smooth() leaves five zeros at each end, so these bounds compare a candidate with smoothed
    // neighbours only.
    for (int m = 6; m <= count - 7; ++m) {
        const int32_t v = smoothedScore[m];
        if (smoothedScore[m - 1] > v || smoothedScore[m + 1] > v)
            continue;
        if (v > bestValue) {
            secondValue = bestValue;
            secondIndex = bestIndex;
            bestValue = v;
            bestIndex = m;
        } else if (v >= secondValue) {
            secondValue = v;
            secondIndex = m;
        }
    }
    if (bestValue <= 50)
        return defaultIncline;
    // Averages two steps to either side of the best peak. A second peak within 4 steps counts as
    // the same line and widens the range: best 40 and second 37 give 35 to 42. One further off is
    // ignored if it has less than half the best score.
    int lo = bestIndex - 2, hi = bestIndex + 2;
    if (secondValue > 0 && std::abs(secondIndex - bestIndex) <= 4) {
        if (secondIndex < bestIndex)
            lo = secondIndex - 2;
        else
            hi = secondIndex + 2;
    } else if (static_cast<float>(secondValue) / static_cast<float>(bestValue) >= 0.5f) {
        return defaultIncline;  // two strong, separate lines
    }
    lo = std::max(lo, 0);
    hi = std::min(hi, count - 1);
    // The score-weighted mean resolves finer than one step: inclines 1.0, 1.1 and 1.2 scoring 100,
    // 200 and 300 give 680 / 600, about 1.13.
    float sum = 0.f, weights = 0.f;
    for (int m = lo; m <= hi; ++m) {
        sum += (firstIncline + static_cast<float>(m) * inclineStep) * static_cast<float>(smoothedScore[m]);
        weights += static_cast<float>(smoothedScore[m]);
    }
    return weights != 0.f ? sum / weights : 0.f;
}

float KL_ForkliftDim::estimateIncline(float defaultIncline)
{
    if (inclineCount <= 0 || accumulatorWidth <= 0)
        return defaultIncline;
    const float inf = std::numeric_limits<float>::infinity();
    fillSideView(true, inf, inf, xrayRows);
    // Cells with fewer than 5 points are dropped as stray, and the cap keeps one dense cell from
    // outvoting a line: 3 becomes 0 and 250 becomes 100.
    for (int32_t& v : sideView)
        v = v < 5 ? 0 : std::min(v, 100);
    const int32_t total = voteInclines();
    // With fewer than 50 points in the view there is no vote threshold: no line to trust.
    const int32_t V = total / 50;
    // peakScore() divides by V, so zero must not get past this point.
    if (V <= 0)
        return defaultIncline;
    const int width = accumulatorWidth, count = inclineCount;
    for (int m = 0; m < count; ++m) {
        int32_t* element = &inclineVotes[static_cast<size_t>(count + m) * width];
        int32_t* smoothed = &smoothedVotes[static_cast<size_t>(count + m) * width];
        weightVotes(element, width, total);
        smooth(element, smoothed, width);
        // The factor of 100 keeps two decimals of the score through the integer smoothing that
        // follows.
        inclineScore[m] = static_cast<float>(static_cast<int64_t>(peakScore(element, smoothed, width, V) * 100.f));
    }
    smooth(inclineScore.data(), smoothedScore.data(), count);
    // chooseIncline() looks at 6 to count - 7, a range that is empty up to a count of 12.
    if (count <= 12)
        return defaultIncline;
    return chooseIncline(defaultIncline);
}
