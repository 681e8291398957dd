// The LLRP 1.0.1 messages and parameters the reader uses, as the standard
// lays them out: fields in order (bit fields packed from the most significant
// bit, reserved bits padding them to whole bytes) and sub-parameter slots.
#include "platform/llrp/llrp_core.h"

#include <map>
#include <sstream>

namespace LLRP {

namespace {

// Each row is one message or parameter type in text form. The strings are parsed once, by the
// Tables constructor, so a slip in one shows up as an exception or a wrong descriptor when the
// tables are first used, not at compile time.
struct Row {
    const char* name;
    EKind kind;
    // Has to be unique among the messages, or among the L and V rows taken together, because it is
    // the map key for lookups and a later duplicate would replace the earlier row. A message and a
    // parameter may share a number: 1 is both GET_READER_CAPABILITIES and AntennaID.
    unsigned typeNum;
    // No spaces may stand around the colon, since only the outer ends of each entry are trimmed.
    // Bit fields in a run add up to whole bytes with their reserved bits: Session:u2 with
    // Reserved:r6 makes 8, and the two flags of GeneralDeviceCapabilities with r14 make 16.
    const char* fields;  // "Name:type, ..." ("Reserved:rN" for N reserved bits)
    // A slot without parentheses accepts the one type it is named after; with parentheses the slot
    // name is just a label and the listed types are the choices. The ranges in use are [1], [0-1],
    // [0-N] and [1-N], and the parser tells just these four apart.
    const char* subs;    // "Slot [m-n]; Slot(TypeA|TypeB) [m-n]; ..."
    // Name of the message that answers this one, or null when the row names none. A name given
    // here must have a row of its own, else building the tables throws.
    const char* response;
};

// Short names for the kind column of kRows. Message rows go into one lookup map, while TLV and TV
// rows share the other.
constexpr EKind M = EKind::Message;
constexpr EKind L = EKind::TLV;
constexpr EKind V = EKind::TV;

// The position of a row matters while the tables are built: descriptor i is made from row i, and
// the second pass reads row i again for its slots and response. Rows may refer to types further
// down, as ADD_ROSPEC does to ROSpec.
const Row kRows[] = {
    {"GET_READER_CAPABILITIES", M, 1, "RequestedData:u8", "Custom [0-N]", "GET_READER_CAPABILITIES_RESPONSE"},
    {"GET_READER_CAPABILITIES_RESPONSE", M, 11, "",
     "LLRPStatus [1]; GeneralDeviceCapabilities [0-1]; LLRPCapabilities [0-1]; RegulatoryCapabilities [0-1]; "
     "AirProtocolLLRPCapabilities(C1G2LLRPCapabilities) [0-1]; Custom [0-N]",
     nullptr},
    {"GET_READER_CONFIG", M, 2, "AntennaID:u16, RequestedData:u8, GPIPortNum:u16, GPOPortNum:u16", "Custom [0-N]",
     "GET_READER_CONFIG_RESPONSE"},
    {"GET_READER_CONFIG_RESPONSE", M, 12, "",
     "LLRPStatus [1]; Identification [0-1]; AntennaProperties [0-N]; AntennaConfiguration [0-N]; "
     "ReaderEventNotificationSpec [0-1]; ROReportSpec [0-1]; AccessReportSpec [0-1]; "
     "LLRPConfigurationStateValue [0-1]; KeepaliveSpec [0-1]; GPIPortCurrentState [0-N]; GPOWriteData [0-N]; "
     "EventsAndReports [0-1]; Custom [0-N]",
     nullptr},
    {"SET_READER_CONFIG", M, 3, "ResetToFactoryDefault:u1, Reserved:r7",
     "ReaderEventNotificationSpec [0-1]; AntennaProperties [0-N]; AntennaConfiguration [0-N]; ROReportSpec [0-1]; "
     "AccessReportSpec [0-1]; KeepaliveSpec [0-1]; GPOWriteData [0-N]; GPIPortCurrentState [0-N]; "
     "EventsAndReports [0-1]; Custom [0-N]",
     "SET_READER_CONFIG_RESPONSE"},
    {"SET_READER_CONFIG_RESPONSE", M, 13, "", "LLRPStatus [1]", nullptr},
    {"CLOSE_CONNECTION", M, 14, "", "", "CLOSE_CONNECTION_RESPONSE"},
    {"CLOSE_CONNECTION_RESPONSE", M, 4, "", "LLRPStatus [1]", nullptr},
    {"ADD_ROSPEC", M, 20, "", "ROSpec [1]", "ADD_ROSPEC_RESPONSE"},
    {"ADD_ROSPEC_RESPONSE", M, 30, "", "LLRPStatus [1]", nullptr},
    {"DELETE_ROSPEC", M, 21, "ROSpecID:u32", "", "DELETE_ROSPEC_RESPONSE"},
    {"DELETE_ROSPEC_RESPONSE", M, 31, "", "LLRPStatus [1]", nullptr},
    {"START_ROSPEC", M, 22, "ROSpecID:u32", "", "START_ROSPEC_RESPONSE"},
    {"START_ROSPEC_RESPONSE", M, 32, "", "LLRPStatus [1]", nullptr},
    {"STOP_ROSPEC", M, 23, "ROSpecID:u32", "", "STOP_ROSPEC_RESPONSE"},
    {"STOP_ROSPEC_RESPONSE", M, 33, "", "LLRPStatus [1]", nullptr},
    {"ENABLE_ROSPEC", M, 24, "ROSpecID:u32", "", "ENABLE_ROSPEC_RESPONSE"},
    {"ENABLE_ROSPEC_RESPONSE", M, 34, "", "LLRPStatus [1]", nullptr},
    {"ADD_ACCESSSPEC", M, 40, "", "AccessSpec [1]", "ADD_ACCESSSPEC_RESPONSE"},
    {"ADD_ACCESSSPEC_RESPONSE", M, 50, "", "LLRPStatus [1]", nullptr},
    {"DELETE_ACCESSSPEC", M, 41, "AccessSpecID:u32", "", "DELETE_ACCESSSPEC_RESPONSE"},
    {"DELETE_ACCESSSPEC_RESPONSE", M, 51, "", "LLRPStatus [1]", nullptr},
    {"ENABLE_ACCESSSPEC", M, 42, "AccessSpecID:u32", "", "ENABLE_ACCESSSPEC_RESPONSE"},
    {"ENABLE_ACCESSSPEC_RESPONSE", M, 52, "", "LLRPStatus [1]", nullptr},
    {"RO_ACCESS_REPORT", M, 61, "", "TagReportData [0-N]; RFSurveyReportData [0-N]; Custom [0-N]", nullptr},
    {"KEEPALIVE", M, 62, "", "", nullptr},
    {"KEEPALIVE_ACK", M, 72, "", "", nullptr},
    {"READER_EVENT_NOTIFICATION", M, 63, "", "ReaderEventNotificationData [1]", nullptr},
    {"ERROR_MESSAGE", M, 100, "", "LLRPStatus [1]", nullptr},

    {"UTCTimestamp", L, 128, "Microseconds:u64", "", nullptr},
    {"Uptime", L, 129, "Microseconds:u64", "", nullptr},
    {"GeneralDeviceCapabilities", L, 137,
     "MaxNumberOfAntennaSupported:u16, CanSetAntennaProperties:u1, HasUTCClockCapability:u1, Reserved:r14, "
     "DeviceManufacturerName:u32, ModelName:u32, ReaderFirmwareVersion:utf8v",
     "ReceiveSensitivityTableEntry [1-N]; PerAntennaReceiveSensitivityRange [0-N]; GPIOCapabilities [1]; "
     "PerAntennaAirProtocol [1-N]",
     nullptr},
    {"ReceiveSensitivityTableEntry", L, 139, "Index:u16, ReceiveSensitivityValue:s16", "", nullptr},
    {"RegulatoryCapabilities", L, 143, "CountryCode:u16, CommunicationsStandard:u16",
     "UHFBandCapabilities [0-1]; Custom [0-N]", nullptr},
    {"UHFBandCapabilities", L, 144, "",
     "TransmitPowerLevelTableEntry [1-N]; FrequencyInformation [1]; "
     "AirProtocolUHFRFModeTable(C1G2UHFRFModeTable) [1-N]",
     nullptr},
    {"TransmitPowerLevelTableEntry", L, 145, "Index:u16, TransmitPowerValue:s16", "", nullptr},
    {"ROSpec", L, 177, "ROSpecID:u32, Priority:u8, CurrentState:u8",
     "ROBoundarySpec [1]; SpecParameter(AISpec|RFSurveySpec|Custom) [1-N]; ROReportSpec [0-1]", nullptr},
    {"ROBoundarySpec", L, 178, "", "ROSpecStartTrigger [1]; ROSpecStopTrigger [1]", nullptr},
    {"ROSpecStartTrigger", L, 179, "ROSpecStartTriggerType:u8", "PeriodicTriggerValue [0-1]; GPITriggerValue [0-1]",
     nullptr},
    {"ROSpecStopTrigger", L, 182, "ROSpecStopTriggerType:u8, DurationTriggerValue:u32", "GPITriggerValue [0-1]",
     nullptr},
    {"AISpec", L, 183, "AntennaIDs:u16v", "AISpecStopTrigger [1]; InventoryParameterSpec [1-N]; Custom [0-N]", nullptr},
    {"AISpecStopTrigger", L, 184, "AISpecStopTriggerType:u8, DurationTrigger:u32",
     "GPITriggerValue [0-1]; TagObservationTrigger [0-1]", nullptr},
    {"InventoryParameterSpec", L, 186, "InventoryParameterSpecID:u16, ProtocolID:u8",
     "AntennaConfiguration [0-N]; Custom [0-N]", nullptr},
    {"KeepaliveSpec", L, 220, "KeepaliveTriggerType:u8, PeriodicTriggerValue:u32", "", nullptr},
    {"AntennaConfiguration", L, 222, "AntennaID:u16",
     "RFReceiver [0-1]; RFTransmitter [0-1]; AirProtocolInventoryCommandSettings(C1G2InventoryCommand) [0-N]", nullptr},
    {"RFReceiver", L, 223, "ReceiverSensitivity:u16", "", nullptr},
    {"RFTransmitter", L, 224, "HopTableID:u16, ChannelIndex:u16, TransmitPower:u16", "", nullptr},
    {"ROReportSpec", L, 237, "ROReportTrigger:u8, N:u16", "TagReportContentSelector [1]; Custom [0-N]", nullptr},
    {"TagReportContentSelector", L, 238,
     "EnableROSpecID:u1, EnableSpecIndex:u1, EnableInventoryParameterSpecID:u1, EnableAntennaID:u1, "
     "EnableChannelIndex:u1, EnablePeakRSSI:u1, EnableFirstSeenTimestamp:u1, EnableLastSeenTimestamp:u1, "
     "EnableTagSeenCount:u1, EnableAccessSpecID:u1, Reserved:r6",
     "AirProtocolEPCMemorySelector(C1G2EPCMemorySelector) [0-N]", nullptr},
    {"AccessSpec", L, 207, "AccessSpecID:u32, AntennaID:u16, ProtocolID:u8, CurrentState:u1, Reserved:r7, ROSpecID:u32",
     "AccessSpecStopTrigger [1]; AccessCommand [1]; AccessReportSpec [0-1]; Custom [0-N]", nullptr},
    {"AccessSpecStopTrigger", L, 208, "AccessSpecStopTrigger:u8, OperationCountValue:u16", "", nullptr},
    {"AccessCommand", L, 209, "",
     "AirProtocolTagSpec(C1G2TagSpec) [1]; "
     "AccessCommandOpSpec(C1G2Read|C1G2Write|C1G2Kill|C1G2Lock|C1G2BlockErase|C1G2BlockWrite|Custom) [1-N]; "
     "Custom [0-N]",
     nullptr},
    {"AccessReportSpec", L, 239, "AccessReportTrigger:u8", "", nullptr},
    {"TagReportData", L, 240, "",
     "EPCParameter(EPCData|EPC_96) [1]; ROSpecID [0-1]; SpecIndex [0-1]; InventoryParameterSpecID [0-1]; "
     "AntennaID [0-1]; PeakRSSI [0-1]; ChannelIndex [0-1]; FirstSeenTimestampUTC [0-1]; "
     "FirstSeenTimestampUptime [0-1]; LastSeenTimestampUTC [0-1]; LastSeenTimestampUptime [0-1]; "
     "TagSeenCount [0-1]; AirProtocolTagData(C1G2_PC|C1G2_CRC) [0-N]; AccessSpecID [0-1]; "
     "AccessCommandOpSpecResult(C1G2ReadOpSpecResult|C1G2WriteOpSpecResult|C1G2KillOpSpecResult|"
     "C1G2LockOpSpecResult|C1G2BlockEraseOpSpecResult|C1G2BlockWriteOpSpecResult|Custom) [0-N]; Custom [0-N]",
     nullptr},
    {"EPCData", L, 241, "EPC:u1v", "", nullptr},
    {"ReaderEventNotificationData", L, 246, "",
     "Timestamp(UTCTimestamp|Uptime) [1]; HoppingEvent [0-1]; GPIEvent [0-1]; ROSpecEvent [0-1]; "
     "ReportBufferLevelWarningEvent [0-1]; ReportBufferOverflowErrorEvent [0-1]; ReaderExceptionEvent [0-1]; "
     "RFSurveyEvent [0-1]; AISpecEvent [0-1]; AntennaEvent [0-1]; ConnectionAttemptEvent [0-1]; "
     "ConnectionCloseEvent [0-1]; Custom [0-N]",
     nullptr},
    {"ReaderExceptionEvent", L, 252, "Message:utf8v",
     "ROSpecID [0-1]; SpecIndex [0-1]; InventoryParameterSpecID [0-1]; AntennaID [0-1]; AccessSpecID [0-1]; "
     "OpSpecID [0-1]; Custom [0-N]",
     nullptr},
    {"AntennaEvent", L, 255, "EventType:u8, AntennaID:u16", "", nullptr},
    {"ConnectionAttemptEvent", L, 256, "Status:u16", "", nullptr},
    {"ConnectionCloseEvent", L, 257, "", "", nullptr},
    {"LLRPStatus", L, 287, "StatusCode:u16, ErrorDescription:utf8v", "FieldError [0-1]; ParameterError [0-1]", nullptr},
    {"FieldError", L, 288, "FieldNum:u16, ErrorCode:u16", "", nullptr},
    {"ParameterError", L, 289, "ParameterType:u16, ErrorCode:u16", "FieldError [0-1]; ParameterError [0-1]", nullptr},
    {"C1G2InventoryCommand", L, 330, "TagInventoryStateAware:u1, Reserved:r7",
     "C1G2Filter [0-N]; C1G2RFControl [0-1]; C1G2SingulationControl [0-1]; Custom [0-N]", nullptr},
    {"C1G2RFControl", L, 335, "ModeIndex:u16, Tari:u16", "", nullptr},
    {"C1G2SingulationControl", L, 336, "Session:u2, Reserved:r6, TagPopulation:u16, TagTransitTime:u32",
     "C1G2TagInventoryStateAwareSingulationAction [0-1]", nullptr},
    {"C1G2TagSpec", L, 338, "", "C1G2TargetTag [1-N]", nullptr},
    {"C1G2TargetTag", L, 339, "MB:u2, Match:u1, Reserved:r5, Pointer:u16, TagMask:u1v, TagData:u1v", "", nullptr},
    {"C1G2Read", L, 341, "OpSpecID:u16, AccessPassword:u32, MB:u2, Reserved:r6, WordPointer:u16, WordCount:u16", "",
     nullptr},
    {"C1G2Write", L, 342, "OpSpecID:u16, AccessPassword:u32, MB:u2, Reserved:r6, WordPointer:u16, WriteData:u16v", "",
     nullptr},
    {"C1G2EPCMemorySelector", L, 348, "EnableCRC:u1, EnablePCBits:u1, Reserved:r6", "", nullptr},
    {"C1G2ReadOpSpecResult", L, 349, "Result:u8, OpSpecID:u16, ReadData:u16v", "", nullptr},
    {"C1G2WriteOpSpecResult", L, 350, "Result:u8, OpSpecID:u16, NumWordsWritten:u16", "", nullptr},

    {"AntennaID", V, 1, "AntennaID:u16", "", nullptr},
    {"FirstSeenTimestampUTC", V, 2, "Microseconds:u64", "", nullptr},
    {"FirstSeenTimestampUptime", V, 3, "Microseconds:u64", "", nullptr},
    {"LastSeenTimestampUTC", V, 4, "Microseconds:u64", "", nullptr},
    {"LastSeenTimestampUptime", V, 5, "Microseconds:u64", "", nullptr},
    {"PeakRSSI", V, 6, "PeakRSSI:s8", "", nullptr},
    {"ChannelIndex", V, 7, "ChannelIndex:u16", "", nullptr},
    {"TagSeenCount", V, 8, "TagCount:u16", "", nullptr},
    {"ROSpecID", V, 9, "ROSpecID:u32", "", nullptr},
    {"InventoryParameterSpecID", V, 10, "InventoryParameterSpecID:u16", "", nullptr},
    {"C1G2_CRC", V, 11, "CRC:u16", "", nullptr},
    {"C1G2_PC", V, 12, "PC_Bits:u16", "", nullptr},
    {"EPC_96", V, 13, "EPC:u96", "", nullptr},
    {"SpecIndex", V, 14, "SpecIndex:u16", "", nullptr},
    {"AccessSpecID", V, 16, "AccessSpecID:u32", "", nullptr},
    {"OpSpecID", V, 17, "OpSpecID:u16", "", nullptr},
    {"C1G2SingulationDetails", V, 18, "NumCollisionSlots:u16, NumEmptySlots:u16", "", nullptr},
};

// Strips spaces from both ends but no tabs or other white space, so the row strings should use
// plain spaces.
std::string myTrim(const std::string& s)
{
    const auto b = s.find_first_not_of(" ");
    const auto e = s.find_last_not_of(" ");
    // A blank or empty string has no first non-space, and substr would throw if given npos as its
    // start, so that case returns an empty string instead.
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Splits at sep and trims each part, dropping blank ones. An empty string therefore gives no
// parts, which is how a row with "" ends up with no fields or slots, and a trailing separator does
// no harm.
std::vector<std::string> mySplit(const std::string& s, char sep)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep))
        if (!myTrim(part).empty())
            parts.push_back(myTrim(part));
    return parts;
}

