#pragma once
// A stand-in for the appliance's web server on loopback port 80: it reads
// each request's head, hands the request line to the test's handler and
// answers with the status the handler gives (a short body, a Location header
// and Connection: close). Only for a network namespace of the test's own:
// never take the machine's own port 80.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

class KL_WebStandIn {
public:
    using Handler = std::function<int(const std::string& requestLine)>;

    explicit KL_WebStandIn(Handler handler) : m_handler(std::move(handler))
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(80);
        m_ok = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
               ::listen(m_fd, 5) == 0;
        if (m_ok)
            m_thread = std::thread([this] { serve(); });
    }
    ~KL_WebStandIn()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    KL_WebStandIn(const KL_WebStandIn&) = delete;
    KL_WebStandIn& operator=(const KL_WebStandIn&) = delete;

    bool ok() const { return m_ok; }

private:
    void serve()
    {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int client = ::accept(m_fd, nullptr, nullptr);
            if (client < 0)
                continue;
            std::string head;
            char buffer[512];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
                if (n <= 0)
                    break;
                head.append(buffer, static_cast<size_t>(n));
            }
            const int status = m_handler(head.substr(0, head.find("\r\n")));
            const std::string body = "captured";
            const std::string reply = "HTTP/1.1 " + std::to_string(status) +
                                      " X\r\nContent-Length: " + std::to_string(body.size()) +
                                      "\r\nLocation: http://127.0.0.1:81/elsewhere\r\nConnection: close\r\n\r\n" + body;
            ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    Handler m_handler;
    int m_fd = -1;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
