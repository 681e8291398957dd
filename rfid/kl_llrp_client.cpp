/*
 * Drives an RFID reader over LLRP: it configures the reader, places read or write operations on
 * tags, and collects the tag reports. Each request is built on the stack, numbered by
 * nextMessageId and sent through transact, whose reply is then judged by checkLLRPStatus. Tag data
 * comes separately: listTags polls recvMessage and hands each tag report to processOneTagReport,
 * which turns it into a map of named byte strings. An access spec has to be added and then enabled
 * before its results can appear in those reports, and the operation ids given there tell the
 * results apart. The connection, the type registry and the reader's capabilities are shared state
 * that destroyConnection releases together.
 */
#include "rfid/kl_llrp_client.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <tuple>

using namespace LLRP;

namespace {

constexpr unsigned kErrorMessage = 100;
// The reader returns these ids with each operation's result. processOneTagReport uses the two read
// ids to tell TID words from user memory words, so they must stay distinct.
constexpr llrp_u16_t kTidOpSpec = 4100;
constexpr llrp_u16_t kUserMemoryOpSpec = 4200;
constexpr llrp_u16_t kWriteOpSpec = 3100;
constexpr std::size_t kXmlBuffer = 102400;

// The format attribute makes the compiler check the arguments against the format text, also for
// calls made through KL_INFO.
void myPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
void myPrint(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

const char* myName(const CElement* e)
{
    return e && e->m_pType ? e->m_pType->m_pName.c_str() : "?";
}

// Takes at most n bytes and never more than the vector holds, so a stated length larger than the
// data is harmless.
KL_ByteString myBytes(const std::vector<llrp_u8_t>& v, std::size_t n)
{
    return KL_ByteString(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size())));
}

// High byte first, the order in which tag memory words are written out: 0x3000 becomes 30 00.
KL_ByteString myWord(unsigned word)
{
    return KL_ByteString{static_cast<unsigned char>(word >> 8), static_cast<unsigned char>(word & 0xFF)};
}

}  // namespace

// Reads m_verbosity, so it works only inside the client's methods. The do-while makes it one
// statement, which keeps an if/else around it intact.
#define KL_INFO(...)                                                                                                   \
    do {                                                                                                               \
        if (m_verbosity != 0)                                                                                          \
            myPrint(__VA_ARGS__);                                                                                      \
    } while (0)

KL_LlrpClient::KL_LlrpClient() = default;

KL_LlrpClient::~KL_LlrpClient()
{
    destroyConnection();
}

// Two digits per byte, with the separator only between bytes: 0a and ff with ":" give "0a:ff".
// Empty input gives an empty text.
std::string KL_LlrpClient::basicStringAsHex(const KL_ByteString& bytes, const std::string& separator)
{
    std::string text;
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0)
            text += separator;
        std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
        text += buf;
    }
    return text;
}

KL_ByteString KL_LlrpClient::UInt16ArrayAsBasicString(const llrp_u16v_t& words)
{
    KL_ByteString bytes;
    for (auto w : words.m_pValue)
        bytes += myWord(w);
    return bytes;
}

void KL_LlrpClient::printXMLMessage(const CMessage* message)
{
    std::vector<char> buffer(kXmlBuffer);
    message->toXMLString(buffer.data(), static_cast<int>(buffer.size()));
    // The XML goes through "%s" because a percent sign in it would otherwise be taken as a format.
    myPrint("%s", buffer.data());
}

// The format in what must take exactly two strings, first the name and then the reason. Missing
// details are allowed and print as "no reason given".
void KL_LlrpClient::printErrorDetails(const char* what, const CErrorDetails* details, const char* name)
{
    const char* reason = details && !details->m_whatStr.empty() ? details->m_whatStr.c_str() : "no reason given";
    myPrint(what, name, reason);
    if (details && details->m_pRefType)
        myPrint("ERROR: ... reference type %s\n", details->m_pRefType->m_pName.c_str());
    if (details && details->m_pRefField)
        myPrint("ERROR: ... reference field %s\n", details->m_pRefField->m_pName.c_str());
}

