#pragma once
// A pseudo-terminal pair in raw mode, for tests of serial devices: the code
// under test opens path(), the test plays the device on the master side. The
// test keeps the slave open too, so the line survives the code closing and
// reopening it.
#include <chrono>
#include <pty.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <termios.h>
#include <unistd.h>

class KL_Pty {
public:
    KL_Pty()
    {
        termios raw{};
        cfmakeraw(&raw);
        char name[256] = {0};
        if (::openpty(&m_master, &m_slave, name, &raw, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        m_path = name;
    }
    ~KL_Pty()
    {
        hangUp();
        if (m_slave >= 0)
            ::close(m_slave);
    }
    KL_Pty(const KL_Pty&) = delete;
    KL_Pty& operator=(const KL_Pty&) = delete;

    const std::string& path() const { return m_path; }
    int master() const { return m_master; }
    int slave() const { return m_slave; }

    // Writes the bytes as the device.
    bool write(const std::string& bytes) const
    {
        return m_master >= 0 && ::write(m_master, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

    // What the code under test wrote within the wait (all that is there once
    // the line stays quiet for the wait).
    std::string read(std::chrono::milliseconds wait = std::chrono::milliseconds(200)) const
    {
        std::string got;
        pollfd p{m_master, POLLIN, 0};
        while (m_master >= 0 && ::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
            char buffer[256];
            const ssize_t n = ::read(m_master, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

    // The device goes away: the code under test sees the line hang up.
    void hangUp()
    {
        if (m_master >= 0)
            ::close(m_master);
        m_master = -1;
    }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
};
