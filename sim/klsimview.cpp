// klsimview: renders a scene file to pictures of what each camera sees, the
// amplitude in grey and the range colour-coded (near red, far blue, black
// without a distance).
#include "sim/kl_sim_scene_file.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int usage()
{
    // Returns the exit status, so that main can end with return usage().
    std::fprintf(stderr,
                 "usage: klsimview <scene.json> <output folder> [--time <s>] [--frames <first>-<last>] "
                 "[--camera <index>]\n"
                 "Writes <camera>_f<frame>_amplitude.png and <camera>_f<frame>_depth.png per camera and frame:\n"
                 "the frame taken at the given time (default 0), or every frame of the range.\n");
    return 2;
}

bool parseNumber(const char* s, double& out)
{
    char* end = nullptr;
    out = std::strtod(s, &end);
    // end == s means no number was found; anything left at *end means text after it.
    return end != s && *end == '\0' && std::isfinite(out);
}

bool write(const std::string& path, const cv::Mat& image)
{
    // imwrite can fail in two ways, by returning false or by throwing; both end in a message and
    // false.
    try {
        if (cv::imwrite(path, image))
            return true;
    } catch (const cv::Exception& e) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), e.what());
        return false;
    }
    std::fprintf(stderr, "%s: cannot be written\n", path.c_str());
    return false;
}

bool picture(const KL_SimRig& rig, int cam, int64_t frame, const std::string& folder)
{
    const KL_SimCamera& c = rig.cameras[cam];
    // The values come plane by plane: with n pixels, x starts at 0, y at n, z at 2 * n and the
    // amplitude at 3 * n.
    std::vector<int32_t> planes(rig.frameValues(cam));
    if (!rig.renderXyzif(cam, frame, planes.data()))
        return false;
    const int w = c.width, h = c.height;
    const size_t n = static_cast<size_t>(w) * h;
    // Newly created images have no padding between rows, which lets the loops below use one flat
    // pixel index.
    cv::Mat amplitude(h, w, CV_8UC1), depth(h, w, CV_8UC3, cv::Scalar(0, 0, 0));
    std::vector<float> ranges(n, 0.f), valid;
    for (size_t i = 0; i < n; ++i) {
        // Clamped before the cast, as 300 would otherwise wrap round to 44.
        amplitude.data[i] = static_cast<uint8_t>(std::max(0, std::min(255, planes[3 * n + i])));
        // A z of 0 marks a pixel without a distance. The range is the straight line to the point,
        // not z: (300, 400, 1200) gives 1300.
        if (planes[2 * n + i] != 0) {
            const double x = planes[i], y = planes[n + i], z = planes[2 * n + i];
            ranges[i] = static_cast<float>(std::sqrt(x * x + y * y + z * z));
            valid.push_back(ranges[i]);
        }
    }
    if (!valid.empty()) {
        // Colours spread over the frame's ranges, a few outliers aside.
        std::sort(valid.begin(), valid.end());
        // Leaves out about a fiftieth at each end: of 1000 ranges, numbers 20 and 979 after
        // sorting set the scale. Keeping hi at least 1 above lo avoids dividing by zero when all
        // ranges are equal.
        const float lo = valid[valid.size() / 50], hi = std::max(valid[valid.size() - 1 - valid.size() / 50], lo + 1);
        cv::Mat scaled(h, w, CV_8UC1);
        // Reversed, since JET shows high values in red and near points are to be red. Ranges
        // beyond lo and hi take the end colours.
        for (size_t i = 0; i < n; ++i)
            scaled.data[i] =
                static_cast<uint8_t>(255 - std::max(0.f, std::min(255.f, (ranges[i] - lo) / (hi - lo) * 255)));
        cv::applyColorMap(scaled, depth, cv::COLORMAP_JET);
        // Pixels without a distance have range 0 and were coloured as the nearest; they are set
        // back to black.
        for (size_t i = 0; i < n; ++i)
            if (ranges[i] == 0.f)
                depth.at<cv::Vec3b>(static_cast<int>(i / w), static_cast<int>(i % w)) = cv::Vec3b(0, 0, 0);
    }
    const std::string name = c.name.empty() ? "camera" + std::to_string(cam) : c.name;
    const std::string base = folder + "/" + name + "_f" + std::to_string(frame);
    const KL_SimFrameTime when = rig.frameTime(cam, frame);
    std::printf("%s: frame %lld at %.3f s, %zu of %zu pixels with a distance\n", name.c_str(),
                static_cast<long long>(frame), when.sceneTime, valid.size(), n);
    return write(base + "_amplitude.png", amplitude) && write(base + "_depth.png", depth);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return usage();
    const std::string scene = argv[1], folder = argv[2];
    double time = 0.0;
    // -1 stands for not given: no frame range here, and every camera for the index below.
    long long first = -1, last = -1;
    int only = -1;
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        // Each option takes a value, so a last argument standing alone is an error.
        if (i + 1 >= argc)
            return usage();
        const char* v = argv[++i];
        double number = 0;
        if (a == "--time" && parseNumber(v, time)) {
            continue;
        } else if (a == "--frames" && std::sscanf(v, "%lld-%lld", &first, &last) == 2 && first <= last &&
                   last - first < 100000) {
            continue;
        } else if (a == "--camera" && parseNumber(v, number) && number >= 0 && number == std::floor(number)) {
            only = static_cast<int>(number);
            continue;
        }
        return usage();
    }

    KL_SimRig rig;
    std::string error;
    if (!KL_LoadSimScene(scene, rig, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (only >= static_cast<int>(rig.cameras.size())) {
        std::fprintf(stderr, "the scene has %zu cameras\n", rig.cameras.size());
        return 1;
    }
    bool ok = true;
    for (int cam = 0; cam < static_cast<int>(rig.cameras.size()); ++cam) {
        if (only >= 0 && cam != only)
            continue;
        // Asked per camera, so one scene time may give different frame numbers. A range overrides
        // the time and includes both ends: 0-9 writes ten frames.
        const int64_t from = first >= 0 ? first : rig.frameAt(cam, time);
        const int64_t to = first >= 0 ? last : from;
        // After a failure ok stays false, which also keeps the remaining cameras from being
        // rendered.
        for (int64_t f = from; f <= to && ok; ++f)
            ok = picture(rig, cam, f, folder);
    }
    return ok ? 0 : 1;
}