// Sends one request and waits for its reply. The request stays the caller's, the reply belongs to
// the returned pointer. Null stands for no connection, a failed exchange or an ERROR_MESSAGE; a
// reply that merely carries a bad status is returned, so callers still have to check it.
std::unique_ptr<CMessage> KL_LlrpClient::transact(CMessage* request)
{
    if (!m_connection)
        return nullptr;
    if (m_verbosity > 1) {
        myPrint("\n===================================\nINFO: Transact sending\n");
        printXMLMessage(request);
    }
    std::unique_ptr<CMessage> response(m_connection->transact(request, kTransactTimeoutMs));
    if (!response) {
        printErrorDetails("ERROR: %s transact failed, %s\n", m_connection->getTransactError(), myName(request));
        return nullptr;
    }
    if (m_verbosity > 1) {
        myPrint("\n- - - - - - - - - - - - - - - - - -\nINFO: Transact received response\n");
        printXMLMessage(response.get());
    }
    if (response->m_pType->m_TypeNum == kErrorMessage) {
        const CTypeDescriptor* expected = request->m_pType->m_pResponseType;
        myPrint("ERROR: Received ERROR_MESSAGE instead of %s\n", expected ? expected->m_pName.c_str() : "?");
        return nullptr;
    }
    return response;
}

// Waits up to timeoutMs for a message the reader sends on its own. Null can mean a timeout, an
// error or no connection.
std::unique_ptr<CMessage> KL_LlrpClient::recvMessage(int timeoutMs)
{
    if (!m_connection)
        return nullptr;
    std::unique_ptr<CMessage> message(m_connection->recvMessage(timeoutMs));
    if (!message) {
        const CErrorDetails* details = m_connection->getRecvError();
        // listTags polls with short waits, so running into the timeout is the normal case and
        // stays silent.
        if (details->m_eResultCode != RC_RecvTimeout)
            printErrorDetails("ERROR: %s recvMessage failed, %s\n", details, "Rfid");
        return nullptr;
    }
    if (m_verbosity > 1) {
        myPrint("\n===================================\nINFO: Rfid Message received\n");
        printXMLMessage(message.get());
    }
    return message;
}

// Returns 0 for success, -1 when the status is missing and -2 when the reader reports a failure.
// Callers pass null for a reply of the wrong type, which is thus reported as a missing status.
int KL_LlrpClient::checkLLRPStatus(const CLLRPStatus* status, const char* operation)
{
    if (!status) {
        myPrint("ERROR: Rfid %s missing LLRP status\n", operation);
        return -1;
    }
    if (status->getStatusCode() == 0)
        return 0;
    const std::string description = status->getErrorDescription().str();
    if (description.empty())
        myPrint("ERROR: Rfid %s failed, no error description given\n", operation);
    else
        myPrint("ERROR: Rfid %s failed, %.*s\n", operation, static_cast<int>(description.size()), description.c_str());
    return -2;
}

// Both modes reset the reader to factory defaults. Without resetOnly the same message also sets up
// the tag reports, so reader settings made earlier do not survive this call.
int KL_LlrpClient::setReaderConfig(bool resetOnly)
{
    CSET_READER_CONFIG request;
    request.setMessageID(nextMessageId());
    request.setResetToFactoryDefault(1);
    if (!resetOnly) {
        // The parameters made with new are handed to their parents, and the request at the top
        // frees the whole tree when it leaves scope. None of them may be deleted here.
        auto* memory = new CC1G2EPCMemorySelector;
        // The PC bits and the CRC come back beside the EPC and end up as "pc" and "crc" in the tag
        // report. addAccessSpec needs the PC word when it writes a new EPC.
        memory->setEnableCRC(1);
        memory->setEnablePCBits(1);
        auto* content = new CTagReportContentSelector;
        content->setEnablePeakRSSI(1);
        content->setEnableFirstSeenTimestamp(1);
        content->setEnableLastSeenTimestamp(1);
        content->addAirProtocolEPCMemorySelector(memory);
        auto* report = new CROReportSpec;
        report->setROReportTrigger(2);  // Upon_N_Tags_Or_End_Of_ROSpec
        // With N = 1 the reader sends a report for each tag instead of collecting several, so
        // listTags sees tags as they are read.
        report->setN(1);
        report->setTagReportContentSelector(content);
        request.setROReportSpec(report);
    }
    std::unique_ptr<CMessage> response(transact(&request));
    if (!response)
        return -1;
    const auto* typed = llrp_cast_message<CSET_READER_CONFIG_RESPONSE>(response.get());
    const char* operation = resetOnly ? "resetConfigurationToFactoryDefaults" : "setConfiguration";
    if (checkLLRPStatus(typed ? typed->getLLRPStatus() : nullptr, operation) != 0)
        return -1;
    KL_INFO(resetOnly ? "INFO: Rfid configuration reset to factory defaults\n" : "INFO: Rfid configuration set\n");
    return 0;
}

