// Elements, the binary encoder and decoder, and the XML dump.
#include "platform/llrp/llrp_core.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace LLRP {

// ----------------------------------------------------------------- elements

CElement::CElement(const CTypeDescriptor* type) : m_pType(type), m_values(type ? type->m_fields.size() : 0)
{
}

CElement::~CElement() = default;

namespace {

const CFieldValue& myNoValue()
{
    static const CFieldValue none;
    return none;
}

}  // namespace

// Read access by field name. The descriptor's index for the name is also the index into m_values,
// which the constructor sized to the same field list. An element without a type descriptor, or a
// name the type lacks, reads as a default value and not as an error.
const CFieldValue& CElement::value(const char* field) const
{
    const int i = m_pType ? m_pType->fieldIndex(field) : -1;
    return i < 0 ? myNoValue() : m_values[static_cast<std::size_t>(i)];
}

// Write access by field name, used by the setters below. The reference for an unknown name is good
// only until the next unknown lookup on the same thread, which resets it.
CFieldValue& CElement::value(const char* field)
{
    const int i = m_pType ? m_pType->fieldIndex(field) : -1;
    // One per thread, so stray writes on two threads do not race. It is cleared on each miss so
    // that an earlier stray write cannot be read back.
    static thread_local CFieldValue scratch;
    if (i < 0) {
        scratch = CFieldValue();
        return scratch;  // a field the type does not have: writes go nowhere
    }
    return m_values[static_cast<std::size_t>(i)];
}

std::uint64_t CElement::scalar(const char* field) const
{
    return value(field).m_scalar;
}

// The value is stored without a range check; the encoder later keeps just the low bits the field
// has room for. Signed fields expect a sign-extended value: -5 is held as 0xFF...FB, goes out as
// 0xFB in an s8 field and is dumped as -5.
void CElement::setScalar(const char* field, std::uint64_t v)
{
    value(field).m_scalar = v;
}

llrp_u1v_t CElement::getBits(const char* field) const
{
    const CFieldValue& v = value(field);
    llrp_u1v_t bits;
    bits.m_nBit = v.m_bitCount;
    bits.m_pValue = v.m_bytes;
    return bits;
}

// Keeps the bit count and the bytes in step, since the count alone cannot be recovered from the
// bytes.
void CElement::setBits(const char* field, const llrp_u1v_t& bits)
{
    CFieldValue& v = value(field);
    v.m_bitCount = bits.m_nBit;
    v.m_bytes = bits.m_pValue;
    // Rounds up to whole bytes and pads with zeros or cuts: 12 bits give (12 + 7) / 8 = 2 bytes,
    // and 0 bits give none.
    v.m_bytes.resize((bits.m_nBit + 7u) / 8u, 0);
}

llrp_u16v_t CElement::getWords(const char* field) const
{
    return llrp_u16v_t{value(field).m_words};
}

void CElement::setWords(const char* field, const llrp_u16v_t& words)
{
    value(field).m_words = words.m_pValue;
}

llrp_utf8v_t CElement::getText(const char* field) const
{
    return llrp_utf8v_t{value(field).m_bytes};
}

void CElement::setText(const char* field, const llrp_utf8v_t& text)
{
    value(field).m_bytes = text.m_pValue;
}

// Copies at most the 12 bytes the result holds, so a field that was never set or holds fewer bytes
// is not read past its end.
llrp_u96_t CElement::getU96(const char* field) const
{
    llrp_u96_t v;
    const auto& bytes = value(field).m_bytes;
    std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), 12), v.m_aValue);
    return v;
}

// Takes ownership of p; null is ignored. The type is not checked against the slots here, so a
// parameter no slot accepts is still kept and encoded.
void CElement::addSubParameter(CParameter* p)
{
    if (p)
        m_subs.emplace_back(p);
}

namespace {

// Finds a slot of the type by name. Null, for a missing type or an unknown name, makes slot()
// return an empty list and setSlot() remove nothing.
const CSubDescriptor* mySlot(const CTypeDescriptor* type, const char* name)
{
    if (!type)
        return nullptr;
    for (const auto& s : type->m_subs)
        if (s.m_pName == name)
            return &s;
    return nullptr;
}

// Slot membership is decided by type number alone. Messages are ruled out first because the number
// by itself does not tell a message type from a parameter type.
bool myTakes(const CSubDescriptor& slot, const CParameter& p)
{
    return !p.m_pType->isMessage() &&
           std::find(slot.m_types.begin(), slot.m_types.end(), p.m_pType->m_TypeNum) != slot.m_types.end();
}

}  // namespace