// Turns the type text of a field into its enum value. The bits argument is written just for
// reserved fields, so the caller has to set it beforehand; an unknown type name throws
// std::out_of_range from the map.
EFieldType myFieldType(const std::string& t, unsigned& bits)
{
    static const std::map<std::string, EFieldType> types = {
        {"u1", EFieldType::u1},      {"u2", EFieldType::u2},   {"u8", EFieldType::u8},   {"s8", EFieldType::s8},
        {"u16", EFieldType::u16},    {"s16", EFieldType::s16}, {"u32", EFieldType::u32}, {"u64", EFieldType::u64},
        {"u96", EFieldType::u96},    {"u1v", EFieldType::u1v}, {"u8v", EFieldType::u8v}, {"u16v", EFieldType::u16v},
        {"utf8v", EFieldType::utf8v}};
    // Reserved widths vary, so they are parsed rather than listed in the map: "r14" gives 14 bits.
    // The test on the first letter works because no name in the map starts with r; a new type that
    // did would be taken for padding.
    if (t[0] == 'r') {
        bits = static_cast<unsigned>(std::stoul(t.substr(1)));
        return EFieldType::reserved;
    }
    return types.at(t);
}

// The parsed form of kRows. The three maps hold pointers into the vector, so it must not grow,
// shrink or be copied into another Tables once they are filled. Messages and parameters need
// separate maps because their numbers overlap.
struct Tables {
    std::vector<CTypeDescriptor> all;
    std::map<unsigned, const CTypeDescriptor*> messages;
    std::map<unsigned, const CTypeDescriptor*> parameters;
    std::map<std::string, const CTypeDescriptor*> byName;

