#include "sensors/kl_calib_paths.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <deque>
#include <map>

namespace {

// ---- Path sets ----

cv::Mat meanOf(const cv::Mat& sum, size_t count)
{
    return count ? cv::Mat(sum / static_cast<double>(count)) : sum.clone();
}

}  // namespace

KL_PathSets KL_AllSimplePaths(const Graph& graph)
{
    const int N = graph.m_nodeCount, F = graph.m_frameCount;
    KL_PathSets P(N, std::vector<std::vector<std::vector<int>>>(N));
    for (int s = 0; s < N; ++s)
        for (int d = 0; d < F; ++d) {
            if (s < F && s >= d)
                continue;  // the means use frame to later frame and camera to frame only
            std::vector<bool> visited(N, false);
            std::vector<int> path(N, 0);
            int length = 0;
            graph.getAllPathsFromTo(s, d, visited, path, length, P[s][d]);
        }
    return P;
}

KL_PathSets KL_AllShortestPaths(const Graph& graph)
{
    const int N = graph.m_nodeCount;
    KL_PathSets P(N, std::vector<std::vector<std::vector<int>>>(N));
    for (int s = 0; s < N; ++s) {
        std::vector<int> distance(N, INT_MAX);
        distance[s] = 0;
        std::deque<std::vector<int>> queue;
        queue.push_back({s});
        while (!queue.empty()) {
            std::vector<int> path = std::move(queue.front());
            queue.pop_front();
            const int l = path.back();
            for (int n : graph.m_adjacency[l]) {
                if (distance[n] > distance[l]) {
                    std::vector<int> longer = path;
                    longer.push_back(n);
                    P[s][n].push_back(longer);
                    queue.push_back(std::move(longer));
                    distance[n] = distance[l] + 1;
                }
            }
        }
    }
    return P;
}

void KL_PathSetMeans(const Graph& graph, const KL_PoseTable& poses, const KL_PathSets& P, KL_PathMeans& means)
{
    const int F = graph.m_frameCount, V = graph.m_viewCount;
    auto& B = means.boards;
    B.assign(F, std::vector<KL_CalibTransform>(F));
    for (int i = 0; i < F; ++i)
        for (int j = i + 1; j < F; ++j) {
            const auto& paths = P[i][j];
            if (paths.empty())
                continue;
            cv::Mat sumR = cv::Mat::zeros(3, 3, CV_64F), sumT = cv::Mat::zeros(3, 1, CV_64F);
            for (const auto& path : paths) {
                cv::Mat R = cv::Mat::eye(3, 3, CV_64F), T = cv::Mat::zeros(3, 1, CV_64F);
                for (size_t k = 1; k + 1 < path.size(); k += 2) {
                    const int a = path[k - 1], v = path[k] - F, b = path[k + 1];
                    const KL_CalibTransform& pa = poses[v][a];
                    const KL_CalibTransform& pb = poses[v][b];
                    cv::Mat Rs = pb.m_rotation * pa.m_invRotation;
                    cv::Mat Ts = pb.m_rotation * pa.m_invTranslation + pb.m_translation;
                    T = Rs * T + Ts;
                    R = Rs * R;
                }
                sumR += R;
                sumT += T;
            }
            B[i][j] = KL_CalibTransform(meanOf(sumR, paths.size()), meanOf(sumT, paths.size()));
            B[j][i] = KL_CalibTransform(B[i][j].m_invRotation, B[i][j].m_invTranslation);
        }

    auto& C = means.cameras;
    C.assign(V, std::vector<KL_CalibTransform>(F));
    for (int v = 0; v < V; ++v)
        for (int f = 0; f < F; ++f) {
            const auto& paths = P[F + v][f];
            if (paths.empty())
                continue;
            cv::Mat sumR = cv::Mat::zeros(3, 3, CV_64F), sumT = cv::Mat::zeros(3, 1, CV_64F);
            for (const auto& path : paths) {
                const int f1 = path[1];
                const KL_CalibTransform& b = B[f1][f];
                const KL_CalibTransform& p = poses[v][f1];
                sumR += b.m_rotation * p.m_rotation;
                sumT += b.m_rotation * p.m_translation + b.m_translation;
            }
            C[v][f] = KL_CalibTransform(meanOf(sumR, paths.size()), meanOf(sumT, paths.size()));
        }
}

