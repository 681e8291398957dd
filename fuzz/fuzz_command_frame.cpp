// The command channel's framing: whatever a client writes, the server reads
// frames of at most 9999 printable bytes or refuses, and never overreads.
#include "control/kl_tcp_client.h"
#include "fuzz/kl_fuzz.h"

#include <sys/socket.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return 0;
    int room = 1 << 20;
    ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    if (::send(ends[0], data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size)) {
        ::shutdown(ends[0], SHUT_WR);
        std::string text;
        while (kl_channel::receiveFrame(ends[1], text) == kl_channel::RecvStatus::Ok) {
            if (text.size() > kl_channel::kMaxText)
                __builtin_trap();
            for (char c : text)
                if (c < 0x20 || c > 0x7e)
                    __builtin_trap();
        }
    }
    ::close(ends[0]);
    ::close(ends[1]);
    return 0;
}
