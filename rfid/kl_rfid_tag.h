#pragma once
// One UHF tag in view with its decoded description, the truck-tag EPC layout,
// and the list of tags in view that the reader's tag thread keeps.
#include "utilities/kl_clock.h"

#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Raw bytes as a reader reports them (EPC, TID, PC word, user memory).
using KL_ByteString = std::basic_string<unsigned char>;
// One tag as a reader reports it: "epc", "tid", "pc", "crc", "um",
// "peak_rssi" and, for a write, "num_words_written" and "error".
using KL_TagReport = std::map<std::string, KL_ByteString>;

// Tag types are single bits so that a set of them is a mask.
enum KL_RfidTagType { KL_TAG_UNKNOWN = 1, KL_TAG_BLANK = 2, KL_TAG_TRUCK = 4 };

class KL_RfidTag {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Decodes the EPC (truck, blank or foreign tag) and counts the first read.
    KL_RfidTag(KL_ByteString epc, KL_ByteString pc, KL_ByteString tid, KL_ByteString um, int rssi,
               TimePoint now = std::chrono::steady_clock::now());

    // One more report of the tag: expiry 3 s from now, read count, RSSI
    // (0 keeps the last one) and the mean refresh interval.
    void refreshExpiration(int rssi, TimePoint now = std::chrono::steady_clock::now());

    // The 12-byte EPC of a truck tag (kind 1: Id and fork-marker geometry in
    // mm) or of a blank tag (any other kind: random identity). Empty, with an
    // error logged, when the geometry lies outside the encoding.
    static KL_ByteString epcEncode(unsigned char kind, const std::string& id, int distance, int mY, int mZ, int hand);

    // Lower-case hex of the bytes, the separator before every groupSize-th byte.
    static std::string hexStr(const KL_ByteString& bytes, const std::string& separator, int groupSize);

    // The decoded `Id`, empty when the tree has none.
    std::string id() const;

    KL_ByteString epc;
    KL_ByteString pc;
    KL_ByteString tid;
    KL_ByteString um;
    int rssi = 0;  // last non-zero report, dBm
    TimePoint firstSeen{};
    TimePoint expiry{};  // in view while later than now
    int readCount = 0;
    int lifetime = 3;   // seconds in view after the last report
    bool used = false;  // a capture has used this truck tag
    int type = KL_TAG_UNKNOWN;
    boost::property_tree::ptree tree;          // the description published in the tag list
    boost::property_tree::ptree overrideTree;  // ProtectedParameters.TareParameters of a truck tag
};

// Fills the tag's description and type from its EPC when the EPC has the
// system's own layout; leaves type 1 and an empty tree otherwise.
void KL_epcDecode(KL_RfidTag& tag);

// The tags in view, keyed by their TID (or their EPC when the TID is short),
// with per-type counts and the memory of the last truck reported. Every
// operation holds the list's lock for its whole run and hands out copies,
// never references the expiry sweep could free.
class KL_ActiveRfidTagList {
public:
    explicit KL_ActiveRfidTagList(const KL_Clock& clock = KL_Clock::real());
    KL_ActiveRfidTagList(const KL_ActiveRfidTagList&) = delete;
    KL_ActiveRfidTagList& operator=(const KL_ActiveRfidTagList&) = delete;

    // Adds or refreshes the reported tag; a report without "epc" is ignored.
    void addTag(const KL_TagReport& report);
    // Removes every tag whose expiry has come; expired truck tags are logged.
    void expireTags();

    // The active tag of the type: with an Id the first tag of that Id (letter
    // case ignored); without one the tag in view reported last, preferring
    // one not yet used by a capture.
    std::optional<KL_RfidTag> getKltrkTag(int type, const std::string& id) const;
    // Sets the used mark of the tag getKltrkTag(type, id) finds; false when none.
    bool markUsed(int type, const std::string& id);
    // Number of tags whose type bit is set in the mask.
    int getNbTags(int mask) const;
    // The tag stored under the key of the hex text (its TID, or its EPC).
    std::optional<KL_RfidTag> getMatchingTag(const std::string& hexText) const;
    // All tags, in key order.
    std::vector<KL_RfidTag> getTags() const;
    std::size_t size() const;
    // One "RfidTag" child per tag, in key order.
    boost::property_tree::ptree getTagListTree() const;
    // Deletes every tag; the last truck memory stays.
    void clear();

    // Id of the truck tag reported last, empty once 30 s have passed since
    // its last report (the memory is then cleared).
    std::string lastTruckId();

    // CRC-32 of the hex digits of the text, lower-cased; other characters skipped.
    static std::uint32_t tagKey(const std::string& hexText);

private:
    const KL_RfidTag* findKltrkTag(int type, const std::string& id) const;

    const KL_Clock& m_clock;
    mutable std::mutex m_lock;
    std::map<std::uint32_t, std::unique_ptr<KL_RfidTag>> m_tags;
    std::map<int, int> m_counts;
    KL_RfidTag::TimePoint m_lastTruckExpiry{};
    std::string m_lastTruckId;
};
