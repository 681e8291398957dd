/*
 * Turns raw tag reports into decoded tags and keeps those still in view. A report enters through
 * addTag, which derives a key from its TID or EPC, then either refreshes the stored tag or builds
 * one, whose constructor decodes the EPC. expireTags has to be called regularly to drop tags whose
 * lifetime has run out. One mutex guards the map, the per-type counts and the last truck memory,
 * and lookups return copies made under it.
 */
#include "rfid/kl_rfid_tag.h"

#include "utilities/kl_log.h"
#include "utilities/kl_text.h"

#include <boost/crc.hpp>

#include <cctype>
#include <exception>

namespace pt = boost::property_tree;

namespace {

constexpr std::size_t kMinKeyTid = 5;  // shorter TIDs are not unique enough to key a tag
constexpr auto kLastTruckValidity = std::chrono::seconds(30);

std::string myUpper(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A missing key counts as empty.
KL_ByteString myValue(const KL_TagReport& report, const char* key)
{
    const auto it = report.find(key);
    return it == report.end() ? KL_ByteString() : it->second;
}

}  // namespace

// ---------------------------------------------------------------- KL_RfidTag

KL_RfidTag::KL_RfidTag(KL_ByteString epc_, KL_ByteString pc_, KL_ByteString tid_, KL_ByteString um_, int rssi_,
                       TimePoint now)
    : epc(std::move(epc_)), pc(std::move(pc_)), tid(std::move(tid_)), um(std::move(um_))
{
    // Must come before EpcData is put into the tree: a tree still empty after decoding marks a
    // foreign tag, which gets no override parameters and no log entry.
    KL_epcDecode(*this);
    if (!tree.empty()) {
        if (const auto markers = tree.get_child_optional("Markers"))
            overrideTree.put_child("ProtectedParameters.TareParameters", *markers);
        BOOST_LOG_TRIVIAL(debug) << "Detected a new KLTRK " << tree.get<std::string>("KltrkType", "") << " tag w/"
                                 << " EPC: [" << hexStr(epc, "-", 2) << "]"
                                 << " TID: [" << hexStr(tid, "-", 2) << "]"
                                 << " User Memory: [" << hexStr(um, "-", 2) << "]"
                                 << " RSSI: [" << rssi_ << "dBm]"
                                 << " Truck ID: [" << id() << "]";
    }
    tree.put("EpcData", hexStr(epc, " ", 1));
    if (!tid.empty())
        tree.put("TidData", hexStr(tid, " ", 1));
    if (!um.empty())
        tree.put("UsrData", hexStr(um, " ", 1));
    refreshExpiration(rssi_, now);
}

void KL_RfidTag::refreshExpiration(int rssi_, TimePoint now)
{
    if (readCount == 0)
        firstSeen = now;
    // A report restarts the full lifetime: with 3 s, a tag read at 10 s expires at 13 s, and
    // another read at 12 s moves that to 15 s.
    expiry = now + std::chrono::seconds(lifetime);
    ++readCount;
    if (rssi_ != 0) {
        rssi = rssi_;
        tree.put("<xmlattr>.Rssi", std::to_string(rssi_));
    }
    // A mean gap needs two reads, and the test also avoids a division by zero. Fractions of a
    // second are cut off: a fifth read 2.9 s after the first counts as 2 s over 4 gaps, 0.5.
    if (readCount > 1) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - firstSeen).count();
        tree.put("<xmlattr>.RefreshInterval",
                 KL_floatToFixedStr(static_cast<float>(seconds) / static_cast<float>(readCount - 1), 0.1f));
    }
}

std::string KL_RfidTag::hexStr(const KL_ByteString& bytes, const std::string& separator, int groupSize)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // Bytes 30 14 ab with "-" and groups of 2 give "3014-ab"; a groupSize of 0 or less adds no
    // separators.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0 && groupSize > 0 && i % static_cast<std::size_t>(groupSize) == 0)
            text += separator;
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return KL_rtrim(text);
}

std::string KL_RfidTag::id() const
{
    return tree.get<std::string>("Id", "");
}

// ------------------------------------------------------ KL_ActiveRfidTagList

KL_ActiveRfidTagList::KL_ActiveRfidTagList(const KL_Clock& clock) : m_clock(clock)
{
}

// "E2 00" and "e200" give the same key, so callers may pass any spacing or letter case.
std::uint32_t KL_ActiveRfidTagList::tagKey(const std::string& hexText)
{
    boost::crc_32_type crc;
    for (char c : hexText) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            crc.process_byte(static_cast<unsigned char>(lower));
        }
    }
    return crc.checksum();
}

