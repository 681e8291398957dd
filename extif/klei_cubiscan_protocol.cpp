/*
 * Answers framed commands with text built from the current status document. handle_request checks
 * the frame, then the byte after STX selects a measurement, the units, a fixed answer, or no reply
 * for commands that are merely accepted. Measurements go out in centimetres and kilograms or in
 * inches and pounds, as the document's dimension unit decides. If a value is not a number, no
 * reply is sent and handle_request returns false.
 */
#include "extif/klei_cubiscan_protocol.h"

#include "utilities/kl_log.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

const std::string kStx = "\x02";
const std::string kTrailer = "\x03\r\n";

// Unit letter and factor to centimetres for a metric unit; inches otherwise.
void unitOf(const std::string& dimUnit, char& letter, double& factor)
{
    letter = 'M';
    if (dimUnit == "mm")
        factor = 0.1;
    else if (dimUnit == "cm")
        factor = 1.0;
    else if (dimUnit == "m")
        factor = 100.0;
    else {
        letter = 'E';
        factor = 1.0;
    }
}

// The whole text must be a number; convert is std::strtof or std::strtod.
template <typename T>
bool wholeNumber(const std::string& text, T& value, T (*convert)(const char*, char**))
{
    // An empty text would otherwise pass as zero, because strtof and strtod leave end at its
    // start, which is also its end.
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    value = convert(text.c_str(), &end);
    // A text such as 12.5kg fails because end stops at the k. A value outside the type's range
    // fails through errno, which is why it is cleared before the call.
    return end == text.c_str() + text.size() && errno != ERANGE;
}

bool toFloat(const std::string& text, float& value)
{
    return wholeNumber(text, value, std::strtof);
}
bool toDouble(const std::string& text, double& value)
{
    return wholeNumber(text, value, std::strtod);
}

// Formats and cuts the result to the field's width.
std::string field(const char* format, double value, size_t width)
{
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), format, value);
    std::string text(buffer);
    if (text.size() > width)
        text.resize(width);
    return text;
}

}  // namespace

char KLEI_cubiscan_protocol::get_cmd_end()
{
    return '\n';
}

bool KLEI_cubiscan_protocol::handle_request(std::string request, void* client)
{
    // The first trailer found must be the last three bytes, so two frames in one request are
    // refused. The minimum length also keeps size() - 3 from wrapping round.
    if (request.size() < 4 || request[0] != '\x02' || request.find(kTrailer) != request.size() - 3)
        return false;

    std::string reply;
    switch (request[1]) {
    case 'C':
    case 'M':
        if (!handle_continuous_measure(reply))
            return false;
        break;
    case 'U':
        reply = unitsReply();
        break;
    case 'T':
        reply = kStx + "TA00" + kTrailer;
        break;
    case '"':
    case '#':
    case 'D':
    case 'F':
    case 'L':
    case 'S':
    case 'V':
    case 'Z':
    case '~':
        return true;
    default:
        reply = kStx + "?N" + kTrailer;
        break;
    }
    return sendString(reply, client);
}

std::string KLEI_cubiscan_protocol::unitsReply()
{
    const auto tree = getStatusTree(0, "REMOVE");
    char letter = 'E';
    double factor = 1.0;
    unitOf(tree.get<std::string>("KLStatus.CapturedData.Dimensions.<xmlattr>.DimUnit", "in"), letter, factor);
    return kStx + "UA" + letter + letter + "D0000" + "1" + "0000" + "0" + kTrailer;
}

bool KLEI_cubiscan_protocol::handle_continuous_measure(std::string& reply)
{
    const auto tree = getStatusTree(0, "REMOVE");
    if (tree.empty())
        return false;
    try {
        char letter = 'E';
        double factor = 1.0;
        unitOf(tree.get<std::string>("KLStatus.CapturedData.Dimensions.<xmlattr>.DimUnit", "in"), letter, factor);

        std::string lengths[3];
        const char* const paths[3] = {"KLStatus.CapturedData.Dimensions.Length",
                                      "KLStatus.CapturedData.Dimensions.Width",
                                      "KLStatus.CapturedData.Dimensions.Height"};
        for (int i = 0; i < 3; ++i) {
            float value = 0;
            if (!toFloat(tree.get<std::string>(paths[i], "0"), value))
                return false;
            // A length of 85 mm becomes 8.5 cm and is written as 008.5. The fixed width of this
            // and the other fields keeps the reply at 62 bytes.
            lengths[i] = field("%05.1f", value * factor, 5);
        }

        double scaleFactor = 0;
        double mantissa = 0;
        if (!toDouble(tree.get<std::string>("KLStatus.CapturedData.ScaleData.ScaleFactor", "0"), scaleFactor) ||
            !toDouble(tree.get<std::string>("KLStatus.CapturedData.ScaleData.Weight", "0"), mantissa))
            return false;
        const bool ounces = tree.get<std::string>("KLStatus.CapturedData.ScaleData.WeightUnit", "g") == "oz";
        double weightFactor;
        if (letter == 'M')
            weightFactor = ounces ? 0.0283495 : 0.001;
        else
            weightFactor = ounces ? 0.0625 : 0.00220462;
        // A weight of 1234 with scale factor -1 in grams is 123.4 g; with metric dimensions that
        // gives 0.1234 kg, written as 000.12. A unit other than oz is taken as grams.
        const double weight = mantissa * std::pow(10.0, scaleFactor) * weightFactor;

        std::string frame = kStx + "MAH" + "000000" + ",L" + lengths[0] + ",W" + lengths[1] + ",H" + lengths[2] + "," +
                            letter + ",K" + field("%06.2f", weight, 6) + ",D" + "000.00" + "," + letter + ",F" +
                            "0000" + ",D" + kTrailer;
        // The caller's string changes only here, once the whole frame is built, so a failure
        // leaves it as it was.
        reply.swap(frame);
        return true;
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "Failed to build the measure reply: " << e.what();
        return false;
    }
}
