/*
 * Turns a TCP byte stream into LLRP messages and back. Opening resolves the host and tries its
 * addresses in turn. sendMessage encodes and writes, while readMessage collects bytes in m_rx
 * until a whole message can be decoded. recvMessage and transact both read through it, and
 * transact parks unrelated messages in m_queue, which recvMessage empties first. Sending,
 * receiving and transacting keep separate error records, each cleared when its operation starts.
 */
#include "platform/llrp/llrp_connection.h"

#include "utilities/kl_socket_io.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace LLRP {

namespace {

// Applies to each address tried, not to the whole open: three silent addresses can take 15
// seconds.
constexpr int kConnectTimeoutMs = 5000;
constexpr std::size_t kReadChunk = 4096;

// The steady clock keeps deadlines unaffected by changes to the system time.
long long myNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Connects with a time limit, so an unreachable host does not hang the caller.
int myConnect(const addrinfo* a, std::string& error)
{
    // Non-blocking from the start, so that connect returns at once with EINPROGRESS and poll can
    // bound the wait.
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        rc = ::poll(&p, 1, kConnectTimeoutMs);
        int soError = 0;
        socklen_t len = sizeof soError;
        // Writability shows just that the attempt has ended; SO_ERROR tells whether it succeeded.
        if (rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError == 0) {
            rc = 0;
        } else {
            // Puts the cause into errno for the shared failure path below: a silent host gives
            // ETIMEDOUT, a refusal its own code from soError.
            errno = rc == 0 ? ETIMEDOUT : (soError ? soError : errno);
            rc = -1;
        }
    }
    if (rc != 0) {
        // Taken before close, which may change errno.
        error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Turns off Nagle's algorithm, so a small request is not held back waiting for earlier data to
    // be acknowledged.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

// The registry is borrowed and must outlive the connection, since readMessage uses it for each
// decode. bufferSize limits messages in both directions.
CConnection::CConnection(const CTypeRegistry* registry, unsigned bufferSize)
    : m_registry(registry), m_bufferSize(bufferSize)
{
}

CConnection::~CConnection()
{
    closeConnectionToReader();
}

int CConnection::openConnectionToReader(const char* host)
{
    return openConnectionToReader(host, kPort);
}

int CConnection::openConnectionToReader(const char* host, unsigned short port)
{
    m_connectError.clear();
    if (m_fd >= 0) {
        m_connectError = "already connected";
        return -1;
    }
    if (!host || !*host) {
        m_connectError = "no host";
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host, std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) {
        m_connectError = ::gai_strerror(rc);
        return -1;
    }
    // Stops at the first address that connects. Each failure overwrites the text, so the last one
    // tried is reported.
    for (const addrinfo* a = list; a && m_fd < 0; a = a->ai_next)
        m_fd = myConnect(a, m_connectError);
    ::freeaddrinfo(list);
    if (m_fd < 0)
        return -1;
    m_connectError.clear();
    m_rx.clear();
    m_queue.clear();
    return 0;
}

// Returns -1 when already closed, so repeating it does no harm. m_queue is kept: parked messages
// can still be fetched until the next successful open.
int CConnection::closeConnectionToReader()
{
    if (m_fd < 0)
        return -1;
    ::close(m_fd);
    m_fd = -1;
    m_rx.clear();
    return 0;
}

void CConnection::fail(EResultCode code, const std::string& what)
{
    m_recvError.fail(code, what);
}

EResultCode CConnection::sendMessage(const CMessage* message)
{
    m_sendError.clear();
    if (m_fd < 0) {
        m_sendError.fail(RC_NotConnected, "not connected");
        return RC_NotConnected;
    }
    std::vector<std::uint8_t> bytes;
    if (!CCodec::encode(*message, bytes, m_sendError))
        return m_sendError.m_eResultCode;
    // Checked before any byte is written, so a refused message leaves the stream intact.
    if (bytes.size() > m_bufferSize) {
        m_sendError.fail(RC_ExcessiveLength, "message longer than the buffer", message->m_pType);
        return RC_ExcessiveLength;
    }
    if (!KL_sendAll(m_fd, bytes.data(), bytes.size())) {
        m_sendError.fail(RC_SendIOError, std::strerror(errno), message->m_pType);
        return RC_SendIOError;
    }
    return RC_OK;
}

std::unique_ptr<CMessage> CConnection::readMessage(long long deadlineMs)
{
    m_recvError.clear();
    for (;;) {
        if (m_fd < 0) {
            fail(RC_NotConnected, "not connected");
            return nullptr;
        }
        // The length is big-endian in bytes 2 to 5 and counts the header too: 00 00 00 2A means 42
        // bytes in all.
        if (m_rx.size() >= CCodec::kHeaderSize) {
            const std::size_t length =
                (std::size_t(m_rx[2]) << 24) | (std::size_t(m_rx[3]) << 16) | (std::size_t(m_rx[4]) << 8) | m_rx[5];
            if (length < CCodec::kHeaderSize || length > m_bufferSize) {
                // The stream cannot be followed past a length we refuse.
                closeConnectionToReader();
                fail(length < CCodec::kHeaderSize ? RC_RecvFramingError : RC_RecvBufferOverflow,
                     "message length " + std::to_string(length) + " outside 10 to " + std::to_string(m_bufferSize));
                return nullptr;
            }
            if (m_rx.size() >= length) {
                auto message = CCodec::decode(*m_registry, m_rx.data(), length, m_recvError);
                // Done even when decoding failed, so the next message starts at the front of m_rx.
                m_rx.erase(m_rx.begin(), m_rx.begin() + static_cast<std::ptrdiff_t>(length));
                return message;
            }
        }
        // Past the deadline poll still runs with 0, so bytes that have already arrived are picked
        // up.
        const long long left = deadlineMs - myNowMs();
        pollfd p{m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            fail(RC_RecvTimeout, "timed out");
            return nullptr;
        }
        std::uint8_t chunk[kReadChunk];
        // A failed poll skips the read and keeps its errno for the message below.
        const ssize_t n = ready < 0 ? -1 : KL_readSome(m_fd, chunk, sizeof chunk);
        if (n <= 0) {
            const EResultCode code = n == 0 ? RC_RecvEOF : RC_RecvIOError;
            const std::string what = n == 0 ? "connection closed by the reader" : std::strerror(errno);
            closeConnectionToReader();
            fail(code, what);
            return nullptr;
        }
        m_rx.insert(m_rx.end(), chunk, chunk + n);
    }
}

// A queued message is returned whatever the time-out, even after the connection closed. A negative
// time-out counts as 0.
CMessage* CConnection::recvMessage(int timeoutMs)
{
    if (!m_queue.empty()) {
        m_recvError.clear();
        CMessage* message = m_queue.front().release();
        m_queue.pop_front();
        return message;
    }
    return readMessage(myNowMs() + (timeoutMs > 0 ? timeoutMs : 0)).release();
}

CMessage* CConnection::transact(const CMessage* request, int timeoutMs)
{
    m_transactError.clear();
    // Checked before sending, so a request without a response type never reaches the reader.
    const CTypeDescriptor* responseType = request->m_pType->m_pResponseType;
    if (!responseType) {
        m_transactError.fail(RC_MissingResponseType, "the request has no response type", request->m_pType);
        return nullptr;
    }
    if (sendMessage(request) != RC_OK) {
        m_transactError = m_sendError;
        return nullptr;
    }
    // One deadline covers the whole wait; unrelated messages do not extend it.
    const long long deadline = myNowMs() + (timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        auto message = readMessage(deadline);
        if (!message) {
            m_transactError = m_recvError;
            if (m_transactError.m_eResultCode != RC_RecvTimeout && isOpen() && myNowMs() < deadline)
                continue;  // a malformed message in between; the response may still come
            return nullptr;
        }
        const unsigned type = message->m_pType->m_TypeNum;
        // Response types are compared by descriptor address, so registry and request must share
        // the same tables. Type 100 is ERROR_MESSAGE.
        if (message->getMessageID() == request->getMessageID() &&
            (message->m_pType == responseType || (message->m_pType->isMessage() && type == 100)))
            return message.release();
        if (m_queue.size() >= kMaxQueued)
            m_queue.pop_front();
        m_queue.push_back(std::move(message));
    }
}

}  // namespace LLRP
