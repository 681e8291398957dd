// The simulated camera: its ports, its control sessions, its frame clock and
// its AutoIP responder.
#include "platform/visionary/kl_visionary_sim.h"

#include "platform/visionary/kl_visionary_login.h"
#include "platform/visionary/kl_visionary_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <sstream>

using visionary::CoLaCommand;
namespace CoLaCommandType = visionary::CoLaCommandType;
namespace CoLaError = visionary::CoLaError;
using visionary::CoLaParameterReader;
using visionary::CoLaParameterWriter;

namespace {

constexpr uint16_t kAutoIpPort = 30718;
// The longest single sleep of the frame thread, so that it looks at m_stop and the scene time
// again soon.
constexpr auto kIdlePause = std::chrono::milliseconds(5);
// Bounds how long the life thread waits before it looks again for a stop or a requested reboot.
constexpr auto kPollPeriod = std::chrono::milliseconds(20);
const int kAuthorizedClient = static_cast<int>(visionary::IAuthentication::UserLevel::AUTHORIZED_CLIENT);

// Variables the camera knows, with their CoLa types: b USInt, U UInt, D DInt,
// B Bool, L LReal, S FlexString.
const std::map<std::string, char> kVariables = {
    {"BlobTransportProtocolAPI", 'b'},
    {"BlobTcpPortAPI", 'U'},
    {"timeSynchronizationEnabled", 'B'},
    {"timeSynchronizationOffset", 'D'},
    {"timeSynchronizationFPS", 'b'},
    {"timeSyncMode", 'b'},
    {"ntpClientServerAddress", 'S'},
    {"ntpClientServerPort", 'U'},
    {"ntpClientTimeout", 'D'},
    {"enEdgeCorr", 'B'},
    {"lowerEdgeCorrThresh", 'L'},
    {"upperEdgeCorrThresh", 'L'},
    {"enDepthMask", 'B'},
    {"enDistFilter", 'B'},
    {"minDistThresh", 'U'},
    {"maxDistThresh", 'U'},
    {"enIntFilter", 'B'},
    {"minIntThresh", 'U'},
    {"maxIntThresh", 'U'},
    {"enIsoPixFilter", 'B'},
    {"isoPixelDistThres", 'U'},
    {"enAmbFilter", 'B'},
    {"scaleAmbFilter", 'L'},
    {"enRemFilter", 'B'},
    {"lowerRemFilterThresh", 'L'},
    {"upperRemFilterThresh", 'L'},
};

// The value as text, or false when the bytes do not hold exactly one value of the type.
bool decodeValue(char type, const CoLaCommand& command, std::string& text)
{
    // Each case reads one value of the declared type and fails on too few bytes; the check at the
    // end catches too many.
    CoLaParameterReader r(command);
    std::ostringstream out;
    uint8_t b = 0;
    uint16_t u = 0;
    uint32_t d = 0;
    double l = 0.0;
    switch (type) {
    case 'B':
        if (!r.readUSInt(b) || b > 1)
            return false;
        out << int(b);
        break;
    case 'b':
        if (!r.readUSInt(b))
            return false;
        out << int(b);
        break;
    case 'U':
        if (!r.readUInt(u))
            return false;
        out << u;
        break;
    case 'D':
        if (!r.readUDInt(d))
            return false;
        // The reader delivers the four bytes unsigned; the cast restores the sign, so 0xFFFFFFFF
        // is recorded as "-1".
        out << static_cast<int32_t>(d);
        break;
    case 'L':
        if (!r.readLReal(l))
            return false;
        out << l;
        break;
    case 'S': {
        std::string s;
        if (!r.readFlexString(s))
            return false;
        out << s;
        break;
    }
    default:
        return false;
    }
    text = out.str();
    // Left-over bytes make the value invalid: three bytes for a 'U' read as one UInt with one byte
    // remaining. The text is already set by then, so callers must go by the result.
    return r.remaining() == 0;
}

// The error code follows the letters high byte first: 0x0102 is sent as 01 02.
CoLaCommand failure(uint16_t error)
{
    return CoLaCommand({'s', 'F', 'A', static_cast<uint8_t>(error >> 8), static_cast<uint8_t>(error)});
}

// Without values the reply carries a single 0, the result for success. A method that returns
// nothing must pass an empty list explicitly, as the reboot does.
CoLaCommand methodReply(const std::string& name, std::vector<uint8_t> values = {0})
{
    CoLaParameterWriter w(CoLaCommandType::METHOD_RETURN_VALUE, name.c_str());
    w.parameterBytes(values.data(), values.size());
    return w.build();
}

// The address is expected in network byte order and the port in host order. Port 0 lets the system
// choose one. Returns -1 on failure, with nothing left open.
int openUdp(uint32_t addr, uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Address reuse lets several simulated cameras bind the AutoIP port on the any-address side by
    // side.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Takes the descriptor by reference and sets it to -1, so closing it a second time does nothing
// and a number the system has since reused is not closed by mistake.
void closeFd(int& fd)
{
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
    fd = -1;
}

// Copies the value's bytes as they lie in memory, which gives the little-endian stream form on a
// little-endian host: a 16-bit 1 becomes 01 00.
template <typename T>
void putLittle(std::vector<uint8_t>& out, T v)
{
    uint8_t b[sizeof v];
    std::memcpy(b, &v, sizeof v);
    out.insert(out.end(), b, b + sizeof v);
}

}  // namespace

// One control connection. Its thread sets done as its last step and leaves fd open; whoever joins
// the thread closes it. An id of 0 means the client has not opened a session yet. The level and
// the challenge are used under the camera's mutex while a command is answered.
struct KL_VisionarySimCamera::Session {
    int fd = -1;
    uint32_t id = 0;
    int level = 0;
    bool challenged = false;
    visionary::login::Challenge challenge{};
    std::atomic<bool> done{false};
    std::thread thread;
};

// The clock is kept by reference, so it must outlive the camera.
KL_VisionarySimCamera::KL_VisionarySimCamera(const KL_VisionarySimSettings& settings,
                                             std::shared_ptr<KL_VisionaryFrameSource> source, const KL_Clock& clock,
                                             std::shared_ptr<KL_SimSceneClock> scene)
    : m_settings(settings), m_source(std::move(source)), m_clock(clock), m_scene(std::move(scene))
{
}

KL_VisionarySimCamera::~KL_VisionarySimCamera()
{
    // The threads must be joined before the members go: destroying a joinable std::thread ends the
    // process.
    stop();
}

bool KL_VisionarySimCamera::start()
{
    // A running camera is left as it is and counts as started.
    if (m_life.joinable())
        return true;
    if (!openPorts())
        return false;
    // An earlier stop leaves the flag set; clearing it before the threads are made lets a stopped
    // camera start again.
    m_stop = false;
    m_life = std::thread([this] { life(); });
    m_frames = std::thread([this] { frames(); });
    return true;
}

// The life thread is joined first, so no connection can be accepted after the final
// dropConnections. The clean-up is repeated here because a stop at the end of a reboot can end
// that thread with its ports just opened.
void KL_VisionarySimCamera::stop()
{
    m_stop = true;
    if (m_life.joinable())
        m_life.join();
    if (m_frames.joinable())
        m_frames.join();
    dropConnections();
    closePorts();
}

std::vector<KL_VisionarySimCamera::Write> KL_VisionarySimCamera::writes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writes;
}

