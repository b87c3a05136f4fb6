#pragma once

// A umockdev test bed with Velk devices of our own: libusb sees only the test
// bed's sysfs and device nodes; the Velk device's side of the USB device file
// system (control, bulk, reap and discard of URBs) is played by the ioctl
// handler of velk_usb_device.
//
// Runs with umockdev's preload library (see usb.cmake); without it the
// fixture refuses to start rather than reach the machine's own USB devices.

#include "TestFiles.h"
#include "serial_request.h"
#include "velklib/os/linux/usb_libusb.h"

#include <gtest/gtest.h>

#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint16_t test_vendor = 0x4242; // the vendor id setting of these tests

uint32_t Word(const uint8_t* at) {
    return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
}

void PutWord(std::vector<uint8_t>& bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char digits[3];
    for (uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        text += digits;
    }
    return text;
}

// One URB as the device saw it submitted.
struct urb_record {
    int type;
    unsigned endpoint;
    int length;
    std::vector<uint8_t> data; // of an OUT transfer
};

// A Velk device behind the USB device file system: its descriptors, its
// two bulk pipes and its side of the protocol.
class velk_usb_device {
public:
    velk_usb_device(uint16_t vendor, uint16_t product, int bus)
        : vendor_(vendor), product_(product), bus_(bus) {}
    ~velk_usb_device() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        timer_changed_.notify_all();
        if (timer_.joinable())
            timer_.join();
        for (const waiting_urb& w : waiting_)
            umockdev_ioctl_data_unref(w.data);
        for (auto& r : reapable_)
            umockdev_ioctl_data_unref(r);
        if (handler_ != nullptr)
            g_object_unref(handler_);
    }

    std::vector<uint8_t> device_descriptor() const {
        return {0x12,
                0x01,
                0x00,
                0x02,
                0xFF,
                0x00,
                0x00,
                0x40,
                static_cast<uint8_t>(vendor_),
                static_cast<uint8_t>(vendor_ >> 8),
                static_cast<uint8_t>(product_),
                static_cast<uint8_t>(product_ >> 8),
                0x00,
                0x01,
                0x01,
                0x02,
                0x03,
                0x01};
    }
    static std::vector<uint8_t> configuration_descriptor() {
        return {0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x09, 0x04,
                0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00, 0x07, 0x05, 0x82, 0x02,
                0x40, 0x00, 0x00, 0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00};
    }

    std::string devnode() const { return "/dev/bus/usb/" + Three(bus_) + "/001"; }
    std::string syspath() const { return "/sys/devices/usb" + std::to_string(bus_); }

    // Adds the device to the test bed with its ioctl handler.
    void plug_into(UMockdevTestbed* testbed) {
        handler_ = umockdev_ioctl_base_new();
        g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(on_ioctl), this);
        GError* error = nullptr;
        // The handler goes first, so that libusb can open the node as soon as
        // the device appears.
        ASSERT_TRUE(umockdev_testbed_attach_ioctl(testbed, devnode().c_str(), handler_, &error));
        std::vector<uint8_t> descriptors = device_descriptor();
        const auto config = configuration_descriptor();
        descriptors.insert(descriptors.end(), config.begin(), config.end());
        const std::string b = std::to_string(bus_);
        const std::string description =
            "P: /devices/usb" + b + "\n" + "N: bus/usb/" + Three(bus_) + "/001\n" +
            "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n" +
            "E: BUSNUM=" + Three(bus_) + "\nE: DEVNUM=001\n" + "E: DEVNAME=" + devnode() + "\n" +
            "A: busnum=" + b + "\\n\n" + "A: devnum=1\\n\n" + "A: speed=480\\n\n" +
            "A: bConfigurationValue=1\\n\n" + "H: descriptors=" + Hex(descriptors) + "\n";
        ASSERT_TRUE(umockdev_testbed_add_from_string(testbed, description.c_str(), &error))
            << (error != nullptr ? error->message : "");
    }

    // --- what tests set and see ---
    void set_serial(uint32_t serial) {
        std::lock_guard lock(mutex_);
        serial_ = serial;
    }
    void set_silent(bool silent) {
        std::lock_guard lock(mutex_);
        silent_ = silent;
    }
    // From now on an IN transfer gets its reply this long after it came.
    void set_answer_delay(std::chrono::microseconds delay) {
        std::lock_guard lock(mutex_);
        delay_ = delay;
        if (!timer_.joinable())
            timer_ = std::thread([this] { run_timer(); });
    }
    std::vector<urb_record> bulk_urbs() {
        std::lock_guard lock(mutex_);
        return bulk_;
    }
    int configuration() {
        std::lock_guard lock(mutex_);
        return configuration_;
    }
    int claimed() {
        std::lock_guard lock(mutex_);
        return claimed_;
    }
    int discarded() {
        std::lock_guard lock(mutex_);
        return discarded_;
    }

