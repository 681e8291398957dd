/*
 * Drives a UHF reader over LLRP: it picks a host, connects, starts an inventory with either a read
 * or a write access spec, and turns tag reports into callbacks or a write result. connect() tries
 * the hosts gathered by the constructor and keeps one KL_LlrpClient, which holds the connection,
 * the cached capabilities and the radio settings for later calls. awaitTags() and writeTag() both
 * go through startReaderOps(), the client's listTags() and stopReaderOps(). m_connected and
 * m_opsStarted guard that order: operations need a connection, and a second start is refused until
 * the first has been stopped.
 */
#include "rfid/kl_llrp_reader.h"

#include "utilities/kl_avahiUtils.h"
#include "utilities/kl_log.h"
#include "utilities/kl_number_text.h"

#include <cstdio>

using namespace LLRP;

#define KL_LLRP_LOG(level) BOOST_LOG_TRIVIAL(level) << "LLRP Rfid: "

namespace {

constexpr int kConnectEventWaitMs = 10000;
// Length of one listening pass in awaitTags(). The stop callback is asked only between passes, so
// a longer step makes stopping slower.
constexpr int kListStepMs = 100;
constexpr int kWriteWaitMs = 2000;

// Flushes at once, because standard output may be fully buffered when it is redirected, and
// progress lines would then show up late.
void myPrint(const char* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// Expects a nonzero status: connectHost() treats 0 as success and does not ask for a text. Codes
// above 4 get the general failure text.
const char* myConnectionStatusText(unsigned status)
{
    switch (status) {
    case 1:
        return "A Reader Initiated Connection Already Exists";
    case 2:
        return "A Client Initiated Connection Already Exists";
    case 3:
        return "Connection Attempt Failed For Other Reasons";
    case 4:
        return "Another Connection Attempted";
    default:
        return "Connection Attempt Failed";
    }
}

// An unlisted number stays visible in the result, so 7 gives "Other (#7)".
std::string myManufacturerName(llrp_u32_t n)
{
    switch (n) {
    case 0:
        return "Unknown (#0)";
    case 10415:
        return "Zebra";
    case 25882:
        return "Impinj";
    case 41752:
        return "ThingMagic";
    default:
        return "Other (#" + std::to_string(n) + ")";
    }
}

// The standard's code is the index into the table, so the order of the entries must not change.
// Code 2 gives "ETSI 302 208", and 10 or more falls outside the ten entries and gives "Unknown".
std::string myStandardName(unsigned n)
{
    static const char* names[] = {
        "Unspecified",       "US FCC Part 15",     "ETSI 302 208",        "ETSI 300 220",      "Australia LIPD 1W",
        "Australia LIPD 4W", "Japan ARIB STD T89", "Hong Kong OFTA 1049", "Taiwan DGT LP0002", "Korea MIC Article 5.2"};
    return n < sizeof names / sizeof names[0] ? names[n] : "Unknown";
}

// A missing key is parsed from the fallback text, while a present but unparsable value gives 0
// with isNumber false. As 0 is also a valid setting, callers with a range to check must look at
// isNumber as well.
int mySetting(const boost::property_tree::ptree& p, const char* key, const char* fallback, bool& isNumber)
{
    int value = 0;
    isNumber = KL_parseInt(p.get<std::string>(key, fallback), value);
    return isNumber ? value : 0;
}

std::string myHex(const KL_ByteString& b)
{
    return KL_LlrpClient::basicStringAsHex(b, "");
}

std::string myText(const KL_ByteString& b)
{
    return std::string(b.begin(), b.end());
}

}  // namespace

// Level 2 has no case of its own and is logged as info through the default branch, like any level
// outside 0 to 4.
void KL_llrpAvahiLog(int level, const std::string& text)
{
    switch (level) {
    case 0:
        BOOST_LOG_TRIVIAL(trace) << text;
        break;
    case 1:
        BOOST_LOG_TRIVIAL(debug) << text;
        break;
    case 3:
        BOOST_LOG_TRIVIAL(warning) << text;
        break;
    case 4:
        BOOST_LOG_TRIVIAL(error) << text;
        break;
    default:
        BOOST_LOG_TRIVIAL(info) << text;
        break;
    }
}

KL_LlrpReader::KL_LlrpReader(KL_Config* config, const KL_Clock& clock) : KL_RfidReader(config, clock)
{
    // Installed before the host search below, which already logs through it. The lambda captures
    // nothing, so the global logger holds no reference to this object.
    KL_AvahiUtils::logger = [](KL_AvahiUtils::LogLevel level, const std::string& text) {
        KL_llrpAvahiLog(level, text);
    };
    bool isNumber = false;
    m_verbosity = mySetting(m_parameters, "Verbose", "0", isNumber);
    const std::string host = m_parameters.get<std::string>("IpHostname", "");
    // A configured host becomes the only candidate and skips the network search. Without one,
    // construction blocks for as long as the search takes.
    if (!host.empty()) {
        m_hosts.push_back(host);
    } else {
        KL_LLRP_LOG(info) << "IpHostname parameter not specified, searching for hosts on the network...";
        m_hosts = getLlrpHostNames();
    }
}

// The disconnect has to happen here and not in the base class destructor, because m_client, which
// the tag thread uses, would already be destroyed by then.
KL_LlrpReader::~KL_LlrpReader()
{
    disconnect();
}

void KL_LlrpReader::fail(const std::string& text)
{
    m_errorText = text;
    KL_LLRP_LOG(error) << text;
}

// Tries the hosts in order and keeps the first that completes connectHost(). Calling it while
// connected changes nothing and returns true. Each real attempt starts with a new client, so
// message IDs and radio settings begin from their defaults again.
bool KL_LlrpReader::connect()
{
    if (m_connected)
        return true;
    if (m_hosts.empty()) {
        KL_LLRP_LOG(info) << "No readers detected";
        return false;
    }
    m_client = std::make_unique<KL_LlrpClient>();
    m_opsStarted = false;
    bool connected = false;
    for (const auto& host : m_hosts) {
        KL_LLRP_LOG(debug) << "Connecting to reader at [" << host << "]";
        m_client->m_verbosity = m_verbosity;
        if (connectHost(host)) {
            connected = true;
            KL_LLRP_LOG(debug) << "Connected successfully to the reader at [" << host << "]";
            break;
        }
        KL_LLRP_LOG(debug) << "Failed to connect to reader at [" << host << "]";
    }
    if (!connected) {
        KL_LLRP_LOG(info) << "Could not connect to a reader";
        m_client.reset();
        return false;
    }
    m_connected = true;

    // These values are only stored here; addROSpec() converts them to table indexes when
    // operations start. A value such as 150 or "abc" is logged as an error, but the client keeps
    // its default of 100 and the connection still counts as successful.
    bool isNumber = false;
    const int tx = mySetting(m_parameters, "TxPower", "100", isNumber);
    if (isNumber && tx >= 0 && tx <= 100) {
        KL_LLRP_LOG(debug) << "Setting transmitter power to " << tx << " (range: 0 to 100)";
        m_client->m_txPowerPercent = tx;
    } else {
        KL_LLRP_LOG(error) << "Failed to set the transmitter power";
    }
    const int rx = mySetting(m_parameters, "RxSensitivity", "100", isNumber);
    if (isNumber && rx >= 0 && rx <= 100) {
        KL_LLRP_LOG(debug) << "Setting receiver sensitivity to " << rx << "%";
        m_client->m_rxSensitivityPercent = rx;
    } else {
        KL_LLRP_LOG(error) << "Failed to set the receiver sensitivity";
    }
    return true;
}

// Opens the connection, waits for the reader's own connection event, resets the reader, and then
// fetches and checks its capabilities. Once the client owns the connection, every failing step
// must call destroyConnection() so that the next host starts without it.
bool KL_LlrpReader::connectHost(const std::string& host)
{
    KL_LlrpClient& client = *m_client;
    if (host.empty()) {
        std::printf("ERROR: must specify a hostname to connect to\n");
        return false;
    }
    // Declared before the connection, which is built with a raw pointer to it. On an early return
    // locals are destroyed in reverse order, so the registry outlives the connection.
    std::unique_ptr<CTypeRegistry> registry(getTheTypeRegistry());
    if (!registry) {
        std::printf("ERROR: Rfid getTheTypeRegistry failed\n");
        return false;
    }
    auto connection = std::make_unique<CConnection>(registry.get(), KL_LlrpClient::kBufferSize);
    if (m_verbosity != 0)
        std::printf("INFO: Connecting to rfid reader at [%s] ....\n", host.c_str());
    const int rc = connection->openConnectionToReader(host.c_str());
    if (rc != 0) {
        const char* error = connection->getConnectError();
        std::printf("ERROR: Rfid connect: %s (%d)\n", error ? error : "", rc);
        return false;
    }
    // The client takes ownership only after the open succeeded. From here on recvMessage() and
    // transact() have a connection to work with.
    client.m_connection = std::move(connection);
    client.m_typeRegistry = std::move(registry);
    if (m_verbosity != 0)
        std::printf("INFO: Rfid connected, checking status....\n");

    // An LLRP reader announces the outcome of a connection attempt by itself, before any request
    // is sent. This message must be taken off the connection first, or it would be waiting when
    // the first response is expected.
    std::unique_ptr<CMessage> first(client.recvMessage(kConnectEventWaitMs));
    const auto* event = llrp_cast_message<CREADER_EVENT_NOTIFICATION>(first.get());
    const CReaderEventNotificationData* data = event ? event->getReaderEventNotificationData() : nullptr;
    const CConnectionAttemptEvent* attempt = data ? data->getConnectionAttemptEvent() : nullptr;
    // Each pointer above is null if the one before it was, so this single test covers a missing
    // message, a wrong type and missing parts. The branches below then name the first link that
    // broke.
    if (!attempt || attempt->getStatus() != 0) {
        if (!first)
            std::printf("ERROR: no response\n");
        else if (!event)
            std::printf("ERROR: unexpected response: %s\n", first->m_pType->m_pName.c_str());
        else if (!data)
            std::printf("ERROR: missing event notification data\n");
        else if (!attempt)
            std::printf("ERROR: missing connection attempt events\n");
        else
            std::printf("ERROR: %s\n", myConnectionStatusText(attempt->getStatus()));
        std::printf("ERROR: rfid checkConnectionStatus failed\n");
        client.destroyConnection();
        return false;
    }
    first.reset();
    if (m_verbosity != 0)
        std::printf("INFO: Rfid connection status OK\n");
    std::fflush(stdout);

    // Passing true asks for the reset only. It comes before any spec is added, so that setup does
    // not build on what an earlier client left in the reader.
    if (client.setReaderConfig(true) != 0) {
        client.destroyConnection();
        return false;
    }

    CGET_READER_CAPABILITIES request;
    request.setMessageID(client.nextMessageId());
    // In LLRP, 0 requests all capabilities. Both the general and the regulatory group are needed
    // later for the sensitivity and power conversions.
    request.setRequestedData(0);
    std::unique_ptr<CMessage> response(client.transact(&request));
    auto* capabilities = llrp_cast_message<CGET_READER_CAPABILITIES_RESPONSE>(response.get());
    bool ok = capabilities && client.checkLLRPStatus(capabilities->getLLRPStatus(), "getReaderCapabilities") == 0;
    const CGeneralDeviceCapabilities* general = ok ? capabilities->getGeneralDeviceCapabilities() : nullptr;
    if (ok && !general)
        std::printf("ERROR: Failed to get rfid reader capabilites (getReaderCapabilities %d %d)\n", 1, 0);
    // The connection is refused if a group is missing, since addROSpec() and
    // reportReaderSettings() read them from the cached response without asking the reader again.
    ok = ok && general && capabilities->getRegulatoryCapabilities() &&
         capabilities->getRegulatoryCapabilities()->getUHFBandCapabilities();
    if (ok) {
        client.m_manufacturer = general->getDeviceManufacturerName();
        if (m_verbosity != 0)
            std::printf("INFO: Rfid Reader Manufacturer %u\n", client.m_manufacturer);
        if (client.m_manufacturer != kManufacturer) {
            std::printf("ERROR: Unsupported rfid reader manufacturer. Expected 25882 (Impinj) got %u\n",
                        client.m_manufacturer);
            ok = false;
        }
    } else {
        std::printf("ERROR: Failed to get reader capabilities\n");
    }
    if (!ok) {
        std::fflush(stdout);
        client.destroyConnection();
        return false;
    }
    client.m_model = general->getModelName();
    if (m_verbosity != 0)
        std::printf("INFO: Rfid Reader Model %u\nINFO: Found rfid LLRP Capabilities \n", client.m_model);
    std::fflush(stdout);
    // Both pointers refer to the same message. Releasing it from response before the client adopts
    // it keeps a single owner; otherwise it would be deleted at the end of this function and
    // m_capabilities would dangle.
    response.release();
    client.m_capabilities.reset(capabilities);
    return true;
}

// Shared path for the ROSpec commands: it assigns a fresh message ID, sends the request and checks
// the returned status. A missing response and a bad status both give false. The request stays
// owned by the caller.
bool KL_LlrpReader::simpleSpecCommand(CMessage& request, const char* operation, const char* success)
{
    request.setMessageID(m_client->nextMessageId());
    std::unique_ptr<CMessage> response(m_client->transact(&request));
    if (!response)
        return false;
    // Every spec command's response carries only its status.
    const CLLRPStatus* status = llrp_cast<CLLRPStatus>(response->firstInSlot("LLRPStatus"));
    if (m_client->checkLLRPStatus(status, operation) != 0)
        return false;
    if (m_verbosity != 0)
        myPrint(success);
    return true;
}

// Converts the percent settings into reader table indexes, builds the ROSpec from the inside out
// and sends it. Nothing is sent if either conversion fails, for example because no capabilities
// are cached.
bool KL_LlrpReader::addROSpec()
{
    KL_LlrpClient& client = *m_client;
    int txPercent = 0, rxPercent = 0, rxDbm = 0;
    float txDbm = 0;
    llrp_u16_t txIndex = 0, rxIndex = 0;
    const auto* regulatory = client.m_capabilities ? client.m_capabilities->getRegulatoryCapabilities() : nullptr;
    const auto* general = client.m_capabilities ? client.m_capabilities->getGeneralDeviceCapabilities() : nullptr;
    if (!client.convertPower(client.m_txPowerPercent, false, regulatory, txPercent, txDbm, txIndex)) {
        std::printf("ERROR: Failed to convert power value %d%%\n", client.m_txPowerPercent);
        return false;
    }
    if (m_verbosity != 0)
        std::printf("INFO: Setting rfid receiver power to %d%% (%.2fdBm, idx:%d)\n", txPercent, double(txDbm),
                    int(txIndex));
    // Kept so that reportReaderSettings() can convert the index back into percent and dBm; the
    // sensitivity index below is stored for the same purpose.
    client.m_txPowerIndex = txIndex;
    if (!client.convertSensitivity(client.m_rxSensitivityPercent, false, general, rxPercent, rxDbm, rxIndex)) {
        std::printf("ERROR: Failed to convert sensitivity value %d%%\n", client.m_rxSensitivityPercent);
        return false;
    }
    if (m_verbosity != 0)
        std::printf("INFO: Setting rfid receiver sensitivity to %d%% (%ddBm, idx:%d)\n", rxPercent, rxDbm,
                    int(rxIndex));
    client.m_rxSensitivityIndex = rxIndex;

    // Type 0 is the null trigger in LLRP. With it on both sides the ROSpec neither starts nor ends
    // by itself, so startReaderOps() has to send START_ROSPEC and stopReaderOps() STOP_ROSPEC. The
    // duration is not used with this stop type.
    auto* startTrigger = new CROSpecStartTrigger;
    startTrigger->setROSpecStartTriggerType(0);
    auto* stopTrigger = new CROSpecStopTrigger;
    stopTrigger->setROSpecStopTriggerType(0);
    stopTrigger->setDurationTriggerValue(0);
    auto* boundary = new CROBoundarySpec;
    boundary->setROSpecStartTrigger(startTrigger);
    boundary->setROSpecStopTrigger(stopTrigger);

    // None of these objects is deleted here: each is handed to its parent through a set or add
    // call, ending at the request. A new node must be attached in the same way, or it leaks.
    auto* transmitter = new CRFTransmitter;
    transmitter->setHopTableID(static_cast<llrp_u16_t>(client.m_hopTableId));
    transmitter->setChannelIndex(static_cast<llrp_u16_t>(client.m_channelIndex));
    transmitter->setTransmitPower(txIndex);
    auto* receiver = new CRFReceiver;
    receiver->setReceiverSensitivity(rxIndex);
    auto* rfControl = new CC1G2RFControl;
    rfControl->setModeIndex(1002);
    rfControl->setTari(0);
    auto* singulation = new CC1G2SingulationControl;
    singulation->setSession(1);
    // An estimate of how many tags are in view, which helps the reader size its inventory rounds.
    // It is not a limit on the number of tags reported.
    singulation->setTagPopulation(32);
    singulation->setTagTransitTime(0);
    auto* inventory = new CC1G2InventoryCommand;
    inventory->setTagInventoryStateAware(0);
    inventory->setC1G2RFControl(rfControl);
    inventory->setC1G2SingulationControl(singulation);
    auto* antenna = new CAntennaConfiguration;
    // Antenna ID 0 stands for all antennas in LLRP, so one configuration serves every port. The
    // antenna list of the AISpec below uses 0 in the same sense.
    antenna->setAntennaID(0);
    antenna->setRFReceiver(receiver);
    antenna->setRFTransmitter(transmitter);
    antenna->addAirProtocolInventoryCommandSettings(inventory);
    auto* parameters = new CInventoryParameterSpec;
    parameters->setInventoryParameterSpecID(kInventoryParameterSpecId);
    // Protocol 1 is EPCglobal Class 1 Gen 2, which the C1G2 inventory settings attached above
    // require.
    parameters->setProtocolID(1);
    parameters->addAntennaConfiguration(antenna);
    auto* aiStop = new CAISpecStopTrigger;
    // The null stop trigger lets the antenna inventory run until the whole ROSpec is stopped.
    aiStop->setAISpecStopTriggerType(0);
    aiStop->setDurationTrigger(0);
    auto* aiSpec = new CAISpec;
    aiSpec->setAntennaIDs(llrp_u16v_t{{0}});
    aiSpec->setAISpecStopTrigger(aiStop);
    aiSpec->addInventoryParameterSpec(parameters);
    auto* roSpec = new CROSpec;
    roSpec->setROSpecID(kROSpecId);
    roSpec->setPriority(0);
    // LLRP wants a ROSpec to be added in the disabled state, which is 0. That is why
    // startReaderOps() enables it in a separate step before starting it.
    roSpec->setCurrentState(0);
    roSpec->setROBoundarySpec(boundary);
    roSpec->addSpecParameter(aiSpec);

    CADD_ROSPEC request;
    request.setROSpec(roSpec);
    return simpleSpecCommand(request, "addROSpec", "INFO: ROSpec added\n");
}

// Builds the log from the client's cached capabilities and stored indexes and sends nothing to the
// reader. Missing groups do not stop it; their lines show an error text or a marker value instead.
void KL_LlrpReader::reportReaderSettings()
{
    KL_LlrpClient& client = *m_client;
    const auto* caps = client.m_capabilities.get();
    const auto* regulatory = caps ? caps->getRegulatoryCapabilities() : nullptr;
    const auto* general = caps ? caps->getGeneralDeviceCapabilities() : nullptr;
    int percent = 0, dbmInt = 0;
    float dbm = 0;
    llrp_u16_t index = 0;
    // Passing true makes the conversion go from table index to percent and dBm, the opposite
    // direction to addROSpec().
    if (client.convertPower(client.m_txPowerIndex, true, regulatory, percent, dbm, index) && percent <= 100)
        KL_LLRP_LOG(info) << "Current TX power: " << percent << "% (" << dbm << "dBm)";
    else
        KL_LLRP_LOG(error) << "Could not determine Current TX power";
    if (client.convertSensitivity(client.m_rxSensitivityIndex, true, general, percent, dbmInt, index))
        KL_LLRP_LOG(info) << "Current RX sensitivity: " << percent << "% (" << dbmInt << "dBm)";
    else
        KL_LLRP_LOG(error) << "Could not determine Current RX sensitivity";
    KL_LLRP_LOG(info) << "Manufacturer: "
                      << (general ? myManufacturerName(general->getDeviceManufacturerName()) : "Error");
    // The largest 32-bit value marks a missing capability group in this numeric field; the country
    // code below does the same.
    KL_LLRP_LOG(info) << "Model: " << (general ? general->getModelName() : 4294967295u);
    KL_LLRP_LOG(info) << "Firmware version: " << (general ? general->getReaderFirmwareVersion().str() : "Error");
    KL_LLRP_LOG(info) << "ISO 3166 Country code: " << (regulatory ? regulatory->getCountryCode() : 4294967295u);
    KL_LLRP_LOG(info) << "Communications standard: "
                      << (regulatory ? myStandardName(regulatory->getCommunicationsStandard()) : "Error");
}

// Takes the reader from connected to running: configuration, ROSpec, access spec, then start. The
// order matters because a ROSpec must exist before it can be enabled, and enabled before it can be
// started. The first failing step ends the sequence, and m_opsStarted is set only after the last
// one.
bool KL_LlrpReader::startReaderOps(const KL_ByteString& target, int mode, const KL_ByteString& pc,
                                   const KL_ByteString& newEpc)
{
    if (!m_connected || !m_client) {
        KL_LLRP_LOG(debug) << "Reader is not connected";
        return false;
    }
    if (m_opsStarted) {
        KL_LLRP_LOG(debug) << "Reader operations already started";
        return false;
    }
    // Checked before any message goes out, so an unusable password setting leaves the reader
    // untouched. It has to be in the client before addAccessSpec() runs, which puts it into the
    // spec.
    std::uint32_t password = 0;
    if (!accessPassword(password))
        return false;
    m_client->m_accessPassword = password;
    int r = m_client->getReaderConfig();
    if (r != 0) {
        KL_LLRP_LOG(error) << "Failed to get reader configuration [" << r << "]";
        return false;
    }
    r = m_client->setReaderConfig(false);
    if (r != 0) {
        KL_LLRP_LOG(error) << "Failed to set reader configuration [" << r << "]";
        return false;
    }
    if (!addROSpec()) {
        KL_LLRP_LOG(error) << "Failed to add ROSpec [" << -1 << "]";
        return false;
    }
    CENABLE_ROSPEC enable;
    enable.setROSpecID(kROSpecId);
    if (!simpleSpecCommand(enable, "enableROSpec", "INFO: ROSpec enabled\n")) {
        KL_LLRP_LOG(error) << "Failed to enable ROSpec [" << -1 << "]";
        return false;
    }
    // An empty target is what selects reading. writeTag() rejects empty targets beforehand, so a
    // write request cannot turn into a read here.
    const bool write = !target.empty();
    const llrp_u32_t specId = write ? kWriteAccessSpecId : kReadAccessSpecId;
    const char* what = write ? "WriteAccessSpec" : "ReadAccessSpec";
    r = write ? m_client->addAccessSpec(specId, target, mode, pc, newEpc)
              : m_client->addAccessSpec(specId, KL_ByteString(), 0, KL_ByteString(), KL_ByteString());
    if (r != 0) {
        KL_LLRP_LOG(error) << "Failed to add " << what << " [" << r << "]";
        return false;
    }
    r = m_client->enableAccessSpec(specId);
    if (r != 0) {
        KL_LLRP_LOG(error) << "Failed to enable " << what << " [" << r << "]";
        return false;
    }
    r = m_client->getReaderConfig();
    if (r != 0) {
        KL_LLRP_LOG(error) << "Failed to get reader configuration [" << r << "]";
        return false;
    }
    reportReaderSettings();
    // The start comes last so that the access spec is already enabled when the first tag answers;
    // otherwise early tags would be inventoried without being read or written.
    CSTART_ROSPEC start;
    start.setROSpecID(kROSpecId);
    if (!simpleSpecCommand(start, "startROSpec", "INFO: ROSpec started\n")) {
        KL_LLRP_LOG(error) << "Failed to start ROSpec [" << -1 << "]";
        return false;
    }
    m_opsStarted = true;
    return true;
}

// Needs a live m_client, so callers check the flags first. The reset is sent even if the stop
// command fails, and clearing the flag allows the next startReaderOps().
void KL_LlrpReader::stopReaderOps()
{
    CSTOP_ROSPEC stop;
    stop.setROSpecID(kROSpecId);
    simpleSpecCommand(stop, "stopROSpec", "INFO: ROSpec stopped\n");
    m_client->setReaderConfig(true);
    m_opsStarted = false;
}

// Blocks the calling thread and passes tags to onTag from that same thread. The loop tests its
// condition at the end, so there is at least one listening pass, and without a stop callback
// exactly one. The loop goes on while stop returns true.
bool KL_LlrpReader::awaitTags(StopFn stop, TagFn onTag, ErrorFn /*onError*/)
{
    if (!m_connected || !onTag)
        return false;
    if (!startReaderOps(KL_ByteString(), 0, KL_ByteString(), KL_ByteString())) {
        KL_LLRP_LOG(error) << "Failed to start reader operations";
        return false;
    }
    do {
        std::vector<KL_TagReport> reports;
        m_client->listTags(kListStepMs, false, reports);
        // Only reports with a TID and without an error entry reach the callback; the others are
        // dropped without a log line.
        for (const auto& report : reports)
            if (report.count("error") == 0 && report.count("tid") != 0)
                onTag(report);
    } while (stop && stop());
    if (m_connected && m_opsStarted)
        stopReaderOps();
    return true;
}

// Writes a new PC word and EPC to the tag whose TID (mode 1) or EPC (any other mode) equals
// target. All arguments are checked before the reader is touched. The return value is true if at
// least one matching tag was fully written, even if other reports failed.
bool KL_LlrpReader::writeTag(const KL_ByteString& target, const KL_ByteString& pc, const KL_ByteString& newEpc,
                             int mode)
{
    if (target.empty() || newEpc.empty()) {
        fail("No tag data was specified");
        return false;
    }
    // The PC is a single 16-bit word, hence exactly two bytes.
    if (pc.size() != 2) {
        fail("PC length must be 2 (got " + std::to_string(pc.size()) + ")");
        return false;
    }
    // Gen 2 tag memory is written in 16-bit words, so an odd byte count cannot be expressed: 12
    // bytes make 6 words, 13 do not fit.
    if (newEpc.size() % 2 != 0) {
        fail("EPC length must be multiple of 2 (got " + std::to_string(newEpc.size()) + ")");
        return false;
    }
    if (!m_connected) {
        fail("Not connected to reader");
        return false;
    }
    KL_LLRP_LOG(debug) << "Starting reader operations to update tag " << (mode == 1 ? "tid" : "epc") << "=["
                       << myHex(target) << "] to epc=[" << myHex(newEpc) << "]";
    if (!startReaderOps(target, mode, pc, newEpc)) {
        fail("Failed to start tag update operations");
        return false;
    }
    std::vector<KL_TagReport> reports;
    // Collects the write results for up to two seconds. They are copied into reports, so they stay
    // valid after operations are stopped below and are judged only then.
    m_client->listTags(kWriteWaitMs, true, reports);
    KL_LLRP_LOG(debug) << "Done with tag update";
    if (m_connected && m_opsStarted)
        stopReaderOps();
    KL_LLRP_LOG(debug) << "Stopped reader operations to update tag";
    if (reports.empty()) {
        fail("No tags were updated");
        return false;
    }
    if (reports.size() > 1)
        KL_LLRP_LOG(error) << "Multiple (" << reports.size() << ") tags matched [" << myHex(target) << "]";

    // The PC word is written in front of the EPC and counts too: for a 12-byte EPC, (12 + 2) / 2
    // gives 7 words.
    const std::size_t expected = (newEpc.size() + 2) / 2;
    int updated = 0;
    for (const auto& report : reports) {
        // A report may lack the matching field. It is then treated as belonging to the target, and
        // the target's value is shown in the log.
        const auto matchedIt = report.find(mode == 1 ? "tid" : "epc");
        const KL_ByteString matched = matchedIt == report.end() ? KL_ByteString() : matchedIt->second;
        const KL_ByteString& shown = matched.empty() ? target : matched;
        const auto error = report.find("error");
        // The order of the tests matters: a reported error wins over everything else, then a tag
        // other than the target is ruled out, and only then does the word count decide.
        if (error != report.end()) {
            KL_LLRP_LOG(error) << "Tag update failed: [" << myHex(shown) << " -> " << myHex(newEpc)
                               << "] error=" << myText(error->second);
            m_errorText = myText(error->second);
        } else if (!matched.empty() && myHex(matched) != myHex(target)) {
            KL_LLRP_LOG(error) << "Updated untargeted tag: [" << myHex(matched) << " -> " << myHex(newEpc) << "]";
        } else {
            const auto words = report.find("num_words_written");
            // A missing or empty count becomes 0 and always ends as a failure, because the
            // shortest accepted EPC, two bytes, already expects 2 words.
            const unsigned written = words == report.end() || words->second.empty() ? 0 : words->second[0];
            if (written == expected) {
                ++updated;
                KL_LLRP_LOG(info) << "Updated tag: [" << myHex(shown) << " -> " << myHex(newEpc) << "]";
            } else {
                KL_LLRP_LOG(error) << "Tag update failed: [" << myHex(shown) << " -> " << myHex(newEpc)
                                   << "] error=unexpected number of words written: " << written << "(actual) vs "
                                   << expected << "(expected)";
            }
        }
    }
    if (updated == 1)
        KL_LLRP_LOG(info) << 1 << " matching tag was updated to [" << myHex(newEpc) << "]";
    else
        KL_LLRP_LOG(info) << updated << " matching tags were updated to [" << myHex(newEpc) << "]";
    return updated > 0;
}

// Can also be called when nothing is connected: without a client or an open connection the reader
// is not contacted, and the result is still true. m_hosts is kept, so a later connect() can try
// the same hosts again.
bool KL_LlrpReader::disconnect()
{
    // The tag thread talks through the client: it ends before the client goes.
    shutdownDaemon();
    m_connected = false;
    m_opsStarted = false;
    if (m_client && m_client->m_connection && m_client->m_connection->isOpen()) {
        myPrint("INFO: Clean up reader configuration...\n");
        // The reset needs the open connection, so it must be sent before destroyConnection(). Its
        // result is ignored, because the connection is closed either way.
        m_client->setReaderConfig(true);
        m_client->destroyConnection();
    }
    m_client.reset();
    return true;
}