// Fetches the configuration and remembers the first antenna's hop table and channel. The rest is
// for the log, so a power or sensitivity value that cannot be converted does not make the call
// fail.
int KL_LlrpClient::getReaderConfig()
{
    CGET_READER_CONFIG request;
    request.setMessageID(nextMessageId());
    // Zeros ask for everything: all antennas, all kinds of configuration data and all ports.
    request.setAntennaID(0);
    request.setRequestedData(0);
    request.setGPIPortNum(0);
    request.setGPOPortNum(0);
    std::unique_ptr<CMessage> response(transact(&request));
    if (!response)
        return -1;
    const auto* typed = llrp_cast_message<CGET_READER_CONFIG_RESPONSE>(response.get());
    if (checkLLRPStatus(typed ? typed->getLLRPStatus() : nullptr, "getReaderConfig") != 0)
        return -1;
    // typed cannot be null here, since a null would have failed the status check above.
    const auto antennas = typed->getAntennaConfiguration();
    if (antennas.empty()) {
        myPrint("ERROR: Rfid Reader has no Antenna Configuration\n");
        return -1;
    }
    const CAntennaConfiguration* antenna = antennas.front();
    const CRFTransmitter* transmitter = antenna->getRFTransmitter();
    // Without transmitter settings the two members keep their earlier values.
    if (transmitter) {
        m_hopTableId = transmitter->getHopTableID();
        m_channelIndex = transmitter->getChannelIndex();
    }
    if (m_verbosity != 0) {
        myPrint("INFO: Reader hopTableID %u, ChannelIndex %u\n", m_hopTableId, m_channelIndex);
        for (CParameter* p : antenna->getAirProtocolInventoryCommandSettings()) {
            // The list can hold settings of different types; the cast gives null for those that
            // are no Gen2 inventory command.
            const auto* command = llrp_cast<CC1G2InventoryCommand>(p);
            if (!command)
                continue;
            if (const auto* rf = command->getC1G2RFControl()) {
                myPrint("INFO: Rfid Reader RF Control Mode %u\n", unsigned(rf->getModeIndex()));
                myPrint("INFO: Rfid Reader RF Control Tari %u\n", unsigned(rf->getTari()));
            }
            if (const auto* singulation = command->getC1G2SingulationControl()) {
                myPrint("INFO: Rfid Reader Singulation Control Session %u\n", unsigned(singulation->getSession()));
                myPrint("INFO: Rfid Reader Singulation Control TagPopulation %u\n",
                        unsigned(singulation->getTagPopulation()));
                myPrint("INFO: Rfid Reader Singulation Control TagTransitTime %u\n",
                        unsigned(singulation->getTagTransitTime()));
            }
        }
        int percent = 0, dbmInt = 0;
        float dbm = 0;
        llrp_u16_t index = 0;
        const auto* regulatory = m_capabilities ? m_capabilities->getRegulatoryCapabilities() : nullptr;
        if (transmitter && convertPower(transmitter->getTransmitPower(), true, regulatory, percent, dbm, index))
            myPrint("INFO: Rfid receiver power is %d%% (%.2fdBm, idx:%d)\n", percent, double(dbm), int(index));
        else
            myPrint("ERROR: Failed to convert power value %d%%\n", m_txPowerPercent);
        const auto* general = m_capabilities ? m_capabilities->getGeneralDeviceCapabilities() : nullptr;
        const CRFReceiver* receiver = antenna->getRFReceiver();
        if (receiver && convertSensitivity(receiver->getReceiverSensitivity(), true, general, percent, dbmInt, index))
            myPrint("INFO: Rfid receiver sensitivity is %d%% (%ddBm, idx:%d)\n", percent, dbmInt, int(index));
        else
            myPrint("ERROR: Failed to convert sensitivity value %d%%\n", m_rxSensitivityPercent);
        myPrint("INFO: Found LLRP Configuration \n");
    }
    return 0;
}