void KL_VisionarySimCamera::refuse(const std::string& name, uint16_t error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Zero erases the entry instead of storing it, since any entry found makes answerCommand reply
    // with a failure.
    if (error == 0)
        m_refusals.erase(name);
    else
        m_refusals[name] = error;
}

void KL_VisionarySimCamera::stall()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stalled = true;
}

bool KL_VisionarySimCamera::acquiring() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_acquiring;
}

int KL_VisionarySimCamera::reboots() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reboots;
}

std::vector<std::string> KL_VisionarySimCamera::streamPeers() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_streamPeers;
}

bool KL_VisionarySimCamera::openPorts()
{
    uint32_t addr = 0;
    if (!visionary::wire::parseLoopbackAddress(m_settings.ip, addr))
        return false;
    const int control = visionary::wire::listenTcp(m_settings.ip, visionary::VisionaryControl::kControlPort);
    const int stream = visionary::wire::listenTcp(m_settings.ip, visionary::VisionaryControl::kStreamPort);
    // The two TCP ports are opened together or not at all; if one fails, the other is closed so
    // that a retry finds it free.
    if (control < 0 || stream < 0) {
        if (control >= 0)
            ::close(control);
        if (stream >= 0)
            ::close(stream);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_controlListener = control;
    m_streamListener = stream;
    // Scans arrive as broadcasts on any address; replies leave from the camera's own.
    m_autoIpSocket = openUdp(htonl(INADDR_ANY), kAutoIpPort);
    // The sender prefers the AutoIP port and falls back to one the system picks. Failure of either
    // UDP socket does not fail the camera: poll skips a negative descriptor, so it merely gives no
    // AutoIP answers.
    m_autoIpSender = openUdp(addr, kAutoIpPort);
    if (m_autoIpSender < 0)
        m_autoIpSender = openUdp(addr, 0);
    m_down = false;
    return true;
}

void KL_VisionarySimCamera::closePorts()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_down = true;
    closeFd(m_controlListener);
    closeFd(m_streamListener);
    closeFd(m_autoIpSocket);
    closeFd(m_autoIpSender);
}