// ---- Path sums without the paths ----
//
// A path from frame i runs i, v1, f1, v2, f2, ..., vk, j through distinct
// cameras v and distinct frames. Its transform is
//   pose(vk, j) E(v(k-1), vk, f(k-1)) ... E(v1, v2, f1) inverse(pose(v1, i))
// with E(v, w, f) = inverse(pose(w, f)) pose(v, f), camera v to camera w as
// frame f measured them: every frame position contributes a factor of its
// own. Summed over all choices of cameras and frames with the frames
// required distinct, by inclusion and exclusion over the ways positions may
// share a frame: a partition of the positions into blocks counts with
// weight prod over blocks (-1)^(size-1) (size-1)!, and its sum lets every
// block take any frame. The sums run forwards position by position, keyed
// by the cameras used, the last camera and the blocks still open (frame and
// size; at most two, since at most five positions).

namespace {

// A sum of transforms in homogeneous form: n is the sum of the weights.
struct Affine {
    double R[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    double T[3] = {0, 0, 0};
    double n = 0;
};

Affine affineOf(const cv::Mat& R, const cv::Mat& T)
{
    Affine a;
    for (int k = 0; k < 9; ++k)
        a.R[k] = R.at<double>(k / 3, k % 3);
    for (int k = 0; k < 3; ++k)
        a.T[k] = T.at<double>(k);
    a.n = 1;
    return a;
}

// a after b
Affine operator*(const Affine& a, const Affine& b)
{
    Affine c;
    for (int r = 0; r < 3; ++r) {
        for (int col = 0; col < 3; ++col)
            c.R[r * 3 + col] = a.R[r * 3] * b.R[col] + a.R[r * 3 + 1] * b.R[3 + col] + a.R[r * 3 + 2] * b.R[6 + col];
        c.T[r] = a.R[r * 3] * b.T[0] + a.R[r * 3 + 1] * b.T[1] + a.R[r * 3 + 2] * b.T[2] + a.T[r] * b.n;
    }
    c.n = a.n * b.n;
    return c;
}

void addScaled(Affine& sum, double w, const Affine& a)
{
    for (int k = 0; k < 9; ++k)
        sum.R[k] += w * a.R[k];
    for (int k = 0; k < 3; ++k)
        sum.T[k] += w * a.T[k];
    sum.n += w * a.n;
}

void addScaled(double& sum, double w, double a)
{
    sum += w * a;
}

// The graph's accepted detections, indexed by camera and frame.
struct Detections {
    int F = 0, V = 0;
    std::vector<uint32_t> viewsOf;           // per frame: bit v when camera v saw it
    std::vector<std::vector<int>> framesOf;  // per camera: the frames it saw
    std::vector<std::vector<int>> common;    // [v * V + w]: frames both saw

    explicit Detections(const Graph& graph) : F(graph.m_frameCount), V(graph.m_viewCount)
    {
        viewsOf.assign(F, 0);
        framesOf.assign(V, {});
        for (int f = 0; f < F; ++f)
            for (int node : graph.m_adjacency[f]) {
                const int v = node - F;
                if (!(viewsOf[f] & (1u << v))) {
                    viewsOf[f] |= 1u << v;
                    framesOf[v].push_back(f);
                }
            }
        common.assign(static_cast<size_t>(V) * V, {});
        for (int v = 0; v < V; ++v)
            for (int w = 0; w < V; ++w)
                if (v != w)
                    for (int f : framesOf[v])
                        if (viewsOf[f] & (1u << w))
                            common[v * V + w].push_back(f);
    }
    bool saw(int v, int f) const { return (viewsOf[f] >> v) & 1u; }
};

// Factors of the transform sums.
struct Transforms {
    const Detections& d;
    std::vector<Affine> pose, inverse, step;  // [v * F + f], step [(v * V + w) * F + f]

