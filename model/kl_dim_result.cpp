/*
 * Holds one measured item, writes it as a certified property tree, reads it back and merges
 * partial results into one. Sizes are kept in millimetres: getPropertyTree converts them to the
 * configured unit and rounds them with DimRound, and loadFromPropertyTree converts the other way.
 * The constructor clears the object before it hands a parsed file to the loader.
 * consolidateDimResults starts from a copy of the first result, lines the others up with it and
 * lets clusterDims settle each side. Building the tree also stores the division and accuracy it
 * used, so it changes the object.
 */
#include "model/kl_dim_result.h"

#include "utilities/kl_number_text.h"
#include "utilities/kl_log.h"
#include "utilities/kl_text.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

namespace pt = boost::property_tree;

// Counts whole steps and scales back. With value 12.3, step 0.5 and offset 0.5, mode 0 gives
// floor(25.1) = 25 steps or 12.5, mode 1 gives ceil(25.6) = 26 steps or 13.0, and mode -1 gives
// floor(23.6) = 23 steps or 11.5. The step must not be 0; getPropertyTree checks that before it
// calls.
float DimRound(float value, float step, int mode, float offset)
{
    switch (mode) {
    case 0:
        return std::floor(value / step + 0.5f) * step;
    case 1:
        return std::ceil((value + offset) / step) * step;
    case -1:
        return std::floor((value - offset) / step) * step;
    default:
        return 0.0f;
    }
}

// For 100, 102 and 150 with equal weights and tolerance 5, the mean is 117.3 and the deviation
// about 23, so 150 goes; 100 and 102 then deviate by 1 and the result is 101. Empty lists or lists
// of different lengths give 0.
float clusterDims(std::vector<float>& values, std::vector<float>& weights, float tolerance)
{
    if (values.empty() || values.size() != weights.size())
        return 0.0f;
    while (values.size() >= 2) {
        float total = 0.0f;
        for (float w : weights)
            total += w;
        // Without a positive total weight there is no mean to divide out, so the first remaining
        // value is returned.
        if (total <= 0.0f)
            break;
        float sum = 0.0f;
        float sumSq = 0.0f;
        for (size_t i = 0; i < values.size(); ++i) {
            sum += weights[i] * values[i];
            sumSq += weights[i] * values[i] * values[i];
        }
        const float mean = sum / total;
        const float variance = sumSq / total - mean * mean;
        // Rounding can push the variance of nearly equal values slightly below zero, and its
        // square root would be NaN.
        const float deviation = variance > 0.0f ? std::sqrt(variance) : 0.0f;
        if (tolerance > deviation)
            return mean;
        // Distance alone picks the value to drop; weights count only through the mean. On a tie
        // the earlier entry goes, so the order in which the caller fills the lists matters.
        size_t farthest = 0;
        for (size_t i = 1; i < values.size(); ++i) {
            if (std::fabs(values[i] - mean) > std::fabs(values[farthest] - mean))
                farthest = i;
        }
        values.erase(values.begin() + static_cast<long>(farthest));
        weights.erase(weights.begin() + static_cast<long>(farthest));
    }
    return values.front();
}

// An empty path or a missing file leaves a cleared result without an error. The error_code
// overload of exists keeps a failed lookup from throwing outside the try block.
KL_DimResult::KL_DimResult(const std::string& path)
{
    clear(std::string());
    if (path.empty())
        return;
    boost::system::error_code ec;
    if (!boost::filesystem::exists(path, ec))
        return;
    try {
        pt::ptree doc;
        pt::read_xml(path, doc, pt::xml_parser::trim_whitespace);
        loadFromPropertyTree(doc);
    } catch (const std::exception&) {
        BOOST_LOG_TRIVIAL(error) << "Failed to load and parse " << path;
        // The loader writes members as it goes, so a failure halfway could leave a mixture of old
        // and new values.
        clear(std::string());
    }
}

