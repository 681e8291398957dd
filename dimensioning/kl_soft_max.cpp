/*
 * Estimates where the top surface lies in a set of positions that also holds stray points above
 * it. weightedMax files weighted positions in a histogram, smooths it and scans down from the top
 * for a start bin, a first peak and its height. The derived class supplies the noise threshold
 * before the scan and picks the reported bin after it. SkipGap is a separate static path that
 * counts unweighted values in its own bins.
 */
#include "dimensioning/kl_soft_max.h"

#include <algorithm>
#include <cstring>

namespace {

// Smoothing kernel of the weight histogram (its sum is 0.9947, not 1).
constexpr float Kernel[11] = {0.0088f, 0.027f, 0.0648f, 0.121f, 0.176f, 0.1995f,
                              0.176f,  0.121f, 0.0648f, 0.027f, 0.0088f};
constexpr int FirstBin = 5;  // bin centred on the top
constexpr int LastBin = 38;  // last bin the smoothing window fits around

}  // namespace

void KL_SoftMaxHistogram::reset(float topValue, float binWidth)
{
    std::memset(weights, 0, sizeof(weights));
    std::memset(sums, 0, sizeof(sums));
    top = topValue;
    binsPerMM = 4.f / binWidth;
    // With a bin width of 4 mm, binsPerMM is 1 and the anchor lies 5 mm above the top, so a value
    // equal to the top lands in bin 5, which is FirstBin.
    anchor = topValue + 1.25f * binWidth;
}

float KL_SoftMax::max(const float* values, int n, float top)
{
    (void)values;
    (void)n;
    return top;
}

float KL_SoftMax::weightedMax(const float* values, const float* weights, int n, float top, int minWeight)
{
    if (n <= 0)
        return top;
    m_work.reset(top, m_binWidth);
    for (int i = 0; i < n; ++i)
        m_work.add(values[i], weights[i]);
    return weightedMax(m_work, minWeight);
}

float KL_SoftMax::weightedMax(const KL_SoftMaxHistogram& h, int minWeight) const
{
    float S[KL_SoftMaxHistogram::Bins] = {};
    float M = 0.f;
    for (int k = FirstBin; k <= LastBin; ++k) {
        float s = 0.f;
        for (int t = -5; t <= 5; ++t)
            s += Kernel[t + 5] * h.weights[k + t];
        S[k] = s;
        M = std::max(M, s);
    }
    const float T = noiseThreshold(M);

    // From the top down: skip light bins, follow the first peak until the
    // smoothed histogram turns down.
    int s = FirstBin, p = FirstBin;
    float E = 0.f;
    bool descended = false;
    for (int k = FirstBin; k <= LastBin; ++k) {
        if (S[k] < E) {
            descended = true;
            break;
        }
        // The raw weight, not the smoothed one, decides whether a bin is light. If every bin is
        // light, s ends at 39, which is still inside the 44 bins.
        if (h.weights[k] < T)
            s = k + 1;
        else if (S[k] > E) {
            p = k;
            E = S[k];
        }
    }
    if (!descended)
        p = 0;

    const int j = chooseBin(S, s, p, E, descended, minWeight);
    // An almost empty bin has no usable mean and an empty one would divide by zero, so the bin
    // centre is returned.
    if (h.weights[j] < 0.5f)
        return h.anchor - static_cast<float>(j) / h.binsPerMM;
    return h.sums[j] / h.weights[j];
}

float KL_SoftMax::SkipGap(const float* values, int n, float top, float binWidth, int minCount)
{
    constexpr int Bins = 20;
    double sums[Bins] = {};
    int counts[Bins] = {};
    const float perBin = 1.f / binWidth;
    for (int i = 0; i < n; ++i) {
        const float k = (top - values[i]) * perBin;
        if (k > -1.f && k < static_cast<float>(Bins)) {  // truncation towards zero: just above the top is bin 0
            const int b = static_cast<int>(k);
            sums[b] += values[i];
            ++counts[b];
        }
    }
    const int topFive = counts[0] + counts[1] + counts[2] + counts[3] + counts[4];
    const int sparse = std::max(10, static_cast<int>(static_cast<float>(topFive) * 0.2f));
    int start = 0;
    for (int k = 0; k < Bins; ++k) {
        if (counts[k] <= sparse) {
            start = k + 1;
        } else if (counts[k] > minCount) {
            // With counts 3, 2, 40, 200 and 55 in the first five bins, sparse is 60 and start
            // becomes 3; if minCount is 100, the result is the mean of the 255 values in bins 3
            // and 4.
            double sum = sums[start];
            int count = counts[start];
            if (start + 1 < Bins) {
                sum += sums[start + 1];
                count += counts[start + 1];
            }
            return count > 0 ? static_cast<float>(sum / count) : top;
        }
    }
    return top;
}

float KL_SickSoftMax::noiseThreshold(float highest) const
{
    return static_cast<float>(std::min(20, std::max(1, static_cast<int>(highest * 0.05f))));
}

// With s at 8, p at 12 and the steepest rise at bin 10, the choice is 10; a rise four or more bins
// from s falls back to s. A peak closer than four bins with E above four times minWeight wins over
// the rise. Without E of at least minWeight and D of at least 50, s stands.
int KL_SickSoftMax::chooseBin(const float* S, int s, int p, float E, bool descended, int minWeight) const
{
    auto at = [S](int k) { return k >= FirstBin && k <= LastBin ? S[k] : 0.f; };
    float D = at(s + 1) - at(s - 1);
    int q = s;
    if (descended && s < p && p - s < 16) {
        // The steepest rise between the start and the peak (a tie takes the later bin).
        for (int g = s + 1; g <= p; ++g) {
            const float d = at(g + 1) - at(g - 1);
            if (d >= D) {
                D = d;
                q = g;
            }
        }
        if (q - s >= 4)
            q = s;
    }
    if (E > 4.f * static_cast<float>(minWeight) && p - s < 4)
        q = p;
    return E >= static_cast<float>(minWeight) && D >= 50.f ? q : s;
}

float KL_IfmSoftMax::noiseThreshold(float highest) const
{
    return static_cast<float>(std::min(10, std::max(1, static_cast<int>(highest * 0.01f))));
}

int KL_IfmSoftMax::chooseBin(const float* S, int s, int p, float E, bool descended, int minWeight) const
{
    (void)S;
    (void)descended;
    // With minWeight 50, s at 9 and p at 14, an E of 240 reports bin 14 and an E of 180 reports
    // bin 9.
    return E > 4.f * static_cast<float>(minWeight) && p - s < 8 ? p : s;
}
