// The one-pass request parser against the protocol's pattern itself: both
// must find the same requests with the same parts.
#include "extif/klei_karlon_request.h"
#include "tests/common/kl_case_name.h"

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

const boost::regex& pattern()
{
    static const boost::regex p("\\s*(\\D+)(\\d*)(\\D*)\r");
    return p;
}

// "-" when there is no request, else command|digits|separator.
std::string byPattern(const std::string& text)
{
    boost::smatch m;
    if (!boost::regex_search(text, m, pattern()))
        return "-";
    return m[1].str() + "|" + m[2].str() + "|" + m[3].str();
}

std::string byParser(const std::string& text)
{
    KLEI_karlon_request r;
    if (!KLEI_parseKarlonRequest(text, r))
        return "-";
    return r.command + "|" + r.digits + "|" + r.separator;
}

struct RequestCase {
    const char* name;
    std::string text;
    const char* parts;
};

void PrintTo(const RequestCase& c, std::ostream* os)
{
    *os << c.name;
}

class KarlonRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(KarlonRequest, PartsAsThePatternFindsThem)
{
    const RequestCase& c = GetParam();
    EXPECT_EQ(byPattern(c.text), c.parts);
    EXPECT_EQ(byParser(c.text), c.parts);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KarlonRequest,
    ::testing::Values(RequestCase{"Status", "R\r", "R||"}, RequestCase{"LeadingBlanks", "  R\r", "R||"},
                      RequestCase{"WaitTime", "d5000\r", "d|5000|"}, RequestCase{"Separator", "d0;\r", "d|0|;"},
                      RequestCase{"SeparatorWithoutWait", "d;\r", "d;||"}, RequestCase{"StreamOn", "StON\r", "StON||"},
                      RequestCase{"NoTerminator", "R", "-"}, RequestCase{"Empty", "", "-"},
                      RequestCase{"DigitsOnly", "123\r", "-"}, RequestCase{"OnlyCarriageReturn", "\r", "-"},
                      RequestCase{"BlankThenDigits", " 5;\r", " |5|;"}, RequestCase{"LineFeedFirst", "\nR\r", "R||"},
                      RequestCase{"TwoRequests", "R\rd\r", "R\rd||"},
                      RequestCase{"LastCarriageReturnEndsSeparator", "d1;\r;\r", "d|1|;\r;"},
                      RequestCase{"DigitsBeforeCommand", "12R\r", "R||"},
                      RequestCase{"SecondDigitRun", "d1x2\r", "x|2|"},
                      RequestCase{"CarriageReturnFirstOnly", "\r5\rx\r", "\r|5|\rx"},
                      RequestCase{"BlanksAndCarriageReturns", " \r \r", " ||"}),
    KL_CaseName());

// Every text of up to ten characters from the letters that matter, drawn at
// random: the parser agrees with the pattern on each.
TEST(KarlonRequestRandom, AgreesWithThePattern)
{
    const std::string letters = "dR; \t\n\r\r05x";
    std::mt19937 random(20261212);
    std::uniform_int_distribution<size_t> length(0, 10);
    std::uniform_int_distribution<size_t> letter(0, letters.size() - 1);
    for (int i = 0; i < 50000; ++i) {
        std::string text;
        for (size_t n = length(random); n > 0; --n)
            text += letters[letter(random)];
        ASSERT_EQ(byParser(text), byPattern(text)) << '"' << text << '"';
    }
}

// Long texts that keep a backtracking matcher busy (or make it give up) are
// one pass here.
TEST(KarlonRequestRandom, LongTexts)
{
    const struct {
        std::string text;
        std::string parts;
    } cases[] = {
        {std::string(9000, 'd') + "\r", std::string(9000, 'd') + "||"},
        {std::string(4500, ' ') + std::string(4500, 'x'), "-"},
        {"d1" + std::string(9000, ';') + "\r", "d|1|" + std::string(9000, ';')},
        {std::string(3000, '\r') + "5", "\r||"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(byParser(c.text), c.parts) << c.text.size();
        try {
            EXPECT_EQ(byPattern(c.text), c.parts) << c.text.size();
        } catch (const std::exception&) {
            // The pattern gave up on it ("complexity exceeded").
        }
    }
}

}  // namespace
