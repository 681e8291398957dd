// Checks every sensor's calibration against the floor it sees: the measured
// distances in the middle of the image against the distances the platform
// tables expect, and a plane fitted to the measured floor to tell a camera
// that moved from one whose distances are merely offset.
#include "sensors/kl_sensor_cluster.h"

#include "config/kl_config.h"
#include "config/kl_model_settings.h"
#include "sensors/kl_cam_view.h"
#include "utilities/kl_log.h"
#include "utilities/kl_number_text.h"
#include "utilities/kl_paths.h"
#include "utilities/kl_files.h"
#include "utilities/kl_socket_io.h"
#include "utilities/kl_text.h"

#include <opencv2/core.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>

namespace {

const char* const kReportPath = "/dev/shm/karlon/calReport.csv";

// Expected floor distances above this are too far to judge (mm).
const int kMaxFloorDistance = 3700;
const int kMinAmplitude = 50;
const double kMinSamples = 100;

// Sums over the pixels taken as floor, in double precision.
struct FloorSums {
    double n = 0, e = 0, e2 = 0;
    double x = 0, y = 0, z = 0, xx = 0, yy = 0, zz = 0, xy = 0, xz = 0, yz = 0;

    void add(double X, double Y, double Z, double err)
    {
        n += 1;
        e += err;
        e2 += err * err;
        x += X;
        y += Y;
        z += Z;
        xx += X * X;
        yy += Y * Y;
        zz += Z * Z;
        xy += X * Y;
        xz += X * Z;
        yz += Y * Z;
    }
};

// The middle ninth of the sensor's frame in the given slot against its
// expected floor distances (plane 3 of its platform table).
FloorSums sumFloor(const KL_CamView& view, const int32_t* table, int frameIndex, float tolerance)
{
    FloorSums s;
    const KL_FrameView frame = view.ringFrame(frameIndex);
    if (frame.empty() || frame.channels() != 5 || frame.width() != view.width || frame.height() != view.height)
        return s;
    const int w = frame.width(), h = frame.height();
    const int32_t* X = frame.plane(0);
    const int32_t* Y = frame.plane(1);
    const int32_t* Z = frame.plane(2);
    const int32_t* A = frame.plane(3);
    const int32_t* M = table + 3 * frame.size().pixels();
    for (int r = h / 3; r < 2 * h / 3; ++r) {
        for (int c = w / 3; c < 2 * w / 3; ++c) {
            const size_t i = static_cast<size_t>(r) * w + c;
            if (M[i] == 0 || Z[i] == 0 || A[i] < kMinAmplitude || M[i] > kMaxFloorDistance)
                continue;
            const double x = X[i], y = Y[i], z = Z[i];
            const double err = std::sqrt(x * x + y * y + z * z) - M[i];
            if (std::fabs(err) > M[i] * static_cast<double>(tolerance))
                continue;  // not the floor
            s.add(x, y, z, err);
        }
    }
    return s;
}

std::string fixed1(double v)
{
    return KL_floatToFixedStr(static_cast<float>(v), 0.1f);
}

std::string fixed2(double v)
{
    return KL_floatToFixedStr(static_cast<float>(v), 0.01f);
}

// Appends one row to the report, the header first into an empty file. The
// lock spans the size check and the write, so concurrent callers neither
// interleave rows nor both write the header.
void appendReportRow(const std::string& path, const std::string& header, const std::string& row)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    struct stat st {};
    const bool ok = fd >= 0 && KL_lockFor(fd, std::chrono::seconds(1)) && ::fstat(fd, &st) == 0 &&
                    KL_writeAll(fd, st.st_size == 0 ? header + row : row);
    if (!ok)
        BOOST_LOG_TRIVIAL(error) << "Failed to append to " << path << ": " << std::strerror(errno);
    if (fd >= 0)
        ::close(fd);  // releases the lock
}

}  // namespace

bool KL_SensorCluster::platformTablesFit() const
{
    if (platformTables.empty() || platformTables.size() != static_cast<size_t>(sensorCount))
        return false;
    for (int i = 0; i < sensorCount; ++i) {
        if (platformTables[i].size() != static_cast<size_t>(views[i]->width) * views[i]->height * 4)
            return false;
    }
    return true;
}