// Maps a table index (isIndex) or a percentage to an entry of the reader's transmit power table,
// and returns that entry's index, percentage and dBm. The percentage is the position between the
// first and last entry's power. The outputs are set only when the result is true.
bool KL_LlrpClient::convertPower(int value, bool isIndex, const CRegulatoryCapabilities* capabilities, int& percent,
                                 float& dbm, llrp_u16_t& index)
{
    if (!capabilities) {
        myPrint("ERROR: Failed to get rfid reader regulatory capabilites (convertPower %d %d)\n",
                m_capabilities ? 1 : 0, 0);
        return false;
    }
    const CUHFBandCapabilities* band = capabilities->getUHFBandCapabilities();
    if (!band) {
        myPrint("ERROR: Failed to get rfid reader UHF band capabilites (convertPower)\n");
        return false;
    }
    const auto table = band->getTransmitPowerLevelTableEntry();
    if (table.empty())
        return false;
    const CTransmitPowerLevelTableEntry* first = table.front();
    const CTransmitPowerLevelTableEntry* last = table.back();
    const int fi = first->getIndex(), li = last->getIndex();
    const int fv = first->getTransmitPowerValue(), lv = last->getTransmitPowerValue();
    // The searches below and the percentage need a table that rises from first to last entry; one
    // whose ends are reversed is refused.
    if (fi > li || fv > lv)
        return false;
    const CTransmitPowerLevelTableEntry* chosen = last;
    if (isIndex) {
        if (value < fi) {
            chosen = first;
        } else {
            // An index past the end is taken as the last one. An index missing from the table also
            // leaves the last entry chosen.
            const int target = std::min(value, li);
            for (const auto* e : table)
                if (e->getIndex() == target) {
                    chosen = e;
                    break;
                }
        }
    } else {
        const int p = std::max(0, std::min(100, value));
        // Rounded up, so that the entry found gives at least the power asked for. With values from
        // 1000 to 3000, 50% wants 2000; if the first entry reaching that is 2025, the returned
        // percentage is 51.
        const int x = static_cast<int>(std::ceil(static_cast<float>(p) * 0.01f * static_cast<float>(lv - fv)));
        const int wanted = std::min(fv + x, lv);
        for (const auto* e : table)
            if (e->getTransmitPowerValue() >= wanted) {
                chosen = e;
                break;
            }
    }
    index = chosen->getIndex();
    // A table of one value gives that value as the whole range.
    percent = lv == fv ? 100
                       : static_cast<int>(static_cast<float>(chosen->getTransmitPowerValue() - fv) * 100.0f /
                                          static_cast<float>(lv - fv));
    // The table holds hundredths of a dBm: 3000 is 30 dBm.
    dbm = static_cast<float>(chosen->getTransmitPowerValue()) * 0.01f;
    return true;
}

