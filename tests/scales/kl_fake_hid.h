/*
 * Stands in for USB hardware behind the static USB_HID interface. A test attaches devices by
 * vendor and product id and scripts them; the scale then opens one by the same ids and gets a
 * handle that pops one queued report per read and logs each successful write, with an optional
 * callback to answer it. One mutex, shared by the backend and its open handles, guards the
 * devices, so once a scale may be reading, a test has to go through the locking methods instead of
 * touching a device directly.
 */
#pragma once
// A HID library with scripted devices, put in place of hidapi for the life of
// the object: each device replays the input reports queued for it and
// records the output reports written to it.
#include "scales/kl_usb_hid.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class KL_FakeHid : public KL_HidBackend {
public:
    struct Device {
        USB_HID_DEVICE ids;
        std::deque<std::string> reports;
        std::vector<std::string> written;
        bool opens = true;
        bool readFails = false;
        bool writeFails = false;
        // Called with each output report, the lock held; may queue reports.
        std::function<void(Device&, const std::string&)> onWrite;
    };

    KL_FakeHid()
    {
        // The device list and the flag are static and would carry over from one test to the next,
        // so they are reset here and again in the destructor.
        USB_HID::m_devices.clear();
        USB_HID::m_enumerateFlag = false;
        USB_HID::setBackend(this);
    }
    ~KL_FakeHid() override
    {
        // Detached first, so that USB_HID does not keep a pointer to an object being destroyed.
        USB_HID::setBackend(nullptr);
        USB_HID::m_devices.clear();
        USB_HID::m_enumerateFlag = false;
    }

    std::shared_ptr<Device> attach(std::uint16_t vendorId, std::uint16_t productId)
    {
        std::lock_guard<std::mutex> lock(*m_mutex);
        auto device = std::make_shared<Device>();
        device->ids.vendorId = vendorId;
        device->ids.productId = productId;
        m_devices.push_back(device);
        return device;
    }
    // Changes a device while the scale may be reading it.
    void change(const std::shared_ptr<Device>& device, const std::function<void(Device&)>& edit)
    {
        std::lock_guard<std::mutex> lock(*m_mutex);
        edit(*device);
    }
    std::vector<std::string> written(const std::shared_ptr<Device>& device) const
    {
        std::lock_guard<std::mutex> lock(*m_mutex);
        return device->written;
    }
    bool drained(const std::shared_ptr<Device>& device) const
    {
        std::lock_guard<std::mutex> lock(*m_mutex);
        return device->reports.empty();
    }
    int exits() const { return m_exits; }

    std::vector<USB_HID_DEVICE> enumerate() override
    {
        std::lock_guard<std::mutex> lock(*m_mutex);
        std::vector<USB_HID_DEVICE> all;
        for (const auto& d : m_devices)
            all.push_back(d->ids);
        return all;
    }
    std::unique_ptr<KL_HidDevice> open(std::uint16_t vendorId, std::uint16_t productId) override
    {
        std::lock_guard<std::mutex> lock(*m_mutex);
        // The first device with matching ids decides: if its opens flag is false the result is
        // null, even when a second device has the same ids.
        for (const auto& d : m_devices) {
            if (d->ids.vendorId == vendorId && d->ids.productId == productId)
                return d->opens ? std::make_unique<Opened>(d, m_mutex) : nullptr;
        }
        return nullptr;
    }
    void exit() override { ++m_exits; }

private:
    class Opened : public KL_HidDevice {
    public:
        Opened(std::shared_ptr<Device> device, std::shared_ptr<std::mutex> mutex)
            : m_device(std::move(device)), m_mutex(std::move(mutex))
        {
        }
        bool setNonblocking() override { return true; }
        int read(unsigned char* data, std::size_t length) override
        {
            std::lock_guard<std::mutex> lock(*m_mutex);
            if (m_device->readFails)
                return -1;
            // As in hidapi's nonblocking mode, 0 means no report yet, while -1 means failure.
            if (m_device->reports.empty())
                return 0;
            // A report is consumed whole: with length 8 and a queued report of 10 bytes, 8 are
            // copied and the last 2 are lost to the next read.
            const std::string report = m_device->reports.front();
            m_device->reports.pop_front();
            const std::size_t n = std::min(length, report.size());
            std::copy(report.begin(), report.begin() + static_cast<long>(n), data);
            return static_cast<int>(n);
        }
        int write(const unsigned char* data, std::size_t length) override
        {
            std::lock_guard<std::mutex> lock(*m_mutex);
            if (m_device->writeFails)
                return -1;
            const std::string report(reinterpret_cast<const char*>(data), length);
            m_device->written.push_back(report);
            // The mutex is not recursive, so the callback must work on the device it is given;
            // calling attach(), change(), written() or drained() from it would deadlock.
            if (m_device->onWrite)
                m_device->onWrite(*m_device, report);
            return static_cast<int>(length);
        }
        std::string error() override { return "device gone"; }

    private:
        std::shared_ptr<Device> m_device;
        std::shared_ptr<std::mutex> m_mutex;
    };

    // Shared ownership lets a handle that outlives the backend still lock it.
    std::shared_ptr<std::mutex> m_mutex = std::make_shared<std::mutex>();
    std::vector<std::shared_ptr<Device>> m_devices;
    std::atomic<int> m_exits{0};
};