// Slots are not stored: the list is filtered from m_subs on each call, in the order the parameters
// were added. The pointers stay owned by the element and end with it or with a setSlot() that
// replaces them. A type listed in two slots shows up in both.
std::vector<CParameter*> CElement::slot(const char* name) const
{
    std::vector<CParameter*> found;
    if (const CSubDescriptor* s = mySlot(m_pType, name))
        for (const auto& p : m_subs)
            if (myTakes(*s, *p))
                found.push_back(p.get());
    return found;
}

CParameter* CElement::firstInSlot(const char* name) const
{
    const auto all = slot(name);
    return all.empty() ? nullptr : all.front();
}

// Replaces everything in the slot with p, which the element then owns; null just empties the slot.
// The old parameters are destroyed before p is added, so p must not be one of them.
void CElement::setSlot(const char* name, CParameter* p)
{
    if (const CSubDescriptor* s = mySlot(m_pType, name))
        m_subs.erase(std::remove_if(m_subs.begin(), m_subs.end(),
                                    [&](const std::unique_ptr<CParameter>& q) { return myTakes(*s, *q); }),
                     m_subs.end());
    addSubParameter(p);
}

// Returns false in every case, so a failing function can record the error and leave in one return
// statement. Only pointers to the descriptors are kept, so those must outlive the error object.
bool CErrorDetails::fail(EResultCode code, const std::string& what, const CTypeDescriptor* type,
                         const CFieldDescriptor* field)
{
    m_eResultCode = code;
    m_whatStr = what;
    m_pRefType = type;
    m_pRefField = field;
    return false;
}

// ------------------------------------------------------------------ encoder

namespace {

// Appends big-endian values to a caller's vector. Single bits gather in m_acc and reach the vector
// only once eight are there, while the byte-wise methods write straight to it; callers must
// therefore check aligned() before writing whole bytes.
class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& out) : m_out(out) {}

    // Writes the low n bits of value, highest first. A u2 of 2 followed by six reserved bits gives
    // 10 and 000000, which is the byte 0x80.
    void bits(std::uint64_t value, unsigned n)
    {
        for (unsigned i = n; i-- > 0;) {
            m_acc = static_cast<std::uint8_t>((m_acc << 1) | ((value >> i) & 1u));
            if (++m_nAcc == 8) {
                m_out.push_back(m_acc);
                m_acc = 0;
                m_nAcc = 0;
            }
        }
    }
    bool aligned() const { return m_nAcc == 0; }
    void u8(std::uint64_t v) { m_out.push_back(static_cast<std::uint8_t>(v)); }
    void u16(std::uint64_t v)
    {
        u8(v >> 8);
        u8(v);
    }
    void u32(std::uint64_t v)
    {
        u16(v >> 16);
        u16(v);
    }
    void u64(std::uint64_t v)
    {
        u32(v >> 32);
        u32(v);
    }
    void bytes(const std::vector<std::uint8_t>& b) { m_out.insert(m_out.end(), b.begin(), b.end()); }
    std::size_t size() const { return m_out.size(); }
    // Overwrites two bytes already written, for a length known only after the body. The position
    // is an index and not a pointer because the vector may move its storage as it grows.
    void patch16(std::size_t at, std::size_t v)
    {
        m_out[at] = static_cast<std::uint8_t>(v >> 8);
        m_out[at + 1] = static_cast<std::uint8_t>(v);
    }
    void patch32(std::size_t at, std::size_t v)
    {
        patch16(at, v >> 16);
        patch16(at + 2, v & 0xFFFF);
    }

private:
    std::vector<std::uint8_t>& m_out;
    // Bits waiting for a full byte, and how many there are (0 to 7 between calls).
    std::uint8_t m_acc = 0;
    unsigned m_nAcc = 0;
};

// Largest value a 16-bit count or length field can carry.
constexpr std::size_t kMaxCount = 0xFFFF;