void KL_ActiveRfidTagList::addTag(const KL_TagReport& report)
{
    if (report.find("epc") == report.end())
        return;
    std::lock_guard<std::mutex> guard(m_lock);
    try {
        const KL_ByteString epc = myValue(report, "epc");
        const KL_ByteString tid = myValue(report, "tid");
        const KL_ByteString rssiBytes = myValue(report, "peak_rssi");
        // A tag with a 4-byte TID is keyed by its EPC; from 5 bytes on the TID is used, which
        // keeps the key the same when the EPC is rewritten.
        const std::uint32_t key = tagKey(KL_RfidTag::hexStr(tid.size() >= kMinKeyTid ? tid : epc, " ", 1));
        // The first byte is read as signed: 0xC4 becomes -60 dBm. A missing value becomes 0, which
        // refreshExpiration takes as no reading.
        const int rssi = rssiBytes.empty() ? 0 : static_cast<int>(static_cast<signed char>(rssiBytes[0]));
        const auto now = m_clock.now();

        auto it = m_tags.find(key);
        if (it != m_tags.end()) {
            it->second->refreshExpiration(rssi, now);
        } else {
            auto tag = std::make_unique<KL_RfidTag>(epc, myValue(report, "pc"), tid, myValue(report, "um"), rssi, now);
            // The constructor sets the type and a refresh leaves it alone, so expireTags later
            // lowers the same counter.
            ++m_counts[tag->type];
            it = m_tags.emplace(key, std::move(tag)).first;
        }
        // Runs for new and refreshed trucks alike, so each report renews the 30 s memory, which
        // outlasts the 3 s the tag itself stays in view.
        if (it->second->type == KL_TAG_TRUCK) {
            m_lastTruckId = it->second->tree.get<std::string>("Id", "Unknown");
            m_lastTruckExpiry = now + kLastTruckValidity;
        }
    } catch (const std::exception&) {
        BOOST_LOG_TRIVIAL(error) << "Failed to add or refresh an active RFID tag.";
    }
}

void KL_ActiveRfidTagList::expireTags()
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto it = m_tags.begin(); it != m_tags.end();) {
        const KL_RfidTag& tag = *it->second;
        if (tag.expiry > m_clock.now()) {
            ++it;
            continue;
        }
        if (tag.type == KL_TAG_TRUCK)
            BOOST_LOG_TRIVIAL(debug) << "RFID tag [" << tag.id() << "] has expired";
        --m_counts[tag.type];
        it = m_tags.erase(it);
    }
}

// The returned pointer is valid only while m_lock is held, so callers hold the lock across both
// the call and the use of the result. A type with no count returns without a scan.
const KL_RfidTag* KL_ActiveRfidTagList::findKltrkTag(int type, const std::string& id) const
{
    const auto count = m_counts.find(type);
    if (count == m_counts.end() || count->second == 0)
        return nullptr;
    if (!id.empty()) {
        const std::string wanted = myUpper(id);
        for (const auto& entry : m_tags) {
            const KL_RfidTag& tag = *entry.second;
            if (tag.type == type && myUpper(tag.id()) == wanted)
                return &tag;
        }
        return nullptr;
    }
    const KL_RfidTag* pick = nullptr;
    // Starting from now keeps out tags that have expired but not yet been swept.
    auto threshold = m_clock.now();
    for (const auto& entry : m_tags) {
        const KL_RfidTag& tag = *entry.second;
        if (tag.type != type)
            continue;
        // A used tag never displaces a pick that is not used.
        if (tag.used && pick && !pick->used)
            continue;
        if (tag.expiry > threshold) {
            pick = &tag;
            threshold = tag.expiry;
        }
    }
    return pick;
}

std::optional<KL_RfidTag> KL_ActiveRfidTagList::getKltrkTag(int type, const std::string& id) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (const KL_RfidTag* tag = findKltrkTag(type, id))
        return *tag;
    return std::nullopt;
}

bool KL_ActiveRfidTagList::markUsed(int type, const std::string& id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    KL_RfidTag* tag = const_cast<KL_RfidTag*>(findKltrkTag(type, id));
    if (!tag)
        return false;
    tag->used = true;
    return true;
}

int KL_ActiveRfidTagList::getNbTags(int mask) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    int n = 0;
    // With 3 blank tags and 1 truck tag, mask 6 (2 | 4) gives 4.
    for (const auto& entry : m_counts)
        if (entry.first & mask)
            n += entry.second;
    return n;
}

std::optional<KL_RfidTag> KL_ActiveRfidTagList::getMatchingTag(const std::string& hexText) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    // The text must be the value the tag was keyed by: the EPC of a tag with a long TID does not
    // lead to it.
    const auto it = m_tags.find(tagKey(hexText));
    if (it == m_tags.end())
        return std::nullopt;
    return *it->second;
}

std::vector<KL_RfidTag> KL_ActiveRfidTagList::getTags() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<KL_RfidTag> tags;
    for (const auto& entry : m_tags)
        tags.push_back(*entry.second);
    return tags;
}

std::size_t KL_ActiveRfidTagList::size() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_tags.size();
}

pt::ptree KL_ActiveRfidTagList::getTagListTree() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    pt::ptree list;
    for (const auto& entry : m_tags)
        list.add_child("RfidTag", entry.second->tree);
    return list;
}

// The counts go with the tags, or findKltrkTag and getNbTags would still reckon with tags that are
// gone.
void KL_ActiveRfidTagList::clear()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_tags.clear();
    m_counts.clear();
}

std::string KL_ActiveRfidTagList::lastTruckId()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // At exactly 30 s the memory is already over. Asking for the Id does not extend it; a new
    // truck report does.
    if (!m_lastTruckId.empty() && m_clock.now() >= m_lastTruckExpiry)
        m_lastTruckId.clear();
    return m_lastTruckId;
}