void KL_DimResult::clear(const std::string& mode)
{
    m_length = m_width = m_height = 0.0f;
    m_mergeWeight = 1.0f;
    m_sensorIndex = 0;
    // Indices 0, 4 and 8 are the diagonal of the 3 x 3 matrix, so this sets the identity rotation.
    for (int i = 0; i < 9; ++i)
        m_rotation[i] = (i % 4 == 0) ? 1.0f : 0.0f;
    for (int i = 0; i < 3; ++i) {
        m_translation[i] = 0.0f;
        m_center[i] = 0.0f;
    }
    m_angle = 0.0f;
    m_modeOfOperation = mode;
    m_outOfBounds = 0;
    m_stackability = 0.0f;
    m_unknownDimensions = false;
    m_unknownDimensionsReason.clear();
    m_flags.clear();
    m_division = 0.5f;
    m_message.clear();
}

void KL_DimResult::copy(const KL_DimResult* other)
{
    if (!other || other == this)
        return;
    // The assignment below overwrites every member, so the accuracy is saved first and put back
    // afterwards.
    const float accuracy = m_accuracy;
    *this = *other;
    m_accuracy = accuracy;
}

// The flag is stored as a word, and put replaces an earlier value of the same name. A dot in the
// name separates levels of the tree, so "a.b" would become a child b under a.
void KL_DimResult::setFlag(const std::string& name, bool value)
{
    m_flags.put(name, value ? "true" : "false");
}

void KL_DimResult::setFlag(const std::string& name, const std::string& value)
{
    m_flags.put(name, value);
}

namespace {

// Nine significant digits are enough to read the same float back.
std::string generalText(float value)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(value));
    return buf;
}

std::string fixed2Text(float value)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(value));
    return buf;
}

// Reads a certification number; logs and fails on text that is no number.
bool certNumber(const std::string& text, const char* what, float& value)
{
    if (KL_parseFloat(text, value))
        return true;
    BOOST_LOG_TRIVIAL(error) << "Invalid certification value for " << what << ": \"" << text << "\"";
    return false;
}

}  // namespace

