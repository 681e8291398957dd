// The command channel's requests, the current set and the older clients'
// form: any text a client sends is answered with a reply document. The
// daemon object's daemon does not run, so what would start, stop or measure
// finds nothing to act on; saves go to the throw-away root.
#include "control/kl_tcp_client.h"
#include "control/kl_tcp_server.h"
#include "fuzz/kl_fuzz.h"
#include "tests/common/kl_test_daemon.h"

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const auto daemon = std::make_unique<KL_TestDaemon>(0, KL_fuzzClock());
    KL_TcpServer* server = daemon->commandServer();
    if (!server || size > kl_channel::kMaxText)
        return 0;
    // As the server hands a frame on: printable text only.
    const std::string text = kl_channel::printableOnly(reinterpret_cast<const char*>(data), size);
    if (server->processCommand(-1, text).empty())
        __builtin_trap();
    return 0;
}