// Writes the fields in descriptor order, which is the wire order; values must run parallel to the
// type's field list. Nothing is rolled back on failure, so the bytes already written stay in the
// output.
bool myEncodeFields(const CElement& e, const std::vector<CFieldValue>& values, Writer& w, CErrorDetails& error)
{
    const CTypeDescriptor* t = e.m_pType;
    for (std::size_t i = 0; i < t->m_fields.size(); ++i) {
        const CFieldDescriptor& f = t->m_fields[i];
        const CFieldValue& v = values[i];
        // Only these kinds may start or end inside a byte. The others need the preceding bit
        // fields to add up to whole bytes, such as a u1 followed by seven reserved bits.
        const bool bitField = f.m_eFieldType == EFieldType::u1 || f.m_eFieldType == EFieldType::u2 ||
                              f.m_eFieldType == EFieldType::reserved;
        if (!bitField && !w.aligned())
            return error.fail(RC_Botch, "bit fields do not end on a byte", t, &f);
        switch (f.m_eFieldType) {
        case EFieldType::u1:
            w.bits(v.m_scalar, 1);
            break;
        case EFieldType::u2:
            w.bits(v.m_scalar, 2);
            break;
        case EFieldType::reserved:
            w.bits(0, f.m_nBits);
            break;
        case EFieldType::u8:
        case EFieldType::s8:
            w.u8(v.m_scalar);
            break;
        case EFieldType::u16:
        case EFieldType::s16:
            w.u16(v.m_scalar);
            break;
        case EFieldType::u32:
            w.u32(v.m_scalar);
            break;
        case EFieldType::u64:
            w.u64(v.m_scalar);
            break;
        case EFieldType::u96: {
            std::vector<std::uint8_t> b = v.m_bytes;
            // The field has no count on the wire, so it must be exactly 12 bytes: shorter values
            // get zeros at the end, longer ones are cut.
            b.resize(12, 0);
            w.bytes(b);
            break;
        }
        case EFieldType::u1v: {
            std::vector<std::uint8_t> b = v.m_bytes;
            // The count that follows is in bits, so the byte length has to be derived from it for
            // the reader to find the next field.
            b.resize((v.m_bitCount + 7u) / 8u, 0);
            w.u16(v.m_bitCount);
            w.bytes(b);
            break;
        }
        case EFieldType::u8v:
        case EFieldType::utf8v:
            // Checked before the count is written, since u16() would silently keep the low 16
            // bits: 65536 bytes would be announced as 0.
            if (v.m_bytes.size() > kMaxCount)
                return error.fail(RC_ExcessiveLength, "too many bytes", t, &f);
            w.u16(v.m_bytes.size());
            w.bytes(v.m_bytes);
            break;
        case EFieldType::u16v:
            if (v.m_words.size() > kMaxCount)
                return error.fail(RC_ExcessiveLength, "too many words", t, &f);
            w.u16(v.m_words.size());
            for (auto word : v.m_words)
                w.u16(word);
            break;
        }
    }
    if (!w.aligned())
        return error.fail(RC_Botch, "bit fields do not end on a byte", t);
    return true;
}

}  // namespace

class CCodecImpl {
public:
    // Writes one parameter with everything below it; it and encodeSubs() call each other, with
    // depth growing by one per level. A TV parameter is a type byte and its fields, with no length
    // and no sub-parameters. A TLV parameter has a 4-byte header whose length is filled in at the
    // end.
    static bool encodeParameter(const CParameter& p, Writer& w, CErrorDetails& error, int depth)
    {
        const CTypeDescriptor* t = p.m_pType;
        if (depth > CCodec::kMaxDepth)
            return error.fail(RC_NestingTooDeep, "parameters nested too deep", t);
        if (t->m_kind == EKind::TV) {
            // The set top bit is what tells a decoder that this is a TV parameter; the type takes
            // the seven bits below it.
            w.u8(0x80u | t->m_TypeNum);
            return myEncodeFields(p, values(p), w, error);
        }
        const std::size_t start = w.size();
        w.u16(t->m_TypeNum & 0x3FFu);
        // Placeholder for the length, patched below once the body has been written.
        w.u16(0);
        // Body bytes of a parameter whose type was unknown when decoded. Its descriptor has no
        // fields or slots, so these bytes are the whole body and go out as they came in.
        w.bytes(p.m_opaque);
        if (!myEncodeFields(p, values(p), w, error) || !encodeSubs(p, w, error, depth))
            return false;
        // The length counts the header too: 2 bytes of type, 2 of length and 2 of fields make 6.
        // The count is from start, because the parameter usually sits behind other data in the
        // same vector.
        const std::size_t length = w.size() - start;
        if (length > kMaxCount)
            return error.fail(RC_ExcessiveLength, "parameter longer than its length field holds", t);
        w.patch16(start + 2, length);
        return true;
    }

