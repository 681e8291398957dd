// Preparing the calibrator for a calibration run, and the radial lens fit of
// one calibration view from the depth camera's own 3-D points.
#include "sensors/kl_calibrator.h"
#include "sensors/kl_cam_view.h"
#include "sensors/kl_sensor_cluster.h"
#include "utilities/kl_log.h"

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <string>

bool KL_SensorCluster::initializeCalibration()
{
    BOOST_LOG_TRIVIAL(info) << "Initializing calibration across " << views.size() << " sensors";
    const int tracker = trackerIndex();
    const std::vector<KL_CamView*>& sources = calibrateFromColor ? rgbViews : views;
    if (!calibrator)
        return true;
    calibrator->clear();  // also deletes the calibration views

    for (const KL_CamView* source : sources) {
        boost::property_tree::ptree tree = source->getPropertyTree();
        tree.put("DataType", "GRAY8");
        KL_CamView* calib = new KL_CamView(tree, 3);
        calib->copyFrom(source);
        calib->isCalibrated = false;
        calib->calibrationScore = 0.f;
        calib->fitRadiusClamp();
        calibrator->calibViews.push_back(calib);
    }
    calibrator->viewCount = static_cast<int>(sources.size());
    calibrator->trackerIndex = tracker;
    calibrator->calibParameters = calibrationParameters;
    int minFrames = 4;
    try {
        minFrames = std::stoi(calibrationParameters.get<std::string>("MinNbFrames", "4"));
    } catch (const std::exception&) {
        BOOST_LOG_TRIVIAL(warning) << "MinNbFrames is not a number, using 4";
    }
    calibrator->minFrameCount = minFrames;
    calibrator->minGoodFrames = std::min(minFrames, 3);
    return true;
}

void KL_Calibrator::estimateRadialDistortion(KL_CamView* view)
{
    if (!view || !view->frameBuffer || view->frameBuffer->nFrames < 3) {
        BOOST_LOG_TRIVIAL(error) << "estimateRadialDistortion(): the view holds no depth planes";
        return;
    }
    const int w = view->width, h = view->height;
    const size_t plane = static_cast<size_t>(w) * h;
    const int32_t* X = view->frameBuffer->frames[0];
    const int32_t* Y = view->frameBuffer->frames[1];
    const int32_t* Z = view->frameBuffer->frames[2];

    std::vector<std::vector<cv::Point3f>> objectPoints(1);
    std::vector<std::vector<cv::Point2f>> imagePoints(1);
    // The column range comes from the height as well; columns past the image are skipped.
    for (int r = h / 4; r < 3 * h / 4; r += 10) {
        for (int c = h / 4; c < 3 * h / 4 && c < w; c += 10) {
            const size_t i = static_cast<size_t>(r) * w + c;
            if (i >= plane || Z[i] == 0)
                continue;
            const float k = 1000.f / static_cast<float>(Z[i]);
            objectPoints[0].emplace_back(X[i] * k, Y[i] * k, 1000.f);
            imagePoints[0].emplace_back(static_cast<float>(c), static_cast<float>(r));
        }
    }

    cv::Mat K = view->cameraMatrix.clone();
    cv::Mat D = cv::Mat::zeros(1, 8, CV_64F);
    std::vector<cv::Mat> rvecs, tvecs;
    const int flags = cv::CALIB_USE_INTRINSIC_GUESS | cv::CALIB_FIX_ASPECT_RATIO | cv::CALIB_FIX_PRINCIPAL_POINT |
                      cv::CALIB_ZERO_TANGENT_DIST | cv::CALIB_FIX_FOCAL_LENGTH | cv::CALIB_FIX_K3 | cv::CALIB_FIX_K4 |
                      cv::CALIB_FIX_K5 | cv::CALIB_FIX_K6;
    cv::calibrateCamera(objectPoints, imagePoints, cv::Size(w, h), K, D, rvecs, tvecs, flags,
                        cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.0001));

    const double fx = K.at<double>(0, 0), fy = K.at<double>(1, 1);
    const double fcx = K.at<double>(0, 2), fcy = K.at<double>(1, 2);
    BOOST_LOG_TRIVIAL(debug) << "OpenCV says: f = " << fx << " versus " << view->focLength << " and (cx, cy) = (" << fcx
                             << ", " << fcy << ") versus (" << view->cx << ", " << view->cy << ")";
    const double* d = D.ptr<double>(0);
    view->setDistortionModel(static_cast<float>(d[0]), static_cast<float>(d[1]), 0, 0, 0, 0, 0, 0);
    view->setIntrinsics(static_cast<float>((fx + fy) / 2), static_cast<float>(fcx), static_cast<float>(fcy));
}
