/*
 * Runs the audit trail against a temporary root directory and checks the files it leaves there.
 * Each append adds one line of XML that ends in a checksum, updates the files naming the oldest
 * and newest capture ids and uses up one unit of the remaining capacity. checkCapacity works that
 * remainder out again from the trail on disk, which is why most tests pass its result to the
 * constructor. The refusal tests check that a full trail, a bad record or a failed write leaves
 * the file as it was.
 */
#include "control/kl_audit_trail.h"
#include "tests/control/kl_audit_record.h"
#include "tests/common/kl_test_root.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_xml_text.h"
#include "utilities/kl_xml.h"

#include <gtest/gtest.h>

#include <boost/property_tree/xml_parser.hpp>
#include <csignal>
#include <sstream>
#include <sys/resource.h>

namespace pt = boost::property_tree;

namespace {

const std::string kTrail = "/data/audittrail/AuditTrail.xml";

using kl_test::lines;

pt::ptree record(int id, const std::string& length = "47.0")
{
    return kl_test::auditRecord(id, "2026-12-12 10:00:00 +0000", length);
}

pt::ptree recordOf(const std::string& line)
{
    return KL_ParseXmlText(line).get_child("audit_trail_record");
}

// Takes the record by value, so the caller keeps its Crc. The element has to go before the
// calculation because the stored checksum was made without it.
std::string recomputed(pt::ptree rec)
{
    rec.erase("Crc");
    return KL_GetCrc32(rec);
}

}  // namespace

