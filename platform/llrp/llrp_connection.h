#pragma once
// One plain (not TLS) LLRP connection to a reader: framed messages over TCP,
// request/response transactions matched by message ID, and a queue for the
// messages that arrive in between. Used by one thread at a time.
#include "platform/llrp/llrp_messages.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace LLRP {

class CConnection {
public:
    static constexpr unsigned short kPort = 5084;

    // bufferSize: the longest message accepted, in bytes.
    CConnection(const CTypeRegistry* registry, unsigned bufferSize);
    ~CConnection();
    CConnection(const CConnection&) = delete;
    CConnection& operator=(const CConnection&) = delete;

    // 0 when connected to the host (a name or an address) on TCP port 5084;
    // otherwise see getConnectError().
    int openConnectionToReader(const char* host);
    int openConnectionToReader(const char* host, unsigned short port);
    const char* getConnectError() const { return m_connectError.empty() ? nullptr : m_connectError.c_str(); }
    int closeConnectionToReader();
    bool isOpen() const { return m_fd >= 0; }

    EResultCode sendMessage(const CMessage* message);
    // The next message (queued ones first), or null after the time-out
    // (RC_RecvTimeout) or a failure; the caller owns it.
    CMessage* recvMessage(int timeoutMs);
    // Sends the request and waits for the response with its message ID (or
    // an ERROR_MESSAGE with it); other messages are queued for recvMessage.
    CMessage* transact(const CMessage* request, int timeoutMs);

    const CErrorDetails* getRecvError() const { return &m_recvError; }
    const CErrorDetails* getTransactError() const { return &m_transactError; }

    // Messages kept for recvMessage at most; older ones are dropped.
    static constexpr std::size_t kMaxQueued = 1024;

private:
    std::unique_ptr<CMessage> readMessage(long long deadlineMs);
    void fail(EResultCode code, const std::string& what);

    const CTypeRegistry* m_registry;
    std::size_t m_bufferSize;
    int m_fd = -1;
    std::string m_connectError;
    std::vector<std::uint8_t> m_rx;  // bytes received, not yet decoded
    std::deque<std::unique_ptr<CMessage>> m_queue;
    CErrorDetails m_sendError;
    CErrorDetails m_recvError;
    CErrorDetails m_transactError;
};

}  // namespace LLRP
