// The two soft-max estimators on hand-made value sets.
#include "dimensioning/kl_soft_max.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

std::vector<float> repeat(std::vector<float> values, float v, int n)
{
    values.insert(values.end(), n, v);
    return values;
}

}  // namespace

TEST(SkipGap, Table)
{
    struct Case {
        const char* name;
        std::vector<float> values;
        float top;
        int minCount;
        float expected;
    } cases[] = {
        {"no values", {}, 1000.f, 10, 1000.f},
        {"all at the top, solid bin 0", repeat({}, 1000.f, 50), 1000.f, 10, 1000.f},
        {"all at the top, too few to be solid", repeat({}, 1000.f, 5), 1000.f, 30, 1000.f},
        // 3 strays make bins 0 and 1 sparse (limit 10); bin 2 is solid.
        {"strays above a surface", repeat(repeat({}, 1000.f, 3), 970.f, 40), 1000.f, 10, 970.f},
        // More than 20 bins (254 mm) below the top counts for nothing.
        {"everything far below", repeat({}, 700.f, 100), 1000.f, 10, 1000.f},
        // Bin 1 is above the sparse limit (14) but not solid with 30: it opens
        // the pair of bins averaged once bin 2 is solid.
        {"an in-between bin", repeat(repeat(repeat({}, 1000.f, 3), 985.f, 20), 972.f, 50), 1000.f, 30,
         (20 * 985.f + 50 * 972.f) / 70.f},
        {"same with minimum count 10", repeat(repeat(repeat({}, 1000.f, 3), 985.f, 20), 972.f, 50), 1000.f, 10,
         (20 * 985.f + 50 * 972.f) / 70.f},
        {"a value just above the top lands in bin 0", repeat(repeat({}, 1010.f, 20), 1000.f, 20), 1000.f, 10, 1005.f},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(KL_SoftMax::SkipGap(c.values.data(), static_cast<int>(c.values.size()), c.top, 12.7f, c.minCount),
                    c.expected, 1e-3)
            << c.name;
}

TEST(SkipGap, SolidBinNeedsMoreThanMinCount)
{
    // 25 points 40 mm down: above the sparse limit but not above 30.
    std::vector<float> v = repeat(repeat({}, 1000.f, 2), 960.f, 25);
    EXPECT_FLOAT_EQ(KL_SoftMax::SkipGap(v.data(), static_cast<int>(v.size()), 1000.f, 12.7f, 30), 1000.f);
    EXPECT_FLOAT_EQ(KL_SoftMax::SkipGap(v.data(), static_cast<int>(v.size()), 1000.f, 12.7f, 10), 960.f);
}

class WeightedMax : public ::testing::TestWithParam<bool> {
protected:
    std::unique_ptr<KL_SoftMax> make() const
    {
        if (GetParam())
            return std::unique_ptr<KL_SoftMax>(new KL_SickSoftMax(12.7f));
        return std::unique_ptr<KL_SoftMax>(new KL_IfmSoftMax(12.7f));
    }
};

TEST_P(WeightedMax, NoValuesGiveTheTop)
{
    EXPECT_FLOAT_EQ(make()->weightedMax(nullptr, nullptr, 0, 123.f, 1), 123.f);
    EXPECT_FLOAT_EQ(make()->max(nullptr, 0, 7.f), 7.f);
}

TEST_P(WeightedMax, OnePeakGivesItsWeightedMean)
{
    // Bins are 3.175 mm counting down from top + 15.875: 80 and 80.5 share
    // bin 11, well inside the scanned bins 5..38.
    std::vector<float> values = repeat(repeat({}, 80.f, 50), 80.5f, 50);
    std::vector<float> weights(values.size(), 1.f);
    EXPECT_NEAR(make()->weightedMax(values.data(), weights.data(), 100, 100.f, 1), 80.25f, 1e-4);
}

TEST_P(WeightedMax, ResultDoesNotDependOnEarlierCalls)
{
    auto est = make();
    std::vector<float> big = repeat({}, 50.f, 500), w(500, 1.f);
    est->weightedMax(big.data(), w.data(), 500, 60.f, 1);
    std::vector<float> values = repeat(repeat({}, 80.f, 50), 80.5f, 50);
    std::vector<float> weights(values.size(), 1.f);
    EXPECT_NEAR(est->weightedMax(values.data(), weights.data(), 100, 100.f, 1), 80.25f, 1e-4);
}

TEST_P(WeightedMax, HistogramOverloadMatchesTheArrayForm)
{
    std::vector<float> values, weights;
    for (int i = 0; i < 400; ++i) {
        values.push_back(200.f - 0.37f * (i % 97));
        weights.push_back(1.f + (i % 5));
    }
    auto est = make();
    KL_SoftMaxHistogram h;
    h.reset(200.f, est->binWidth());
    for (size_t i = 0; i < values.size(); ++i)
        h.add(values[i], weights[i]);
    EXPECT_FLOAT_EQ(est->weightedMax(h, 3), est->weightedMax(values.data(), weights.data(), 400, 200.f, 3));
}

INSTANTIATE_TEST_SUITE_P(Kinds, WeightedMax, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Sick" : "Ifm"; });

TEST(IfmWeightedMax, RisingHistogramPeaksAtBinZero)
{
    // Weights grow with depth below the top: the smoothed histogram never
    // turns down, so the peak is bin 0 (above the top).
    const float top = 100.f, a = top + 1.25f * 12.7f, h = 4.f / 12.7f;
    std::vector<float> values, weights;
    for (int k = 5; k < 44; ++k) {
        values.push_back(a - k / h);
        weights.push_back(static_cast<float>(k));
    }
    KL_IfmSoftMax ifm(12.7f);
    // Bin 0 empty: its centre, the top plus 1.25 bins.
    EXPECT_NEAR(ifm.weightedMax(values.data(), weights.data(), static_cast<int>(values.size()), top, 1), a, 1e-4);
    // With a weight of its own, bin 0's weighted mean.
    values.push_back(a - 0.2f);
    weights.push_back(1.f);
    EXPECT_NEAR(ifm.weightedMax(values.data(), weights.data(), static_cast<int>(values.size()), top, 1), a - 0.2f,
                1e-4);
}

TEST(SoftMaxKinds, LightBinsAboveThePeak)
{
    // Two light bins (5 each) just above a heavy surface at 80 mm: the SICK
    // noise threshold (5 % of the peak) skips them, the ifm one (1 %) keeps
    // them as the start of the surface, which the ifm kind reports unless the
    // peak is heavy enough to be trusted (more than 4 x minWeight).
    std::vector<float> values = repeat(repeat(repeat({}, 87.5f, 5), 84.f, 5), 80.f, 1000);
    std::vector<float> weights(values.size(), 1.f);
    const int n = static_cast<int>(values.size());
    KL_SickSoftMax sick(12.7f);
    KL_IfmSoftMax ifm(12.7f);
    EXPECT_NEAR(sick.weightedMax(values.data(), weights.data(), n, 100.f, 1000), 80.f, 1e-3);
    EXPECT_NEAR(ifm.weightedMax(values.data(), weights.data(), n, 100.f, 1000), 87.5f, 1e-3);
    EXPECT_NEAR(ifm.weightedMax(values.data(), weights.data(), n, 100.f, 1), 80.f, 1e-3);
}
