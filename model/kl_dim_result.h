#pragma once
// One dimensioning result: the item's size in millimetres, its pose, the
// out-of-bounds bits, the dimensioners' flags, and its certified form (the
// Dimensions element) in the display unit rounded to the certified division.
#include "model/kl_certification.h"

#include <boost/property_tree/ptree.hpp>
#include <string>
#include <vector>

// Rounds a dimension to the certified division: mode 0 nearest (halves up),
// 1 upward after adding offset, -1 downward after taking offset off; any
// other mode gives 0.
float DimRound(float value, float step, int mode, float offset);

// Weighted mean of the values that agree within tolerance: drops the value
// farthest from the mean until the weighted deviation is below tolerance.
// Removes entries from both lists while it works.
float clusterDims(std::vector<float>& values, std::vector<float>& weights, float tolerance);

class KL_DimResult {
public:
    explicit KL_DimResult(const std::string& path = std::string());

    // Resets the result for a new measurement in the given mode of operation;
    // keeps the rough height, the accuracy and the motion level.
    void clear(const std::string& mode);
    // Copies every member of other but the accuracy.
    void copy(const KL_DimResult* other);

    void setFlag(const std::string& name, bool value);
    void setFlag(const std::string& name, const std::string& value);
    // Keeps a literal text from picking the bool overload.
    void setFlag(const std::string& name, const char* value) { setFlag(name, std::string(value)); }

    // Content of the Dimensions element (attributes and children, without the
    // element name). Sets the division and the accuracy. Returns an empty
    // tree, after logging why, when a certification value is unusable.
    boost::property_tree::ptree getPropertyTree(const KL_Certification& certification);
    // Reads a Dimensions element found anywhere in the tree; 1 when at least
    // one was read completely, else 0.
    int loadFromPropertyTree(const boost::property_tree::ptree& tree);

    // Merges the partial results of one capture into out (may swap length and
    // width of entries of results and turn their angle).
    static void consolidateDimResults(std::vector<KL_DimResult*>& results, KL_DimResult* out, float tolerance);

    float m_length = 0.0f;                              // mm
    float m_width = 0.0f;                               // mm
    float m_height = 0.0f;                              // mm
    float m_mergeWeight = 1.0f;                         // weight when partial results are merged
    int m_sensorIndex = 0;                              // producing camera view / frame-ring slot of the measurement
    float m_rotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // pose of the measuring frame, row-major
    float m_translation[3] = {0, 0, 0};                 // mm
    float m_center[3] = {0, 0, 0};                      // item centre x, y and base level z, mm
    float m_angle = 0.0f;                               // radians, direction of the length side
    std::string m_modeOfOperation;
    float m_roughHeight = 0.0f;  // LiveData.RoughHeight of a loaded document
    int m_outOfBounds = 0;       // side bits 1, 2, 4, 8; 0x10 added: out of the work area
    float m_stackability = 0.0f;
    bool m_unknownDimensions = false;
    std::string m_unknownDimensionsReason;
    boost::property_tree::ptree m_flags;
    float m_division = 0.5f;  // display unit, certified rounding step
    float m_accuracy = 0.5f;  // display unit, offset of rounding up or down
    // Kept by the daemons, not written into the Dimensions element.
    float m_motionLevel = 0.0f;  // carried from pass to pass; clear keeps it
    std::string m_message;       // the dimensioner's message for its return code
};