    // Sub-parameters in the order of the type's slots, whatever order they
    // were added in.
    static bool encodeSubs(const CElement& e, Writer& w, CErrorDetails& error, int depth)
    {
        const auto& subs = e.subParameters();
        // Marks what has been written, so a parameter whose type fits two slots goes out once,
        // with the first of them.
        std::vector<bool> done(subs.size(), false);
        for (const auto& s : e.m_pType->m_subs) {
            for (std::size_t i = 0; i < subs.size(); ++i) {
                if (done[i] ||
                    std::find(s.m_types.begin(), s.m_types.end(), subs[i]->m_pType->m_TypeNum) == s.m_types.end())
                    continue;
                done[i] = true;
                if (!encodeParameter(*subs[i], w, error, depth + 1))
                    return false;
            }
        }
        // Parameters that no slot takes, such as those of unknown type, follow last in the order
        // they were added, so they are not dropped.
        for (std::size_t i = 0; i < subs.size(); ++i)
            if (!done[i] && !encodeParameter(*subs[i], w, error, depth + 1))
                return false;
        return true;
    }

    static const std::vector<CFieldValue>& values(const CElement& e) { return e.m_values; }
};

// Clears out and error first, then writes header, fields and sub-parameters, and patches the total
// length last. The message needs a type descriptor. When it returns false, out may hold the part
// written before the failure and must not be sent.
bool CCodec::encode(const CMessage& message, std::vector<std::uint8_t>& out, CErrorDetails& error)
{
    error.clear();
    out.clear();
    Writer w(out);
    const CTypeDescriptor* t = message.m_pType;
    // Version and type share 16 bits: version 1 with type 61 gives 0x0400 | 0x3D = 0x043D.
    w.u16((kVersion << 10) | (t->m_TypeNum & 0x3FFu));
    // Placeholder for the 32-bit length at offset 2, patched at the end; it counts the whole
    // message with its header.
    w.u32(0);
    w.u32(message.getMessageID());
    if (!myEncodeFields(message, CCodecImpl::values(message), w, error) ||
        !CCodecImpl::encodeSubs(message, w, error, 0))
        return false;
    w.patch32(2, out.size());
    return true;
}

// ------------------------------------------------------------------ decoder

namespace {

// Reads inside [p, end) only; any read past the end fails.
class Reader {
public:
    // Does not copy the data, so the buffer must outlive the reader. A nested element gets a
    // reader of its own that ends where the element ends, which keeps its fields from reading into
    // the next one.
    Reader(const std::uint8_t* p, const std::uint8_t* end) : m_p(p), m_end(end) {}
    std::size_t left() const { return static_cast<std::size_t>(m_end - m_p); }
    const std::uint8_t* at() const { return m_p; }
    bool aligned() const { return m_nBits == 0; }