private:
    static std::string Three(int n) {
        char text[8];
        std::snprintf(text, sizeof text, "%03d", n);
        return text;
    }

    static gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        return static_cast<velk_usb_device*>(self)->handle(client) ? TRUE : FALSE;
    }

    bool handle(UMockdevIoctlClient* client) {
        std::lock_guard lock(mutex_);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        switch (umockdev_ioctl_client_get_request(client)) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* caps =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
            // Scatter-gather: libusb sends each transfer as one URB.
            const uint32_t value = USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_ZERO_PACKET |
                                   USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            std::memcpy(caps->data, &value, sizeof value);
            umockdev_ioctl_data_unref(caps);
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        }
        case USBDEVFS_SETCONFIGURATION: {
            UMockdevIoctlData* value = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), nullptr);
            std::memcpy(&configuration_, value->data, sizeof(int));
            umockdev_ioctl_data_unref(value);
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE: {
            const bool claim = umockdev_ioctl_client_get_request(client) == USBDEVFS_CLAIMINTERFACE;
            UMockdevIoctlData* value = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), nullptr);
            int number = 0;
            std::memcpy(&number, value->data, sizeof number);
            umockdev_ioctl_data_unref(value);
            claimed_ = claim ? number : -1;
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        }
        case USBDEVFS_SUBMITURB:
            submit(client, arg);
            return true;
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            if (reapable_.empty()) {
                umockdev_ioctl_client_complete(client, -1, EAGAIN);
                return true;
            }
            UMockdevIoctlData* urb = reapable_.front();
            reapable_.pop_front();
            UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
            umockdev_ioctl_data_set_ptr(slot, 0, urb);
            // The URB goes back to the host with this completion.
            umockdev_ioctl_client_complete(client, 0, 0);
            umockdev_ioctl_data_unref(slot);
            umockdev_ioctl_data_unref(urb);
            return true;
        }
        case USBDEVFS_DISCARDURB: {
            gulong address = 0;
            std::memcpy(&address, arg->data, sizeof address);
            const auto found =
                std::find_if(waiting_.begin(), waiting_.end(),
                             [&](const waiting_urb& w) { return w.data->client_addr == address; });
            if (found == waiting_.end()) {
                umockdev_ioctl_client_complete(client, -1, EINVAL);
                return true;
            }
            UMockdevIoctlData* urb = found->data;
            waiting_.erase(found);
            reinterpret_cast<usbdevfs_urb*>(urb->data)->status = -ENOENT;
            reapable_.push_back(urb);
            ++discarded_;
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        }
        default:
            return false;
        }
    }

    void submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        UMockdevIoctlData* urb_data =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
        UMockdevIoctlData* buffer = nullptr;
        if (urb->buffer_length > 0)
            buffer = umockdev_ioctl_data_resolve(urb_data, G_STRUCT_OFFSET(usbdevfs_urb, buffer),
                                                 static_cast<gsize>(urb->buffer_length), nullptr);
        auto* bytes = static_cast<uint8_t*>(urb->buffer);
        urb->status = 0;
        urb->actual_length = 0;

        if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
            // The setup packet, then room for the data.
            const uint8_t request_type = bytes[0];
            const uint8_t request = bytes[1];
            const uint16_t value = static_cast<uint16_t>(bytes[2] | bytes[3] << 8);
            const uint16_t length = static_cast<uint16_t>(bytes[6] | bytes[7] << 8);
            std::vector<uint8_t> answer;
            if (request_type == 0x80 && request == 6 && value == 0x0100)
                answer = device_descriptor();
            else if (request_type == 0x80 && request == 6 && value == 0x0200)
                answer = configuration_descriptor();
            else
                urb->status = -EPIPE; // stalled
            answer.resize(std::min<size_t>(answer.size(), length));
            std::memcpy(bytes + 8, answer.data(), answer.size());
            urb->actual_length = static_cast<int>(answer.size());
            reapable_.push_back(urb_data);
        } else if (urb->type == USBDEVFS_URB_TYPE_BULK && (urb->endpoint & 0x80) == 0) {
            bulk_.push_back({urb->type, urb->endpoint, urb->buffer_length,
                             std::vector<uint8_t>(bytes, bytes + urb->buffer_length)});
            urb->actual_length = urb->buffer_length;
            reapable_.push_back(urb_data);
            take_request(bytes, urb->buffer_length);
        } else if (urb->type == USBDEVFS_URB_TYPE_BULK) {
            bulk_.push_back({urb->type, urb->endpoint, urb->buffer_length, {}});
            waiting_.push_back({urb_data, ++urb_count_});
            if (delay_.count() > 0) {
                due_.push_back({std::chrono::steady_clock::now() + delay_, urb_count_});
                timer_changed_.notify_all();
            } else {
                answer_waiting();
            }
        } else {
            urb->status = -EINVAL;
            reapable_.push_back(urb_data);
        }
        if (buffer != nullptr)
            umockdev_ioctl_data_unref(buffer);
        umockdev_ioctl_client_complete(client, 0, 0);
    }

    // A 20-byte request with its checksum gets its reply queued.
    void take_request(const uint8_t* m, int size) {
        if (size != 20 || m[4] != 5 || m[6] != 4)
            return;
        uint8_t sum = 0;
        for (int i = 4; i < 19; ++i)
            sum = static_cast<uint8_t>(sum + m[i]);
        if (sum != m[19] || silent_)
            return;
        const uint32_t command = Word(m + 8);
        std::vector<uint8_t> data;
        if (command == 1)
            PutWord(data, serial_);
        else if (command == 2)
            for (uint32_t w : {0x00010004u, 0x1B00C0DEu, 0x00020007u, 0x2F00C0DEu, 0x3Fu})
                PutWord(data, w);
        std::vector<uint8_t> reply;
        PutWord(reply, static_cast<uint32_t>(data.size()));
        PutWord(reply, command);
        PutWord(reply, 0);
        PutWord(reply, 0);
        reply.insert(reply.end(), data.begin(), data.end());
        replies_.push_back(std::move(reply));
        if (delay_.count() == 0)
            answer_waiting();
    }

    void answer(UMockdevIoctlData* urb_data) {
        auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
        const std::vector<uint8_t>& reply = replies_.front();
        const size_t n = std::min<size_t>(reply.size(), static_cast<size_t>(urb->buffer_length));
        std::memcpy(urb->buffer, reply.data(), n);
        urb->actual_length = static_cast<int>(n);
        replies_.pop_front();
        reapable_.push_back(urb_data);
    }

    void answer_waiting() {
        while (!waiting_.empty() && !replies_.empty()) {
            UMockdevIoctlData* urb_data = waiting_.front().data;
            waiting_.pop_front();
            answer(urb_data);
        }
    }

    // Answers each delayed IN transfer when its time comes; the reply of one
    // discarded before then is dropped, as the device would drop it.
    void run_timer() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (due_.empty()) {
                timer_changed_.wait(lock);
                continue;
            }
            const auto [when, id] = due_.front();
            if (timer_changed_.wait_until(lock, when) != std::cv_status::timeout)
                continue;
            due_.pop_front();
            const auto found =
                std::find_if(waiting_.begin(), waiting_.end(),
                             [want = id](const waiting_urb& w) { return w.id == want; });
            if (replies_.empty())
                continue;
            if (found == waiting_.end()) {
                replies_.pop_front();
                continue;
            }
            UMockdevIoctlData* urb_data = found->data;
            waiting_.erase(found);
            answer(urb_data);
        }
    }

    uint16_t vendor_;
    uint16_t product_;
    int bus_;
    UMockdevIoctlBase* handler_ = nullptr;
    std::mutex mutex_;
    uint32_t serial_ = 0x00C0FFEE;
    bool silent_ = false;
    int configuration_ = 0;
    int claimed_ = -1;
    int discarded_ = 0;
    struct waiting_urb {
        UMockdevIoctlData* data;
        uint64_t id; // addresses come back; ids do not
    };
    std::deque<waiting_urb> waiting_; // IN URBs without data yet
    uint64_t urb_count_ = 0;
    std::chrono::microseconds delay_{0};
    std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>> due_;
    std::condition_variable timer_changed_;
    std::thread timer_;
    bool stopping_ = false;
    std::deque<UMockdevIoctlData*> reapable_; // URBs the host may reap
    std::deque<std::vector<uint8_t>> replies_;
    std::vector<urb_record> bulk_;
};

