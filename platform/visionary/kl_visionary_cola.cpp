// CoLa telegram bodies: "sWN name params", "sMN name params" and the replies.
#include "platform/visionary/kl_visionary.h"

#include <cstring>

namespace visionary {

namespace {

// One row ties a telegram's three-letter code to its type. codeOf() searches the table by type and
// the parsing constructor by code, so a new type needs just one row to work in both directions.
struct Code {
    const char* text;
    CoLaCommandType::Enum type;
};

const Code kCodes[] = {
    {"sRN", CoLaCommandType::READ_VARIABLE},
    {"sWN", CoLaCommandType::WRITE_VARIABLE},
    {"sMN", CoLaCommandType::METHOD_INVOCATION},
    {"sRA", CoLaCommandType::READ_VARIABLE_RESPONSE},
    {"sWA", CoLaCommandType::WRITE_VARIABLE_RESPONSE},
    {"sAN", CoLaCommandType::METHOD_RETURN_VALUE},
    {"sFA", CoLaCommandType::COLA_ERROR},
};

const char* codeOf(CoLaCommandType::Enum type)
{
    for (const Code& c : kCodes)
        if (c.type == type)
            return c.text;
    // A type without a row still gets three characters, because the writer copies exactly three
    // bytes; parsed again, they match no row and give UNKNOWN.
    return "s??";
}

}  // namespace

CoLaCommand::CoLaCommand() = default;

// Splits a body into type, name and the offset where the parameters begin. In "sWN ab X" the name
// starts at 4, the scan stops at the blank at 6 and the offset becomes 7. A body that is too short
// or has an unlisted code keeps UNKNOWN and UNKNOWN_ERROR.
CoLaCommand::CoLaCommand(std::vector<uint8_t> body) : m_body(std::move(body))
{
    m_type = CoLaCommandType::UNKNOWN;
    m_error = CoLaError::UNKNOWN_ERROR;
    if (m_body.size() < 3)
        return;
    for (const Code& c : kCodes)
        if (std::memcmp(m_body.data(), c.text, 3) == 0)
            m_type = c.type;
    if (m_type == CoLaCommandType::UNKNOWN)
        return;
    if (m_type == CoLaCommandType::COLA_ERROR) {
        // The error number follows the code directly, high byte first: 01 02 gives 0x0102. A reply
        // too short to hold it keeps UNKNOWN_ERROR.
        if (m_body.size() >= 5)
            m_error = static_cast<CoLaError::Enum>((m_body[3] << 8) | m_body[4]);
        // With the offset at the end, a reader on an error reply finds nothing to read.
        m_parameterOffset = m_body.size();
        return;
    }
    size_t pos = 3;
    if (pos < m_body.size() && m_body[pos] == ' ')
        ++pos;
    const size_t nameStart = pos;
    while (pos < m_body.size() && m_body[pos] != ' ')
        ++pos;
    m_name.assign(m_body.begin() + static_cast<long>(nameStart), m_body.begin() + static_cast<long>(pos));
    // A body that ends with its name, such as "sMN Run", has no blank to step over, so the offset
    // equals the size, 7.
    m_parameterOffset = pos < m_body.size() ? pos + 1 : pos;
    m_error = CoLaError::OK;
}

CoLaCommand CoLaCommand::networkErrorCommand()
{
    return CoLaCommand();
}

CoLaParameterWriter::CoLaParameterWriter(CoLaCommandType::Enum type, const char* name)
{
    const char* code = codeOf(type);
    m_body.assign(code, code + 3);
    m_body.push_back(' ');
    m_body.insert(m_body.end(), name, name + std::strlen(name));
}

// The other parameter methods all end up here. One blank parts the name from the first parameter;
// later ones follow without a separator, so the receiver must read the same types in the same
// order.
CoLaParameterWriter& CoLaParameterWriter::parameterBytes(const uint8_t* data, size_t size)
{
    if (m_first) {
        m_body.push_back(' ');
        m_first = false;
    }
    m_body.insert(m_body.end(), data, data + size);
    return *this;
}

CoLaParameterWriter& CoLaParameterWriter::parameterBool(bool value)
{
    return parameterUSInt(value ? 1 : 0);
}

CoLaParameterWriter& CoLaParameterWriter::parameterUSInt(uint8_t value)
{
    return parameterBytes(&value, 1);
}

CoLaParameterWriter& CoLaParameterWriter::parameterUInt(uint16_t value)
{
    const uint8_t b[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    return parameterBytes(b, 2);
}

CoLaParameterWriter& CoLaParameterWriter::parameterUDInt(uint32_t value)
{
    const uint8_t b[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                          static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    return parameterBytes(b, 4);
}

CoLaParameterWriter& CoLaParameterWriter::parameterLReal(double value)
{
    uint64_t bits;
    // Copying the bits avoids an aliasing violation, and the shifts then put the high byte first
    // whatever the host's order: 1.0 goes out as 3F F0 and six zero bytes.
    std::memcpy(&bits, &value, sizeof bits);
    uint8_t b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    return parameterBytes(b, 8);
}

CoLaParameterWriter& CoLaParameterWriter::parameterFlexString(const std::string& value)
{
    // The length goes first in two bytes, so "ab" becomes 00 02 61 62.
    parameterUInt(static_cast<uint16_t>(value.size()));
    return parameterBytes(reinterpret_cast<const uint8_t*>(value.data()), value.size());
}

CoLaCommand CoLaParameterWriter::build() const
{
    // Parsing the finished body fills in type, name and offset just as for a received telegram.
    // The command gets a copy, so the writer stays usable.
    return CoLaCommand(m_body);
}

CoLaParameterReader::CoLaParameterReader(const CoLaCommand& command)
    : m_buffer(command.getBuffer()), m_pos(command.getParameterOffset())
{
}

size_t CoLaParameterReader::remaining() const
{
    return m_pos < m_buffer.size() ? m_buffer.size() - m_pos : 0;
}

bool CoLaParameterReader::readBytes(uint8_t* data, size_t size)
{
    // A failure sticks: after one short read every later read fails too, even one that would fit,
    // so a caller may check just the last of a series.
    if (!m_ok || remaining() < size)
        return m_ok = false;
    std::memcpy(data, m_buffer.data() + m_pos, size);
    m_pos += size;
    return true;
}

bool CoLaParameterReader::readUSInt(uint8_t& value)
{
    return readBytes(&value, 1);
}

bool CoLaParameterReader::readUInt(uint16_t& value)
{
    uint8_t b[2];
    if (!readBytes(b, 2))
        return false;
    value = static_cast<uint16_t>((b[0] << 8) | b[1]);
    return true;
}

bool CoLaParameterReader::readUDInt(uint32_t& value)
{
    uint8_t b[4];
    if (!readBytes(b, 4))
        return false;
    // The casts come before the shifts because a plain byte promotes to int, where a high byte of
    // 0x80 or more shifted by 24 would not fit.
    value = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
    return true;
}

bool CoLaParameterReader::readLReal(double& value)
{
    uint8_t b[8];
    if (!readBytes(b, 8))
        return false;
    uint64_t bits = 0;
    for (uint8_t byte : b)
        bits = (bits << 8) | byte;
    std::memcpy(&value, &bits, sizeof value);
    return true;
}

bool CoLaParameterReader::readFlexString(std::string& value)
{
    uint16_t size = 0;
    if (!readUInt(size))
        return false;
    value.resize(size);
    // The string already has its new size when this read fails, so its content counts only if true
    // is returned. For size 0, &value[0] is still valid and nothing is copied.
    return readBytes(reinterpret_cast<uint8_t*>(&value[0]), size);
}

}  // namespace visionary
