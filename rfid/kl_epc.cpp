// The system's own 96-bit EPC: marker byte 0x52, kind, base-38 truck Id and
// fork-marker word, XOR check byte.
#include "rfid/kl_rfid_tag.h"

#include "utilities/kl_log.h"

#include <cctype>
#include <random>

namespace {

constexpr unsigned char kMarker = 0x52;
constexpr std::size_t kEpcSize = 12;
// Eight base-38 digits stay below 38^8 = 4,347,792,138,496, which is under 2^42. That is why five
// whole bytes and two bits of a sixth are enough for the Id.
constexpr int kIdDigits = 8;
constexpr std::uint64_t kBase = 38;

// Digit values: space 0, '0' to '9' 1 to 10, letters from 11 up with E moved to 37. Lower case
// counts as upper case, and -1 marks a character the encoder skips.
int myDigit(char c)
{
    const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (u == ' ')
        return 0;
    if (u == 'E')
        return 37;  // written as 37, never 15
    if (u >= '0' && u <= '9')
        return 1 + (u - '0');
    if (u >= 'A' && u <= 'Z')
        return 11 + (u - 'A');
    return -1;
}

// Inverse of myDigit for 0 to 37. The unused value 15 falls through to the last line and reads as
// 'E' as well.
char myCharacter(int digit)
{
    if (digit == 0)
        return ' ';
    if (digit <= 10)
        return static_cast<char>('0' + digit - 1);
    if (digit == 37)
        return 'E';
    return static_cast<char>('A' + digit - 11);
}

unsigned char myCheck(const KL_ByteString& bytes, std::size_t count)
{
    unsigned char x = 0;
    for (std::size_t i = 0; i < count; ++i)
        x ^= bytes[i];
    return x;
}

// One generator for every blank tag, seeded once, so two tags blanked within
// the same second still differ.
unsigned char myRandomByte()
{
    // The generator changes its state on each call and is not thread-safe by itself, so callers
    // take turns on this lock.
    static std::mutex lock;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<unsigned char>(generator() & 0xFF);
}

std::string myHex2(unsigned v, bool leadingZero)
{
    char buf[4];
    std::snprintf(buf, sizeof buf, leadingZero ? "%02x" : "%x", v & 0xFFu);
    return buf;
}

}  // namespace

// Kind 1 packs the Id and marker word; another kind gets nine random bytes in their place, so both
// come to 12 bytes with the check. An empty string means the marker values were out of range.
KL_ByteString KL_RfidTag::epcEncode(unsigned char kind, const std::string& id, int distance, int mY, int mZ, int hand)
{
    KL_ByteString epc{kMarker, kind};
    if (kind == 1) {
        std::uint64_t n = 0;
        int taken = 0;
        // Walking backwards makes the Id's first character the lowest digit, which the decoder
        // emits first. "A1" gives 2, then 2 * 38 + 11 = 87; decoding yields 87 % 38 = 11 'A', then
        // 87 / 38 = 2 '1'. Of a longer Id the last eight usable characters remain.
        for (auto it = id.rbegin(); it != id.rend() && taken < kIdDigits; ++it) {
            const int d = myDigit(*it);
            if (d < 0)
                continue;
            n = n * kBase + static_cast<std::uint64_t>(d);
            ++taken;
        }
        // The fields are packed without masks, so this check is what keeps one from spilling into
        // the next: mZ has 10 bits, mY 9, the hand 1, and distance - 500 needs 10 for its 0 to
        // 1000.
        if (distance < 500 || distance > 1500 || mY < 0 || mY > 500 || mZ < 0 || mZ > 1000) {
            BOOST_LOG_TRIVIAL(error) << "The provided marker descriptor is outside the range of the encoding scheme";
            return KL_ByteString();
        }
        const std::uint32_t w = (static_cast<std::uint32_t>(distance - 500) << 20) |
                                (static_cast<std::uint32_t>(hand & 1) << 19) | (static_cast<std::uint32_t>(mY) << 10) |
                                static_cast<std::uint32_t>(mZ);
        // N goes out lowest byte first, into bytes 2 to 6.
        for (int i = 0; i < 5; ++i)
            epc.push_back(static_cast<unsigned char>(n >> (8 * i)));
        // Byte 7 shares N's top two bits with W's low six.
        epc.push_back(static_cast<unsigned char>(((n >> 40) & 0x03) | ((w & 0x3F) << 2)));
        epc.push_back(static_cast<unsigned char>(w >> 6));
        epc.push_back(static_cast<unsigned char>(w >> 14));
        epc.push_back(static_cast<unsigned char>(w >> 22));
    } else {
        for (int i = 0; i < 9; ++i)
            epc.push_back(myRandomByte());
    }
    epc.push_back(myCheck(epc, epc.size()));
    BOOST_LOG_TRIVIAL(debug) << "Encoded epc is: " << hexStr(epc, " ", 1);
    return epc;
}

