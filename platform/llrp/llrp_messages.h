/*
 * Generates a thin C++ class for each listed wire type. The classes add no data of their own: an
 * accessor passes its field or slot name as a string to CElement, which holds the values and owns
 * the sub-parameters. A name used here must therefore match the one in the type's descriptor. The
 * list at the end feeds the factory in makeElement, and a new class must be added there too.
 * Otherwise makeElement builds a plain base object, while llrp_cast, which compares just the kind
 * and number, would still cast it to the typed class.
 */
#pragma once
// Typed LLRP 1.0.1 messages and parameters: C<Name> per type, with
// get<Field>/set<Field> for every field and get/set/add<Slot> for the
// sub-parameters (a slot of several types hands out CParameter*).
#include "platform/llrp/llrp_core.h"

// A table of macros, laid out by hand.
// clang-format off

namespace LLRP {

// Opens a message class and leaves it open, so that accessor macros can follow until LLRP_END.
// LLRP_MESSAGE(KEEPALIVE, 62) LLRP_END gives a class CKEEPALIVE with TypeNum 62 and no accessors.
// TypeNum is a compile-time constant because llrp_cast_message and the factory need it without an
// object. The constructor looks up the descriptor by the same number, so class and descriptor
// cannot drift apart. A new message has ID 0; set another before transact when responses must be
// told apart, since transact matches on the ID.
#define LLRP_MESSAGE(Name, Num)                                                                                        \
    class C##Name : public CMessage {                                                                                  \
    public:                                                                                                            \
        static constexpr unsigned TypeNum = Num;                                                                       \
        C##Name() : CMessage(messageType(Num)) {}

// Same pattern with CParameter as the base, which decides where the object may go: addSubParameter
// and setSlot accept a CParameter*, so nesting a message inside another element does not compile.
// Parameters and messages are numbered separately. For instance, 2 is both FirstSeenTimestampUTC
// and GET_READER_CONFIG, which is why a look-up has to check the kind as well as the number.
#define LLRP_PARAMETER(Name, Num)                                                                                      \
    class C##Name : public CParameter {                                                                                \
    public:                                                                                                            \
        static constexpr unsigned TypeNum = Num;                                                                       \
        C##Name() : CParameter(parameterType(Num)) {}

// Closes the class and supplies the semicolon, so uses of the table need none. Whatever stands
// between the opening macro and this one lands in the public section, which lets a hand-written
// member sit beside the generated ones.
#define LLRP_END };

// Scalars of all widths share one 64-bit store. The setter goes through int64_t so that negative
// values are sign-extended: an llrp_s8_t of -60 is stored as 0xFFFFFFFFFFFFFFC4, and the getter's
// cast keeps the low byte, C4, which is -60 again. Unsigned values up to 32 bits pass unchanged,
// and a 64-bit one keeps its bits. Note that llrp_u1_t and llrp_u2_t are whole bytes, so the
// compiler does not hold a value to one or two bits; the caller must.
#define LLRP_SCALAR(T, Name)                                                                                           \
    T get##Name() const { return static_cast<T>(scalar(#Name)); }                                                      \
    void set##Name(T v) { setScalar(#Name, static_cast<std::uint64_t>(static_cast<std::int64_t>(v))); }
// The bit count and the bytes travel together, and both must be filled in: a 12-bit mask has
// m_nBit 12 and two bytes, with the low four bits of the second byte unused. Taking the length
// from the byte count would give 16 and make the mask longer than intended. The getter returns a
// copy, so changes to it reach the element just through the setter.
#define LLRP_BITS(Name)                                                                                                \
    llrp_u1v_t get##Name() const { return getBits(#Name); }                                                            \
    void set##Name(const llrp_u1v_t& v) { setBits(#Name, v); }
// Values are 16-bit words, not bytes, and the vector's size is the count: WriteData of {0x1234,
// 0xABCD} is two words, or four bytes of tag memory. The same form carries the antenna numbers of
// an AISpec. To add one entry, get the copy, append to it and set it back; appending to the
// returned value alone changes nothing in the element.
#define LLRP_WORDS(Name)                                                                                               \
    llrp_u16v_t get##Name() const { return getWords(#Name); }                                                          \
    void set##Name(const llrp_u16v_t& v) { setWords(#Name, v); }
// The text is a run of bytes without a terminating zero, so its data must not be passed on as a C
// string; str() builds a std::string of exactly that length. "OK" is two bytes. To set text from a
// std::string, assign its characters to m_pValue and pass the struct. Neither these accessors nor
// str() check that the bytes are valid UTF-8.
#define LLRP_TEXT(Name)                                                                                                \
    llrp_utf8v_t get##Name() const { return getText(#Name); }                                                          \
    void set##Name(const llrp_utf8v_t& v) { setText(#Name, v); }
// For a slot of one type. The getter returns null when the slot is empty, so test the result
// before use, above all on elements received from a reader. The pointer stays owned by this
// element and must not be deleted or used after the slot is set again. The setter takes ownership,
// so p must come from new and belong to no other element. Names can nest: in TagReportData
// getROSpecID() returns a CROSpecID*, whose own getROSpecID() returns the number.
#define LLRP_ONE(T, Slot)                                                                                              \
    C##T* get##Slot() const { return llrp_cast<C##T>(firstInSlot(#Slot)); }                                           \
    void set##Slot(C##T* p) { setSlot(#Slot, p); }
// For a slot that may repeat. The getter builds a new vector on each call, so keep the result when
// looping. Adding to or erasing from that vector does not touch the element, but changes made
// through its pointers do, as the objects still belong to the element. The add method passes no
// slot name: the sub-parameter joins the element's single list, and its type decides which slot
// finds it later.
#define LLRP_MANY(T, Slot)                                                                                             \
    std::vector<C##T*> get##Slot() const { return typed<C##T>(slot(#Slot)); }                                          \
    void add##Slot(C##T* p) { addSubParameter(p); }
// For a slot that takes one of several types, so the caller has to find out which one arrived.
// With getEPCParameter, for example, try llrp_cast to CEPC_96 and then to CEPCData; each gives
// null when the type differs, and both do when the slot is empty. The setter accepts any
// CParameter*, so unlike LLRP_ONE the compiler does not catch a parameter of the wrong type.
// Ownership works as in LLRP_ONE.
#define LLRP_CHOICE(Slot)                                                                                              \
    CParameter* get##Slot() const { return firstInSlot(#Slot); }                                                       \
    void set##Slot(CParameter* p) { setSlot(#Slot, p); }
// The repeating form of LLRP_CHOICE, where types can be mixed. An AccessCommand can hold reads and
// writes side by side, and the getter returns them in order, so the caller casts entry by entry or
// filters the result with typed. As with LLRP_MANY, the vector is a fresh one with borrowed
// pointers, and the add method takes ownership. It also accepts any parameter type, so a mistaken
// one compiles and is then not found under this slot.
#define LLRP_CHOICES(Slot)                                                                                             \
    std::vector<CParameter*> get##Slot() const { return slot(#Slot); }                                                 \
    void add##Slot(CParameter* p) { addSubParameter(p); }

// Filters a slot's contents down to one class, for the getters of LLRP_MANY. It has to be defined
// before the first class that uses that macro, because the accessor bodies name it as a template.
// The result borrows its pointers from the element the slot came from and must not outlive it.
template <typename T>
std::vector<T*> typed(const std::vector<CParameter*>& all)
{
    std::vector<T*> out;
    // llrp_cast gives null for another type as well as for a null entry, so both are skipped and
    // the order of the rest is kept. With T = CC1G2Read, a list of types 341, 342, 341 yields two
    // entries, the first and the third.
    for (CParameter* p : all)
        if (T* t = llrp_cast<T>(p))
            out.push_back(t);
    // Empty rather than null when nothing matches, so callers can loop over the result without a
    // check.
    return out;
}

// ---------------------------------------------------------------- parameters

LLRP_PARAMETER(UTCTimestamp, 128) LLRP_SCALAR(llrp_u64_t, Microseconds) LLRP_END
LLRP_PARAMETER(Uptime, 129) LLRP_SCALAR(llrp_u64_t, Microseconds) LLRP_END

LLRP_PARAMETER(ReceiveSensitivityTableEntry, 139)
    LLRP_SCALAR(llrp_u16_t, Index)
    LLRP_SCALAR(llrp_s16_t, ReceiveSensitivityValue)
LLRP_END

LLRP_PARAMETER(GeneralDeviceCapabilities, 137)
    LLRP_SCALAR(llrp_u16_t, MaxNumberOfAntennaSupported)
    LLRP_SCALAR(llrp_u1_t, CanSetAntennaProperties)
    LLRP_SCALAR(llrp_u1_t, HasUTCClockCapability)
    LLRP_SCALAR(llrp_u32_t, DeviceManufacturerName)
    LLRP_SCALAR(llrp_u32_t, ModelName)
    LLRP_TEXT(ReaderFirmwareVersion)
    LLRP_MANY(ReceiveSensitivityTableEntry, ReceiveSensitivityTableEntry)
LLRP_END

LLRP_PARAMETER(TransmitPowerLevelTableEntry, 145)
    LLRP_SCALAR(llrp_u16_t, Index)
    LLRP_SCALAR(llrp_s16_t, TransmitPowerValue)
LLRP_END

LLRP_PARAMETER(UHFBandCapabilities, 144)
    LLRP_MANY(TransmitPowerLevelTableEntry, TransmitPowerLevelTableEntry)
LLRP_END

LLRP_PARAMETER(RegulatoryCapabilities, 143)
    LLRP_SCALAR(llrp_u16_t, CountryCode)
    LLRP_SCALAR(llrp_u16_t, CommunicationsStandard)
    LLRP_ONE(UHFBandCapabilities, UHFBandCapabilities)
LLRP_END

LLRP_PARAMETER(ROSpecStartTrigger, 179) LLRP_SCALAR(llrp_u8_t, ROSpecStartTriggerType) LLRP_END

LLRP_PARAMETER(ROSpecStopTrigger, 182)
    LLRP_SCALAR(llrp_u8_t, ROSpecStopTriggerType)
    LLRP_SCALAR(llrp_u32_t, DurationTriggerValue)
LLRP_END

LLRP_PARAMETER(ROBoundarySpec, 178)
    LLRP_ONE(ROSpecStartTrigger, ROSpecStartTrigger)
    LLRP_ONE(ROSpecStopTrigger, ROSpecStopTrigger)
LLRP_END

LLRP_PARAMETER(AISpecStopTrigger, 184)
    LLRP_SCALAR(llrp_u8_t, AISpecStopTriggerType)
    LLRP_SCALAR(llrp_u32_t, DurationTrigger)
LLRP_END

LLRP_PARAMETER(RFReceiver, 223) LLRP_SCALAR(llrp_u16_t, ReceiverSensitivity) LLRP_END

LLRP_PARAMETER(RFTransmitter, 224)
    LLRP_SCALAR(llrp_u16_t, HopTableID)
    LLRP_SCALAR(llrp_u16_t, ChannelIndex)
    LLRP_SCALAR(llrp_u16_t, TransmitPower)
LLRP_END

LLRP_PARAMETER(C1G2RFControl, 335)
    LLRP_SCALAR(llrp_u16_t, ModeIndex)
    LLRP_SCALAR(llrp_u16_t, Tari)
LLRP_END

LLRP_PARAMETER(C1G2SingulationControl, 336)
    LLRP_SCALAR(llrp_u2_t, Session)
    LLRP_SCALAR(llrp_u16_t, TagPopulation)
    LLRP_SCALAR(llrp_u32_t, TagTransitTime)
LLRP_END

LLRP_PARAMETER(C1G2InventoryCommand, 330)
    LLRP_SCALAR(llrp_u1_t, TagInventoryStateAware)
    LLRP_ONE(C1G2RFControl, C1G2RFControl)
    LLRP_ONE(C1G2SingulationControl, C1G2SingulationControl)
LLRP_END

LLRP_PARAMETER(AntennaConfiguration, 222)
    LLRP_SCALAR(llrp_u16_t, AntennaID)
    LLRP_ONE(RFReceiver, RFReceiver)
    LLRP_ONE(RFTransmitter, RFTransmitter)
    LLRP_CHOICES(AirProtocolInventoryCommandSettings)
LLRP_END

LLRP_PARAMETER(InventoryParameterSpec, 186)
    LLRP_SCALAR(llrp_u16_t, InventoryParameterSpecID)
    LLRP_SCALAR(llrp_u8_t, ProtocolID)
    LLRP_MANY(AntennaConfiguration, AntennaConfiguration)
LLRP_END

LLRP_PARAMETER(AISpec, 183)
    LLRP_WORDS(AntennaIDs)
    LLRP_ONE(AISpecStopTrigger, AISpecStopTrigger)
    LLRP_MANY(InventoryParameterSpec, InventoryParameterSpec)
LLRP_END

LLRP_PARAMETER(C1G2EPCMemorySelector, 348)
    LLRP_SCALAR(llrp_u1_t, EnableCRC)
    LLRP_SCALAR(llrp_u1_t, EnablePCBits)
LLRP_END

LLRP_PARAMETER(TagReportContentSelector, 238)
    LLRP_SCALAR(llrp_u1_t, EnableROSpecID)
    LLRP_SCALAR(llrp_u1_t, EnableSpecIndex)
    LLRP_SCALAR(llrp_u1_t, EnableInventoryParameterSpecID)
    LLRP_SCALAR(llrp_u1_t, EnableAntennaID)
    LLRP_SCALAR(llrp_u1_t, EnableChannelIndex)
    LLRP_SCALAR(llrp_u1_t, EnablePeakRSSI)
    LLRP_SCALAR(llrp_u1_t, EnableFirstSeenTimestamp)
    LLRP_SCALAR(llrp_u1_t, EnableLastSeenTimestamp)
    LLRP_SCALAR(llrp_u1_t, EnableTagSeenCount)
    LLRP_SCALAR(llrp_u1_t, EnableAccessSpecID)
    LLRP_CHOICES(AirProtocolEPCMemorySelector)
LLRP_END

LLRP_PARAMETER(ROReportSpec, 237)
    LLRP_SCALAR(llrp_u8_t, ROReportTrigger)
    LLRP_SCALAR(llrp_u16_t, N)
    LLRP_ONE(TagReportContentSelector, TagReportContentSelector)
LLRP_END

LLRP_PARAMETER(ROSpec, 177)
    LLRP_SCALAR(llrp_u32_t, ROSpecID)
    LLRP_SCALAR(llrp_u8_t, Priority)
    LLRP_SCALAR(llrp_u8_t, CurrentState)
    LLRP_ONE(ROBoundarySpec, ROBoundarySpec)
    LLRP_CHOICES(SpecParameter)
    LLRP_ONE(ROReportSpec, ROReportSpec)
LLRP_END

LLRP_PARAMETER(KeepaliveSpec, 220)
    LLRP_SCALAR(llrp_u8_t, KeepaliveTriggerType)
    LLRP_SCALAR(llrp_u32_t, PeriodicTriggerValue)
LLRP_END

LLRP_PARAMETER(AccessSpecStopTrigger, 208)
    LLRP_SCALAR(llrp_u8_t, AccessSpecStopTrigger)
    LLRP_SCALAR(llrp_u16_t, OperationCountValue)
LLRP_END

LLRP_PARAMETER(C1G2TargetTag, 339)
    LLRP_SCALAR(llrp_u2_t, MB)
    LLRP_SCALAR(llrp_u1_t, Match)
    LLRP_SCALAR(llrp_u16_t, Pointer)
    LLRP_BITS(TagMask)
    LLRP_BITS(TagData)
LLRP_END

LLRP_PARAMETER(C1G2TagSpec, 338) LLRP_MANY(C1G2TargetTag, C1G2TargetTag) LLRP_END

LLRP_PARAMETER(C1G2Read, 341)
    LLRP_SCALAR(llrp_u16_t, OpSpecID)
    LLRP_SCALAR(llrp_u32_t, AccessPassword)
    LLRP_SCALAR(llrp_u2_t, MB)
    LLRP_SCALAR(llrp_u16_t, WordPointer)
    LLRP_SCALAR(llrp_u16_t, WordCount)
LLRP_END

LLRP_PARAMETER(C1G2Write, 342)
    LLRP_SCALAR(llrp_u16_t, OpSpecID)
    LLRP_SCALAR(llrp_u32_t, AccessPassword)
    LLRP_SCALAR(llrp_u2_t, MB)
    LLRP_SCALAR(llrp_u16_t, WordPointer)
    LLRP_WORDS(WriteData)
LLRP_END

LLRP_PARAMETER(AccessCommand, 209)
    LLRP_CHOICE(AirProtocolTagSpec)
    LLRP_CHOICES(AccessCommandOpSpec)
LLRP_END

LLRP_PARAMETER(AccessReportSpec, 239) LLRP_SCALAR(llrp_u8_t, AccessReportTrigger) LLRP_END

LLRP_PARAMETER(AccessSpec, 207)
    LLRP_SCALAR(llrp_u32_t, AccessSpecID)
    LLRP_SCALAR(llrp_u16_t, AntennaID)
    LLRP_SCALAR(llrp_u8_t, ProtocolID)
    LLRP_SCALAR(llrp_u1_t, CurrentState)
    LLRP_SCALAR(llrp_u32_t, ROSpecID)
    LLRP_ONE(AccessSpecStopTrigger, AccessSpecStopTrigger)
    LLRP_ONE(AccessCommand, AccessCommand)
    LLRP_ONE(AccessReportSpec, AccessReportSpec)
LLRP_END

LLRP_PARAMETER(EPCData, 241) LLRP_BITS(EPC) LLRP_END
LLRP_PARAMETER(EPC_96, 13)
    llrp_u96_t getEPC() const { return getU96("EPC"); }
// This class is read-only by its typed interface: CElement offers getU96 but no matching setter,
// so building one means filling the field through value("EPC"). The getter returns a copy of a
// fixed array of 12 bytes, which is 96 bits, so there is no length to read. EPCData, in contrast,
// carries its own bit count, and code that handles both forms must use that count instead of
// assuming 96.
LLRP_END
LLRP_PARAMETER(AntennaID, 1) LLRP_SCALAR(llrp_u16_t, AntennaID) LLRP_END
LLRP_PARAMETER(FirstSeenTimestampUTC, 2) LLRP_SCALAR(llrp_u64_t, Microseconds) LLRP_END
LLRP_PARAMETER(FirstSeenTimestampUptime, 3) LLRP_SCALAR(llrp_u64_t, Microseconds) LLRP_END
LLRP_PARAMETER(LastSeenTimestampUTC, 4) LLRP_SCALAR(llrp_u64_t, Microseconds) LLRP_END
LLRP_PARAMETER(LastSeenTimestampUptime, 5) LLRP_SCALAR(llrp_u64_t, Microseconds) LLRP_END
LLRP_PARAMETER(PeakRSSI, 6) LLRP_SCALAR(llrp_s8_t, PeakRSSI) LLRP_END
LLRP_PARAMETER(ChannelIndex, 7) LLRP_SCALAR(llrp_u16_t, ChannelIndex) LLRP_END
LLRP_PARAMETER(TagSeenCount, 8) LLRP_SCALAR(llrp_u16_t, TagCount) LLRP_END
LLRP_PARAMETER(ROSpecID, 9) LLRP_SCALAR(llrp_u32_t, ROSpecID) LLRP_END
LLRP_PARAMETER(InventoryParameterSpecID, 10) LLRP_SCALAR(llrp_u16_t, InventoryParameterSpecID) LLRP_END
LLRP_PARAMETER(C1G2_CRC, 11) LLRP_SCALAR(llrp_u16_t, CRC) LLRP_END
LLRP_PARAMETER(C1G2_PC, 12) LLRP_SCALAR(llrp_u16_t, PC_Bits) LLRP_END
LLRP_PARAMETER(SpecIndex, 14) LLRP_SCALAR(llrp_u16_t, SpecIndex) LLRP_END
LLRP_PARAMETER(AccessSpecID, 16) LLRP_SCALAR(llrp_u32_t, AccessSpecID) LLRP_END
LLRP_PARAMETER(OpSpecID, 17) LLRP_SCALAR(llrp_u16_t, OpSpecID) LLRP_END
LLRP_PARAMETER(C1G2SingulationDetails, 18)
    LLRP_SCALAR(llrp_u16_t, NumCollisionSlots)
    LLRP_SCALAR(llrp_u16_t, NumEmptySlots)
LLRP_END

LLRP_PARAMETER(C1G2ReadOpSpecResult, 349)
    LLRP_SCALAR(llrp_u8_t, Result)
    LLRP_SCALAR(llrp_u16_t, OpSpecID)
    LLRP_WORDS(ReadData)
LLRP_END

LLRP_PARAMETER(C1G2WriteOpSpecResult, 350)
    LLRP_SCALAR(llrp_u8_t, Result)
    LLRP_SCALAR(llrp_u16_t, OpSpecID)
    LLRP_SCALAR(llrp_u16_t, NumWordsWritten)
LLRP_END

LLRP_PARAMETER(TagReportData, 240)
    LLRP_CHOICE(EPCParameter)
    LLRP_ONE(ROSpecID, ROSpecID)
    LLRP_ONE(AntennaID, AntennaID)
    LLRP_ONE(PeakRSSI, PeakRSSI)
    LLRP_ONE(FirstSeenTimestampUTC, FirstSeenTimestampUTC)
    LLRP_ONE(LastSeenTimestampUTC, LastSeenTimestampUTC)
    LLRP_CHOICES(AirProtocolTagData)
    LLRP_ONE(AccessSpecID, AccessSpecID)
    LLRP_CHOICES(AccessCommandOpSpecResult)
LLRP_END

LLRP_PARAMETER(ReaderExceptionEvent, 252) LLRP_TEXT(Message) LLRP_END

LLRP_PARAMETER(AntennaEvent, 255)
    LLRP_SCALAR(llrp_u8_t, EventType)
    LLRP_SCALAR(llrp_u16_t, AntennaID)
LLRP_END

LLRP_PARAMETER(ConnectionAttemptEvent, 256) LLRP_SCALAR(llrp_u16_t, Status) LLRP_END
LLRP_PARAMETER(ConnectionCloseEvent, 257) LLRP_END

LLRP_PARAMETER(ReaderEventNotificationData, 246)
    LLRP_CHOICE(Timestamp)
    LLRP_ONE(ReaderExceptionEvent, ReaderExceptionEvent)
    LLRP_ONE(AntennaEvent, AntennaEvent)
    LLRP_ONE(ConnectionAttemptEvent, ConnectionAttemptEvent)
    LLRP_ONE(ConnectionCloseEvent, ConnectionCloseEvent)
LLRP_END

LLRP_PARAMETER(FieldError, 288)
    LLRP_SCALAR(llrp_u16_t, FieldNum)
    LLRP_SCALAR(llrp_u16_t, ErrorCode)
LLRP_END

LLRP_PARAMETER(ParameterError, 289)
    LLRP_SCALAR(llrp_u16_t, ParameterType)
    LLRP_SCALAR(llrp_u16_t, ErrorCode)
LLRP_END

LLRP_PARAMETER(LLRPStatus, 287)
    LLRP_SCALAR(llrp_u16_t, StatusCode)
    LLRP_TEXT(ErrorDescription)
    LLRP_ONE(FieldError, FieldError)
    LLRP_ONE(ParameterError, ParameterError)
LLRP_END

// ------------------------------------------------------------------ messages

LLRP_MESSAGE(GET_READER_CAPABILITIES, 1) LLRP_SCALAR(llrp_u8_t, RequestedData) LLRP_END

LLRP_MESSAGE(GET_READER_CAPABILITIES_RESPONSE, 11)
    LLRP_ONE(LLRPStatus, LLRPStatus)
    LLRP_ONE(GeneralDeviceCapabilities, GeneralDeviceCapabilities)
    LLRP_ONE(RegulatoryCapabilities, RegulatoryCapabilities)
LLRP_END

LLRP_MESSAGE(GET_READER_CONFIG, 2)
    LLRP_SCALAR(llrp_u16_t, AntennaID)
    LLRP_SCALAR(llrp_u8_t, RequestedData)
    LLRP_SCALAR(llrp_u16_t, GPIPortNum)
    LLRP_SCALAR(llrp_u16_t, GPOPortNum)
LLRP_END

LLRP_MESSAGE(GET_READER_CONFIG_RESPONSE, 12)
    LLRP_ONE(LLRPStatus, LLRPStatus)
    LLRP_MANY(AntennaConfiguration, AntennaConfiguration)
    LLRP_ONE(ROReportSpec, ROReportSpec)
    LLRP_ONE(AccessReportSpec, AccessReportSpec)
    LLRP_ONE(KeepaliveSpec, KeepaliveSpec)
LLRP_END

LLRP_MESSAGE(SET_READER_CONFIG, 3)
    LLRP_SCALAR(llrp_u1_t, ResetToFactoryDefault)
    LLRP_MANY(AntennaConfiguration, AntennaConfiguration)
    LLRP_ONE(ROReportSpec, ROReportSpec)
    LLRP_ONE(AccessReportSpec, AccessReportSpec)
    LLRP_ONE(KeepaliveSpec, KeepaliveSpec)
LLRP_END

LLRP_MESSAGE(CLOSE_CONNECTION, 14) LLRP_END
LLRP_MESSAGE(ADD_ROSPEC, 20) LLRP_ONE(ROSpec, ROSpec) LLRP_END
LLRP_MESSAGE(DELETE_ROSPEC, 21) LLRP_SCALAR(llrp_u32_t, ROSpecID) LLRP_END
LLRP_MESSAGE(START_ROSPEC, 22) LLRP_SCALAR(llrp_u32_t, ROSpecID) LLRP_END
LLRP_MESSAGE(STOP_ROSPEC, 23) LLRP_SCALAR(llrp_u32_t, ROSpecID) LLRP_END
LLRP_MESSAGE(ENABLE_ROSPEC, 24) LLRP_SCALAR(llrp_u32_t, ROSpecID) LLRP_END
LLRP_MESSAGE(ADD_ACCESSSPEC, 40) LLRP_ONE(AccessSpec, AccessSpec) LLRP_END
LLRP_MESSAGE(DELETE_ACCESSSPEC, 41) LLRP_SCALAR(llrp_u32_t, AccessSpecID) LLRP_END
LLRP_MESSAGE(ENABLE_ACCESSSPEC, 42) LLRP_SCALAR(llrp_u32_t, AccessSpecID) LLRP_END

// Responses that carry only their status.
#define LLRP_STATUS_RESPONSE(Name, Num) LLRP_MESSAGE(Name, Num) LLRP_ONE(LLRPStatus, LLRPStatus) LLRP_END
LLRP_STATUS_RESPONSE(SET_READER_CONFIG_RESPONSE, 13)
LLRP_STATUS_RESPONSE(CLOSE_CONNECTION_RESPONSE, 4)
LLRP_STATUS_RESPONSE(ADD_ROSPEC_RESPONSE, 30)
LLRP_STATUS_RESPONSE(DELETE_ROSPEC_RESPONSE, 31)
LLRP_STATUS_RESPONSE(START_ROSPEC_RESPONSE, 32)
LLRP_STATUS_RESPONSE(STOP_ROSPEC_RESPONSE, 33)
LLRP_STATUS_RESPONSE(ENABLE_ROSPEC_RESPONSE, 34)
LLRP_STATUS_RESPONSE(ADD_ACCESSSPEC_RESPONSE, 50)
LLRP_STATUS_RESPONSE(DELETE_ACCESSSPEC_RESPONSE, 51)
LLRP_STATUS_RESPONSE(ENABLE_ACCESSSPEC_RESPONSE, 52)
LLRP_STATUS_RESPONSE(ERROR_MESSAGE, 100)

LLRP_MESSAGE(RO_ACCESS_REPORT, 61) LLRP_MANY(TagReportData, TagReportData) LLRP_END
LLRP_MESSAGE(KEEPALIVE, 62) LLRP_END
LLRP_MESSAGE(KEEPALIVE_ACK, 72) LLRP_END
LLRP_MESSAGE(READER_EVENT_NOTIFICATION, 63)
    LLRP_ONE(ReaderEventNotificationData, ReaderEventNotificationData)
LLRP_END

// Every typed class, for the decoder's factory.
#define LLRP_ALL_TYPES(X)                                                                                              \
    X(UTCTimestamp) X(Uptime) X(ReceiveSensitivityTableEntry) X(GeneralDeviceCapabilities)                             \
    X(TransmitPowerLevelTableEntry) X(UHFBandCapabilities) X(RegulatoryCapabilities) X(ROSpecStartTrigger)             \
    X(ROSpecStopTrigger) X(ROBoundarySpec) X(AISpecStopTrigger) X(RFReceiver) X(RFTransmitter) X(C1G2RFControl)       \
    X(C1G2SingulationControl) X(C1G2InventoryCommand) X(AntennaConfiguration) X(InventoryParameterSpec) X(AISpec)     \
    X(C1G2EPCMemorySelector) X(TagReportContentSelector) X(ROReportSpec) X(ROSpec) X(KeepaliveSpec)                   \
    X(AccessSpecStopTrigger) X(C1G2TargetTag) X(C1G2TagSpec) X(C1G2Read) X(C1G2Write) X(AccessCommand)               \
    X(AccessReportSpec) X(AccessSpec) X(EPCData) X(EPC_96) X(AntennaID) X(FirstSeenTimestampUTC)                      \
    X(FirstSeenTimestampUptime) X(LastSeenTimestampUTC) X(LastSeenTimestampUptime) X(PeakRSSI) X(ChannelIndex)        \
    X(TagSeenCount) X(ROSpecID) X(InventoryParameterSpecID) X(C1G2_CRC) X(C1G2_PC) X(SpecIndex) X(AccessSpecID)      \
    X(OpSpecID) X(C1G2SingulationDetails) X(C1G2ReadOpSpecResult) X(C1G2WriteOpSpecResult) X(TagReportData)          \
    X(ReaderExceptionEvent) X(AntennaEvent) X(ConnectionAttemptEvent) X(ConnectionCloseEvent)                         \
    X(ReaderEventNotificationData) X(FieldError) X(ParameterError) X(LLRPStatus) X(GET_READER_CAPABILITIES)           \
    X(GET_READER_CAPABILITIES_RESPONSE) X(GET_READER_CONFIG) X(GET_READER_CONFIG_RESPONSE) X(SET_READER_CONFIG)       \
    X(CLOSE_CONNECTION) X(ADD_ROSPEC) X(DELETE_ROSPEC) X(START_ROSPEC) X(STOP_ROSPEC) X(ENABLE_ROSPEC)                \
    X(ADD_ACCESSSPEC) X(DELETE_ACCESSSPEC) X(ENABLE_ACCESSSPEC) X(SET_READER_CONFIG_RESPONSE)                         \
    X(CLOSE_CONNECTION_RESPONSE) X(ADD_ROSPEC_RESPONSE) X(DELETE_ROSPEC_RESPONSE) X(START_ROSPEC_RESPONSE)            \
    X(STOP_ROSPEC_RESPONSE) X(ENABLE_ROSPEC_RESPONSE) X(ADD_ACCESSSPEC_RESPONSE) X(DELETE_ACCESSSPEC_RESPONSE)        \
    X(ENABLE_ACCESSSPEC_RESPONSE) X(ERROR_MESSAGE) X(RO_ACCESS_REPORT) X(KEEPALIVE) X(KEEPALIVE_ACK)                  \
    X(READER_EVENT_NOTIFICATION)

} // namespace LLRP
// clang-format on