    // Works in two passes: the first creates every descriptor with its fields, the second resolves
    // slot and response names. They can't be merged, because a name may belong to a later row or,
    // as in ParameterError, to the row itself.
    Tables()
    {
        all.reserve(sizeof kRows / sizeof kRows[0]);
        for (const Row& r : kRows) {
            CTypeDescriptor d{r.name, r.kind, r.typeNum, {}, {}, nullptr};
            for (const auto& f : mySplit(r.fields, ',')) {
                // For "AntennaID:u16" the colon is at 9, so the name is the first 9 characters and
                // the type is "u16". Without a colon, npos + 1 wraps to 0 and the whole entry is
                // looked up as a type, which throws.
                const auto colon = f.find(':');
                // Starts at zero for each field, so the width of an earlier reserved field can't
                // carry over to an ordinary one.
                unsigned bits = 0;
                const EFieldType type = myFieldType(f.substr(colon + 1), bits);
                d.m_fields.push_back({f.substr(0, colon), type, bits});
            }
            all.push_back(d);
        }
        // Addresses are taken only after the last push_back, when the elements no longer move. The
        // whole index has to be ready before the slot loop below starts looking names up.
        for (auto& d : all)
            byName[d.m_pName] = &d;
        // Slots refer to types by name; types outside the table stay opaque.
        for (std::size_t i = 0; i < all.size(); ++i) {
            CTypeDescriptor& d = all[i];
            for (const auto& s : mySplit(kRows[i].subs, ';')) {
                const auto bracket = s.find('[');
                std::string head = myTrim(s.substr(0, bracket));
                // The text between the brackets: in "Custom [0-N]" they are at 7 and 11, so 3
                // characters are taken, giving "0-N".
                const std::string range = s.substr(bracket + 1, s.find(']') - bracket - 1);
                CSubDescriptor slot;
                // Without parentheses the slot name is also its single accepted type, so the list
                // starts with it and is replaced below if choices are given.
                std::vector<std::string> names{head};
                const auto paren = head.find('(');
                if (paren != std::string::npos) {
                    // The 2 taken off the length covers both parentheses.
                    // "Timestamp(UTCTimestamp|Uptime)" has 30 characters with the opening one at
                    // 9, so 19 are cut out and split into two names. This must come before head is
                    // shortened to the label, which removes the choices.
                    names = mySplit(head.substr(paren + 1, head.size() - paren - 2), '|');
                    head = head.substr(0, paren);
                }
                slot.m_pName = head;
                for (const auto& n : names) {
                    // A name that isn't found adds no number, so a slot can end up with fewer
                    // types than its text lists, or none.
                    // SpecParameter(AISpec|RFSurveySpec|Custom) keeps just 183, and a plain Custom
                    // slot has an empty list.
                    const auto it = byName.find(n);
                    if (it != byName.end() && !it->second->isMessage())
                        slot.m_types.push_back(it->second->m_TypeNum);
                }
                // Only the first and last characters of the range count: "1" gives 1 and 1, "0-1"
                // gives 0 and 1, "1-N" gives 1 and kMany. A range such as "2-4" would be read as 0
                // to 1.
                slot.m_min = range[0] == '1' ? 1 : 0;
                slot.m_max = range.back() == 'N' ? CSubDescriptor::kMany : 1;
                d.m_subs.push_back(slot);
            }
            // The response pointer stays null for rows that name none. Here at() is used rather
            // than find(), so a misspelt response name throws instead of being passed over as an
            // unknown slot type is.
            if (kRows[i].response)
                d.m_pResponseType = byName.at(kRows[i].response);
            (d.isMessage() ? messages : parameters)[d.m_TypeNum] = &d;
        }
    }
};