// Counterpart of convertPower with the scale reversed: a smaller table value means a more
// sensitive receiver, so 100% is the first entry and 0% the last.
bool KL_LlrpClient::convertSensitivity(int value, bool isIndex, const CGeneralDeviceCapabilities* capabilities,
                                       int& percent, int& dbm, llrp_u16_t& index)
{
    if (!capabilities) {
        myPrint("ERROR: Failed to get rfid reader general capabilites (convertSensitivity %d %d)\n",
                m_capabilities ? 1 : 0, 0);
        return false;
    }
    const auto table = capabilities->getReceiveSensitivityTableEntry();
    if (table.empty())
        return false;
    const CReceiveSensitivityTableEntry* first = table.front();
    const CReceiveSensitivityTableEntry* last = table.back();
    const int fi = first->getIndex(), li = last->getIndex();
    const int fv = first->getReceiveSensitivityValue(), lv = last->getReceiveSensitivityValue();
    if (fi > li || fv > lv)
        return false;
    const CReceiveSensitivityTableEntry* chosen = first;
    if (isIndex) {
        // The index is clamped to the table's range, and one missing from within it leaves the
        // first, most sensitive entry chosen.
        const int target = std::max(fi, std::min(value, li));
        for (auto it = table.rbegin(); it != table.rend(); ++it)
            if ((*it)->getIndex() == target) {
                chosen = *it;
                break;
            }
    } else {
        const int p = std::max(0, std::min(100, value));
        const int x =
            static_cast<int>(std::floor((1.0f - static_cast<float>(p) * 0.01f) * static_cast<float>(lv - fv)));
        // Searching from the end finds the largest value that does not exceed the wanted one, so
        // the receiver is at least as sensitive as asked. With values from 0 to 50, 50% wants 25,
        // and an entry of 25 gives 50% back.
        const int wanted = std::max(fv, std::min(fv + x, lv));
        for (auto it = table.rbegin(); it != table.rend(); ++it)
            if ((*it)->getReceiveSensitivityValue() <= wanted) {
                chosen = *it;
                break;
            }
    }
    index = chosen->getIndex();
    percent = lv == fv ? 100
                       : static_cast<int>((1.0f - static_cast<float>(chosen->getReceiveSensitivityValue() - fv) /
                                                      static_cast<float>(lv - fv)) *
                                          100.0f);
    // The table values are relative; the offset turns them into dBm.
    dbm = chosen->getReceiveSensitivityValue() + m_sensitivityOffset;
    return true;
}

// Builds the PC word for an EPC of the given length: the word count goes into the top five bits,
// bits 9 and 10 come from the current PC, and the lower nine bits are fixed. Twelve bytes are 6
// words, so a current PC of 0x3000 gives 0x3101.
unsigned KL_LlrpClient::newPcWord(std::size_t epcBytes, unsigned currentPc)
{
    // An odd byte count is rounded up, matching the zero byte addAccessSpec appends to fill the
    // last word.
    const std::size_t words = epcBytes / 2 + epcBytes % 2;
    // The mask keeps bit 11, the length field's lowest bit: clearing it would
    // announce one word less for every odd word count.
    return ((((words << 11) | (currentPc & 0x07FFu)) & 0xFF00u) | 0x0101u) & 0xFFFFu;
}

