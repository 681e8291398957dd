// Numbers read from text: settings whole in one plain form, and the leading
// number where a command line or request format reads it that way.
#include "utilities/kl_number_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>

namespace {

// T follows from the parser passed in, so KL_parseInt gives an optional int. A refused text
// becomes nullopt, which lets a table hold the value and the refusal in one column.
template <typename T>
std::optional<T> read(bool (*parse)(const std::string&, T&), const std::string& text)
{
    T value{};
    if (!parse(text, value))
        return std::nullopt;
    return value;
}

// Long enough to leave the range of double in both directions: 1 followed by 400 zeros is past
// about 1.8e308. Shorter pieces of it give exact powers of ten.
const std::string kZeros(400, '0');

}  // namespace

TEST(NumberText, SettingsReadOnlyThePlainDecimalForm)
{
    const std::optional<double> none;
    // Expected results are held as double, which represents each int and each float exactly, so
    // one type serves three parsers. An empty optional means the text must be refused. A value too
    // small for normal precision is refused like one too large: forty zeros after the point and a
    // 1 make 1e-41, which is denormal as a float but normal as a double.
    const struct {
        const char* name;
        std::string text;
        std::optional<double> asInt;
        // Written as the decimal value and rounded to float before the comparison. The largest int
        // has no exact float; its nearest is 2147483648.
        std::optional<double> asFloat;
        std::optional<double> asDouble;
    } rows[] = {
        {"whole", "4500", 4500, 4500, 4500},
        {"blanks around", " \t-12 \r\n", -12, -12, -12},
        {"plus sign", "+7", 7, 7, 7},
        {"fraction", "0.25", none, 0.25, 0.25},
        {"fraction of zeros is whole", "1220.000", 1220, 1220, 1220},
        {"point without fraction", "3.", 3, 3, 3},
        {"fraction without whole part", "-.5", none, -0.5, -0.5},
        {"negative zero", "-0", 0, 0, 0},
        {"largest int", "2147483647", INT_MAX, 2147483648.0, 2147483647},
        {"smallest int", "-2147483648", INT_MIN, -2147483648.0, -2147483648.0},
        {"past int", "2147483648", none, 2147483648.0, 2147483648.0},
        {"past 64 bits", "1" + kZeros.substr(0, 20), none, 1e20, 1e20},
        {"past float", "1" + kZeros.substr(0, 39), none, none, 1e39},
        {"past double", "1" + kZeros, none, none, none},
        {"float denormal", "0." + kZeros.substr(0, 40) + "1", none, none, 1e-41},
        {"double denormal", "0." + kZeros.substr(0, 319) + "1", none, none, none},
        {"below any denormal", "0." + kZeros + "1", none, none, none},
        {"zero written long", "0." + kZeros, 0, 0, 0},
        {"exponent", "2e4", none, none, none},
        {"exponent giving a whole number", "2147483647e-5", none, none, none},
        {"exponent of a denormal", "1e-320", none, none, none},
        {"hexadecimal", "0x10", none, none, none},
        {"hexadecimal float", "0x1p3", none, none, none},
        {"infinity", "inf", none, none, none},
        {"NaN", "nan", none, none, none},
        {"unit after the number", "30 days", none, none, none},
        {"letters after the number", "12abc", none, none, none},
        {"two points", "1.2.3", none, none, none},
        {"two signs", "--3", none, none, none},
        {"blank inside", "12 .5", none, none, none},
        {"comma", "1,5", none, none, none},
        {"sign only", "-", none, none, none},
        {"point only", ".", none, none, none},
        {"empty", "", none, none, none},
        {"blanks only", "  ", none, none, none},
    };
    for (const auto& row : rows) {
        // Names the row in a failure message.
        SCOPED_TRACE(row.name);
        const auto i = read(KL_parseInt, row.text);
        const auto f = read(KL_parseFloat, row.text);
        const auto d = read(KL_parseDouble, row.text);
        // Without this rounding a row such as 1e20 would fail, since the nearest float is not
        // exactly 1e20.
        const auto asFloat = row.asFloat ? std::optional<double>(static_cast<float>(*row.asFloat)) : none;
        // Comparison is by value, so the "-0" row matches 0 whatever its sign.
        EXPECT_EQ(i ? std::optional<double>(*i) : none, row.asInt);
        EXPECT_EQ(f ? std::optional<double>(*f) : none, asFloat);
        EXPECT_EQ(d, row.asDouble);
    }
}

TEST(NumberText, LeadingNumbersTakeWhatTheTextBeginsWith)
{
    // Reading stops at the first character that does not fit the type: "2e2" is 2 as an int but
    // 200 as a float, and "0.75" is 0 as an int. A number out of range is refused, not clamped, so
    // "1e999" has an int but no float.
    const struct {
        const char* name;
        const char* text;
        std::optional<int> asInt;
        std::optional<float> asFloat;
    } rows[] = {
        {"plain", "12", 12, 12.f},
        {"blanks and a sign before", "  -3", -3, -3.f},
        {"text after", "30 days", 30, 30.f},
        {"fraction", "0.75", 0, 0.75f},
        {"exponent", "2e2", 2, 200.f},
        {"no digits", "abc", std::nullopt, std::nullopt},
        {"past int", "2147483648", std::nullopt, 2147483648.f},
        {"infinite", "1e999", 1, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(read(KL_parseLeadingInt, row.text), row.asInt);
        EXPECT_EQ(read(KL_parseLeadingFloat, row.text), row.asFloat);
    }
}