void KL_VisionarySimCamera::life()
{
    while (!m_stop) {
        // One round is one power cycle: serve, drop everything, wait, open again. It returns here
        // on a stop or on a requested reboot.
        serveUntilDown();
        dropConnections();
        closePorts();
        if (m_stop)
            return;
        // Rebooting: nothing answers until the reboot time has passed.
        const auto until = m_clock.now() + m_settings.rebootTime;
        // Waits in steps of at most 20 ms so that a stop cuts the reboot short; the default 3000
        // ms takes about 150 steps.
        while (!m_stop && m_clock.now() < until)
            m_clock.sleepFor(std::min<std::chrono::nanoseconds>(until - m_clock.now(), kPollPeriod));
        {
            // After a reboot the client has to send PLAYSTART again. Recorded writes, injected
            // refusals and the time synchronisation stay as they were.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_acquiring = false;
            m_stalled = false;
            m_rebootRequested = false;
        }
        // Another process may have taken the address in the meantime, so opening is tried until it
        // succeeds or the camera is stopped.
        while (!m_stop && !openPorts())
            m_clock.sleepFor(kPollPeriod);
    }
}

void KL_VisionarySimCamera::serveUntilDown()
{
    while (!m_stop) {
        pollfd fds[3];
        {
            // The descriptors are copied under the lock, which is released before poll; otherwise
            // sessions could not answer commands during the wait.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_rebootRequested)
                return;
            fds[0] = {m_controlListener, POLLIN, 0};
            fds[1] = {m_streamListener, POLLIN, 0};
            fds[2] = {m_autoIpSocket, POLLIN, 0};
            // Sessions whose client has gone are reaped here.
            for (auto it = m_sessions.begin(); it != m_sessions.end();) {
                // Joining while holding the mutex cannot deadlock: a session sets done after its
                // last use of the mutex.
                if ((*it)->done) {
                    (*it)->thread.join();
                    closeFd((*it)->fd);
                    it = m_sessions.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // A timeout and an error are treated alike: go round again and check the flags.
        if (::poll(fds, 3, static_cast<int>(kPollPeriod.count())) <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(fds[0].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                visionary::wire::setNoDelay(fd);
                auto s = std::make_shared<Session>();
                s->fd = fd;
                // The lock covers both the list entry and the start of the thread, so nobody who
                // takes the lock finds a session without its thread. The lambda's own reference
                // keeps the Session alive while the thread runs.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_sessions.push_back(s);
                s->thread = std::thread([this, s] { session(s); });
            }
        }
        if (fds[1].revents & POLLIN)
            acceptStream();
        if (fds[2].revents & POLLIN)
            answerAutoIp();
    }
}

void KL_VisionarySimCamera::dropConnections()
{
    std::vector<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The list is emptied under the lock but joined outside it, because a session may need the
        // mutex to finish its current command.
        sessions.swap(m_sessions);
        // Shutting down wakes a thread blocked on the socket. The descriptor is closed only after
        // the join below, so its number cannot be reused while the thread still holds it.
        for (const auto& s : sessions)
            ::shutdown(s->fd, SHUT_RDWR);
        for (int& fd : m_streamClients)
            closeFd(fd);
        m_streamClients.clear();
    }
    for (const auto& s : sessions) {
        s->thread.join();
        closeFd(s->fd);
    }
}

void KL_VisionarySimCamera::session(std::shared_ptr<Session> s)
{
    std::vector<uint8_t> request;
    while (visionary::wire::receiveTelegram(s->fd, request, visionary::wire::kMaxControlTelegram,
                                            std::chrono::milliseconds(-1)) &&
           request.size() >= visionary::wire::kControlHead) {
        const std::vector<uint8_t> body(request.begin() + visionary::wire::kControlHead, request.end());
        // "CX" closes the session; no reply is sent.
        if (body.size() >= 2 && body[0] == 'C' && body[1] == 'X')
            break;
        // The reply starts with the request's own head, so its remaining fields return to the
        // client unchanged; only the session id is replaced.
        std::vector<uint8_t> reply(request.begin(), request.begin() + visionary::wire::kControlHead);
        const std::vector<uint8_t> answerBody = answer(*s, body);
        // Filled in after answer(), so the reply that opens a session already carries the new id.
        // It goes high byte first into bytes 2 to 5: id 1 becomes 00 00 00 01.
        if (s->id != 0)
            for (int i = 0; i < 4; ++i)
                reply[2 + i] = static_cast<uint8_t>(s->id >> (24 - 8 * i));
        reply.insert(reply.end(), answerBody.begin(), answerBody.end());
        if (!visionary::wire::sendTelegram(s->fd, reply))
            break;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Checked after sending, so the client that asked for the reboot still gets its reply.
        if (m_rebootRequested)
            break;
    }
    // Must stay the last step: once it is set, the life thread may join this thread and close the
    // descriptor.
    s->done = true;
}

std::vector<uint8_t> KL_VisionarySimCamera::answer(Session& s, const std::vector<uint8_t>& body)
{
    if (body.size() >= 2 && body[0] == 'O' && body[1] == 'x') {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Numbering starts at 1, which leaves 0 to mark a connection without a session.
        s.id = m_nextSession++;
        std::vector<uint8_t> reply{'O', 'A'};
        visionary::wire::putU32(reply, s.id);
        return reply;
    }
    if (s.id == 0)
        return failure(CoLaError::SESSION_UNKNOWN_ID).getBuffer();
    return answerCommand(s, CoLaCommand(body)).getBuffer();
}

CoLaCommand KL_VisionarySimCamera::answerCommand(Session& s, const CoLaCommand& command)
{
    const std::string& name = command.getName();
    // Held for the whole command, so commands of different sessions take effect one after another.
    // The source's synchronise is called under it too, so a source must not call back into the
    // camera there.
    std::lock_guard<std::mutex> lock(m_mutex);
    // An injected refusal comes before every other check, so it also applies to unknown names, and
    // a refused write is not recorded.
    auto refused = m_refusals.find(name);
    if (refused != m_refusals.end())
        return failure(refused->second);

    if (command.getType() == CoLaCommandType::WRITE_VARIABLE) {
        auto var = kVariables.find(name);
        if (var == kVariables.end())
            return failure(CoLaError::VARIABLE_UNKNOWN_INDEX);
        if (s.level < kAuthorizedClient)
            return failure(CoLaError::VARIABLE_WRITE_ACCESS_DENIED);
        std::string value;
        if (!decodeValue(var->second, command, value))
            return failure(CoLaError::INVALID_DATA);
        m_writes.push_back({name, value});
        // The two variables may arrive in either order, so each is stored and the source is told
        // the combined result. Writing a rate of 30 first gives synchronise(0); enabling then
        // gives synchronise(30). A camera that does not follow the synchronisation passes 0 both
        // times.
        if (name == "timeSynchronizationEnabled" || name == "timeSynchronizationFPS") {
            if (name == "timeSynchronizationEnabled")
                m_syncEnabled = value == "1";
            else
                m_syncRate = std::atoi(value.c_str());
            if (m_source)
                m_source->synchronise(m_syncEnabled && m_settings.followsTimeSync ? m_syncRate : 0);
        }
        return CoLaParameterWriter(CoLaCommandType::WRITE_VARIABLE_RESPONSE, name.c_str()).build();
    }
    if (command.getType() != CoLaCommandType::METHOD_INVOCATION)
        return failure(CoLaError::UNKNOWN_ERROR);

    CoLaParameterReader args(command);
    if (name == "GetChallenge") {
        uint8_t level = 0;
        // The level is read only to check that the argument is there; the one that counts comes
        // with SetUserLevel.
        if (!args.readUSInt(level))
            return failure(CoLaError::INVALID_DATA);
        // A new challenge replaces the previous one, so a digest made for the earlier challenge no
        // longer matches.
        s.challenge = visionary::login::newChallenge();
        s.challenged = true;
        std::vector<uint8_t> values{0};
        values.insert(values.end(), s.challenge.begin(), s.challenge.end());
        return methodReply(name, values);
    }
    if (name == "SetUserLevel") {
        visionary::login::Digest given{};
        uint8_t level = 0;
        if (!args.readBytes(given.data(), given.size()) || !args.readUSInt(level))
            return failure(CoLaError::INVALID_DATA);
        // The digest must match the one computed from the camera's password and the challenge last
        // issued to this session.
        const bool accepted =
            s.challenged && given == visionary::login::digest(m_settings.servicePassword, s.challenge);
        // A challenge serves one comparison, whether it succeeds or not; the next login needs
        // another GetChallenge. A failed login returns 1 and leaves the session's level as it was.
        s.challenged = false;
        if (accepted)
            s.level = level;
        return methodReply(name, {static_cast<uint8_t>(accepted ? 0 : 1)});
    }
    if (name == "Run") {
        // Gives up the login: variable writes and the reboot are denied until the next
        // SetUserLevel.
        s.level = 0;
        return methodReply(name);
    }
    if (name == "PLAYSTART") {
        m_acquiring = true;
        // Starting acquisition is also what lifts a stall injected by a test.
        m_stalled = false;
        return methodReply(name);
    }
    if (name == "PLAYSTOP") {
        m_acquiring = false;
        return methodReply(name);
    }
    if (name == "mSCreboot") {
        if (s.level < kAuthorizedClient)
            return failure(CoLaError::METHOD_IN_ACCESS_DENIED);
        // The reply goes out first; then the session ends and the camera goes down.
        m_rebootRequested = true;
        ++m_reboots;
        return methodReply(name, {});
    }
    return failure(CoLaError::METHOD_IN_UNKNOWN_INDEX);
}

void KL_VisionarySimCamera::acceptStream()
{
    // The life thread calls this once poll has reported a connection. The peer's address stays in
    // the list after its connection closes, so the list is a history and not the current clients.
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(m_streamListener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    // A reader that stops reading is dropped rather than stalling the camera.
    const timeval sendLimit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_streamPeers.push_back(text);
    m_streamClients.push_back(fd);
}

void KL_VisionarySimCamera::answerAutoIp()
{
    uint8_t buf[1500];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // Does not block even if the datagram is gone by now; the -1 then fails the length check
    // below.
    const ssize_t n =
        ::recvfrom(m_autoIpSocket, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    // A scan telegram: 0x10, 16-byte head, 8 bytes of payload.
    if (n < 24 || buf[0] != 0x10)
        return;
    // The id is returned in the reply so that the scanner can match it to its scan. The length
    // check above guarantees that these four bytes were received.
    const uint32_t telegramId = visionary::wire::getU32(buf + 10);
    const std::vector<uint8_t> reply = m_settings.autoIpReply == KL_AutoIpReplyForm::Xml
                                           ? KL_AutoIpXmlReply(m_settings, telegramId)
                                           : KL_AutoIpBinaryReply(m_settings, telegramId);
    // Goes back to the address and port the scan came from; only replies actually sent are
    // counted.
    if (::sendto(m_autoIpSender, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len) > 0)
        ++m_autoIpAnswers;
}

void KL_VisionarySimCamera::frames()
{
    int64_t sent = -1;  // the last frame sent while acquiring
    while (!m_stop) {
        bool ready;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // All conditions are read under one lock. They can change right after it, so sendFrame
            // checks acquisition and stall again.
            ready = m_acquiring && !m_stalled && !m_down && !m_streamClients.empty() && m_source;
        }
        if (!ready) {
            // Forgetting the last frame keeps the catch-up rule below from applying across a
            // pause: sending resumes with the next frame due.
            sent = -1;
            m_clock.sleepFor(kIdlePause);
            continue;
        }
        // frameAt gives the newest frame already taken, so one more is the next to come. If 7 was
        // sent and the scene has just passed the time of 8, this gives 9, which is 7 + 2, and 8 is
        // taken after all. A larger jump, as after skipSceneTo, is not made up.
        int64_t n = m_source->frameAt(m_scene->sceneTime()) + 1;
        // The scene held just before the next frame's time went on when the
        // last frame was out; on a busy machine it may be past that time
        // before it is read here. That frame is still owed, not skipped.
        if (sent >= 0 && n == sent + 2)
            n = sent + 1;
        // Until this frame is out the scene waits just before the next one is
        // due (a tenth of a millisecond, well clear of the rounding of its
        // time, so that it is the next one taken).
        const KL_SimSceneClock::Hold hold = m_scene->holdAt(m_source->frameTime(n + 1) - 1e-4);
        const double due = m_source->frameTime(n);
        // The scene time is read again after each short sleep, because other cameras may hold the
        // scene and a test may skip it ahead.
        for (double now = m_scene->sceneTime(); now < due && !m_stop; now = m_scene->sceneTime())
            m_clock.sleepFor(std::min<std::chrono::nanoseconds>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(due - now)),
                kIdlePause));
        if (m_stop)
            return;
        // The hold is still in scope here, so the scene cannot move past the following frame while
        // this one is rendered and sent.
        sendFrame(n);
        sent = n;
        m_lastFrameSent = due;
    }
}

void KL_VisionarySimCamera::sendFrame(int64_t n)
{
    KL_VisionarySimFrame f;
    // Rendered before the mutex is taken, so that control sessions are still answered during a
    // slow frame.
    if (!m_source->render(n, f))
        return;
    // All three maps must hold exactly one value per pixel, since the copy below takes 2 * pixels
    // bytes from each. Width and height are sent in 16 bits, hence the upper limit.
    const size_t pixels = static_cast<size_t>(f.params.width) * static_cast<size_t>(f.params.height);
    if (pixels == 0 || f.distance.size() != pixels || f.intensity.size() != pixels || f.state.size() != pixels ||
        f.params.width > 0xFFFF || f.params.height > 0xFFFF)
        return;
    std::vector<uint8_t> payload;
    // Three maps of two bytes make 6 bytes per pixel: 512 x 424 pixels need 1302528 bytes after
    // the head.
    payload.reserve(visionary::wire::kStreamHead + 6 * pixels);
    putLittle<uint16_t>(payload, visionary::wire::kStreamVersion);
    putLittle<uint64_t>(payload, f.timeStampMs);
    putLittle<uint16_t>(payload, static_cast<uint16_t>(f.params.width));
    putLittle<uint16_t>(payload, static_cast<uint16_t>(f.params.height));
    for (double v : f.params.cam2worldMatrix)
        putLittle<double>(payload, v);
    // The order is part of the stream form: k3 comes after p1 and p2, not next to k2.
    for (double v : {f.params.fx, f.params.fy, f.params.cx, f.params.cy, f.params.k1, f.params.k2, f.params.p1,
                     f.params.p2, f.params.k3, f.params.f2rc})
        putLittle<double>(payload, v);
    for (const std::vector<uint16_t>* map : {&f.distance, &f.intensity, &f.state}) {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(map->data());
        payload.insert(payload.end(), bytes, bytes + 2 * pixels);
    }
    // Sending under the lock means that once PLAYSTOP has been answered no frame follows, even one
    // that was being rendered when the command came.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stalled || !m_acquiring)
        return;
    // A client that cannot be sent to is closed and removed, while the others still get the frame.
    for (auto it = m_streamClients.begin(); it != m_streamClients.end();) {
        if (visionary::wire::sendTelegram(*it, payload)) {
            ++it;
        } else {
            closeFd(*it);
            it = m_streamClients.erase(it);
        }
    }
}

KL_VisionarySimHost& KL_VisionarySimHost::instance()
{
    // The cameras' default clock must outlive the host, so it is made first.
    KL_Clock::real();
    static KL_VisionarySimHost host;
    return host;
}

KL_VisionarySimHost::KL_VisionarySimHost()
{
    // The crypto library of the cameras' logins registers its clean-up at
    // exit on its first use: started before the host is complete, it is
    // cleaned up after the host has stopped the cameras.
    visionary::login::startCrypto();
}

KL_VisionarySimHost::~KL_VisionarySimHost()
{
    clear();
}

std::shared_ptr<KL_VisionarySimCamera> KL_VisionarySimHost::add(const KL_VisionarySimSettings& settings,
                                                                std::shared_ptr<KL_VisionaryFrameSource> source,
                                                                const KL_Clock& clock)
{
    std::shared_ptr<KL_SimSceneClock> scene;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // One scene clock per base clock, found by the clock's address, so that cameras added
        // separately on the same clock share a scene.
        std::shared_ptr<KL_SimSceneClock>& shared = m_sceneClocks[&clock];
        if (!shared)
            shared = std::make_shared<KL_SimSceneClock>(clock);
        // Copied out so that the lock can be released: start takes the same mutex, which is not
        // recursive.
        scene = shared;
    }
    return start(settings, std::move(source), clock, std::move(scene));
}