// Adds a spec that either writes newEpc or reads the TID and user memory of matching tags. Match
// type 0 compares the target with the EPC, 1 with the TID. The spec does nothing until
// enableAccessSpec is called with the same id.
int KL_LlrpClient::addAccessSpec(llrp_u32_t accessSpecId, const KL_ByteString& target, int matchType,
                                 const KL_ByteString& pc, const KL_ByteString& newEpc)
{
    // Checked before the first new, so that this early return has nothing to free.
    if (matchType != 0 && matchType != 1) {
        myPrint("ERROR: Invalid matchType (%d) in addAccess\n", matchType);
        return -1;
    }
    // Both texts are needed for a write: without a target there is no particular tag to change. If
    // either is empty, the spec reads.
    const bool write = !target.empty() && !newEpc.empty();

    auto* stop = new CAccessSpecStopTrigger;
    stop->setAccessSpecStopTrigger(1);  // Operation_Count
    // A write is carried out once and then the spec ends. A count of 0 sets no limit, so the read
    // spec goes on for tag after tag.
    stop->setOperationCountValue(write ? 1 : 0);

    llrp_u1v_t data;
    data.m_nBit = static_cast<llrp_u16_t>(8 * target.size());
    data.m_pValue.assign(target.begin(), target.end());
    llrp_u1v_t mask = data;
    // All mask bits are set, so every bit of the target has to match. An empty target gives a
    // pattern of zero bits, which excludes no tag.
    std::fill(mask.m_pValue.begin(), mask.m_pValue.end(), 0xFF);
    auto* targetTag = new CC1G2TargetTag;
    targetTag->setMatch(1);
    targetTag->setMB(matchType == 0 ? 1 : 2);        // EPC or TID bank
    targetTag->setPointer(matchType == 0 ? 32 : 0);  // first EPC bit after the CRC and PC words
    targetTag->setTagData(data);
    targetTag->setTagMask(mask);
    auto* tagSpec = new CC1G2TagSpec;
    tagSpec->addC1G2TargetTag(targetTag);

    auto* command = new CAccessCommand;
    command->setAirProtocolTagSpec(tagSpec);
    if (write) {
        const unsigned p = pc.size() >= 2 ? (unsigned(pc[0]) << 8) | pc[1] : 0;
        const unsigned newPc = newPcWord(newEpc.size(), p);
        llrp_u16v_t writeData;
        // The PC word goes in front of the EPC in the same write, because its length field has to
        // agree with the new EPC.
        writeData.m_pValue.push_back(static_cast<llrp_u16_t>(newPc));
        // Two bytes form a word, high byte first; an odd last byte gets a zero as its partner.
        for (std::size_t i = 0; i < newEpc.size(); i += 2)
            writeData.m_pValue.push_back(
                static_cast<llrp_u16_t>((newEpc[i] << 8) | (i + 1 < newEpc.size() ? newEpc[i + 1] : 0)));
        auto* op = new CC1G2Write;
        op->setOpSpecID(kWriteOpSpec);
        op->setAccessPassword(m_accessPassword);
        op->setMB(1);
        op->setWordPointer(1);  // the PC word
        op->setWriteData(writeData);
        command->addAccessCommandOpSpec(op);
    } else {
        // Operation id, memory bank and word count: six words of the TID bank and eight of the
        // user bank, that is 12 and 16 bytes.
        for (auto spec : {std::make_tuple(kTidOpSpec, 2, 6), std::make_tuple(kUserMemoryOpSpec, 3, 8)}) {
            auto* op = new CC1G2Read;
            op->setOpSpecID(std::get<0>(spec));
            op->setAccessPassword(m_accessPassword);
            op->setMB(static_cast<llrp_u2_t>(std::get<1>(spec)));
            op->setWordPointer(0);
            op->setWordCount(static_cast<llrp_u16_t>(std::get<2>(spec)));
            command->addAccessCommandOpSpec(op);
        }
    }
    auto* report = new CAccessReportSpec;
    report->setAccessReportTrigger(1);  // End_Of_AccessSpec

    auto* spec = new CAccessSpec;
    spec->setAccessSpecID(accessSpecId);
    spec->setAntennaID(0);
    spec->setProtocolID(1);
    // The spec is added in the disabled state, hence the separate enableAccessSpec call.
    spec->setCurrentState(0);
    spec->setROSpecID(0);
    spec->setAccessSpecStopTrigger(stop);
    spec->setAccessCommand(command);
    spec->setAccessReportSpec(report);

    CADD_ACCESSSPEC request;
    request.setMessageID(nextMessageId());
    request.setAccessSpec(spec);
    std::unique_ptr<CMessage> response(transact(&request));
    if (!response)
        return -1;
    const auto* typed = llrp_cast_message<CADD_ACCESSSPEC_RESPONSE>(response.get());
    if (checkLLRPStatus(typed ? typed->getLLRPStatus() : nullptr, "addACCESSSpec") != 0)
        return -1;
    KL_INFO("INFO: Rfid ACCESSSpec added\n");
    return 0;
}

// The id must be that of a spec already added with addAccessSpec; otherwise the reader answers
// with an error status and the result is -1.
int KL_LlrpClient::enableAccessSpec(llrp_u32_t accessSpecId)
{
    CENABLE_ACCESSSPEC request;
    request.setMessageID(nextMessageId());
    request.setAccessSpecID(accessSpecId);
    std::unique_ptr<CMessage> response(transact(&request));
    if (!response)
        return -1;
    const auto* typed = llrp_cast_message<CENABLE_ACCESSSPEC_RESPONSE>(response.get());
    if (checkLLRPStatus(typed ? typed->getLLRPStatus() : nullptr, "enableACCESSSpec") != 0)
        return -1;
    KL_INFO("INFO: Rfid ACCESSSpec enabled\n");
    return 0;
}