    // Counterpart of the writer's bits(), highest bit first. A new byte is fetched only when the
    // last one is used up, so bits left over from one field serve the next.
    bool bits(unsigned n, std::uint64_t& v)
    {
        v = 0;
        for (unsigned i = 0; i < n; ++i) {
            if (m_nBits == 0) {
                if (left() < 1)
                    return false;
                m_byte = *m_p++;
                m_nBits = 8;
            }
            --m_nBits;
            v = (v << 1) | ((m_byte >> m_nBits) & 1u);
        }
        return true;
    }
    // Reads a big-endian number of up to 8 bytes. On failure neither the position nor v changes.
    // Leftover bits of a started byte are not looked at, which is why myDecodeFields() tests
    // aligned() itself.
    bool be(unsigned nBytes, std::uint64_t& v)
    {
        if (left() < nBytes)
            return false;
        v = 0;
        for (unsigned i = 0; i < nBytes; ++i)
            v = (v << 8) | *m_p++;
        return true;
    }
    bool bytes(std::size_t n, std::vector<std::uint8_t>& out)
    {
        if (left() < n)
            return false;
        out.assign(m_p, m_p + n);
        m_p += n;
        return true;
    }

private:
    const std::uint8_t* m_p;
    const std::uint8_t* m_end;
    // The byte being taken apart by bits(), and how many of its low bits are still unread.
    std::uint8_t m_byte = 0;
    unsigned m_nBits = 0;
};

// Bytes the fields of a TV parameter take.
std::size_t myFixedSize(const CTypeDescriptor& t)
{
    // Summed in bits because u1, u2 and reserved fields share bytes: u1, reserved 7 and u16 make
    // 24 bits, or 3 bytes.
    std::size_t bits = 0;
    for (const auto& f : t.m_fields) {
        switch (f.m_eFieldType) {
        case EFieldType::u1:
            bits += 1;
            break;
        case EFieldType::u2:
            bits += 2;
            break;
        case EFieldType::reserved:
            bits += f.m_nBits;
            break;
        case EFieldType::u8:
        case EFieldType::s8:
            bits += 8;
            break;
        case EFieldType::u16:
        case EFieldType::s16:
            bits += 16;
            break;
        case EFieldType::u32:
            bits += 32;
            break;
        case EFieldType::u64:
            bits += 64;
            break;
        case EFieldType::u96:
            bits += 96;
            break;
        default:
            return 0;  // TV parameters hold no vectors
        }
    }
    return bits / 8;
}

// Reads the fields in the order myEncodeFields() writes them. The values must be those of a newly
// made element, since word vectors are appended to and not replaced. A reserved field is read into
// n and dropped, whatever its bits.
bool myDecodeFields(const CTypeDescriptor* t, std::vector<CFieldValue>& values, Reader& r, CErrorDetails& error)
{
    for (std::size_t i = 0; i < t->m_fields.size(); ++i) {
        const CFieldDescriptor& f = t->m_fields[i];
        CFieldValue& v = values[i];
        bool ok = true;
        std::uint64_t n = 0;
        switch (f.m_eFieldType) {
        case EFieldType::u1:
            ok = r.bits(1, v.m_scalar);
            break;
        case EFieldType::u2:
            ok = r.bits(2, v.m_scalar);
            break;
        case EFieldType::reserved:
            ok = r.bits(f.m_nBits, n);
            break;
        case EFieldType::u8:
            ok = r.be(1, v.m_scalar);
            break;
        case EFieldType::s8:
            ok = r.be(1, n);
            // Sign-extends to 64 bits, so that the byte 0xFB is stored as -5 and not as 251.
            v.m_scalar = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(n)));
            break;
        case EFieldType::u16:
            ok = r.be(2, v.m_scalar);
            break;
        case EFieldType::s16:
            ok = r.be(2, n);
            v.m_scalar = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int16_t>(n)));
            break;
        case EFieldType::u32:
            ok = r.be(4, v.m_scalar);
            break;
        case EFieldType::u64:
            ok = r.be(8, v.m_scalar);
            break;
        case EFieldType::u96:
            ok = r.bytes(12, v.m_bytes);
            break;
        case EFieldType::u1v:
            // n counts bits here and not bytes: n = 12 takes 2 bytes. The bytes are checked
            // against what is left before they are copied.
            ok = r.be(2, n) && r.bytes((n + 7) / 8, v.m_bytes);
            v.m_bitCount = static_cast<std::uint16_t>(n);
            break;
        case EFieldType::u8v:
        case EFieldType::utf8v:
            ok = r.be(2, n) && r.bytes(n, v.m_bytes);
            break;
        case EFieldType::u16v: {
            // The whole vector is checked against the remaining bytes before the loop, so a large
            // count in a short message fails at once without growing m_words. n is at most 65535,
            // so 2 * n cannot overflow.
            ok = r.be(2, n) && r.left() >= 2 * n;
            for (std::uint64_t k = 0; ok && k < n; ++k) {
                std::uint64_t word = 0;
                ok = r.be(2, word);
                v.m_words.push_back(static_cast<std::uint16_t>(word));
            }
            break;
        }
        }
        if (!ok)
            return error.fail(RC_FieldUnderrun, "field runs past the end of its element", t, &f);
        const bool bitField = f.m_eFieldType == EFieldType::u1 || f.m_eFieldType == EFieldType::u2 ||
                              f.m_eFieldType == EFieldType::reserved;
        // Tested after the read because be() and bytes() succeed even with bits pending. It
        // catches a descriptor whose bit fields do not fill their byte, not bad input.
        if (!bitField && !r.aligned())
            return error.fail(RC_Botch, "bit fields do not end on a byte", t, &f);
    }
    if (!r.aligned())
        return error.fail(RC_ReservedBitsUnderrun, "bit fields do not end on a byte", t);
    return true;
}

}  // namespace

