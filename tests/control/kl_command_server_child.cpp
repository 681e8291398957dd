// A command server in a process of its own, for tests that run it out of
// descriptors: serves a stub owner on an ephemeral loopback port, prints
// "serving port N", and stops at SIGTERM. Exit status 0 when the stop was
// clean.
#include "control/kl_tcp_client.h"
#include "control/kl_tcp_server.h"
#include "tests/control/kl_stub_owner.h"

#include <csignal>
#include <cstdio>
#include <pthread.h>

int main()
{
    // Blocked before any thread starts, so only the wait below takes it.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    KL_StubOwner owner;
    {
        // UndefinedBehaviorSanitizer checks an object's type the first time
        // it meets it, through a pipe: without a free descriptor it reports
        // a fault where there is none. A server that serves one client and
        // stops here shows it every type a client's thread and a stop use
        // (the first client's thread, its socket closed, could still be
        // ending once the test had taken the descriptors away).
        KL_TcpServer rehearsal(&owner, "KL1234567", 0);
        rehearsal.start();
        {
            KL_TcpClient client(rehearsal.getPort());
            if (!client.sendRequest("<Status/>"))
                return 3;
        }
        rehearsal.stop();
    }
    KL_TcpServer server(&owner, "KL1234567", 0);
    KL_TcpServer::Limits limits;
    limits.maxClients = 1000;
    server.setLimits(limits);
    server.start();
    if (!server.isRunning())
        return 2;
    std::printf("serving port %d\n", server.getPort());
    std::fflush(stdout);
    int caught = 0;
    sigwait(&term, &caught);
    return server.stop() ? 0 : 1;
}