TEST(AuditTrail, AppendsRecordsWithValidCrc)
{
    KL_TestRoot root;
    // No trail exists yet, so checkCapacity gives back the full 100.
    KL_AuditTrail trail(100, KL_AuditTrail::checkCapacity(100));
    EXPECT_EQ(trail.m_remaining, 100);
    ASSERT_TRUE(trail.append(record(17)));
    EXPECT_EQ(root.read("/data/audittrail/oldest_record"), "17");
    EXPECT_EQ(root.read("/data/audittrail/newest_record"), "17");
    ASSERT_TRUE(trail.append(record(18, "12.5")));
    EXPECT_EQ(root.read("/data/audittrail/oldest_record"), "17");
    EXPECT_EQ(root.read("/data/audittrail/newest_record"), "18");
    EXPECT_EQ(trail.m_remaining, 98);

    auto ls = lines(root.read(kTrail));
    ASSERT_EQ(ls.size(), 2u);
    int expectedId = 17;
    for (const auto& l : ls) {
        // rfind with position 0 looks only at the start of the line, which makes it a test for a
        // prefix.
        EXPECT_EQ(l.rfind("<audit_trail_record ", 0), 0u) << l;
        pt::ptree rec = recordOf(l);
        EXPECT_EQ(rec.get<int>("<xmlattr>.CaptureId"), expectedId++);
        // The checksum comes after everything it covers, so it must be the last child.
        EXPECT_EQ(rec.back().first, "Crc");
        EXPECT_EQ(rec.get<std::string>("Crc"), recomputed(rec));
    }

    // The Crc covers the child elements, not the attributes.
    pt::ptree rec = recordOf(ls[0]);
    const std::string crc = rec.get<std::string>("Crc");
    pt::ptree uuidEdited = rec;
    uuidEdited.put("<xmlattr>.Uuid", "00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(recomputed(uuidEdited), crc);
    pt::ptree dimsEdited = rec;
    dimsEdited.put("Dimensions.Length", "48.0");
    EXPECT_NE(recomputed(dimsEdited), crc);
}

TEST(AuditTrail, RefusesWhenFull)
{
    KL_TestRoot root;
    KL_AuditTrail trail(3, KL_AuditTrail::checkCapacity(3));
    for (int id = 1; id <= 3; ++id)
        ASSERT_TRUE(trail.append(record(id)));
    EXPECT_EQ(trail.m_remaining, 0);
    KL_LogCapture log;
    EXPECT_FALSE(trail.append(record(4)));
    EXPECT_EQ(log.count("Audit Trail has reached its full capacity :-("), 1);
    EXPECT_EQ(lines(root.read(kTrail)).size(), 3u);
    // Counted from disk: 3 - 3 leaves 0, and a capacity of 10 leaves 10 - 3 = 7.
    EXPECT_EQ(KL_AuditTrail::checkCapacity(3), 0);
    EXPECT_EQ(KL_AuditTrail::checkCapacity(10), 7);
}

TEST(AuditTrail, CapacityBelowTheSpanRefuses)
{
    KL_TestRoot root;
    KL_AuditTrail big(100, 100);
    for (int id = 1; id <= 5; ++id)
        ASSERT_TRUE(big.append(record(id)));
    // Lowered capacity: the count still free is negative and must not let the trail grow.
    KL_AuditTrail trail(2, KL_AuditTrail::checkCapacity(2));
    // 2 - 5 = -3. The remainder is not raised to 0, so append has to refuse anything below 1, not
    // just 0 itself.
    EXPECT_EQ(trail.m_remaining, -3);
    EXPECT_FALSE(trail.append(record(6)));
    EXPECT_EQ(lines(root.read(kTrail)).size(), 5u);
}

TEST(AuditTrail, CheckCapacityRefreshesRecordFilesAndFailsOnBadRecords)
{
    KL_TestRoot root;
    EXPECT_EQ(KL_AuditTrail::checkCapacity(50), 50);  // no trail
    KL_AuditTrail trail(50, 50);
    for (int id = 20; id <= 24; ++id)
        ASSERT_TRUE(trail.append(record(id)));
    // Stale values that checkCapacity must replace with the ids found in the trail, 20 and 24,
    // while it counts 50 - 5 = 45 free.
    root.write("/data/audittrail/oldest_record", "1");
    root.write("/data/audittrail/newest_record", "1");
    EXPECT_EQ(KL_AuditTrail::checkCapacity(50), 45);
    EXPECT_EQ(root.read("/data/audittrail/oldest_record"), "20");
    EXPECT_EQ(root.read("/data/audittrail/newest_record"), "24");

    // A last line that is not a record.
    root.write(kTrail, root.read(kTrail) + "<garbage\n");
    KL_LogCapture log;
    // A trail that cannot be read counts as full: 0 free means that nothing more is appended to
    // it.
    EXPECT_EQ(KL_AuditTrail::checkCapacity(50), 0);
    EXPECT_EQ(log.count("checkCapacity() failed to retrieve the capture Ids"), 1);
}

TEST(AuditTrail, RecordWithoutNumericIdIsRefused)
{
    KL_TestRoot root;
    KL_AuditTrail trail(10, 10);
    pt::ptree r = record(1);
    r.put("<xmlattr>.CaptureId", "abc");
    EXPECT_FALSE(trail.append(r));
    // The id is checked before the trail is opened, so a refused first record does not even create
    // the file.
    EXPECT_FALSE(root.exists(kTrail));
}

TEST(AuditTrail, FailedWriteLeavesNoPartialRecord)
{
    KL_TestRoot root;
    KL_AuditTrail trail(10, 10);
    ASSERT_TRUE(trail.append(record(1)));
    const std::string before = root.read(kTrail);

    // Let the file grow by a few bytes only: the write stops half way.
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
    // the write fail with an error that append can handle.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old;
    // Only the soft limit is lowered, so the process may raise it again. 20 bytes are fewer than a
    // record needs, so the write starts but cannot finish.
    lim.rlim_cur = before.size() + 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    const bool appended = trail.append(record(2));
    // Restored before anything is asserted, because the limit holds for the whole process and a
    // failed assertion would return with it still in force.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(appended);
    EXPECT_EQ(root.read(kTrail), before);
    // The trail must stay usable after the failure: record 3 starts on a line of its own right
    // after record 1.
    ASSERT_TRUE(trail.append(record(3)));
    auto ls = lines(root.read(kTrail));
    ASSERT_EQ(ls.size(), 2u);
    EXPECT_EQ(recordOf(ls[1]).get<int>("<xmlattr>.CaptureId"), 3);
}
