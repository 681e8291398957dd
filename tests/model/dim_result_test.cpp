/*
 * Checks how a dimension record turns millimetre sizes into rounded text in a property tree, reads
 * them back from status XML, and merges several results into one. The tree tests build a config,
 * may add a Specs node for one mode of operation, then call getPropertyTree and compare the text.
 * The record's mode has to be set before that call and equal the node's, or the size limits there
 * do not apply. Rounding and clustering, the two numeric steps, are also tested alone.
 */
#include "config/kl_config.h"
#include "config/kl_model_settings.h"
#include "tests/common/kl_xml_text.h"
#include "model/kl_dim_result.h"

#include <gtest/gtest.h>

#include <boost/property_tree/xml_parser.hpp>
#include <cmath>
#include <sstream>

namespace pt = boost::property_tree;

namespace {

const std::string kCert = "Configuration.ProtectedParameters.Certification.";

// Size limits put into this node take effect only for a record whose m_modeOfOperation holds the
// same text.
pt::ptree specsNode(const std::string& mode)
{
    pt::ptree s;
    s.put("<xmlattr>.ModeOfOp", mode);
    return s;
}

void addSpecs(KL_Config& cfg, const pt::ptree& specs)
{
    // add_child appends another Specs node even if one exists, where put_child would replace it,
    // so one call per mode leaves several nodes side by side.
    cfg.m_config.add_child(kCert + "DimensioningSpecs.Specs", specs);
}

KL_DimResult box(float l, float w, float h, float angle = 0.0f)
{
    KL_DimResult r;
    r.m_length = l;
    r.m_width = w;
    r.m_height = h;
    r.m_angle = angle;
    return r;
}

}  // namespace

