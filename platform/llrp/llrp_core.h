#pragma once
// LLRP 1.0.1 binary codec: type descriptors of the messages and parameters
// the reader uses, elements that hold their fields and sub-parameters, the
// decoder (every length from the network checked) and the encoder, and an
// XML-like dump for diagnostics.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace LLRP {

using llrp_u1_t = std::uint8_t;
using llrp_u2_t = std::uint8_t;
using llrp_u8_t = std::uint8_t;
using llrp_s8_t = std::int8_t;
using llrp_u16_t = std::uint16_t;
using llrp_s16_t = std::int16_t;
using llrp_u32_t = std::uint32_t;
using llrp_u64_t = std::uint64_t;

// A bit string (u1v): its length in bits and the bits packed from the most
// significant bit of the first byte.
struct llrp_u1v_t {
    llrp_u16_t m_nBit = 0;
    std::vector<llrp_u8_t> m_pValue;
};
struct llrp_u16v_t {
    std::vector<llrp_u16_t> m_pValue;
};
struct llrp_utf8v_t {
    std::vector<llrp_u8_t> m_pValue;
    std::string str() const { return std::string(m_pValue.begin(), m_pValue.end()); }
};
struct llrp_u96_t {
    llrp_u8_t m_aValue[12] = {};
};

// Result codes of the codec and the connection.
enum EResultCode {
    RC_OK = 0,
    RC_MiscError = 100,
    RC_Botch = 101,
    RC_SendIOError = 102,
    RC_RecvIOError = 103,
    RC_RecvEOF = 104,
    RC_RecvTimeout = 105,
    RC_RecvFramingError = 106,
    RC_RecvBufferOverflow = 107,
    RC_BadVersion = 108,
    RC_MissingResponseType = 109,
    RC_UnknownMessageType = 110,
    RC_UnknownParameterType = 111,
    RC_ExcessiveLength = 112,
    RC_InvalidLength = 113,
    RC_FieldUnderrun = 114,
    RC_ReservedBitsUnderrun = 115,
    RC_FieldOverrun = 116,
    RC_NestingTooDeep = 117,
    RC_NotConnected = 118,
    RC_ConnectError = 119,
};

enum class EKind { Message, TLV, TV };
enum class EFieldType { u1, u2, u8, s8, u16, s16, u32, u64, u96, u1v, u8v, u16v, utf8v, reserved };

struct CFieldDescriptor {
    std::string m_pName;
    EFieldType m_eFieldType;
    unsigned m_nBits = 0;  // of a reserved field
};

// One slot of the sub-parameters: the types it takes and how many.
struct CSubDescriptor {
    std::string m_pName;
    std::vector<unsigned> m_types;
    unsigned m_min = 0;
    unsigned m_max = 1;  // kMany: any number
    static constexpr unsigned kMany = 0xFFFFFFFFu;
};

struct CTypeDescriptor {
    std::string m_pName;
    EKind m_kind;
    unsigned m_TypeNum;
    std::vector<CFieldDescriptor> m_fields;
    std::vector<CSubDescriptor> m_subs;
    const CTypeDescriptor* m_pResponseType = nullptr;  // of a request message
    bool isMessage() const { return m_kind == EKind::Message; }
    // Index of the named field, -1 when there is none.
    int fieldIndex(const std::string& name) const;
};

// What went wrong, and in which type and field when known.
struct CErrorDetails {
    EResultCode m_eResultCode = RC_OK;
    std::string m_whatStr;
    const CTypeDescriptor* m_pRefType = nullptr;
    const CFieldDescriptor* m_pRefField = nullptr;
    void clear() { *this = CErrorDetails(); }
    bool fail(EResultCode code, const std::string& what, const CTypeDescriptor* type = nullptr,
              const CFieldDescriptor* field = nullptr);
};

// The value of one field; which member counts depends on its type.
struct CFieldValue {
    std::uint64_t m_scalar = 0;          // u1 to u64 (s8 and s16 sign-extended)
    std::vector<std::uint8_t> m_bytes;   // u96, u1v (packed bits), u8v, utf8v
    std::vector<std::uint16_t> m_words;  // u16v
    std::uint16_t m_bitCount = 0;        // u1v
};

class CParameter;

