#pragma once
// An LLRP 1.0.1 reader (Impinj, manufacturer 25882) on TCP port 5084, found
// by its configured IpHostname or by DNS-SD browsing of "_llrp._tcp".
#include "rfid/kl_llrp_client.h"
#include "rfid/kl_rfid_reader.h"

#include <memory>
#include <string>
#include <vector>

class KL_LlrpReader : public KL_RfidReader {
public:
    static constexpr LLRP::llrp_u32_t kManufacturer = 25882;
    static constexpr LLRP::llrp_u32_t kROSpecId = 1000;
    static constexpr LLRP::llrp_u16_t kInventoryParameterSpecId = 2000;
    static constexpr LLRP::llrp_u32_t kWriteAccessSpecId = 3000;
    static constexpr LLRP::llrp_u32_t kReadAccessSpecId = 4000;

    explicit KL_LlrpReader(KL_Config* config, const KL_Clock& clock = KL_Clock::real());
    ~KL_LlrpReader() override;

    bool connect() override;
    bool disconnect() override;
    bool awaitTags(StopFn stop, TagFn onTag, ErrorFn onError) override;
    bool writeTag(const KL_ByteString& target, const KL_ByteString& pc, const KL_ByteString& newEpc, int mode) override;

    bool startReaderOps(const KL_ByteString& target, int mode, const KL_ByteString& pc, const KL_ByteString& newEpc);
    void stopReaderOps();

    const std::vector<std::string>& hosts() const { return m_hosts; }

private:
    bool connectHost(const std::string& host);
    bool addROSpec();
    bool simpleSpecCommand(LLRP::CMessage& request, const char* operation, const char* success);
    void reportReaderSettings();
    void fail(const std::string& text);

    std::vector<std::string> m_hosts;
    std::unique_ptr<KL_LlrpClient> m_client;
    int m_verbosity = 0;
    bool m_opsStarted = false;
};

// IPv4 addresses of the "_llrp._tcp" services in "local", browsed for at
// most 3 s (steady clock) and waiting for every resolver started.
std::vector<std::string> getLlrpHostNames();

// The log sink the LLRP reader installs into KL_AvahiUtils.
void KL_llrpAvahiLog(int level, const std::string& text);