class UmockdevBedTest : public ::testing::Test {
protected:
    void SetUp() override {
        testbed = umockdev_testbed_new();
        ASSERT_NE(testbed, nullptr);
        // Only a test bed in place of the machine's sysfs and /dev keeps
        // libusb away from real devices.
        ASSERT_TRUE(umockdev_in_mock_environment())
            << "run under umockdev's preload library (LD_PRELOAD=libumockdev-preload.so.0)";
        dir = std::make_unique<TTempDir>();
        folder = dir->Path();
        std::ofstream(folder / "nvupdater.ini") << "[settings]\nUsbVendorId = 0x4242\n";
        setenv("NVUPDATER_CONFIG", (folder / "nvupdater.ini").c_str(), 1);
    }
    void TearDown() override {
        velk_linux_usb::shutdown();
        devices.clear();
        if (testbed != nullptr)
            g_object_unref(testbed);
        unsetenv("NVUPDATER_CONFIG");
        dir.reset();
    }

    velk_usb_device& Plug(uint16_t vendor, uint16_t product, int bus) {
        devices.push_back(std::make_unique<velk_usb_device>(vendor, product, bus));
        devices.back()->plug_into(testbed);
        return *devices.back();
    }

    UMockdevTestbed* testbed = nullptr;
    std::vector<std::unique_ptr<velk_usb_device>> devices;
    std::unique_ptr<TTempDir> dir;
    fs::path folder;
};

} // namespace
