// The control connection: a session over TCP port 2122, CoLa telegrams in
// both directions, and the login by challenge and digest (the password itself
// never crosses the wire).
#include "platform/visionary/kl_visionary.h"
#include "platform/visionary/kl_visionary_login.h"
#include "platform/visionary/kl_visionary_sim.h"
#include "platform/visionary/kl_visionary_wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

namespace visionary {

// Before C++17 a static constexpr member needs a definition outside its class as soon as something
// binds a reference to it.
constexpr std::chrono::milliseconds VisionaryControl::kSessionTimeout;
constexpr uint16_t VisionaryControl::kControlPort;
constexpr uint16_t VisionaryControl::kStreamPort;

namespace {

// Puts the control head before a CoLa or session body: two zero bytes, the session at offset 2,
// the request number at 6 and the body from 8. sendCommand() looks for the echoed request number
// at that same offset 6.
std::vector<uint8_t> controlPayload(uint32_t session, uint16_t request, const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> payload{0, 0};
    wire::putU32(payload, session);
    wire::putU16(payload, request);
    payload.insert(payload.end(), body.begin(), body.end());
    return payload;
}

// Status byte of a method's reply (0 = done); false when the call failed.
bool methodStatus(const CoLaCommand& reply, uint8_t& status)
{
    if (reply.getError() != CoLaError::OK || reply.getType() != CoLaCommandType::METHOD_RETURN_VALUE)
        return false;
    CoLaParameterReader reader(reply);
    // A reply without parameters counts as done, so status is 0 unless a byte is there to replace
    // it.
    status = 0;
    if (reader.remaining() > 0)
        reader.readUSInt(status);
    return true;
}

}  // namespace

VisionaryControl::VisionaryControl(VisionaryType type) : m_type(type)
{
    KL_VisionarySimHost::powerOnSceneCameras();
}

VisionaryControl::~VisionaryControl()
{
    close();
}

// Connects and opens a session, replacing one that is still open. The members change only once the
// reply has been accepted, so after a failure the object stays closed and keeps its former host
// and time-out.
bool VisionaryControl::open(const std::string& hostname, std::chrono::milliseconds sessionTimeout, bool autoReconnect,
                            std::chrono::milliseconds connectTimeout)
{
    (void)autoReconnect;  // the session is opened again by the caller's next open()
    // This must come before the lock, since close() takes the same non-recursive mutex.
    close();
    std::lock_guard<std::mutex> lock(m_mutex);
    const int fd = wire::connectTcp(hostname, kControlPort, connectTimeout);
    if (fd < 0)
        return false;
    // Open the session: its time-out in seconds and a client name.
    std::vector<uint8_t> body{'O', 'x', static_cast<uint8_t>(std::min<long>(255, sessionTimeout.count() / 1000))};
    const std::string client = "kltracker";
    wire::putU16(body, static_cast<uint16_t>(client.size()));
    body.insert(body.end(), client.begin(), client.end());
    std::vector<uint8_t> reply;
    // Session 0 stands in the head because the camera has yet to assign one; its number arrives in
    // the four bytes after 'O' 'A'. The size is checked before those bytes are read.
    if (!wire::sendTelegram(fd, controlPayload(0, ++m_requestId, body)) ||
        !wire::receiveTelegram(fd, reply, wire::kMaxControlTelegram, connectTimeout) ||
        reply.size() < wire::kControlHead + 6 || reply[wire::kControlHead] != 'O' ||
        reply[wire::kControlHead + 1] != 'A') {
        ::close(fd);
        return false;
    }
    m_socket = fd;
    m_sessionId = wire::getU32(reply.data() + wire::kControlHead + 2);
    m_host = hostname;
    m_sessionTimeout = sessionTimeout;
    return true;
}

void VisionaryControl::close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_socket < 0)
        return;
    // The closing telegram must go out while the socket is still up. Its result does not matter,
    // as the socket is closed either way.
    const std::vector<uint8_t> body{'C', 'X'};
    wire::sendTelegram(m_socket, controlPayload(m_sessionId, ++m_requestId, body));
    ::shutdown(m_socket, SHUT_RDWR);
    ::close(m_socket);
    // The value -1 marks the connection as closed, which makes a second close() return at once and
    // sendCommand() report a network error.
    m_socket = -1;
    m_sessionId = 0;
}