// Picks the limits for the current mode of operation, converts and rounds the size, compares it
// with the limits and then builds the tree. An unknown size is written as zeros with no limit
// bits, and in that case neither the rounding mode nor the limits are read.
pt::ptree KL_DimResult::getPropertyTree(const KL_Certification& cert)
{
    pt::ptree certificate;
    if (!cert.certificateNo.empty() && !cert.certificateType.empty()) {
        certificate.put("CertificateType", cert.certificateType);
        certificate.put("CertificateNo", cert.certificateNo);
    }

    // Stands in when no element matches the mode. Its empty mark skips the limit check, and its
    // unset texts make the division and the accuracy fall back to 0.5.
    static const KL_DimSpecs noSpecs{std::string(), true, {}, {}, {}, {}, {}, {}, {}, {}};
    const KL_DimSpecs* found = &noSpecs;
    for (const KL_DimSpecs& s : cert.specs) {
        // The match is exact, and the first one in document order wins over later elements for the
        // same mode.
        if (s.modeOfOp == m_modeOfOperation) {
            found = &s;
            break;
        }
    }
    const KL_DimSpecs& specs = *found;
    const auto spec = [](const std::optional<std::string>& text, const std::string& fallback) {
        return text ? *text : fallback;
    };

    const std::string& unit = cert.dimUnits;
    const std::string divisionText = spec(specs.division, "0.5");
    float division = 0.0f;
    float accuracy = 0.0f;
    if (!certNumber(divisionText, "Division", division) ||
        !certNumber(spec(specs.accuracy, divisionText), "Accuracy", accuracy))
        return pt::ptree();
    // A step of 0 or less would round every dimension to NaN or infinity.
    if (division <= 0.0f) {
        BOOST_LOG_TRIVIAL(error) << "Invalid certification value for Division: \"" << divisionText << "\"";
        return pt::ptree();
    }
    // Stored before the rounding mode and the limits are read, so the new values stay even when
    // one of those makes the method return an empty tree.
    m_division = division;
    m_accuracy = accuracy;

    float L = 0.0f, W = 0.0f, H = 0.0f;
    int oversize = 0, undersize = 0;
    if (!m_unknownDimensions) {
        // Any other unit text keeps the factor 1, so the numbers stay in millimetres.
        float factor = 1.0f;
        if (unit == "in")
            factor = 0.03937008f;
        else if (unit == "m")
            factor = 0.001f;
        else if (unit == "cm")
            factor = 0.1f;
        int mode = 0;
        const std::string& modeText = cert.dimRounding;
        if (!KL_parseInt(modeText, mode)) {
            BOOST_LOG_TRIVIAL(error) << "Invalid certification value for DimRounding: \"" << modeText << "\"";
            return pt::ptree();
        }
        // The larger horizontal side is always written as the length. With "in", division 0.5 and
        // mode 0, 310 mm becomes 12.205 in and is rounded to 12.0. The accuracy serves as the
        // offset, so it has no effect in mode 0.
        L = DimRound(std::max(m_length, m_width) * factor, division, mode, accuracy);
        W = DimRound(std::min(m_length, m_width) * factor, division, mode, accuracy);
        H = DimRound(m_height * factor, division, mode, accuracy);
        if (!specs.empty) {
            float maxL, maxW, maxH, minL, minW, minH;
            if (!certNumber(spec(specs.maxLength, "10000"), "MaxLength", maxL) ||
                !certNumber(spec(specs.maxWidth, "10000"), "MaxWidth", maxW) ||
                !certNumber(spec(specs.maxHeight, "10000"), "MaxHeight", maxH) ||
                !certNumber(spec(specs.minLength, "0"), "MinLength", minL) ||
                !certNumber(spec(specs.minWidth, "0"), "MinWidth", minW) ||
                !certNumber(spec(specs.minHeight, "0"), "MinHeight", minH))
                return pt::ptree();
            // The rounded sizes are compared, in the display unit, and a size equal to its limit
            // passes. Bits 1, 2 and 4 stand for length, width and height: too long and too high
            // gives 5.
            oversize = (L > maxL ? 1 : 0) + (W > maxW ? 2 : 0) + (H > maxH ? 4 : 0);
            undersize = (L < minL ? 1 : 0) + (W < minW ? 2 : 0) + (H < minH ? 4 : 0);
        }
    }

    pt::ptree out;
    out.put("<xmlattr>.Undersize", undersize);
    out.put("<xmlattr>.Oversize", oversize);
    out.put("<xmlattr>.DimUnit", unit);
    out.put("<xmlattr>.OutOfBounds", m_outOfBounds);
    out.put("<xmlattr>.UnknownDimensions", m_unknownDimensions ? "true" : "false");
    out.put("<xmlattr>.UnknownDimensionsReason", m_unknownDimensionsReason);
    if (!certificate.empty())
        out.add_child("Certificate", certificate);
    if (!m_flags.empty())
        out.add_child("Flags", m_flags);
    out.add("Division", KL_floatToFixedStr(division, division));
    out.add("Length", KL_floatToFixedStr(L, division));
    out.add("Width", KL_floatToFixedStr(W, division));
    out.add("Height", KL_floatToFixedStr(H, division));
    // Length and width may have been exchanged above, so the angle turns by a quarter turn to
    // follow the written length. With length 300, width 500 and angle 0.2, Theta is about 1.771.
    out.add("Theta", generalText(m_width > m_length ? m_angle + 1.571f : m_angle));
    if (cert.stackabilityAnalysis)
        out.add("Stackability", fixed2Text(m_stackability));
    if (!m_modeOfOperation.empty())
        out.add("ModeOfOperation", m_modeOfOperation);
    return out;
}