class CCodecDecoder {
public:
    CCodecDecoder(const CTypeRegistry& registry, CErrorDetails& error) : m_registry(registry), m_error(error) {}

    // Sub-parameters filling exactly the reader's remaining bytes.
    bool subs(CElement& parent, Reader& r, int depth)
    {
        // Bounds the recursion between subs() and parameter(), so deeply nested input ends in an
        // error and not in an exhausted stack.
        if (depth > CCodec::kMaxDepth)
            return m_error.fail(RC_NestingTooDeep, "parameters nested too deep", parent.m_pType);
        // Ends because each successful parameter() consumes at least one byte. Any leftover too
        // short to be a parameter is an error, not padding.
        while (r.left() > 0) {
            std::unique_ptr<CParameter> p;
            if (!parameter(r, depth, p))
                return false;
            // Added in wire order, without checking that the parent's type has a slot for it.
            parent.m_subs.push_back(std::move(p));
        }
        return true;
    }

    // Reads one parameter from r and moves r past it. The top bit of the first byte selects the
    // form. On failure out may already hold a partly filled parameter, which the caller discards.
    bool parameter(Reader& r, int depth, std::unique_ptr<CParameter>& out)
    {
        // Read without a check: the caller must have at least one byte left, as the loop in subs()
        // makes sure.
        const std::uint8_t first = r.at()[0];
        if (first & 0x80u) {
            const unsigned type = first & 0x7Fu;
            const CTypeDescriptor* t = m_registry.lookupParameter(type);
            if (!t || t->m_kind != EKind::TV)
                return m_error.fail(RC_UnknownParameterType, "unknown TV parameter type " + std::to_string(type));
            // A TV parameter carries no length, so its size comes from the descriptor: one u64
            // field makes 1 + 8 = 9 bytes. An unknown TV type is therefore an error, as there is
            // no way to tell where the next parameter starts.
            const std::size_t size = 1 + myFixedSize(*t);
            if (r.left() < size)
                return m_error.fail(RC_FieldUnderrun, "TV parameter runs past the end of its parent", t);
            Reader body(r.at() + 1, r.at() + size);
            out.reset(static_cast<CParameter*>(CTypeRegistry::makeElement(t)));
            std::vector<std::uint8_t> skip;
            // Moves the parent's reader past the parameter; body keeps its own position. It cannot
            // fail, since size was checked above.
            r.bytes(size, skip);
            return myDecodeFields(t, valuesOf(*out), body, m_error);
        }
        std::uint64_t head = 0, length = 0;
        if (!r.be(2, head) || !r.be(2, length))
            return m_error.fail(RC_FieldUnderrun, "TLV header runs past the end of its parent");
        const unsigned type = static_cast<unsigned>(head & 0x3FFu);
        // Numbers below 128 belong to the TV form, whose type has seven bits.
        if (type < 128)
            return m_error.fail(RC_UnknownParameterType, "TLV parameter of TV type " + std::to_string(type));
        // The length includes the 4 header bytes already read. Testing for less than 4 first
        // matters: length - 4 is unsigned and would wrap to a huge number. A length of 4 is an
        // empty body and is accepted.
        if (length < 4 || length - 4 > r.left())
            return m_error.fail(RC_InvalidLength,
                                "TLV parameter " + std::to_string(type) + " length " + std::to_string(length) +
                                    " outside its parent",
                                m_registry.lookupParameter(type));
        // Ends at the parameter's own length, so the fields and sub-parameters below cannot reach
        // into its siblings, and must use up the body completely.
        Reader body(r.at(), r.at() + (length - 4));
        std::vector<std::uint8_t> raw;
        r.bytes(length - 4, raw);
        const CTypeDescriptor* t = m_registry.lookupParameter(type);
        if (!t) {
            // Kept whole so it can be dumped; never interpreted.
            out = std::make_unique<CParameter>(opaqueType(type, false));
            out->m_opaque = std::move(raw);
            return true;
        }
        if (t->m_kind != EKind::TLV)
            return m_error.fail(RC_UnknownParameterType, "TV type in a TLV header", t);
        out.reset(static_cast<CParameter*>(CTypeRegistry::makeElement(t)));
        // The fields come first and whatever is left of the body is read as sub-parameters, one
        // level deeper.
        return myDecodeFields(t, valuesOf(*out), body, m_error) && subs(*out, body, depth + 1);
    }