// Rounds to a multiple of step: mode 0 to the nearest, 1 up, -1 down, while mode 2 yields 0.
// 47.244 / 0.5 is 94.488 steps, so the nearest is 47.0 and the next one up 47.5. Going down with
// offset 0.3 starts from 46.944, or 93.888 steps, and lands on 46.5.
TEST(DimRound, Modes)
{
    // The edge rows: 47.25 is exactly 94.5 steps and must go up to 47.5, not to the even count 94.
    // A value already on a step stays there, so 123.4 by 0.1 must not slip to 123.3, although
    // neither number is exact as a float.
    struct Case {
        float value, step;
        int mode;
        float offset, expected;
    } cases[] = {
        {47.244f, 0.5f, 0, 0.3f, 47.0f}, {47.244f, 0.5f, 1, 0.0f, 47.5f},  {47.244f, 0.5f, -1, 0.3f, 46.5f},
        {47.244f, 0.5f, 2, 0.0f, 0.0f},  {47.25f, 0.5f, 0, 0.0f, 47.5f},   {47.0f, 0.5f, 1, 0.0f, 47.0f},
        {123.4f, 1.0f, 1, 0.2f, 124.0f}, {123.4f, 0.1f, -1, 0.0f, 123.4f},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(DimRound(c.value, c.step, c.mode, c.offset), c.expected, 1e-4)
            << c.value << " " << c.step << " " << c.mode << " " << c.offset;
}

TEST(DimResultTree, InchesWithoutSizeLimits)
{
    KL_Config cfg;
    KL_DimResult r = box(1000, 1200, 500, 0.25f);
    pt::ptree t = r.getPropertyTree(KL_CertificationOf(&cfg));
    // The longer side becomes Length whichever member holds it: 1200 mm / 25.4 = 47.244 in gives
    // 47.0, and 1000 mm = 39.37 in gives 39.5.
    EXPECT_EQ(t.get<std::string>("Length"), "47.0");
    EXPECT_EQ(t.get<std::string>("Width"), "39.5");
    EXPECT_EQ(t.get<std::string>("Height"), "19.5");
    EXPECT_EQ(t.get<std::string>("Division"), "0.5");
    EXPECT_EQ(t.get<std::string>("<xmlattr>.Oversize"), "0");
    EXPECT_EQ(t.get<std::string>("<xmlattr>.Undersize"), "0");
    EXPECT_EQ(t.get<std::string>("<xmlattr>.DimUnit"), "in");
    // Exchanging the two sides means a quarter turn, so about pi/2 is added to the angle.
    EXPECT_NEAR(t.get<float>("Theta"), 0.25f + 1.571f, 1e-6);
    EXPECT_EQ(t.get<std::string>("Stackability"), "0.00");
    EXPECT_FALSE(t.get_child_optional("ModeOfOperation"));
    EXPECT_FALSE(t.get_child_optional("Flags"));
    EXPECT_FALSE(t.get_child_optional("Certificate"));

    // Exact order of attributes and elements.
    std::vector<std::string> attrs, elems;
    // Iteration follows insertion order. The lookups by name above would pass in any order, so
    // only this comparison notices a moved entry.
    for (const auto& a : t.get_child("<xmlattr>"))
        attrs.push_back(a.first);
    for (const auto& e : t)
        if (e.first != "<xmlattr>")
            elems.push_back(e.first);
    EXPECT_EQ(attrs, (std::vector<std::string>{"Undersize", "Oversize", "DimUnit", "OutOfBounds", "UnknownDimensions",
                                               "UnknownDimensionsReason"}));
    EXPECT_EQ(elems, (std::vector<std::string>{"Division", "Length", "Width", "Height", "Theta", "Stackability"}));
}

TEST(DimResultTree, UnitsAndRounding)
{
    // Accuracy is the rounding offset. In the third row 19.685 in less 0.3 is 19.385, which goes
    // down to 19.0. The decimals written follow the division: 0.5 gives 47.0, 1 gives 120 and 0.01
    // gives 1.20.
    struct Case {
        const char* unit;
        const char* rounding;
        const char* division;
        const char* accuracy;  // nullptr: not set
        const char* length;
        const char* width;
        const char* height;
    } cases[] = {
        {"in", "0", "0.5", nullptr, "47.0", "39.5", "19.5"}, {"in", "1", "0.5", "0", "47.5", "39.5", "20.0"},
        {"in", "-1", "0.5", "0.3", "46.5", "39.0", "19.0"},  {"in", "2", "0.5", nullptr, "0.0", "0.0", "0.0"},
        {"cm", "0", "1", nullptr, "120", "100", "50"},       {"m", "0", "0.01", nullptr, "1.20", "1.00", "0.50"},
        {"mm", "1", "5", "0", "1205", "1000", "505"},        {"xyz", "0", "10", nullptr, "1200", "1000", "500"},
    };
    for (const auto& c : cases) {
        KL_Config cfg;
        cfg.m_config.put(kCert + "DimUnits", c.unit);
        cfg.m_config.put(kCert + "DimRounding", c.rounding);
        pt::ptree specs = specsNode("Drop and Clear");
        specs.put("Division", c.division);
        if (c.accuracy)
            specs.put("Accuracy", c.accuracy);
        addSpecs(cfg, specs);
        const bool inches = std::string(c.unit) == "in";
        // The metric box lies slightly off the grid so that rounding shows: with division 5, 500.3
        // mm goes up to 505 while 1000 stays.
        KL_DimResult r = inches ? box(1000, 1200, 500) : box(1201, 1000, 500.3f);
        r.m_modeOfOperation = "Drop and Clear";
        pt::ptree t = r.getPropertyTree(KL_CertificationOf(&cfg));
        SCOPED_TRACE(std::string(c.unit) + " rounding " + c.rounding);
        EXPECT_EQ(t.get<std::string>("Length", "?"), c.length);
        EXPECT_EQ(t.get<std::string>("Width", "?"), c.width);
        EXPECT_EQ(t.get<std::string>("Height", "?"), c.height);
        EXPECT_EQ(t.get<std::string>("ModeOfOperation", "?"), "Drop and Clear");
        // An unknown unit such as xyz is calculated as millimetres, yet its name is still written
        // out.
        EXPECT_EQ(t.get<std::string>("<xmlattr>.DimUnit"), c.unit);
    }
}

// Length counts as bit 1, width as 2 and height as 4. Limits are compared with the rounded sizes
// after the sides are exchanged: the height of 19.685 in becomes 19.5, so a MaxHeight of 19.5 is
// not exceeded although the raw value is above it. Equality with a limit is allowed at both ends.
TEST(DimResultTree, OversizeAndUndersizeBits)
{
    struct Case {
        const char* key;
        const char* value;
        const char* attr;
        int expected;
    } cases[] = {
        {"MaxHeight", "19", "Oversize", 4},   {"MaxLength", "46.5", "Oversize", 1},  {"MaxWidth", "39", "Oversize", 2},
        {"MaxHeight", "19.5", "Oversize", 0}, {"MinLength", "48", "Undersize", 1},   {"MinWidth", "40", "Undersize", 2},
        {"MinHeight", "20", "Undersize", 4},  {"MinHeight", "19.5", "Undersize", 0},
    };
    for (const auto& c : cases) {
        KL_Config cfg;
        pt::ptree specs = specsNode("M");
        specs.put(c.key, c.value);
        addSpecs(cfg, specs);
        KL_DimResult r = box(1000, 1200, 500);
        r.m_modeOfOperation = "M";
        pt::ptree t = r.getPropertyTree(KL_CertificationOf(&cfg));
        EXPECT_EQ(t.get<int>(std::string("<xmlattr>.") + c.attr), c.expected) << c.key << "=" << c.value;
    }
    // All bits together.
    KL_Config cfg;
    pt::ptree specs = specsNode("M");
    specs.put("MaxLength", "1");
    specs.put("MaxWidth", "1");
    specs.put("MaxHeight", "1");
    addSpecs(cfg, specs);
    KL_DimResult r = box(1000, 1200, 500);
    r.m_modeOfOperation = "M";
    EXPECT_EQ(r.getPropertyTree(KL_CertificationOf(&cfg)).get<int>("<xmlattr>.Oversize"), 7);
    // A mode without size limits: no limit checks.
    r.m_modeOfOperation = "Other";
    EXPECT_EQ(r.getPropertyTree(KL_CertificationOf(&cfg)).get<int>("<xmlattr>.Oversize"), 0);
}

TEST(DimResultTree, UnknownDimensionsFlagsCertificateAndStackability)
{
    KL_Config cfg;
    cfg.m_config.put(kCert + "CertificateNo", "NMI-123");
    cfg.m_config.put(kCert + "CertificateType", "OIML");
    cfg.m_config.put("Configuration.UnprotectedParameters.StackabilityAnalysis.Enabled", "false");
    KL_DimResult r = box(1000, 1200, 500);
    r.m_unknownDimensions = true;
    r.m_unknownDimensionsReason = "Item out of bounds";
    r.m_outOfBounds = 0x11;
    r.setFlag("Stackable", true);
    pt::ptree t = r.getPropertyTree(KL_CertificationOf(&cfg));
    // The record still holds 1000 x 1200 x 500; the unknown mark alone makes the written sizes
    // zero.
    EXPECT_EQ(t.get<std::string>("Length"), "0.0");
    EXPECT_EQ(t.get<std::string>("Width"), "0.0");
    EXPECT_EQ(t.get<std::string>("Height"), "0.0");
    EXPECT_EQ(t.get<std::string>("<xmlattr>.UnknownDimensions"), "true");
    EXPECT_EQ(t.get<std::string>("<xmlattr>.UnknownDimensionsReason"), "Item out of bounds");
    EXPECT_EQ(t.get<std::string>("<xmlattr>.OutOfBounds"), "17");
    EXPECT_EQ(t.get<std::string>("Certificate.CertificateType"), "OIML");
    EXPECT_EQ(t.get<std::string>("Certificate.CertificateNo"), "NMI-123");
    ASSERT_TRUE(t.get_child_optional("Flags"));
    EXPECT_EQ(t.get_child("Flags").size(), 1u);
    EXPECT_EQ(t.get<std::string>("Flags.Stackable"), "true");
    EXPECT_FALSE(t.get_child_optional("Stackability"));
}

TEST(DimResultTree, UnusableCertificationValuesGiveNoElement)
{
    struct Case {
        const char* key;  // relative to the Specs node, or "DimRounding"
        const char* value;
    } cases[] = {{"Division", "abc"}, {"Division", "0"},     {"Division", "-0.5"},
                 {"Accuracy", "x"},   {"MaxHeight", "high"}, {"DimRounding", "up"}};
    // One bad setting empties the whole tree instead of falling back to a default. A caller has to
    // test empty() first, because a get without a default throws on a missing path.
    for (const auto& c : cases) {
        KL_Config cfg;
        pt::ptree specs = specsNode("M");
        if (std::string(c.key) == "DimRounding")
            cfg.m_config.put(kCert + "DimRounding", c.value);
        else
            specs.put(c.key, c.value);
        addSpecs(cfg, specs);
        KL_DimResult r = box(1000, 1200, 500);
        r.m_modeOfOperation = "M";
        pt::ptree t = r.getPropertyTree(KL_CertificationOf(&cfg));
        EXPECT_TRUE(t.empty()) << c.key << "=" << c.value;
    }
}

TEST(DimResultLoad, FindsDimensionsInStatusDocument)
{
    const std::string xml =
        "<KLStatus Status=\"REMOVE\"><LiveData><RoughHeight>321.5</RoughHeight></LiveData>"
        "<CapturedData CaptureId=\"3\"><Dimensions DimUnit=\"in\" OutOfBounds=\"2\" UnknownDimensions=\"false\">"
        "<Flags><Stackable>true</Stackable></Flags><Division>0.5</Division><Length>47.0</Length>"
        "<Width>39.5</Width><Height>19.5</Height><Theta>0.5</Theta><ModeOfOperation>Drop and Clear</ModeOfOperation>"
        "</Dimensions></CapturedData></KLStatus>";
    pt::ptree doc = KL_ParseXmlText(xml);
    KL_DimResult r;
    EXPECT_EQ(r.loadFromPropertyTree(doc), 1);
    // Sizes return to millimetres: 47.0 x 25.4 = 1193.8. The rounding is not undone, so a side of
    // 1200 mm written as 47.0 in comes back 6.2 mm shorter.
    EXPECT_NEAR(r.m_length, 1193.8f, 1e-3);
    EXPECT_NEAR(r.m_width, 1003.3f, 1e-3);
    EXPECT_NEAR(r.m_height, 495.3f, 1e-3);
    EXPECT_FLOAT_EQ(r.m_angle, 0.5f);
    // Division stays in the document's unit, and RoughHeight, which lies outside Dimensions, is
    // taken over unconverted.
    EXPECT_FLOAT_EQ(r.m_division, 0.5f);
    EXPECT_FLOAT_EQ(r.m_roughHeight, 321.5f);
    EXPECT_EQ(r.m_outOfBounds, 2);
    EXPECT_EQ(r.m_modeOfOperation, "Drop and Clear");
    EXPECT_EQ(r.m_flags.get<std::string>("Stackable"), "true");

    // A value that is no number stops the reading of that element.
    const pt::ptree badDoc =
        KL_ParseXmlText("<X><Dimensions DimUnit=\"mm\"><Length>12</Length><Width>wide</Width></Dimensions></X>");
    KL_DimResult b;
    // 0 reports the failure, but nothing is rolled back: Length was read before the bad Width and
    // stays. Check the return value before using the record.
    EXPECT_EQ(b.loadFromPropertyTree(badDoc), 0);
    EXPECT_FLOAT_EQ(b.m_length, 12.0f);
    EXPECT_FLOAT_EQ(b.m_width, 0.0f);
}

TEST(DimResultRecord, ClearKeepsRoughHeightAndCopyKeepsAccuracy)
{
    KL_DimResult a = box(1, 2, 3);
    a.m_roughHeight = 42.0f;
    a.m_motionLevel = 0.5f;
    a.m_outOfBounds = 3;
    a.m_mergeWeight = 7.0f;
    a.setFlag("DataSparsity", "0.25");
    // Rough height and motion level outlive a clear. The merge weight goes back to 1 rather than
    // 0, since a zero weight would give the record no say in a weighted mean.
    a.clear("In Motion");
    EXPECT_FLOAT_EQ(a.m_roughHeight, 42.0f);
    EXPECT_FLOAT_EQ(a.m_motionLevel, 0.5f);
    EXPECT_EQ(a.m_modeOfOperation, "In Motion");
    EXPECT_FLOAT_EQ(a.m_length, 0.0f);
    EXPECT_FLOAT_EQ(a.m_mergeWeight, 1.0f);
    EXPECT_EQ(a.m_outOfBounds, 0);
    EXPECT_TRUE(a.m_flags.empty());

    KL_DimResult src = box(10, 20, 30, 0.1f);
    src.m_accuracy = 0.9f;
    src.setFlag("Leniency", false);
    KL_DimResult dst;
    dst.m_accuracy = 0.2f;
    dst.copy(&src);
    // Accuracy belongs to the receiving record, so copy brings over sizes and flags but not this
    // value.
    EXPECT_FLOAT_EQ(dst.m_accuracy, 0.2f);
    EXPECT_FLOAT_EQ(dst.m_width, 20.0f);
    EXPECT_EQ(dst.m_flags.get<std::string>("Leniency"), "false");
}

TEST(ClusterDims, Table)
{
    // Values too far from the weighted mean are removed and the rest averaged again. 1000, 1001
    // and 1100 have the mean 1033.7; 1100 goes and 1000.5 remains. 1000 and 1200 are both 100 away
    // from their mean, and here the first one goes.
    struct Case {
        std::vector<float> values, weights;
        float tolerance, expected;
        size_t left;  // values left in the list
    } cases[] = {
        {{1000, 1002, 1004}, {1, 1, 1}, 5, 1002, 3},
        {{1000, 1001, 1100}, {1, 1, 1}, 5, 1000.5f, 2},
        {{1000, 1200}, {1, 1}, 5, 1200, 1},
        {{1000, 1200}, {0, 0}, 5, 1000, 2},
        {{1000, 1200}, {3, 1}, 500, 1050, 2},
        {{7}, {1}, 5, 7, 1},
        {{}, {}, 5, 0, 0},
        {{1, 2}, {1}, 5, 0, 2},
    };
    // Weights 3 and 1 give (3000 + 1200) / 4 = 1050. A total weight of zero yields the first value
    // and removes nothing; an empty list, or lists of unequal length, yield 0.
    for (auto& c : cases) {
        // The call shortens the list it is given, so it works on copies.
        std::vector<float> v = c.values, w = c.weights;
        EXPECT_NEAR(clusterDims(v, w, c.tolerance), c.expected, 1e-2) << c.values.size();
        EXPECT_EQ(v.size(), c.left);
    }
}

TEST(Consolidate, TurnsAndMergesResults)
{
    KL_DimResult a = box(1000, 800, 500, 0.0f);
    KL_DimResult b = box(800, 1004, 502, 1.571f);
    KL_DimResult c = box(1002, 802, 498, 0.0f);
    c.m_mergeWeight = 2.0f;
    c.m_stackability = 0.7f;
    // The list holds pointers, and consolidation changes the records behind them: b lies a quarter
    // turn away from a, so its sides are exchanged and 1.571 is added to its angle, giving 3.142.
    // Without that, 800 would be averaged with lengths near 1000.
    std::vector<KL_DimResult*> list{&a, &b, &c};
    KL_DimResult out;
    out.m_unknownDimensionsReason = "old";
    KL_DimResult::consolidateDimResults(list, &out, 19.05f);
    // b was turned back before clustering.
    EXPECT_FLOAT_EQ(b.m_length, 1004);
    EXPECT_FLOAT_EQ(b.m_width, 800);
    EXPECT_NEAR(b.m_angle, 3.142f, 1e-4);
    EXPECT_FALSE(out.m_unknownDimensions);
    // c weighs 2 and the others 1 each, hence the divisor 4: the length is 4008 / 4 = 1002. Every
    // value lies within the tolerance, so none is dropped.
    EXPECT_NEAR(out.m_length, (1000 + 1004 + 2 * 1002) / 4.0f, 1e-2);
    EXPECT_NEAR(out.m_width, (800 + 800 + 2 * 802) / 4.0f, 1e-2);
    EXPECT_NEAR(out.m_height, (500 + 502 + 2 * 498) / 4.0f, 1e-2);
    // This is c's own weight, not the sum of 4.
    EXPECT_FLOAT_EQ(out.m_mergeWeight, 2.0f);
    EXPECT_FLOAT_EQ(out.m_stackability, 0.7f);
    EXPECT_TRUE(out.m_unknownDimensionsReason.empty());
}

TEST(Consolidate, UnknownAndTooSmallResults)
{
    // All unknown: out is a copy of the first.
    KL_DimResult a = box(1, 2, 3), b = box(4, 5, 6);
    a.m_unknownDimensions = b.m_unknownDimensions = true;
    a.m_unknownDimensionsReason = "first";
    std::vector<KL_DimResult*> list{&a, &b};
    KL_DimResult out;
    KL_DimResult::consolidateDimResults(list, &out, 5);
    EXPECT_TRUE(out.m_unknownDimensions);
    EXPECT_EQ(out.m_unknownDimensionsReason, "first");
    EXPECT_FLOAT_EQ(out.m_length, 1);

    // First unknown: the last known one becomes the reference.
    KL_DimResult u = box(0, 0, 0), k1 = box(800, 1000, 500, 1.571f), k2 = box(802, 1000, 500, 1.571f);
    u.m_unknownDimensions = true;
    std::vector<KL_DimResult*> list2{&u, &k1, &k2};
    KL_DimResult out2;
    KL_DimResult::consolidateDimResults(list2, &out2, 5);
    EXPECT_FALSE(out2.m_unknownDimensions);
    // The unknown result adds nothing to the mean, (800 + 802) / 2, and its angle of 0 does not
    // make the known ones turn.
    EXPECT_NEAR(out2.m_length, 801, 1e-3);
    EXPECT_NEAR(out2.m_angle, 1.571f, 1e-6);

    // Consolidated height of 1 or less: unknown, the reason stays.
    KL_DimResult f1 = box(1000, 800, 1), f2 = box(1000, 800, 0.5f);
    f1.m_unknownDimensionsReason = "kept";
    std::vector<KL_DimResult*> list3{&f1, &f2};
    KL_DimResult out3;
    // The mean height is (1 + 0.5) / 2 = 0.75, so the result is unknown even though length and
    // width agree.
    KL_DimResult::consolidateDimResults(list3, &out3, 5);
    EXPECT_TRUE(out3.m_unknownDimensions);
    EXPECT_EQ(out3.m_unknownDimensionsReason, "kept");

    // Empty list leaves out unchanged.
    std::vector<KL_DimResult*> none;
    KL_DimResult out4 = box(9, 9, 9);
    KL_DimResult::consolidateDimResults(none, &out4, 5);
    EXPECT_FLOAT_EQ(out4.m_length, 9);
}