    Transforms(const Detections& det, const KL_PoseTable& poses) : d(det)
    {
        const int F = d.F, V = d.V;
        pose.resize(static_cast<size_t>(V) * F);
        inverse.resize(pose.size());
        for (int v = 0; v < V; ++v)
            for (int f : d.framesOf[v]) {
                pose[v * F + f] = affineOf(poses[v][f].m_rotation, poses[v][f].m_translation);
                inverse[v * F + f] = affineOf(poses[v][f].m_invRotation, poses[v][f].m_invTranslation);
            }
        step.resize(static_cast<size_t>(V) * V * F);
        for (int v = 0; v < V; ++v)
            for (int w = 0; w < V; ++w)
                if (v != w)
                    for (int f : d.common[v * V + w])
                        step[(v * V + w) * F + f] = inverse[w * F + f] * pose[v * F + f];
    }
    const Affine& first(int v, int i) const { return inverse[v * d.F + i]; }
    const Affine& through(int v, int w, int f) const { return step[(v * d.V + w) * d.F + f]; }
    const Affine& last(int v, int j) const { return pose[v * d.F + j]; }
};

// Factors of the path counts.
struct Counts {
    double first(int, int) const { return 1.0; }
    double through(int, int, int) const { return 1.0; }
    double last(int, int) const { return 1.0; }
};

// Up to two open blocks (frame, size), sorted, packed into a key.
struct Open {
    int n = 0;
    int frame[2] = {0, 0};
    int size[2] = {0, 0};

