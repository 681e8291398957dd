#include "sensors/kl_int_image.h"

#include <cmath>
#include <cstring>
#include <vector>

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

namespace {

// Separable box sums over an image whose border pixels repeat outwards, so
// each pass costs a constant number of additions per pixel whatever the
// radius. Both passes run along rows (the column pass keeps one running sum
// per column): sequential memory access, and loops the compiler vectorises.
// The sums are 32-bit: the images are 0/1 masks. The image is W x H pixels
// of a plane whose rows are `stride` apart.
int boxMorphology(const int32_t* src, int32_t* dst, int32_t* work, int rx, int ry, int W, int H, size_t stride,
                  int32_t d, int mode)
{
    // Row sums over 2 rx + 1 columns: the window enters at x + rx and leaves
    // at x - rx - 1, both clamped to the row.
    for (int y = 0; y < H; ++y) {
        const int32_t* row = src + y * stride;
        int32_t* out = work + y * stride;
        int32_t s = (rx + 1) * row[0];
        for (int k = 0; k < rx; ++k)
            s += row[k < W ? k : W - 1];
        int x = 0;
        for (; x < W && x - rx - 1 <= 0; ++x) {
            s += row[x + rx < W ? x + rx : W - 1] - row[0];
            out[x] = s;
        }
        for (; x + rx < W; ++x) {
            s += row[x + rx] - row[x - rx - 1];
            out[x] = s;
        }
        for (; x < W; ++x) {
            s += row[W - 1] - row[x - rx - 1];
            out[x] = s;
        }
    }

    // Column sums over 2 ry + 1 rows, one running sum per column.
    std::vector<int32_t> sums(W);
    int32_t* sum = sums.data();
    for (int x = 0; x < W; ++x)
        sum[x] = (ry + 1) * work[x];
    for (int k = 0; k < ry; ++k) {
        const int32_t* row = work + (k < H ? k : H - 1) * stride;
        for (int x = 0; x < W; ++x)
            sum[x] += row[x];
    }
    int count = 0;
    for (int y = 0; y < H; ++y) {
        const int32_t* in = work + (y + ry < H ? y + ry : H - 1) * stride;
        const int32_t* out = work + (y - ry - 1 > 0 ? y - ry - 1 : 0) * stride;
        const int32_t* s0 = src + y * stride;
        int32_t* d0 = dst + y * stride;
        for (int x = 0; x < W; ++x)
            sum[x] += in[x] - out[x];
        if (mode == 1) {
            for (int x = 0; x < W; ++x) {
                const int32_t pass = sum[x] >= d;
                d0[x] = pass ? 1 : s0[x];
                count += pass;
            }
        } else if (mode == 0) {
            for (int x = 0; x < W; ++x) {
                const int32_t pass = (sum[x] >= d) & (s0[x] > 0);
                d0[x] = pass;
                count += pass;
            }
        } else {
            for (int x = 0; x < W; ++x) {
                const int32_t pass = sum[x] >= d;
                d0[x] = pass;
                count += pass;
            }
        }
    }
    return count;
}

}  // namespace

// Where the mask is empty every mode gives 0 (d >= 1, or the pixel itself
// must be set), so only the box of set pixels widened by the radii is
// filtered. The box's edge pixels, repeated outwards, are either the image's
// own border or 0 like everything beyond them: the result is the same as over
// the whole image.
int KL_GrowOrShrink(const int32_t* src, int32_t* dst, int32_t* work, int rx, int ry, int W, int H, int mode)
{
    if (W <= 0 || H <= 0)
        return 0;
    rx = rx < 0 ? 0 : rx;
    ry = ry < 0 ? 0 : ry;
    int32_t d;
    if (mode == 1)
        d = 1;
    else if (mode == 0)
        d = ((2 * rx + 1) * (2 * ry + 1)) / 3;
    else
        d = (2 * rx + 1) * (2 * ry + 1);

    int x0 = W, x1 = -1, y0 = H, y1 = -1;
    for (int y = 0; y < H; ++y) {
        const int32_t* row = src + static_cast<size_t>(y) * W;
        // Whether the row holds anything, in a loop without an early exit
        // (vectorised); then only its margins outside the box so far are searched.
        int32_t any = 0;
        for (int x = 0; x < W; ++x)
            any |= row[x];
        if (any == 0)
            continue;
        int first = 0;
        while (first < x0 && row[first] == 0)
            ++first;
        x0 = first;
        int last = W - 1;
        while (last > x1 && row[last] == 0)
            --last;
        x1 = last;
        y0 = y0 < H ? y0 : y;
        y1 = y;
    }
    if (y1 < 0) {
        std::memset(dst, 0, static_cast<size_t>(W) * H * sizeof(int32_t));
        return 0;
    }
    x0 = x0 - rx > 0 ? x0 - rx : 0;
    y0 = y0 - ry > 0 ? y0 - ry : 0;
    x1 = x1 + rx < W - 1 ? x1 + rx : W - 1;
    y1 = y1 + ry < H - 1 ? y1 + ry : H - 1;
    // Every pixel of the box is written below: only those around it are cleared.
    std::memset(dst, 0, static_cast<size_t>(y0) * W * sizeof(int32_t));
    std::memset(dst + static_cast<size_t>(y1 + 1) * W, 0, static_cast<size_t>(H - 1 - y1) * W * sizeof(int32_t));
    for (int y = y0; y <= y1; ++y) {
        int32_t* row = dst + static_cast<size_t>(y) * W;
        std::memset(row, 0, static_cast<size_t>(x0) * sizeof(int32_t));
        std::memset(row + x1 + 1, 0, static_cast<size_t>(W - 1 - x1) * sizeof(int32_t));
    }
    const size_t at = static_cast<size_t>(y0) * W + x0;
    return boxMorphology(src + at, dst + at, work + at, rx, ry, x1 - x0 + 1, y1 - y0 + 1, static_cast<size_t>(W), d,
                         mode);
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