    static std::vector<CFieldValue>& valuesOf(CElement& e) { return e.m_values; }
    static std::vector<std::uint8_t>& opaqueOf(CElement& e) { return e.m_opaque; }

    // One descriptor per unknown type number met, kept for the process's life.
    static const CTypeDescriptor* opaqueType(unsigned type, bool message);

private:
    const CTypeRegistry& m_registry;
    CErrorDetails& m_error;
};

const CTypeDescriptor* CCodecDecoder::opaqueType(unsigned type, bool message)
{
    // Decoders on several threads share the list, so both the search and the insertion happen
    // under this lock.
    static std::mutex lock;
    // Held by pointer so that a descriptor keeps its address when the vector grows; elements
    // already decoded still point to it.
    static std::vector<std::unique_ptr<CTypeDescriptor>> types;
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& t : types)
        if (t->m_TypeNum == type && t->isMessage() == message)
            return t.get();
    types.push_back(std::make_unique<CTypeDescriptor>(
        CTypeDescriptor{(message ? "UnknownMessage" : "UnknownParameter") + std::to_string(type),
                        message ? EKind::Message : EKind::TLV,
                        type,
                        {},
                        {},
                        nullptr}));
    return types.back().get();
}

// Decodes exactly one whole message; the caller must have cut the stream at message borders.
// Header checks come first, then fields, then sub-parameters. On any failure the result is null,
// error holds the reason, and what was built so far is freed.
std::unique_ptr<CMessage> CCodec::decode(const CTypeRegistry& registry, const std::uint8_t* data, std::size_t size,
                                         CErrorDetails& error)
{
    error.clear();
    if (size < kHeaderSize) {
        error.fail(RC_InvalidLength, "message shorter than its header");
        return nullptr;
    }
    // The version sits in bits 2 to 4 of the first byte, and the type's upper two bits below it.
    // For 0x04 0x3D this gives version 1 and type 61. The top three bits are ignored.
    const unsigned version = (data[0] >> 2) & 0x07u;
    const unsigned type = ((data[0] & 0x03u) << 8) | data[1];
    const std::size_t length =
        (std::size_t(data[2]) << 24) | (std::size_t(data[3]) << 16) | (std::size_t(data[4]) << 8) | data[5];
    const llrp_u32_t id =
        (llrp_u32_t(data[6]) << 24) | (llrp_u32_t(data[7]) << 16) | (llrp_u32_t(data[8]) << 8) | data[9];
    if (version != kVersion) {
        error.fail(RC_BadVersion, "LLRP version " + std::to_string(version) + " is not 1");
        return nullptr;
    }
    // Both shorter and longer buffers are refused, so trailing bytes of a next message are never
    // taken for parameters.
    if (length != size) {
        error.fail(RC_InvalidLength, "message length " + std::to_string(length) + " does not match the " +
                                         std::to_string(size) + " bytes received");
        return nullptr;
    }
    const CTypeDescriptor* t = registry.lookupMessage(type);
    std::unique_ptr<CMessage> message;
    Reader r(data + kHeaderSize, data + size);
    if (!t) {
        message = std::make_unique<CMessage>(CCodecDecoder::opaqueType(type, true));
        message->setMessageID(id);
        std::vector<std::uint8_t> raw;
        // A message of unknown type is not an error: its body is kept as raw bytes, and the ID set
        // above lets the caller still match it to a request.
        r.bytes(r.left(), raw);
        CCodecDecoder::opaqueOf(*message) = std::move(raw);
        return message;
    }
    message.reset(static_cast<CMessage*>(CTypeRegistry::makeElement(t)));
    message->setMessageID(id);
    CCodecDecoder decoder(registry, error);
    if (!myDecodeFields(t, CCodecDecoder::valuesOf(*message), r, error) || !decoder.subs(*message, r, 0))
        return nullptr;
    return message;
}