    uint64_t key() const
    {
        uint64_t k = static_cast<uint64_t>(n);
        for (int b = 0; b < n; ++b)
            k |= (static_cast<uint64_t>(frame[b]) << 3 | static_cast<uint64_t>(size[b])) << (2 + 31 * b);
        return k;
    }
    static Open of(uint64_t k)
    {
        Open o;
        o.n = static_cast<int>(k & 3);
        for (int b = 0; b < o.n; ++b) {
            const uint64_t v = (k >> (2 + 31 * b)) & 0x7fffffffULL;
            o.frame[b] = static_cast<int>(v >> 3);
            o.size[b] = static_cast<int>(v & 7);
        }
        return o;
    }
    Open with(int f, int s) const
    {
        Open o = *this;
        o.frame[o.n] = f;
        o.size[o.n] = s;
        ++o.n;
        if (o.n == 2 && (o.frame[1] < o.frame[0] || (o.frame[1] == o.frame[0] && o.size[1] < o.size[0]))) {
            std::swap(o.frame[0], o.frame[1]);
            std::swap(o.size[0], o.size[1]);
        }
        return o;
    }
    Open without(int b) const
    {
        Open o;
        for (int k = 0; k < n; ++k)
            if (k != b)
                o = o.with(frame[k], size[k]);
        return o;
    }
};

int bits(uint32_t x)
{
    int n = 0;
    for (; x; x &= x - 1)
        ++n;
    return n;
}

// Sums over the simple paths from frame `source` through the cameras in
// `allowed` of the factors' products, per destination frame.
template <class T, class Factors>
void sumsFrom(const Detections& d, const Factors& fx, int source, uint32_t allowed, std::vector<T>& out)
{
    const int V = d.V;
    out.assign(d.F, T());
    // buckets[S * V + v]: partial sums that used cameras S and stand at camera v.
    std::vector<std::map<uint64_t, T>> buckets(static_cast<size_t>(1u << V) * V);
    for (int v = 0; v < V; ++v)
        if ((allowed >> v & 1u) && d.saw(v, source))
            addScaled(buckets[(1u << v) * V + v][0], 1.0, T(fx.first(v, source)));

    // The closed single-frame choices of each camera pair, the source excluded.
    std::vector<T> through(static_cast<size_t>(V) * V, T());
    for (int v = 0; v < V; ++v)
        for (int w = 0; w < V; ++w)
            if (v != w)
                for (int f : d.common[v * V + w])
                    if (f != source)
                        addScaled(through[v * V + w], 1.0, T(fx.through(v, w, f)));

    std::vector<uint32_t> sets;
    for (uint32_t S = 1; S < (1u << V); ++S)
        if ((S & allowed) == S)
            sets.push_back(S);
    std::stable_sort(sets.begin(), sets.end(), [](uint32_t a, uint32_t b) { return bits(a) < bits(b); });

    for (uint32_t S : sets) {
        for (int v = 0; v < V; ++v) {
            const std::map<uint64_t, T>& here = buckets[S * V + v];
            for (const auto& entry : here) {
                const Open open = Open::of(entry.first);
                const T& M = entry.second;
                // End at a frame camera v saw.
                if (open.n == 0) {
                    for (int j : d.framesOf[v])
                        if (j != source)
                            addScaled(out[j], 1.0, T(fx.last(v, j)) * M);
                } else if (open.n == 1 && d.saw(v, open.frame[0])) {
                    addScaled(out[open.frame[0]], -open.size[0], T(fx.last(v, open.frame[0])) * M);
                }
                // Go on to camera w through a frame both saw.
                for (int w = 0; w < V; ++w) {
                    if (!(allowed >> w & 1u) || (S >> w & 1u) || d.common[v * V + w].empty())
                        continue;
                    const uint32_t S2 = S | (1u << w);
                    const int remaining = bits(allowed & ~S2) + 1;  // positions still to come
                    std::map<uint64_t, T>& next = buckets[S2 * V + w];
                    if (open.n <= remaining)
                        addScaled(next[entry.first], 1.0, through[v * V + w] * M);
                    if (open.n < 2 && open.n + 1 <= remaining)
                        for (int f : d.common[v * V + w])
                            if (f != source)
                                addScaled(next[open.with(f, 1).key()], 1.0, T(fx.through(v, w, f)) * M);
                    for (int b = 0; b < open.n; ++b) {
                        const int f = open.frame[b];
                        if (!d.saw(v, f) || !d.saw(w, f))
                            continue;
                        const T joined = T(fx.through(v, w, f)) * M;
                        if (open.n <= remaining) {
                            Open grown = open.without(b).with(f, open.size[b] + 1);
                            addScaled(next[grown.key()], -open.size[b], joined);
                        }
                        addScaled(next[open.without(b).key()], -open.size[b], joined);
                    }
                }
            }
        }
    }
}

cv::Mat rotationOf(const Affine& a, double scale)
{
    cv::Mat R(3, 3, CV_64F);
    for (int k = 0; k < 9; ++k)
        R.at<double>(k / 3, k % 3) = a.R[k] * scale;
    return R;
}

cv::Mat translationOf(const Affine& a, double scale)
{
    return (cv::Mat_<double>(3, 1) << a.T[0] * scale, a.T[1] * scale, a.T[2] * scale);
}

}  // namespace

void KL_SimplePathMeans(const Graph& graph, const KL_PoseTable& poses, KL_PathMeans& means)
{
    const Detections d(graph);
    const int F = d.F, V = d.V;
    const uint32_t all = (1u << V) - 1;
    const Transforms transforms(d, poses);

    auto& B = means.boards;
    B.assign(F, std::vector<KL_CalibTransform>(F));
    std::vector<Affine> sums;
    for (int i = 0; i < F; ++i) {
        sumsFrom(d, transforms, i, all, sums);
        for (int j = i + 1; j < F; ++j) {
            if (sums[j].n < 0.5)  // no path
                continue;
            B[i][j] = KL_CalibTransform(rotationOf(sums[j], 1.0 / sums[j].n), translationOf(sums[j], 1.0 / sums[j].n));
            B[j][i] = KL_CalibTransform(B[i][j].m_invRotation, B[i][j].m_invTranslation);
        }
    }

    // Camera v reaches frame f through its own first frame f1 and then any
    // simple path from f1 to f that does not come back to v.
    auto& C = means.cameras;
    C.assign(V, std::vector<KL_CalibTransform>(F));
    const Counts counts;
    for (int v = 0; v < V; ++v) {
        std::vector<Affine> sum(F);
        std::vector<double> paths;
        for (int f1 : d.framesOf[v]) {
            sumsFrom(d, counts, f1, all & ~(1u << v), paths);
            paths[f1] = 1.0;  // the path that ends at its first frame
            const Affine first = affineOf(poses[v][f1].m_rotation, poses[v][f1].m_translation);
            for (int f = 0; f < F; ++f)
                if (paths[f] > 0.5)
                    addScaled(sum[f], paths[f], affineOf(B[f1][f].m_rotation, B[f1][f].m_translation) * first);
        }
        for (int f = 0; f < F; ++f)
            if (sum[f].n > 0.5)
                C[v][f] = KL_CalibTransform(rotationOf(sum[f], 1.0 / sum[f].n), translationOf(sum[f], 1.0 / sum[f].n));
    }
}
