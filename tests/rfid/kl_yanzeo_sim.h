#pragma once
// A simulated Yanzeo SR681 on a pseudo-terminal: reads request frames from
// the master side and answers each one with its reply frames, as the reader
// does. Tests set its tags and faults and read back the frames it received.
#include "rfid/kl_rfid_tag.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class KL_YanzeoSim {
public:
    KL_YanzeoSim();
    ~KL_YanzeoSim();
    KL_YanzeoSim(const KL_YanzeoSim&) = delete;
    KL_YanzeoSim& operator=(const KL_YanzeoSim&) = delete;

    // The device path a reader opens.
    const std::string& slavePath() const { return m_slavePath; }

    // A reply frame: CC FF FF command status n data checksum.
    static std::string frame(unsigned char command, unsigned char status, const KL_ByteString& data);
    // A request frame as the host sends it.
    static std::string request(unsigned char command, unsigned char parameter, const KL_ByteString& data);
    static std::string bytes(std::initializer_list<int> values);

    // Request frames received so far, whole.
    std::vector<std::string> requests() const;
    void clearRequests();

    // Reader state, changed by the tests and by the write command.
    void setTags(const std::vector<KL_ByteString>& epcs);
    std::vector<KL_ByteString> tags() const;
    void setAnswerPing(bool answer) { m_answerPing = answer; }
    // Power query answers this byte instead of the power last set.
    void setPowerReadback(int dbm) { m_powerReadback = dbm; }
    void setSetPowerStatus(int status) { m_setPowerStatus = status; }
    void setSelectStatus(int status) { m_selectStatus = status; }
    void setWriteStatus(int status) { m_writeStatus = status; }
    // Raw reply for a command instead of the simulated one (once per call).
    void setNextReply(unsigned char command, const std::string& raw);

private:
    void run();
    std::string answer(const std::string& request);

    int m_master = -1;
    std::string m_slavePath;
    std::thread m_thread;
    std::atomic<bool> m_quit{false};

    mutable std::mutex m_lock;
    std::vector<std::string> m_requests;
    std::vector<KL_ByteString> m_tags;
    std::vector<std::pair<unsigned char, std::string>> m_nextReplies;
    KL_ByteString m_selected;
    std::atomic<bool> m_answerPing{true};
    std::atomic<int> m_power{26};
    std::atomic<int> m_powerReadback{-1};
    std::atomic<int> m_setPowerStatus{0};
    std::atomic<int> m_selectStatus{0};
    std::atomic<int> m_writeStatus{0};
};