// Walks the children and descends into elements other than Dimensions and LiveData. A number that
// cannot be read ends that Dimensions element, but members set before it keep their new values, so
// a return of 0 does not mean the object is unchanged. With several Dimensions elements, later
// ones overwrite earlier ones.
int KL_DimResult::loadFromPropertyTree(const pt::ptree& tree)
{
    int found = 0;
    for (const auto& child : tree) {
        const pt::ptree& node = child.second;
        if (child.first == "Dimensions") {
            int oob = 0;
            if (!KL_parseInt(node.get<std::string>("<xmlattr>.OutOfBounds", "0"), oob))
                continue;
            m_outOfBounds = oob;
            const std::string unit = node.get<std::string>("<xmlattr>.DimUnit", "mm");
            m_unknownDimensions = KL_strToBool(node.get<std::string>("<xmlattr>.UnknownDimensions", "false"));
            m_unknownDimensionsReason = node.get<std::string>("<xmlattr>.UnknownDimensionsReason", "");
            if (auto flags = node.get_child_optional("Flags"))
                m_flags = *flags;
            float value = 0.0f;
            if (!KL_parseFloat(node.get<std::string>("Division", "1"), value))
                continue;
            m_division = value;
            // Turns the element's unit into millimetres, so a length of 12 in is stored as 304.8.
            // The division is not scaled and stays in the display unit.
            float factor = 1.0f;
            if (unit == "in")
                factor = 25.4f;
            else if (unit == "m")
                factor = 1000.0f;
            else if (unit == "cm")
                factor = 10.0f;
            if (!KL_parseFloat(node.get<std::string>("Length", "0"), value))
                continue;
            m_length = value * factor;
            if (!KL_parseFloat(node.get<std::string>("Width", "0"), value))
                continue;
            m_width = value * factor;
            if (!KL_parseFloat(node.get<std::string>("Height", "0"), value))
                continue;
            m_height = value * factor;
            if (!KL_parseFloat(node.get<std::string>("Theta", "0"), value))
                continue;
            m_angle = value;
            m_modeOfOperation = node.get<std::string>("ModeOfOperation", "");
            found = 1;
        } else if (child.first == "LiveData") {
            // The rough height is taken without a unit conversion and does not count as a result
            // found.
            float value = 0.0f;
            if (KL_parseFloat(node.get<std::string>("RoughHeight", "0"), value))
                m_roughHeight = value;
        } else if (loadFromPropertyTree(node) == 1) {
            found = 1;
        }
    }
    return found;
}

// Each side is clustered on its own, so a result dropped as an outlier for the height can still
// count for the length. The angle and the other members of out come from the result it was copied
// from, apart from the weight and stackability maxima.
void KL_DimResult::consolidateDimResults(std::vector<KL_DimResult*>& results, KL_DimResult* out, float tolerance)
{
    if (results.empty() || !out)
        return;
    out->copy(results.front());
    if (results.size() == 1)
        return;
    std::vector<float> lengths, widths, heights, wl, ww, wh;
    // Going backwards puts the first result last in the lists, where a tie in clusterDims keeps it
    // over the later ones.
    for (auto it = results.rbegin(); it != results.rend(); ++it) {
        KL_DimResult* r = *it;
        if (!r || r->m_unknownDimensions)
            continue;
        if (out->m_unknownDimensions) {
            // The first result had no size, so the first known one met on the way becomes the
            // reference for the angles of the rest.
            out->copy(r);
        } else if (std::cos(r->m_angle - out->m_angle) < 0.7f) {
            // A cosine below 0.7 means the directions differ by more than about 45.6 degrees. For
            // a quarter turn, the other result's length lies along this width, so the sides are
            // exchanged before they enter the lists.
            std::swap(r->m_length, r->m_width);
            r->m_angle += 1.571f;
        }
        lengths.push_back(r->m_length);
        widths.push_back(r->m_width);
        heights.push_back(r->m_height);
        // clusterDims erases weights along with values, so each side needs its own list.
        wl.push_back(r->m_mergeWeight);
        ww.push_back(r->m_mergeWeight);
        wh.push_back(r->m_mergeWeight);
        out->m_mergeWeight = std::max(out->m_mergeWeight, r->m_mergeWeight);
        out->m_stackability = std::max(out->m_stackability, r->m_stackability);
    }
    // With fewer than two known results there is nothing to merge, and out already holds the copy
    // of the one there is, if any.
    if (out->m_unknownDimensions || lengths.size() < 2)
        return;
    const float L = clusterDims(lengths, wl, tolerance);
    const float W = clusterDims(widths, ww, tolerance);
    const float H = clusterDims(heights, wh, tolerance);
    // A merged side of 1 mm or less makes the whole size unknown; the earlier side values then
    // stay in out behind that mark.
    if (L > 1.0f && W > 1.0f && H > 1.0f) {
        out->m_length = L;
        out->m_width = W;
        out->m_height = H;
        out->m_unknownDimensionsReason.clear();
    } else {
        out->m_unknownDimensions = true;
    }
}
