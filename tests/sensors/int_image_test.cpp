#include "sensors/kl_cam_view.h"
#include "sensors/kl_int_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace {

using Image = std::vector<int32_t>;

Image mask(int W, int H, const std::vector<std::pair<int, int>>& set)
{
    Image m(static_cast<size_t>(W) * H, 0);
    for (const auto& p : set)
        m[p.second * W + p.first] = 1;
    return m;
}

std::set<std::pair<int, int>> setPixels(const Image& m, int W)
{
    std::set<std::pair<int, int>> s;
    for (size_t i = 0; i < m.size(); ++i)
        if (m[i])
            s.insert({static_cast<int>(i % W), static_cast<int>(i / W)});
    return s;
}

std::vector<std::pair<int, int>> block(int x0, int y0, int n)
{
    std::vector<std::pair<int, int>> b;
    for (int y = y0; y < y0 + n; ++y)
        for (int x = x0; x < x0 + n; ++x)
            b.push_back({x, y});
    return b;
}

}  // namespace

TEST(IntImage, MaskEdges)
{
    Image a(9, 5);
    KL_MaskEdges(a.data(), a.data(), 3, 3);
    EXPECT_EQ(a, (Image{0, 0, 0, 0, 5, 0, 0, 0, 0}));

    Image col{1, 2, 3, 4};
    KL_MaskEdges(col.data(), col.data(), 1, 4);
    EXPECT_EQ(col, (Image{0, 0, 0, 0}));

    Image src(4 * 3, 1), dst(4 * 3, 9);
    KL_MaskEdges(src.data(), dst.data(), 4, 3);
    EXPECT_EQ(dst, (Image{0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0}));
}

TEST(IntImage, GrowShrinkCleanTable)
{
    const int W = 9, H = 7;
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> input;
        int r, mode;
        int count;
        std::vector<std::pair<int, int>> expect;
    };
    std::vector<std::pair<int, int>> all = block(0, 0, 9);
    all.erase(std::remove_if(all.begin(), all.end(), [](auto p) { return p.second >= H; }), all.end());
    const Case cases[] = {
        {"grow single", {{4, 3}}, 1, 1, 9, block(3, 2, 3)},
        {"grow corner", {{0, 0}}, 1, 1, 4, block(0, 0, 2)},
        {"shrink block", block(3, 2, 3), 1, -1, 1, {{4, 3}}},
        {"shrink full", all, 1, -1, W * H, all},
        {"clean isolated", {{4, 3}}, 2, 0, 0, {}},
        {"clean block", block(3, 2, 3), 2, 0, 9, block(3, 2, 3)},
        {"clean corner", {{0, 0}}, 2, 0, 1, {{0, 0}}},
        {"clean edge", {{4, 0}}, 2, 0, 0, {}},
        {"other mode shrinks", block(3, 2, 3), 1, 5, 1, {{4, 3}}},
    };
    for (const auto& c : cases) {
        Image src = mask(W, H, c.input), dst(W * H, 7), work(W * H);
        const int n = KL_GrowOrShrink(src.data(), dst.data(), work.data(), c.r, c.r, W, H, c.mode);
        EXPECT_EQ(n, c.count) << c.name;
        std::set<std::pair<int, int>> expect(c.expect.begin(), c.expect.end());
        EXPECT_EQ(setPixels(dst, W), expect) << c.name;
    }
}

TEST(IntImage, GrowShrinkCleanMatchBoxSums)
{
    // Random masks against a plain box sum with border pixels repeated, at
    // radii from 0 to beyond the image and with different x and y radii.
    // Every other mask is set only inside a random box (perhaps empty, perhaps
    // touching the border): only that box widened by the radii is filtered.
    std::mt19937 rng(7);
    for (int round = 0; round < 120; ++round) {
        const int W = 1 + static_cast<int>(rng() % 40), H = 1 + static_cast<int>(rng() % 30);
        const int rx = static_cast<int>(rng() % 12), ry = static_cast<int>(rng() % 12);
        const int mode = static_cast<int>(rng() % 3) - 1;
        Image src(static_cast<size_t>(W) * H), dst(src.size(), 9), work(src.size());
        const bool sparse = round % 2 == 1;
        const int bx0 = sparse ? static_cast<int>(rng() % W) : 0, by0 = sparse ? static_cast<int>(rng() % H) : 0;
        const int bx1 = sparse ? bx0 + static_cast<int>(rng() % 8) : W,
                  by1 = sparse ? by0 + static_cast<int>(rng() % 8) : H;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                src[y * W + x] = x >= bx0 && x < bx1 && y >= by0 && y < by1 && rng() % 3 == 0;
        const int count = KL_GrowOrShrink(src.data(), dst.data(), work.data(), rx, ry, W, H, mode);
        const int d = mode == 1 ? 1 : (mode == 0 ? (2 * rx + 1) * (2 * ry + 1) / 3 : (2 * rx + 1) * (2 * ry + 1));
        int expectCount = 0;
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                int sum = 0;
                for (int j = -ry; j <= ry; ++j)
                    for (int i = -rx; i <= rx; ++i)
                        sum += src[std::min(std::max(y + j, 0), H - 1) * W + std::min(std::max(x + i, 0), W - 1)];
                const int32_t s0 = src[y * W + x];
                const bool pass = mode == 0 ? (sum >= d && s0 > 0) : sum >= d;
                expectCount += pass;
                ASSERT_EQ(dst[y * W + x], pass ? 1 : (mode == 1 ? s0 : 0))
                    << "round " << round << " at " << x << "," << y;
            }
        }
        EXPECT_EQ(count, expectCount) << "round " << round;
    }
}

TEST(IntImage, DrawLineTable)
{
    const int W = 12, H = 4;
    struct Case {
        const char* name;
        float x0, y0, x1, y1;
        std::set<std::pair<int, int>> expect;
    } cases[] = {
        {"point", 2.4f, 1.6f, 2.4f, 1.6f, {{2, 2}}},
        {"horizontal", 0, 0, 10, 0, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {7, 0}, {8, 0}, {9, 0}}},
        {"off the image", -3, 1, 3, 1, {{0, 1}, {2, 1}}},
    };
    for (const auto& c : cases) {
        Image img(W * H, 0);
        KL_drawLine(img.data(), W, H, 5, c.x0, c.y0, c.x1, c.y1);
        std::set<std::pair<int, int>> got;
        for (size_t i = 0; i < img.size(); ++i) {
            if (img[i]) {
                EXPECT_EQ(img[i], 5);
                got.insert({static_cast<int>(i % W), static_cast<int>(i / W)});
            }
        }
        EXPECT_EQ(got, c.expect) << c.name;
    }
}
