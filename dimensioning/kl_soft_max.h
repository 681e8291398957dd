#pragma once
// Estimators of the outermost well-supported surface of a set of positions:
// the highest points of a time-of-flight cloud (and the outermost points of a
// footprint side) are stray points, flying pixels and edge noise, not the
// surface, so the surface is looked for in a histogram instead.
#include <array>

// The 44-bin histogram weightedMax builds below one top: bins a quarter of the
// bin width wide, bin k centred on top + 1.25 bins - k quarter bins, so bins
// 0..4 lie above the top and bin 5 is centred on it.
struct KL_SoftMaxHistogram {
    static constexpr int Bins = 44;
    float weights[Bins];  // sum of the weights per bin
    float sums[Bins];     // sum of weight x position per bin
    float top = 0.f;      // the largest position that counts
    float anchor = 0.f;   // top + 1.25 bin widths: the upper edge the bins count down from
    float binsPerMM = 0.f;

    // Starts an empty histogram below top.
    void reset(float top, float binWidth);
    // Files one weighted position (positions far below the top are ignored).
    void add(float value, float weight)
    {
        const int k = static_cast<int>((anchor - value) * binsPerMM + 0.5f);
        if (k >= 0 && k < Bins) {
            weights[k] += weight;
            sums[k] += weight * value;
        }
    }
};

class KL_SoftMax {
public:
    virtual ~KL_SoftMax() = default;
    KL_SoftMax(const KL_SoftMax&) = delete;
    KL_SoftMax& operator=(const KL_SoftMax&) = delete;

    // Part of the interface; returns top unchanged.
    virtual float max(const float* values, int n, float top);
    // Position (mm) of the outermost surface of n weighted positions at most
    // top; minWeight is the least peak weight that is trusted.
    float weightedMax(const float* values, const float* weights, int n, float top, int minWeight);
    // The same on a histogram filled by the caller (several sides in one pass).
    float weightedMax(const KL_SoftMaxHistogram& histogram, int minWeight) const;

    // Height of the top surface: the mean of the two bins where the last
    // sparse bin above the first solid bin (more than minCount values) ends.
    static float SkipGap(const float* values, int n, float top, float binWidth, int minCount);

    float binWidth() const { return m_binWidth; }

protected:
    explicit KL_SoftMax(float binWidth) : m_binWidth(binWidth) {}
    // Noise threshold of the kind from the highest smoothed bin.
    virtual float noiseThreshold(float highest) const = 0;
    // The bin to report, from the scan's start bin s, peak p and peak value E.
    virtual int chooseBin(const float* smoothed, int s, int p, float E, bool descended, int minWeight) const = 0;

private:
    float m_binWidth;            // mm
    KL_SoftMaxHistogram m_work;  // reused by every call: nothing is allocated per call
};

// SICK Visionary clouds: a higher noise threshold, and the surface placed at
// the steepest rise before the first peak.
class KL_SickSoftMax : public KL_SoftMax {
public:
    explicit KL_SickSoftMax(float binWidth) : KL_SoftMax(binWidth) {}

protected:
    float noiseThreshold(float highest) const override;
    int chooseBin(const float* smoothed, int s, int p, float E, bool descended, int minWeight) const override;
};

// ifm O3D clouds: a lower noise threshold, and the surface at the first peak.
class KL_IfmSoftMax : public KL_SoftMax {
public:
    explicit KL_IfmSoftMax(float binWidth) : KL_SoftMax(binWidth) {}

protected:
    float noiseThreshold(float highest) const override;
    int chooseBin(const float* smoothed, int s, int p, float E, bool descended, int minWeight) const override;
};
