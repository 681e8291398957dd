// Where every sensor pixel's viewing ray meets the platform plane, kept per
// pixel so later code compares depths by table look-up.
#include "sensors/kl_sensor_cluster.h"

#include "config/kl_config.h"
#include "sensors/kl_cam_view.h"
#include "utilities/kl_log.h"
#include "utilities/kl_number_text.h"

#include <cmath>

namespace {

// Rounds halves upwards for either sign: 2.5 gives 3 and -2.5 gives -2, where std::round would
// give -3.
double nearest(double v)
{
    return std::floor(v + 0.5);
}

}  // namespace

// Casts each pixel's ray onto the plane at world height `height`, moves the hit point into the
// reference view's coordinates and keeps it if it lies near the work area. Every call rebuilds the
// tables and the coverage from the current views.
void KL_SensorCluster::computePlatformDepthInSensorCS(KL_Config& config, float height)
{
    BOOST_LOG_TRIVIAL(debug) << "Platform points pre-computations...";
    if (!referenceView) {
        BOOST_LOG_TRIVIAL(error) << "No reference view to compute the platform depth with";
        return;
    }
    const auto& doc = config.m_config;
    bool readable = true;
    auto geti = [&doc, &readable](const char* key) {
        int v = 0;
        // The parse stands before the && so that it runs for every key, and one failure sticks. A
        // missing key counts as 0.
        readable = KL_parseInt(doc.get<std::string>(key, "0"), v) && readable;
        return static_cast<float>(v);
    };
    const float waCx = geti("Configuration.UnprotectedParameters.WorkAreaMM.Cx");
    const float waCy = geti("Configuration.UnprotectedParameters.WorkAreaMM.Cy");
    const float waW = geti("Configuration.UnprotectedParameters.WorkAreaMM.W");
    const float waH = geti("Configuration.UnprotectedParameters.WorkAreaMM.H");
    const float zoiCx = geti("Configuration.UnprotectedParameters.ZoneOfInterestMM.Cx");
    const float zoiCy = geti("Configuration.UnprotectedParameters.ZoneOfInterestMM.Cy");
    const float zoiW = geti("Configuration.UnprotectedParameters.ZoneOfInterestMM.W");
    const float zoiH = geti("Configuration.UnprotectedParameters.ZoneOfInterestMM.H");
    float depthMax = 0;
    // Returns before anything is changed, so earlier tables survive unreadable settings.
    if (!KL_parseFloat(doc.get<std::string>("Configuration.ProtectedParameters.DepthMax", "4500"), depthMax) ||
        !readable) {
        BOOST_LOG_TRIVIAL(error) << "Failed to read the platform settings: the work area, the zone of interest or "
                                    "DepthMax is not a number";
        return;
    }

    const KL_CamView* ref = referenceView.get();
    platformTables.resize(sensorCount > 0 ? sensorCount : 0);
    platformCoverage.assign(static_cast<size_t>(ref->width) * ref->height, 0);

    // 0.55 instead of a half widens the work area by a tenth: a W of 1000 accepts points up to 550
    // from Cx.
    const double waHx = 0.55 * waW, waHy = 0.55 * waH;
    const double zoiHx = 0.5 * zoiW, zoiHy = 0.5 * zoiH;
    const float* Rr = ref->orientation;
    const float* tr = ref->location;
    const double fref = ref->focLength;

    for (int s = 0; s < sensorCount; ++s) {
        KL_CamView* view = views[s].get();
        const int w = view->width, h = view->height;
        const size_t plane = static_cast<size_t>(w) * h;
        // Four planes one after the other: X, Y, Z and the distance along the ray. Pixels skipped
        // below keep 0.
        platformTables[s].assign(plane * 4, 0);
        int32_t* table = platformTables[s].data();
        const float* R = view->orientation;
        const float* t = view->location;
        for (size_t i = 0; i < plane; ++i) {
            float x = static_cast<float>(i % w);
            float y = static_cast<float>(i / w);
            view->undistortPoint(&x, &y, static_cast<int>(i), true);
            // Solves world z = height for the depth along the ray. A camera at 3000 looking
            // straight down (R[8] = -1) at height 0 gets -3000 / -1 = 3000 at its centre. A ray
            // parallel to the plane gives no finite depth and is skipped.
            const double depth = (height - t[2]) / (R[6] * x + R[7] * y + R[8]);
            if (!std::isfinite(depth))
                continue;
            const double p[3] = {x * depth, y * depth, depth};
            double P[3], q[3];
            for (int r = 0; r < 3; ++r)
                P[r] = R[r * 3] * p[0] + R[r * 3 + 1] * p[1] + R[r * 3 + 2] * p[2] + t[r];
            // Indexing Rr by columns applies its transpose, the inverse of a rotation, and so
            // takes the world point into reference coordinates.
            for (int c = 0; c < 3; ++c)
                q[c] = Rr[c] * (P[0] - tr[0]) + Rr[3 + c] * (P[1] - tr[1]) + Rr[6 + c] * (P[2] - tr[2]);
            if (std::fabs(q[0] - waCx) > waHx || std::fabs(q[1] - waCy) > waHy)
                continue;
            table[i] = static_cast<int32_t>(nearest(p[0]));
            table[plane + i] = static_cast<int32_t>(nearest(p[1]));
            table[2 * plane + i] = static_cast<int32_t>(nearest(p[2]));
            // One scale, fref / tr[2], serves all points: with 500 / 2500 a point 250 to the side
            // lands 50 pixels from the centre.
            const double u = nearest(q[0] * fref / tr[2] + ref->cx);
            const double v = nearest(q[1] * fref / tr[2] + ref->cy);
            // The negated form also turns away NaN, which must not reach the index below. The
            // pixel keeps its X, Y and Z but has no distance.
            if (!(u >= 0 && u < ref->width && v >= 0 && v < ref->height))
                continue;
            // Counts pixels of all sensors together, so a single sensor can add more than 1 to a
            // cell.
            if (depth < depthMax)
                platformCoverage[static_cast<size_t>(v) * ref->width + static_cast<size_t>(u)] += 1;
            // Stores the length of the ray, not its depth: (300, 400, 1200) gives 1300. It stays 0
            // outside the zone of interest.
            if (std::fabs(q[0] - zoiCx) <= zoiHx && std::fabs(q[1] - zoiCy) <= zoiHy)
                table[3 * plane + i] =
                    static_cast<int32_t>(nearest(std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2])));
        }
    }
}
