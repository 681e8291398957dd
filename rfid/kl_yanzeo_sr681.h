#pragma once
// The Yanzeo SR681 UHF reader on a USB serial port (57600 8N1): framed byte
// commands with an additive checksum; replies are matched to requests by a
// fixed wait.
#include "rfid/kl_rfid_reader.h"

#include <string>
#include <vector>

class KL_YanzeoSR681 : public KL_RfidReader {
public:
    explicit KL_YanzeoSR681(KL_Config* config, const KL_Clock& clock = KL_Clock::real());
    ~KL_YanzeoSR681() override;

    bool connect() override;
    bool disconnect() override;
    bool awaitTags(StopFn stop, TagFn onTag, ErrorFn onError) override;
    // Only mode 0 (target is the tag's current EPC) is served.
    bool writeTag(const KL_ByteString& target, const KL_ByteString& pc, const KL_ByteString& newEpc, int mode) override;

    // One request frame: 7C FF FF command parameter n data checksum.
    bool sendRequest(unsigned char parameter, unsigned char command, const unsigned char* data, std::size_t n);
    // One read of the port split into the data of its frames; status is the
    // status byte of the last frame examined (left as set when nothing came).
    bool readMultiResponse(std::vector<KL_ByteString>& responses, unsigned char& status);
    // The data of the frames of one read, as readMultiResponse gives them.
    static bool splitFrames(const unsigned char* bytes, std::size_t size, std::vector<KL_ByteString>& responses,
                            unsigned char& status);
    // A reply of exactly one frame.
    bool readResponse(KL_ByteString& response, unsigned char& status);
    // One request and its one-frame reply.
    bool rfidCommand(unsigned char parameter, unsigned char command, const KL_ByteString& data, unsigned char& status,
                     KL_ByteString& response);
    // Selects the tag to access by its EPC (mode 2), or clears the selection.
    bool rfidSetEpcAccess(const KL_ByteString& target, unsigned char mode);

    // Candidate ports, fixed at construction.
    const std::vector<std::string>& candidatePorts() const { return m_ports; }

    // Frame checksum: two's complement of the byte sum.
    static unsigned char checksum(const unsigned char* bytes, std::size_t n);

private:
    bool openPort(const std::string& port);
    void closePort();
    void setTransmitPower();

    int m_fd = -1;
    std::vector<std::string> m_ports;
};
