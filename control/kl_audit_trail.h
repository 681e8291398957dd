#pragma once
// The audit trail: one record per finished capture in
// "/data/audittrail/AuditTrail.xml", one audit_trail_record element per line,
// with the capture ids of the first and last record kept beside it. The
// object is the trail's capacity and the records that may still be appended.
#include "utilities/kl_clock.h"

#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <string>

class KL_AuditTrail {
public:
    KL_AuditTrail(int capacity = 0, int remaining = 0) : m_capacity(capacity), m_remaining(remaining) {}

    // Records that may still be appended; refreshes "oldest_record" and
    // "newest_record". The capacity when there is no trail (or it holds no
    // record); 0 when the capture ids of its records cannot be read.
    static int checkCapacity(int capacity);

    // Appends the record of a finished capture (the CapturedData content with
    // SerialNo) with its Crc, whole or not at all. False on any failure.
    bool append(const boost::property_tree::ptree& record);

    // Capture id of a record element: its CaptureId attribute, else its
    // CaptureId child; "" when neither is there.
    static std::string recordCaptureIdText(const boost::property_tree::ptree& record);

    // The audit_trail_record element of one line of the trail, with every
    // text exactly as written (no folding of blanks, which the CRC covers).
    // False when the line is no such record.
    static bool parseRecordLine(const std::string& line, boost::property_tree::ptree& record);

    // Paths of the trail's files (below KL_ROOT in tests).
    static std::string folderPath();
    static std::string trailPath();
    static std::string oldestPath();
    static std::string newestPath();

    int m_capacity;   // the most records the trail may hold
    int m_remaining;  // records that may still be appended before the next measure
};

// Exclusive lock shared by everything that changes the trail's files (the
// daemon's appends and the trimaudit command); held for the object's life.
// Waits at most the given time for another holder. A guard made on a thread
// that already holds the trail shares that hold.
class KL_AuditTrailLock {
public:
    static constexpr std::chrono::milliseconds kWait{10000};

    explicit KL_AuditTrailLock(std::chrono::milliseconds wait = kWait, const KL_Clock& clock = KL_Clock::real());
    ~KL_AuditTrailLock();
    KL_AuditTrailLock(const KL_AuditTrailLock&) = delete;
    KL_AuditTrailLock& operator=(const KL_AuditTrailLock&) = delete;
    bool locked() const { return m_locked; }

private:
    int m_fd = -1;
    bool m_locked = false;
};