// Runs one exchange, with the mutex held from request to reply so that commands from several
// threads cannot take each other's answers. A caller may therefore wait for another thread's
// exchange first. The reply comes back parsed, without its control head.
CoLaCommand VisionaryControl::sendCommand(const CoLaCommand& command)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_socket < 0)
        return CoLaCommand::networkErrorCommand();
    const uint16_t request = ++m_requestId;
    std::vector<uint8_t> reply;
    if (!wire::sendTelegram(m_socket, controlPayload(m_sessionId, request, command.getBuffer())) ||
        !wire::receiveTelegram(m_socket, reply, wire::kMaxControlTelegram, m_sessionTimeout) ||
        reply.size() < wire::kControlHead || wire::getU16(reply.data() + 6) != request) {
        // A lost or garbled exchange leaves the session unusable.
        ::close(m_socket);
        m_socket = -1;
        return CoLaCommand::networkErrorCommand();
    }
    return CoLaCommand(std::vector<uint8_t>(reply.begin() + wire::kControlHead, reply.end()));
}

bool VisionaryControl::methodSucceeds(const CoLaCommand& command)
{
    // Starting at 1 means that only a status really taken from a reply can count as success.
    uint8_t status = 1;
    return methodStatus(sendCommand(command), status) && status == 0;
}

// Logs in with two exchanges: GetChallenge returns a status byte and the challenge, and
// SetUserLevel sends the digest followed by the same level byte. Each exchange locks for itself in
// sendCommand(), so this method must not hold the mutex.
bool VisionaryControl::login(IAuthentication::UserLevel level, const std::string& password)
{
    const uint8_t levelByte = static_cast<uint8_t>(level);
    const CoLaCommand challengeReply = sendCommand(
        CoLaParameterWriter(CoLaCommandType::METHOD_INVOCATION, "GetChallenge").parameterUSInt(levelByte).build());
    uint8_t status = 1;
    std::array<uint8_t, login::kChallengeSize> challenge{};
    if (!methodStatus(challengeReply, status) || status != 0)
        return false;
    CoLaParameterReader reader(challengeReply);
    // methodStatus() used a reader of its own, so the status byte is read again here to move this
    // one on to the challenge.
    reader.readUSInt(status);
    if (!reader.readBytes(challenge.data(), challenge.size()))
        return false;
    const login::Digest digest = login::digest(password, challenge);
    return methodSucceeds(CoLaParameterWriter(CoLaCommandType::METHOD_INVOCATION, "SetUserLevel")
                              .parameterBytes(digest.data(), digest.size())
                              .parameterUSInt(levelByte)
                              .build());
}

bool VisionaryControl::logout()
{
    // The socket and the session stay open after a logout; close() is what ends them.
    return methodSucceeds(CoLaParameterWriter(CoLaCommandType::METHOD_INVOCATION, "Run").build());
}

bool VisionaryControl::startAcquisition()
{
    return methodSucceeds(CoLaParameterWriter(CoLaCommandType::METHOD_INVOCATION, "PLAYSTART").build());
}

bool VisionaryControl::stopAcquisition()
{
    return methodSucceeds(CoLaParameterWriter(CoLaCommandType::METHOD_INVOCATION, "PLAYSTOP").build());
}

std::unique_ptr<FrameGrabberBase> VisionaryControl::createFrameGrabber()
{
    // The host is copied under the lock because open() may be writing it. The grabber then makes
    // its own connection to the stream port, and close() here does not stop it.
    std::string host;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        host = m_host;
    }
    return std::unique_ptr<FrameGrabberBase>(new FrameGrabberBase(host, kStreamPort, m_sessionTimeout));
}

std::shared_ptr<VisionaryData> VisionaryControl::createDataHandler()
{
    // This is the type the grabber's exchange() casts to, so a handler made here can be taken back
    // and refilled.
    return std::make_shared<VisionaryTMiniData>();
}

}  // namespace visionary