bool KL_SensorCluster::monitorCalibration(KL_Config& config, bool adjustDepthBias, int frameIndex, float* meanError,
                                          float* errorSpread, bool verbose)
{
    if (meanError)
        *meanError = 0.f;
    if (errorSpread)
        *errorSpread = 0.f;
    const KL_MonitorSettings settings = KL_MonitorSettingsOf(config);
    const float tol = settings.floorTolerance, thr = settings.calErrorThresh;
    if (!settings.valid) {
        BOOST_LOG_TRIVIAL(error) << "Invalid FloorTolerance or CalErrorThresh: the calibration cannot be checked";
        return false;
    }
    if (sensorCount <= 0) {
        BOOST_LOG_TRIVIAL(error) << "No sensor to check the calibration of";
        return false;
    }

    std::ostringstream header, report;
    header << "timeStamp";
    for (int i = 0; i < sensorCount; ++i) {
        const int id = sensorIds[i];
        header << ", meanE" << id << ", stdE" << id << ", stdFit" << id << ", depthBias" << id;
    }
    header << "\n";
    const uint64_t stamp = views[0]->ringFrame(frameIndex).stampUs();
    report << stamp / 1000000;

    // Tables computed for other sensors or image sizes are stale as well.
    if (!platformTablesFit())
        computePlatformDepthInSensorCS(config, 0.f);
    if (!platformTablesFit()) {
        BOOST_LOG_TRIVIAL(error) << "No platform depth tables: the calibration cannot be checked";
        return false;
    }

    bool result = true;
    float worstMean = 0.f, worstSpread = 0.f;
    for (int i = 0; i < sensorCount; ++i) {
        KL_CamView& view = *views[i];
        const FloorSums s = sumFloor(view, platformTables[i].data(), frameIndex, tol);
        if (s.n < kMinSamples) {
            BOOST_LOG_TRIVIAL(warning) << "Not enough reliable depth data to estimate normal for sensor# " << i;
            report << ",,,,";  // empty fields keep the other sensors under their headers
            continue;
        }
        const float mean = static_cast<float>(s.e / s.n);
        const float spread = static_cast<float>(std::sqrt(std::max(0.0, s.e2 / s.n - double(mean) * mean)));
        if (std::fabs(mean) > std::fabs(worstMean)) {
            worstMean = mean;
            worstSpread = spread;
        }

        // Least-squares plane Z = aX + bY + c through the floor points.
        const cv::Matx33d A(s.xx, s.xy, s.x, s.xy, s.yy, s.y, s.x, s.y, s.n);
        const cv::Vec3d B(s.xz, s.yz, s.z);
        const cv::Vec3d p = A.inv(cv::DECOMP_LU) * B;
        const double residual = p.dot(A * p) - 2.0 * p.dot(B) + s.zz;
        const float fitSpread = static_cast<float>(std::sqrt(std::max(0.0, residual) / s.n));

        if (verbose)
            BOOST_LOG_TRIVIAL(debug) << "Sensor#" << i << " mounted at "
                                     << static_cast<long long>(std::floor(s.z / s.n)) << "mm: Err = " << fixed1(mean)
                                     << " +/-" << fixed1(spread) << " mm; stdFit +/- " << fixed1(fitSpread) << " mm";
        report << ", " << fixed1(mean) << ", " << fixed1(spread) << ", " << fixed1(fitSpread) << ", "
               << fixed1(view.depthBias);

        if (spread > 3.f * fitSpread) {
            // The errors spread far more than the floor points scatter around
            // their own plane: the floor is tilted in the camera's eyes.
            const cv::Vec3d nf(p[0], p[1], -1.0);
            const cv::Vec3d ne(view.orientation[6], view.orientation[7], view.orientation[8]);
            const double c = nf.dot(ne) / (cv::norm(nf) * cv::norm(ne));
            const double angle = std::acos(std::max(-1.0, std::min(1.0, c)));
            cv::Vec3d axis = nf.cross(ne);
            if (cv::norm(axis) > 0)
                axis = cv::normalize(axis);
            BOOST_LOG_TRIVIAL(warning) << "It appears to have moved by " << fixed1(angle * 57.296)
                                       << " deg(s) around Cam axis : " << fixed2(axis[0]) << " " << fixed2(axis[1])
                                       << " " << fixed2(axis[2]);
            result = false;
        } else if (adjustDepthBias) {
            const float step = std::fabs(mean) > std::fabs(view.depthBias) ? mean : 0.2f * mean;
            view.depthBias += step;
            if (std::fabs(view.depthBias) > thr)
                result = false;
        } else if (std::fabs(mean) > thr) {
            result = false;
        }
    }
    report << "\n";

    // A report that cannot be written loses the row; the check stands.
    appendReportRow(KL_Path(kReportPath), header.str(), report.str());

    if (adjustDepthBias)
        saveToConfig(config);
    if (meanError)
        *meanError = worstMean;
    if (errorSpread)
        *errorSpread = worstSpread;
    return result;
}