// A message or a parameter: its descriptor, its field values and its
// sub-parameters (owned).
class CElement {
public:
    explicit CElement(const CTypeDescriptor* type);
    virtual ~CElement();
    CElement(const CElement&) = delete;
    CElement& operator=(const CElement&) = delete;

    const CTypeDescriptor* m_pType;

    // The element as indented XML text, at most size - 1 characters (cut
    // there), always terminated. Secrets (access passwords) are masked.
    EResultCode toXMLString(char* buffer, int size) const;
    std::string toXML() const;

    // Generic access by field name (the typed classes build on these).
    std::uint64_t scalar(const char* field) const;
    void setScalar(const char* field, std::uint64_t value);
    const CFieldValue& value(const char* field) const;
    CFieldValue& value(const char* field);

    // Typed field access for the vector and 96-bit fields.
    llrp_u1v_t getBits(const char* field) const;
    void setBits(const char* field, const llrp_u1v_t& v);
    llrp_u16v_t getWords(const char* field) const;
    void setWords(const char* field, const llrp_u16v_t& v);
    llrp_utf8v_t getText(const char* field) const;
    void setText(const char* field, const llrp_utf8v_t& v);
    llrp_u96_t getU96(const char* field) const;

    const std::vector<std::unique_ptr<CParameter>>& subParameters() const { return m_subs; }
    // Adds a sub-parameter (owned from now on).
    void addSubParameter(CParameter* p);
    // Replaces every sub-parameter the named slot takes by p (null: removes them).
    void setSlot(const char* slot, CParameter* p);
    // The sub-parameters the named slot takes, in order.
    std::vector<CParameter*> slot(const char* slot) const;
    CParameter* firstInSlot(const char* slot) const;

    // Body of an element of a type this codec does not know, kept raw.
    const std::vector<std::uint8_t>& rawBody() const { return m_opaque; }

protected:
    friend class CCodec;
    friend class CCodecImpl;
    friend class CCodecDecoder;
    std::vector<CFieldValue> m_values;
    std::vector<std::unique_ptr<CParameter>> m_subs;
    std::vector<std::uint8_t> m_opaque;  // body of a parameter or message of unknown type
};

class CParameter : public CElement {
public:
    using CElement::CElement;
};

class CMessage : public CElement {
public:
    using CElement::CElement;
    llrp_u32_t getMessageID() const { return m_MessageID; }
    void setMessageID(llrp_u32_t id) { m_MessageID = id; }

private:
    llrp_u32_t m_MessageID = 0;
};

// The descriptors of every known message and parameter, and the classes
// that hold them.
class CTypeRegistry {
public:
    const CTypeDescriptor* lookupMessage(unsigned typeNum) const;
    const CTypeDescriptor* lookupParameter(unsigned typeNum) const;
    // A new element of the class of the type.
    static CElement* makeElement(const CTypeDescriptor* type);
};

// Descriptors of the known types (for the typed classes' constructors).
const CTypeDescriptor* messageType(unsigned typeNum);
const CTypeDescriptor* parameterType(unsigned typeNum);

// The registry of LLRP 1.0.1 (a new handle; its tables are shared).
CTypeRegistry* getTheTypeRegistry();

// The binary form.
class CCodec {
public:
    // Encodes a whole message (header included). False, with details, when a
    // value does not fit its field or a length its counter.
    static bool encode(const CMessage& message, std::vector<std::uint8_t>& out, CErrorDetails& error);
    // Decodes one whole message whose length field says size; never reads
    // outside [data, data + size). Null, with details, when malformed.
    static std::unique_ptr<CMessage> decode(const CTypeRegistry& registry, const std::uint8_t* data, std::size_t size,
                                            CErrorDetails& error);
    static constexpr std::size_t kHeaderSize = 10;
    static constexpr unsigned kVersion = 1;
    static constexpr int kMaxDepth = 32;
};

// Typed look-up of a sub-parameter (null when p is of another type).
template <typename T>
T* llrp_cast(CParameter* p)
{
    return p && p->m_pType->m_TypeNum == T::TypeNum && !p->m_pType->isMessage() ? static_cast<T*>(p) : nullptr;
}

// Typed look-up of a message (null when m is of another type).
template <typename T>
T* llrp_cast_message(CMessage* m)
{
    return m && m->m_pType->isMessage() && m->m_pType->m_TypeNum == T::TypeNum ? static_cast<T*>(m) : nullptr;
}

}  // namespace LLRP
