#include "sensors/kl_int_image.h"

#include <cmath>
#include <cstring>

void KL_MaskEdges(const int32_t* src, int32_t* dst, int W, int H)
{
    if (W <= 0 || H <= 0)
        return;
    const size_t n = static_cast<size_t>(W) * H;
    if (dst != src)
        std::memcpy(dst, src, n * sizeof(int32_t));
    for (int y = 0; y < H; ++y) {
        dst[static_cast<size_t>(y) * W] = 0;
        dst[static_cast<size_t>(y) * W + W - 1] = 0;
    }
    for (int x = 0; x < W; ++x) {
        dst[x] = 0;
        dst[static_cast<size_t>(H - 1) * W + x] = 0;
    }
}

// Separable box sums over an image whose border pixels repeat outwards,
// so each pass costs a constant number of additions per pixel.
int KL_GrowOrShrink(const int32_t* src, int32_t* dst, int32_t* work, int rx, int ry, int W, int H,
                    int mode)
{
    if (W <= 0 || H <= 0)
        return 0;
    const size_t n = static_cast<size_t>(W) * H;
    int d;
    if (mode == 1) {
        std::memcpy(dst, src, n * sizeof(int32_t));
        d = 1;
    } else if (mode == 0) {
        std::memset(dst, 0, n * sizeof(int32_t));
        d = ((2 * rx + 1) * (2 * ry + 1)) / 3;
    } else {
        std::memset(dst, 0, n * sizeof(int32_t));
        d = (2 * rx + 1) * (2 * ry + 1);
    }

    for (int y = 0; y < H; ++y) {
        const int32_t* row = src + static_cast<size_t>(y) * W;
        int32_t* out = work + static_cast<size_t>(y) * W;
        // Window of column -1: rx + 1 copies of the first pixel and the first rx pixels.
        long long s = static_cast<long long>(rx + 1) * row[0];
        for (int k = 0; k < rx; ++k)
            s += row[k < W ? k : W - 1];
        for (int x = 0; x < W; ++x) {
            const int in = x + rx < W ? x + rx : W - 1;
            const int outIdx = x - rx - 1 > 0 ? x - rx - 1 : 0;
            s += row[in] - row[outIdx];
            out[x] = static_cast<int32_t>(s);
        }
    }

    int count = 0;
    for (int x = 0; x < W; ++x) {
        long long s = static_cast<long long>(ry + 1) * work[x];
        for (int k = 0; k < ry; ++k)
            s += work[static_cast<size_t>(k < H ? k : H - 1) * W + x];
        for (int y = 0; y < H; ++y) {
            const int in = y + ry < H ? y + ry : H - 1;
            const int outIdx = y - ry - 1 > 0 ? y - ry - 1 : 0;
            s += work[static_cast<size_t>(in) * W + x] - work[static_cast<size_t>(outIdx) * W + x];
            const size_t i = static_cast<size_t>(y) * W + x;
            const bool pass = mode == 0 ? (s >= d && src[i] > 0) : s >= d;
            if (pass) {
                dst[i] = 1;
                ++count;
            }
        }
    }
    return count;
}

void KL_drawLine(int32_t* img, int W, int H, int value, float x0, float y0, float x1, float y1)
{
    const float dx = x1 - x0, dy = y1 - y0;
    const int n = static_cast<int>(std::sqrt(dx * dx + dy * dy) + 0.5f);
    const int N = (n & ~3) | 4;
    const float sx = dx / N, sy = dy / N;
    for (int i = 0; i <= N; ++i) {
        if (i & 4)
            continue;
        const int x = static_cast<int>(std::floor(x0 + 0.5f + i * sx));
        const int y = static_cast<int>(std::floor(y0 + 0.5f + i * sy));
        if (x >= 0 && x < W && y >= 0 && y < H)
            img[static_cast<size_t>(y) * W + x] = value;
    }
}