// Collects reports until the time is up or, in write mode, until a write result arrives. Earlier
// contents of tags are dropped. The return value is true in either case, so callers must look into
// tags, and into each entry's "error", to learn what happened.
bool KL_LlrpClient::listTags(int timeoutMs, bool writeMode, std::vector<KL_TagReport>& tags)
{
    tags.clear();
    // The steady clock keeps the time limit right even if the system time is changed meanwhile.
    const auto start = std::chrono::steady_clock::now();
    int stop = 0;
    for (;;) {
        // The short wait lets the time limit be checked often while no tag is in range.
        std::unique_ptr<CMessage> message(recvMessage(10));
        if (const auto* report = llrp_cast_message<CRO_ACCESS_REPORT>(message.get())) {
            for (const CTagReportData* data : report->getTagReportData()) {
                processOneTagReport(data, tags, stop, writeMode);
                // After the write result the remaining tags of this message are dropped, as write
                // mode deals with a single tag.
                if (stop)
                    break;
            }
        } else if (const auto* event = llrp_cast_message<CREADER_EVENT_NOTIFICATION>(message.get())) {
            myPrint("DEBUG: Rfid READER_EVENT_NOTIFICATION\n");
            // Reader events are only logged; they neither end the loop nor reach the caller.
            const CReaderEventNotificationData* data = event->getReaderEventNotificationData();
            const CAntennaEvent* antenna = data ? data->getAntennaEvent() : nullptr;
            const CReaderExceptionEvent* exception = data ? data->getReaderExceptionEvent() : nullptr;
            if (!data)
                myPrint("WARNING: Rfid READER_EVENT_NOTIFICATION without data\n");
            if (antenna) {
                const unsigned type = antenna->getEventType();
                myPrint("NOTICE: Rfid antenna %d is %s\n", int(antenna->getAntennaID()),
                        type == 0   ? "disconnected"
                        : type == 1 ? "connected"
                                    : "?unknown-event?");
            }
            if (exception) {
                const std::string text = exception->getMessage().str();
                if (text.empty())
                    myPrint("NOTICE: Rfid ReaderException but no message\n");
                else
                    myPrint("NOTICE: Rfid ReaderException '%.*s'\n", static_cast<int>(text.size()), text.c_str());
            }
            if (data && !antenna && !exception)
                myPrint("NOTICE: Unexpected (unhandled) rfid ReaderEvent\n");
        } else if (message) {
            myPrint("WARNING: Ignored unexpected rfid message during monitor: %s\n", myName(message.get()));
        }
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // Tested after the message is handled, so at least one poll takes place even with a
        // timeout of 0.
        if (stop || elapsed > timeoutMs)
            return true;
    }
}

namespace {

const char* myWriteResultText(unsigned result)
{
    // Indexed by the result code. Entry 0 stands for success and is not asked for, since the
    // caller handles that code itself.
    static const char* texts[] = {"",
                                  "tag memory overrun error",
                                  "tag memory locked error",
                                  "insufficient power",
                                  "nonspecific tag error",
                                  "no response from tag",
                                  "nonspecific reader error"};
    return result <= 6 ? texts[result] : "unknown tag write error";
}

// Read results have their own numbering: code 1 is a nonspecific tag error here but a memory
// overrun for a write, so the two tables cannot be merged.
const char* myReadResultText(unsigned result)
{
    static const char* texts[] = {"", "nonspecific tag error", "no response from tag", "nonspecific reader error"};
    return result <= 3 ? texts[result] : "unknown error";
}

}  // namespace

