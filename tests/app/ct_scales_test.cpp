// The scale component test: in-process on a clock that does not sleep, and
// through the kltracker program.
#include "app/kl_commands.h"
#include "tests/app/kl_tracker_run.h"
#include "tests/common/kl_fake_clock.h"
#include "tests/common/kl_fake_indicator.h"
#include "tests/common/kl_serial_ports.h"
#include "tests/common/kl_test_root.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Checks the exit status and the printed text of the scale test, once by calling KL_ct_scales with
// a fake clock and a string stream, otherwise by running the tracker with -ct_scales. The fixture
// writes the configuration through configure() and, where a test wants an indicator, scripts one
// and lists its port through attachIndicator(). Both ways of finding the scale end in
// expectFiveRecords(), so the direct call and the program are held to the same output.
const std::string kLooking = "<hr><h3>Looking for a scale that matches the configuration...</h3><pre>\n";
const std::string kNoScales = "<p>No connected scales are defined in the configuration</p>\n";
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

int occurrences(const std::string& text, const std::string& part)
{
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// An appliance root whose configuration names the scale type; an MT-SICS
// indicator can be put on its one serial port. Pseudo-terminals take only
// 8-bit characters, hence the line settings.
class CtScales : public ::testing::Test {
protected:
    void configure(const std::string& type)
    {
        // An empty type leaves the ScaleType element out, so a configuration without any type is
        // covered too.
        const std::string typeElement = type.empty() ? "" : "<ScaleType>" + type + "</ScaleType>";
        root.write("/var/protected/karlon/config.xml",
                   "<?xml version=\"1.0\" encoding=\"utf-8\"?><Configuration Version=\"2.0\"><UnprotectedParameters>"
                   "<ScaleParameters>" +
                       typeElement +
                       "<ScaleCommsParams>9600,N,8,1</ScaleCommsParams></ScaleParameters></UnprotectedParameters>"
                       "</Configuration>");
    }
    void attachIndicator()
    {
        // The records must show this reading without its status fields and padding: "12.34 kg",
        // with IsStable true.
        device.answer("SI\r\n", {"S S      12.34 kg\r\n"});
        KL_listSerialPorts(root, {device.path()});
    }

    KL_TestRoot root;
    KL_FakeIndicator device;
};

void expectFiveRecords(const std::string& out)
{
    // rfind from position 0 can match only at the very start, which makes this a prefix check.
    EXPECT_EQ(out.rfind(kLooking + "</pre><p>Found it!</p>\n<hr><h3>Pulling scale data...</h3><pre>\n", 0), 0u) << out;
    EXPECT_EQ(occurrences(out, kDeclaration), 5) << out;
    EXPECT_EQ(occurrences(out, "<DisplayWeight>12.34 kg</DisplayWeight>"), 5) << out;
    EXPECT_EQ(occurrences(out, "<IsStable>true</IsStable>"), 5) << out;
    const std::string end = "</pre><hr><h3>Cleaning up...</h3><pre>\n</pre>";
    // The min keeps the start index from wrapping below zero when the output is shorter than the
    // expected ending.
    EXPECT_EQ(out.substr(out.size() - std::min(out.size(), end.size())), end);
}

}  // namespace

TEST_F(CtScales, FindsTheIndicatorAndPrintsFiveRecords)
{
    configure("mtsics");
    attachIndicator();
    KL_FakeClock clock;
    std::ostringstream out;
    EXPECT_EQ(KL_ct_scales(clock, out), 0);
    expectFiveRecords(out.str());
}

TEST_F(CtScales, TheProgramFindsTheIndicator)
{
    configure("MTSICS");
    attachIndicator();
    const KL_TrackerRun run = KL_RunTracker({"-ct_scales"});
    EXPECT_EQ(run.status, 0) << run.err;
    expectFiveRecords(run.out);
}

TEST_F(CtScales, NoIndicatorNoScale)
{
    configure("mtsics");
    const KL_TrackerRun run = KL_RunTracker({"-ct_scales"});
    EXPECT_EQ(run.status, 1);
    // The type was configured in lower case, yet the message names it in capitals.
    EXPECT_EQ(run.out, kLooking + "</pre><p>Couldn't find any scale that matched MTSICS</p>\n");
}

TEST_F(CtScales, NoScaleToLookFor)
{
    attachIndicator();
    for (const char* type : {"external", "None", ""}) {
        configure(type);
        const KL_TrackerRun run = KL_RunTracker({"-ct_scales"});
        EXPECT_EQ(run.status, 0) << type;
        EXPECT_EQ(run.out, kNoScales) << type;
    }
    // The indicator was ready to answer, so an empty record shows that none of the three runs
    // queried it.
    EXPECT_EQ(device.received(), "");
}