std::shared_ptr<KL_VisionarySimCamera> KL_VisionarySimHost::add(const KL_VisionarySimSettings& settings,
                                                                std::shared_ptr<KL_VisionaryFrameSource> source,
                                                                std::shared_ptr<KL_SimSceneClock> scene)
{
    // Taken before the call because the order in which arguments are evaluated is not fixed: scene
    // could already be moved from when base() is called on it.
    const KL_Clock& base = scene->base();
    return start(settings, std::move(source), base, std::move(scene));
}

std::shared_ptr<KL_VisionarySimCamera> KL_VisionarySimHost::start(const KL_VisionarySimSettings& settings,
                                                                  std::shared_ptr<KL_VisionaryFrameSource> source,
                                                                  const KL_Clock& clock,
                                                                  std::shared_ptr<KL_SimSceneClock> scene)
{
    uint32_t addr = 0;
    if (!visionary::wire::parseLoopbackAddress(settings.ip, addr))
        return nullptr;
    // Held from the look-up to the insertion, so two callers cannot both start a camera on the
    // same address.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_cameras.count(settings.ip))
        return nullptr;
    auto camera = std::make_shared<KL_VisionarySimCamera>(settings, std::move(source), clock, std::move(scene));
    // A camera that fails to start is not entered in the map and is destroyed with its pointer, so
    // the address can be tried again.
    if (!camera->start())
        return nullptr;
    m_cameras[settings.ip] = camera;
    return camera;
}

std::shared_ptr<KL_VisionarySimCamera> KL_VisionarySimHost::find(const std::string& ip) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_cameras.find(ip);
    return it == m_cameras.end() ? nullptr : it->second;
}

void KL_VisionarySimHost::remove(const std::string& ip)
{
    std::shared_ptr<KL_VisionarySimCamera> camera;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_cameras.find(ip);
        if (it == m_cameras.end())
            return;
        // Stopping joins threads, so it happens after the lock is released and find or add need
        // not wait. Callers still holding the pointer keep a stopped camera.
        camera = it->second;
        m_cameras.erase(it);
    }
    camera->stop();
}

void KL_VisionarySimHost::clear()
{
    std::map<std::string, std::shared_ptr<KL_VisionarySimCamera>> cameras;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The swap leaves the map empty, so a second call, such as the destructor's after the exit
        // handler's, finds nothing to stop.
        cameras.swap(m_cameras);
    }
    for (auto& c : cameras)
        c.second->stop();
}
