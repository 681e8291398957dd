// Preparing the calibrator for a calibration run, and the radial lens fit of
// one calibration view from the depth camera's own 3-D points.
#include "sensors/kl_calibrator.h"
#include "sensors/kl_cam_view.h"
#include "sensors/kl_lens_fit.h"
#include "sensors/kl_sensor_cluster.h"
#include "utilities/kl_log.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Rebuilds the calibrator's views from the colour or the depth cameras, as calibrateFromColor
// selects, then hands over names, tracker and parameters. Without a calibrator there is nothing to
// prepare, and it still returns true.
bool KL_SensorCluster::initializeCalibration()
{
    BOOST_LOG_TRIVIAL(info) << "Initializing calibration across " << views.size() << " sensors";
    const int tracker = trackerIndex();
    const auto& sources = calibrateFromColor ? rgbViews : views;
    if (!calibrator)
        return true;
    // Has to come first: clear() also empties viewNames and calibParameters, which are filled
    // again below.
    calibrator->clear();  // also drops the calibration views

    // The three ring slots are the ones addFrame() uses for X, Y and Z; it adds a slot for each
    // grey image. The flag and score are reset after copyFrom(), so that nothing taken from the
    // source can pass for a result of this run.
    for (const auto& source : sources) {
        boost::property_tree::ptree tree = source->getPropertyTree();
        tree.put("DataType", "GRAY8");
        auto calib = std::make_unique<KL_CamView>(tree, 3);
        calib->copyFrom(source.get());
        calib->isCalibrated = false;
        calib->calibrationScore = 0.f;
        calib->fitRadiusClamp();
        calibrator->calibViews.push_back(std::move(calib));
    }
    for (size_t i = 0; i < sources.size(); ++i)
        calibrator->viewNames.push_back(sensorName(i));
    calibrator->viewCount = static_cast<int>(sources.size());
    calibrator->trackerIndex = tracker;
    calibrator->calibParameters = calibrationParameters;
    int minFrames = 4;
    try {
        // stoi reads leading digits, so "6 frames" gives 6; text without a number, or one too
        // large for an int, throws and leaves 4.
        minFrames = std::stoi(calibrationParameters.get<std::string>("MinNbFrames", "4"));
    } catch (const std::exception&) {
        BOOST_LOG_TRIVIAL(warning) << "MinNbFrames is not a number, using 4";
    }
    calibrator->minFrameCount = minFrames;
    // The default of 4 gives 3 here and a MinNbFrames of 2 gives 2, so this never exceeds
    // minFrameCount.
    calibrator->minGoodFrames = std::min(minFrames, 3);
    return true;
}

void KL_Calibrator::estimateRadialDistortion(KL_CamView* view)
{
    if (!view || view->ringLength() < 3) {
        BOOST_LOG_TRIVIAL(error) << "estimateRadialDistortion(): the view holds no depth planes";
        return;
    }
    // The camera's own points over the whole image: the lens bends most at
    // the image's edges, where the board's corners lie as often as not.
    const std::vector<KL_RaySample> samples = KL_RaySamplesFromPoints(
        view->frame(0).plane(0), view->frame(1).plane(0), view->frame(2).plane(0), view->width, view->height, 4);
    // Kept because the fit works on the view itself; the log below sets the old values against the
    // new.
    const float f = view->focLength, cx = view->cx, cy = view->cy;
    double worst = 0;
    if (!KL_FitLensToRays(*view, samples, true, &worst)) {
        BOOST_LOG_TRIVIAL(warning) << "estimateRadialDistortion(): " << samples.size()
                                   << " points do not tell the lens; it stays as it was";
        return;
    }
    BOOST_LOG_TRIVIAL(debug) << "OpenCV says: f = " << view->focLength << " versus " << f << " and (cx, cy) = ("
                             << view->cx << ", " << view->cy << ") versus (" << cx << ", " << cy << ")";
    BOOST_LOG_TRIVIAL(debug) << "estimateRadialDistortion(): " << samples.size() << " points, the worst " << worst
                             << " pixels off the fitted lens";
}