// --------------------------------------------------------------------- dump

namespace {

// Builds the dump in m_text by walking an element and its sub-parameters, two spaces of indent per
// level. Element and field names come from the descriptors and are written unescaped; text values
// go through escaped().
class Xml {
public:
    void element(const CElement& e, int depth, const std::string& attributes = std::string())
    {
        const std::string& name = e.m_pType->m_pName;
        indent(depth);
        m_text += "<" + name + attributes + ">\n";
        const auto& fields = e.m_pType->m_fields;
        for (const auto& f : fields) {
            if (f.m_eFieldType == EFieldType::reserved)
                continue;
            indent(depth + 1);
            m_text += "<" + f.m_pName + ">" + fieldText(e, f) + "</" + f.m_pName + ">\n";
        }
        if (!e.rawBody().empty()) {
            indent(depth + 1);
            m_text += "<Raw>" + hex(e.rawBody()) + "</Raw>\n";
        }
        for (const auto& p : e.subParameters())
            element(*p, depth + 1);
        indent(depth);
        m_text += "</" + name + ">\n";
    }
    std::string m_text;

private:
    void indent(int depth) { m_text.append(static_cast<std::size_t>(depth) * 2, ' '); }

public:
    static std::string hex(const std::vector<std::uint8_t>& bytes)
    {
        static const char digits[] = "0123456789ABCDEF";
        std::string s;
        for (auto b : bytes) {
            s += digits[b >> 4];
            s += digits[b & 0x0F];
        }
        return s;
    }

private:
    // Text from a peer, escaped; never used as a format.
    static std::string escaped(const std::vector<std::uint8_t>& bytes)
    {
        std::string s;
        for (auto b : bytes) {
            switch (b) {
            case '<':
                s += "&lt;";
                break;
            case '>':
                s += "&gt;";
                break;
            case '&':
                s += "&amp;";
                break;
            default:
                s += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '?';
            }
        }
        return s;
    }

    static std::string fieldText(const CElement& e, const CFieldDescriptor& f)
    {
        // Matched by field name before the value is looked up, so the field is masked in every
        // type that has it; renaming it in a descriptor would put it into the dumps.
        if (f.m_pName == "AccessPassword")
            return "********";  // a tag secret
        const CFieldValue& v = e.value(f.m_pName.c_str());
        switch (f.m_eFieldType) {
        case EFieldType::s8:
        case EFieldType::s16:
            // Relies on the stored scalar being sign-extended, as the decoder leaves it.
            return std::to_string(static_cast<std::int64_t>(v.m_scalar));
        case EFieldType::u96:
        case EFieldType::u8v:
            return hex(v.m_bytes);
        case EFieldType::u1v:
            // The bit count goes in front because the hex digits show only whole bytes: 12 bits
            // appear as "12:ABC0".
            return std::to_string(v.m_bitCount) + ":" + hex(v.m_bytes);
        case EFieldType::utf8v:
            return escaped(v.m_bytes);
        case EFieldType::u16v: {
            std::string s;
            for (auto w : v.m_words) {
                char buf[8];
                // Four digits per word with a space between words, so 0x12 and 0xABCD give "0012
                // ABCD". With the terminator that is at most 6 characters in buf.
                std::snprintf(buf, sizeof buf, "%s%04X", s.empty() ? "" : " ", w);
                s += buf;
            }
            return s;
        }
        default:
            return std::to_string(v.m_scalar);
        }
    }
};

}  // namespace

std::string CElement::toXML() const
{
    Xml xml;
    // Only messages have an ID, so the attribute is left out when the dump starts at a parameter.
    const auto* message = dynamic_cast<const CMessage*>(this);
    xml.element(*this, 0, message ? " MessageID=\"" + std::to_string(message->getMessageID()) + "\"" : std::string());
    return xml.m_text;
}

// Copies the dump into a caller's buffer of size bytes, always terminated once the arguments pass
// the check. A 100-character dump needs size 101; with size 50 the first 49 characters are kept
// and RC_ExcessiveLength is returned, and the cut may fall inside a tag.
EResultCode CElement::toXMLString(char* buffer, int size) const
{
    if (!buffer || size <= 0)
        return RC_MiscError;
    const std::string text = toXML();
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return n < text.size() ? RC_ExcessiveLength : RC_OK;
}

}  // namespace LLRP
