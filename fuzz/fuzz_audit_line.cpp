// The audit trail as kltracker reads it back: its first and last records for
// the capacity, and every line as a record. A record written out again is
// one line that reads back to the same record.
#include "control/kl_audit_trail.h"
#include "fuzz/kl_fuzz.h"
#include "utilities/kl_xml.h"

#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = KL_fuzzText(data, size);
    KL_fuzzWrite("/data/audittrail/AuditTrail.xml", text);
    KL_AuditTrail::checkCapacity(100000);

    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        boost::property_tree::ptree record;
        if (!KL_AuditTrail::parseRecordLine(line, record))
            continue;
        KL_AuditTrail::recordCaptureIdText(record);
        KL_GetCrc32(record);
        boost::property_tree::ptree doc;
        doc.add_child("audit_trail_record", record);
        const std::string again = KL_oneLineXml(doc);
        boost::property_tree::ptree reread;
        if (again.find_first_of("\r\n") != std::string::npos || !KL_AuditTrail::parseRecordLine(again, reread) ||
            reread != record)
            __builtin_trap();
    }
    return 0;
}