// Fills type and tree from tag.epc. A tag with another marker or a wrong check byte is left
// untouched, so foreign tags pass through unchanged.
void KL_epcDecode(KL_RfidTag& tag)
{
    const KL_ByteString& epc = tag.epc;
    // Shorter EPCs cannot hold the layout; nothing past their end is read.
    if (epc.size() < kEpcSize || epc[0] != kMarker)
        return;
    if (myCheck(epc, epc.size() - 1) != epc.back())
        return;

    const unsigned char kind = epc[1];
    if (kind == 0) {
        tag.type = KL_TAG_BLANK;
        tag.tree.put("KltrkType", "Blank");
        // The second byte loses its leading zero: 0x0a and 0x0b give "0ab".
        tag.tree.put("Id", myHex2(epc[2], true) + myHex2(epc[3], false));
        return;
    }
    if (kind != 1) {
        BOOST_LOG_TRIVIAL(error) << "KL_epcDecode() - Unknown EPC format: " << KL_RfidTag::hexStr(epc, " ", 1);
        return;
    }

    tag.type = KL_TAG_TRUCK;
    std::uint64_t n = 0;
    for (int i = 0; i < 5; ++i)
        n |= static_cast<std::uint64_t>(epc[2 + i]) << (8 * i);
    n |= static_cast<std::uint64_t>(epc[7] & 0x03) << 40;
    std::string id;
    std::uint64_t power = 1;  // 38 ^ characters emitted
    // Stops once no higher digit is left, so an Id of spaces alone comes out empty and spaces at
    // an Id's end are lost.
    while (n > 0 && static_cast<int>(id.size()) < kIdDigits) {
        id += myCharacter(static_cast<int>((n / power) % kBase));
        power *= kBase;
        if (n < power)
            break;
    }

    const std::uint32_t w = (static_cast<std::uint32_t>(epc[7]) >> 2) | (static_cast<std::uint32_t>(epc[8]) << 6) |
                            (static_cast<std::uint32_t>(epc[9]) << 14) | (static_cast<std::uint32_t>(epc[10]) << 22);
    const int mZ = static_cast<int>(w & 0x3FF);
    const int mY = static_cast<int>((w >> 10) & 0x1FF);
    const bool right = ((w >> 19) & 1) != 0;
    const int distance = static_cast<int>(w >> 20) + 500;

    tag.tree.put("KltrkType", "Forktruck");
    tag.tree.put("Id", id);
    boost::property_tree::ptree markers;
    markers.put("MarkersDistance", std::to_string(distance));
    // The encoder takes mY as a positive number; here it is written with its sign turned, so 100
    // reads "0 -100 ...".
    markers.put("MarkersLocations", "0 " + std::to_string(-mY) + " " + std::to_string(mZ));
    markers.put("MarkersHandedness", right ? "right" : "left");
    tag.tree.add_child("Markers", markers);
}