// Turns one report into a map entry of tags. "epc" is always present, if need be empty; the other
// keys exist only if the reader sent the data or an operation failed. In write mode a tag without
// a write result is not added.
void KL_LlrpClient::processOneTagReport(const CTagReportData* data, std::vector<KL_TagReport>& tags, int& stop,
                                        bool writeMode)
{
    KL_TagReport report;
    // The signed dBm value is kept as its raw byte: -60 is stored as 0xC4, so a reader of the map
    // has to turn it back into a signed value.
    if (const CPeakRSSI* rssi = data->getPeakRSSI())
        report["peak_rssi"] = KL_ByteString(1, static_cast<unsigned char>(rssi->getPeakRSSI()));
    CParameter* epc = data->getEPCParameter();
    // LLRP has a fixed type for 96-bit EPCs and a general one for other lengths, and the reader
    // may send either.
    if (const auto* epc96 = llrp_cast<CEPC_96>(epc)) {
        const llrp_u96_t v = epc96->getEPC();
        report["epc"] = KL_ByteString(v.m_aValue, v.m_aValue + 12);
    } else if (const auto* epcData = llrp_cast<CEPCData>(epc)) {
        const llrp_u1v_t bits = epcData->getEPC();
        // The bit count is rounded up to bytes and limited to 63, and myBytes also limits it to
        // the bytes received.
        report["epc"] = myBytes(bits.m_pValue, std::min<std::size_t>((bits.m_nBit + 7u) / 8u, 63));
    } else {
        report["epc"] = KL_ByteString();
    }
    for (CParameter* p : data->getAirProtocolTagData()) {
        if (const auto* pc = llrp_cast<CC1G2_PC>(p))
            report["pc"] = myWord(pc->getPC_Bits());
        else if (const auto* crc = llrp_cast<CC1G2_CRC>(p))
            report["crc"] = myWord(crc->getCRC());
    }
    bool wrote = false;
    for (CParameter* p : data->getAccessCommandOpSpecResult()) {
        if (const auto* w = llrp_cast<CC1G2WriteOpSpecResult>(p)) {
            if (!writeMode)
                continue;
            // A failed write counts too, so its error text reaches the caller and ends listTags.
            wrote = true;
            if (w->getResult() == 0) {
                const unsigned n = w->getNumWordsWritten();
                // Low byte first, unlike the other words in the map. Writing a 12-byte EPC with
                // its PC word is 7 words, stored as 07 00.
                report["num_words_written"] =
                    KL_ByteString{static_cast<unsigned char>(n & 0xFF), static_cast<unsigned char>(n >> 8)};
            } else {
                const std::string text = std::string("EPC write failed: ") + myWriteResultText(w->getResult());
                report["error"] = KL_ByteString(text.begin(), text.end());
            }
        } else if (const auto* r = llrp_cast<CC1G2ReadOpSpecResult>(p)) {
            const llrp_u16v_t words = r->getReadData();
            if (r->getResult() == 0) {
                // Data of fewer than two words is left out, and the key is then missing.
                if (words.m_pValue.size() >= 2 && r->getOpSpecID() == kTidOpSpec)
                    report["tid"] = UInt16ArrayAsBasicString(words);
                else if (words.m_pValue.size() >= 2 && r->getOpSpecID() == kUserMemoryOpSpec)
                    report["um"] = UInt16ArrayAsBasicString(words);
            } else if (report.find("error") == report.end() && r->getOpSpecID() != kUserMemoryOpSpec) {
                // The first error is kept, so a later one does not overwrite it. A failed user
                // memory read is no error: the tag is listed without "um".
                const std::string text =
                    std::string(r->getOpSpecID() == kTidOpSpec ? "TID read failed: " : "read failed: ") +
                    myReadResultText(r->getResult());
                report["error"] = KL_ByteString(text.begin(), text.end());
            }
        }
    }
    if (!writeMode || wrote) {
        tags.push_back(std::move(report));
        if (writeMode)
            stop = 1;
    }
}

// Can be called repeatedly, as the destructor does after an explicit call. The connection is
// closed and released before the type registry it decodes messages with. Pointers taken from the
// capabilities are invalid afterwards.
void KL_LlrpClient::destroyConnection()
{
    m_capabilities.reset();
    if (m_connection)
        m_connection->closeConnectionToReader();
    m_connection.reset();
    m_typeRegistry.reset();
}
