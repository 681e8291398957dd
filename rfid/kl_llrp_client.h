#pragma once
// The client side of one LLRP 1.0.1 connection to a UHF reader: numbered
// messages, transactions with status checks, reader reset and configuration,
// power and sensitivity tables, access specs and tag reports. Diagnostics go
// to standard output ("INFO: " lines only with verbosity, XML dumps above 1).
#include "platform/llrp/llrp_connection.h"
#include "rfid/kl_rfid_tag.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class KL_LlrpClient {
public:
    static constexpr unsigned kBufferSize = 32768;
    static constexpr int kTransactTimeoutMs = 5000;

    KL_LlrpClient();
    ~KL_LlrpClient();
    KL_LlrpClient(const KL_LlrpClient&) = delete;
    KL_LlrpClient& operator=(const KL_LlrpClient&) = delete;

    std::unique_ptr<LLRP::CMessage> transact(LLRP::CMessage* request);
    std::unique_ptr<LLRP::CMessage> recvMessage(int timeoutMs);
    int checkLLRPStatus(const LLRP::CLLRPStatus* status, const char* operation);
    void printXMLMessage(const LLRP::CMessage* message);
    int setReaderConfig(bool resetOnly);
    int getReaderConfig();
    bool convertPower(int value, bool isIndex, const LLRP::CRegulatoryCapabilities* capabilities, int& percent,
                      float& dbm, LLRP::llrp_u16_t& index);
    bool convertSensitivity(int value, bool isIndex, const LLRP::CGeneralDeviceCapabilities* capabilities, int& percent,
                            int& dbm, LLRP::llrp_u16_t& index);
    // matchType 0: target is the EPC, 1: the TID. A write spec when target
    // and newEpc are both given, else a read spec of TID and user memory.
    int addAccessSpec(LLRP::llrp_u32_t accessSpecId, const KL_ByteString& target, int matchType,
                      const KL_ByteString& pc, const KL_ByteString& newEpc);
    int enableAccessSpec(LLRP::llrp_u32_t accessSpecId);
    bool listTags(int timeoutMs, bool writeMode, std::vector<KL_TagReport>& tags);
    void processOneTagReport(const LLRP::CTagReportData* report, std::vector<KL_TagReport>& tags, int& stop,
                             bool writeMode);
    void destroyConnection();

    // The PC word written in front of a new EPC of epcBytes bytes, from the
    // tag's current PC word: the EPC's word count in the length field (bits
    // 15 to 11), the current word's bits 10 and 9, and bits 8 and 0 set.
    static unsigned newPcWord(std::size_t epcBytes, unsigned currentPc);
    static std::string basicStringAsHex(const KL_ByteString& bytes, const std::string& separator);
    static KL_ByteString UInt16ArrayAsBasicString(const LLRP::llrp_u16v_t& words);

    // The next message ID (each message built takes one).
    LLRP::llrp_u32_t nextMessageId() { return static_cast<LLRP::llrp_u32_t>(m_messageId++); }

    int m_messageId = 0;
    std::unique_ptr<LLRP::CGET_READER_CAPABILITIES_RESPONSE> m_capabilities;
    int m_txPowerPercent = 100;
    int m_txPowerIndex = -1;
    int m_rxSensitivityPercent = 100;
    int m_sensitivityOffset = -80;
    int m_rxSensitivityIndex = -1;
    unsigned m_hopTableId = 1;
    unsigned m_channelIndex = 0;
    LLRP::llrp_u32_t m_model = 0;
    LLRP::llrp_u32_t m_manufacturer = 0;
    int m_verbosity = 1;
    // Tag access password put into the access specs (a setting, never printed).
    LLRP::llrp_u32_t m_accessPassword = 0;
    std::unique_ptr<LLRP::CConnection> m_connection;
    std::unique_ptr<LLRP::CTypeRegistry> m_typeRegistry;

private:
    void printErrorDetails(const char* what, const LLRP::CErrorDetails* details, const char* name);
};