// Builds the tables on the first call and returns the same object from then on. Initialisation of
// a local static is thread-safe, and the descriptor pointers handed out stay valid until static
// objects are destroyed at exit.
const Tables& myTables()
{
    static const Tables tables;
    return tables;
}

// Returns null for a number with no row, so callers of the lookups below have to check before
// using the result.
const CTypeDescriptor* myFind(const std::map<unsigned, const CTypeDescriptor*>& table, unsigned typeNum)
{
    const auto it = table.find(typeNum);
    return it == table.end() ? nullptr : it->second;
}

}  // namespace

// Finds a field by exact, case-sensitive name and returns its position, or -1 if there is none.
// Reserved fields count as positions: in C1G2SingulationControl, TagPopulation is at 2 because
// Reserved is at 1. Where several fields share a name, the first is returned.
int CTypeDescriptor::fieldIndex(const std::string& name) const
{
    for (std::size_t i = 0; i < m_fields.size(); ++i)
        if (m_fields[i].m_pName == name)
            return static_cast<int>(i);
    return -1;
}

const CTypeDescriptor* messageType(unsigned typeNum)
{
    return myFind(myTables().messages, typeNum);
}

// Takes TLV and TV numbers alike. They don't collide, as the TV rows use 1 to 18 and the TLV rows
// start at 128.
const CTypeDescriptor* parameterType(unsigned typeNum)
{
    return myFind(myTables().parameters, typeNum);
}

// Answers from the shared tables, not from anything held in the registry object, so every registry
// gives the same descriptors.
const CTypeDescriptor* CTypeRegistry::lookupMessage(unsigned typeNum) const
{
    return messageType(typeNum);
}

const CTypeDescriptor* CTypeRegistry::lookupParameter(unsigned typeNum) const
{
    return parameterType(typeNum);
}

// Calling myTables first means the rows are parsed here at the latest, and a bad row throws before
// a registry is created. Each call returns a separate heap object that nothing here keeps or
// deletes; the descriptors it finds belong to the tables and must not be deleted.
CTypeRegistry* getTheTypeRegistry()
{
    myTables();
    return new CTypeRegistry;
}

}  // namespace LLRP
