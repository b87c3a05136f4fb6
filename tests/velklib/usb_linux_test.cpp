// The USB access core on the linux backend: the driver's requests carried by
// libusb, against Velk devices scripted in a umockdev test bed
// (umockdev_bed.h).

#include "umockdev_bed.h"
#include "velklib/UsbProtocol.h"
#include "velklib/os/linux/usb_libusb.h"
#include "velklib/os/os_services.h"
#include "velklib/usb_core.h"
#include "velklib/usb_link.h"

#include <gtest/gtest.h>

#include <libusb.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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

// How often libusb was asked for its device list.
std::atomic<int> device_lists{0};

} // namespace

// Stands in for libusb's own, to count the calls; the carrier links to this one.
extern "C" ssize_t libusb_get_device_list(libusb_context* context, libusb_device*** list) {
    using list_function = ssize_t (*)(libusb_context*, libusb_device***);
    static const auto real =
        reinterpret_cast<list_function>(dlsym(RTLD_NEXT, "libusb_get_device_list"));
    ++device_lists;
    return real(context, list);
}

namespace {

class UsbLinuxTest : public UmockdevBedTest {};

} // namespace

TEST(UsbLinuxErrors, LibusbErrorsAndTransferStatusesMapOntoLastErrors) {
    using velk_linux_usb::error_of;
    using velk_linux_usb::error_of_status;
    EXPECT_EQ(error_of(LIBUSB_SUCCESS), 0u);
    EXPECT_EQ(error_of(LIBUSB_ERROR_IO), 31u);
    EXPECT_EQ(error_of(LIBUSB_ERROR_INVALID_PARAM), 87u);
    EXPECT_EQ(error_of(LIBUSB_ERROR_ACCESS), 5u);
    EXPECT_EQ(error_of(LIBUSB_ERROR_NO_DEVICE), 1167u);
    EXPECT_EQ(error_of(LIBUSB_ERROR_NOT_FOUND), 2u);
    EXPECT_EQ(error_of(LIBUSB_ERROR_BUSY), 32u);
    EXPECT_EQ(error_of(LIBUSB_ERROR_TIMEOUT), 121u);
    EXPECT_EQ(error_of(LIBUSB_ERROR_OVERFLOW), 122u);
    EXPECT_EQ(error_of(LIBUSB_ERROR_PIPE), 31u);
    EXPECT_EQ(error_of(LIBUSB_ERROR_INTERRUPTED), 995u);
    EXPECT_EQ(error_of(LIBUSB_ERROR_NO_MEM), 8u);
    EXPECT_EQ(error_of(LIBUSB_ERROR_NOT_SUPPORTED), 50u);
    EXPECT_EQ(error_of(LIBUSB_ERROR_OTHER), 31u);
    EXPECT_EQ(error_of_status(LIBUSB_TRANSFER_COMPLETED), 0u);
    EXPECT_EQ(error_of_status(LIBUSB_TRANSFER_ERROR), 31u);
    EXPECT_EQ(error_of_status(LIBUSB_TRANSFER_TIMED_OUT), 121u);
    EXPECT_EQ(error_of_status(LIBUSB_TRANSFER_CANCELLED), 995u);
    EXPECT_EQ(error_of_status(LIBUSB_TRANSFER_STALL), 31u);
    EXPECT_EQ(error_of_status(LIBUSB_TRANSFER_NO_DEVICE), 1167u);
    EXPECT_EQ(error_of_status(LIBUSB_TRANSFER_OVERFLOW), 122u);
}

TEST_F(UsbLinuxTest, ScanListsOnlyTheVelkDeviceWithItsDescriptors) {
    Plug(test_vendor, 0x0002, 1);
    Plug(test_vendor, 0x0003, 2); // another product of the maker
    Plug(0x1209, 0x0002, 3);      // another maker's vendor id
    velk::usb_core core;
    core.find_buses();
    EXPECT_EQ(core.find_devices(test_vendor, 0x0002), 1);
    const velk::usb_device* device = core.buses()->devices;
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->next, nullptr);
    EXPECT_EQ(device->file_name, "\\\\.\\velkusb-0001--0x4242-0x0002");
    ASSERT_EQ(device->configurations.size(), 1u);
    const auto& setting = device->configurations[0].interfaces.at(0).altsettings.at(0);
    ASSERT_EQ(setting.endpoints.size(), 2u);
    EXPECT_EQ(setting.endpoints[0].bEndpointAddress, 0x82);

    // The driver shows no other device.
    EXPECT_EQ(velk_os().open_device("\\\\.\\velkusb-0002", 0, VELK_OS_OPEN_OVERLAPPED),
              VELK_OS_INVALID_HANDLE);
    EXPECT_EQ(velk_os().get_last_error(), static_cast<uint32_t>(VELK_OS_ERROR_FILE_NOT_FOUND));
}

TEST_F(UsbLinuxTest, LinkExchangesARequestAndItsReply) {
    velk_usb_device& device = Plug(test_vendor, 0x0002, 1);
    device.set_serial(0x12345678);
    velk::usb_link link;
    ASSERT_EQ(link.open(test_vendor, 0x0002), 1);
    EXPECT_EQ(device.configuration(), 1);
    EXPECT_EQ(device.claimed(), 0);

    const auto request = SerialRequest();
    uint32_t count = 0;
    ASSERT_EQ(link.write(request.data(), 20, &count, 1000), 1u);
    EXPECT_EQ(count, 20u);
    uint8_t reply[2100] = {};
    ASSERT_EQ(link.read(reply, sizeof reply, &count, 1000), 1u);
    EXPECT_EQ(count, 20u);
    EXPECT_EQ(Word(reply + 16), 0x12345678u);

    const auto urbs = device.bulk_urbs();
    ASSERT_EQ(urbs.size(), 2u);
    EXPECT_EQ(urbs[0].endpoint, 0x02u);
    EXPECT_EQ(urbs[0].length, 20);
    EXPECT_EQ(urbs[0].data, request);
    EXPECT_EQ(urbs[1].endpoint, 0x82u);
    EXPECT_EQ(urbs[1].length, 65536);
    link.close();
    EXPECT_EQ(device.claimed(), -1);
}

TEST_F(UsbLinuxTest, WriteOfSixtyFourBytesIsFollowedByAZeroLengthPacket) {
    velk_usb_device& device = Plug(test_vendor, 0x0002, 1);
    velk::usb_link link;
    ASSERT_EQ(link.open(test_vendor, 0x0002), 1);
    uint8_t block[64] = {};
    uint32_t count = 0;
    ASSERT_EQ(link.write(block, 64, &count, 1000), 1u);
    EXPECT_EQ(count, 64u);
    const auto urbs = device.bulk_urbs();
    ASSERT_EQ(urbs.size(), 2u);
    EXPECT_EQ(urbs[0].length, 64);
    EXPECT_EQ(urbs[1].length, 0);
    EXPECT_EQ(urbs[1].endpoint, 0x02u);
}

TEST_F(UsbLinuxTest, UnansweredReadIsDiscardedAfterItsTimeoutAndTheLinkGoesOn) {
    velk_usb_device& device = Plug(test_vendor, 0x0002, 1);
    device.set_silent(true);
    velk::usb_link link;
    ASSERT_EQ(link.open(test_vendor, 0x0002), 1);
    const auto request = SerialRequest();
    uint32_t count = 0;
    ASSERT_EQ(link.write(request.data(), 20, &count, 1000), 1u);
    uint8_t reply[64];
    count = 99;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(link.read(reply, sizeof reply, &count, 200), 0u);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(count, 0u);
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 5s);
    EXPECT_EQ(device.discarded(), 1);

    device.set_silent(false);
    ASSERT_EQ(link.write(request.data(), 20, &count, 1000), 1u);
    EXPECT_EQ(link.read(reply, sizeof reply, &count, 1000), 1u);
    EXPECT_EQ(count, 20u);
}

TEST_F(UsbLinuxTest, TwoVelkDevicesAreNumberedByBusAndTheLinkHoldsTheLater) {
    velk_usb_device& first = Plug(test_vendor, 0x0002, 1);
    velk_usb_device& second = Plug(test_vendor, 0x0002, 2);
    velk::usb_link link;
    ASSERT_EQ(link.open(test_vendor, 0x0002), 1);
    ASSERT_NE(link.device_handle(), nullptr);
    EXPECT_EQ(link.device_handle()->device->file_name, "\\\\.\\velkusb-0002--0x4242-0x0002");
    EXPECT_EQ(first.claimed(), -1); // claimed, then released when closed
    EXPECT_EQ(first.configuration(), 1);
    EXPECT_EQ(second.claimed(), 0);
}

TEST_F(UsbLinuxTest, DeviceProtocolThroughTheLibrarysLink) {
    velk_usb_device& device = Plug(test_vendor, 0x0002, 1);
    device.set_serial(0xCAFEF00D);
    ASSERT_EQ(velk::usb_velk_open(), 1);
    EXPECT_EQ(velk::usb_velk_reset(), 0);
    uint32_t serial = 0;
    EXPECT_EQ(velk::usb_velk_serial(&serial), 1);
    EXPECT_EQ(serial, 0xCAFEF00Du);
    velk_version_info info{};
    EXPECT_EQ(velk::usb_velk_version(&info), 1);
    EXPECT_EQ(info.firmware_version, 0x00020007u);
    EXPECT_EQ(info.lock_bits, 0x3Fu);
    velk::usb_velk_close();
}

TEST_F(UsbLinuxTest, HandlesOutliveTheCarriersShutdownAndFailCleanly) {
    Plug(test_vendor, 0x0002, 1);
    velk::usb_link link;
    ASSERT_EQ(link.open(test_vendor, 0x0002), 1);
    velk_linux_usb::shutdown();
    const auto request = SerialRequest();
    uint32_t count = 5;
    EXPECT_EQ(link.write(request.data(), 20, &count, 1000), 0u);
    EXPECT_EQ(count, 0u);
    link.close();
}

TEST_F(UsbLinuxTest, WithoutVelkDevicesEveryNameFails) {
    Plug(test_vendor, 0x0007, 1);
    velk::usb_link link;
    EXPECT_EQ(link.open(test_vendor, 0x0002), 0);
    EXPECT_EQ(link.device_handle(), nullptr);
}

// Scans until `count` devices are listed (libusb learns of hot-plugging from
// its monitor, a moment later) or 5 s have passed; the listed file names.
static std::vector<std::string> ScanUntil(velk::usb_core& core, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::vector<std::string> listed;
    do {
        core.find_devices(test_vendor, 0x0002);
        listed.clear();
        for (const velk::usb_device* d = core.buses()->devices; d != nullptr; d = d->next)
            listed.push_back(d->file_name);
        if (listed.size() == count)
            break;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return listed;
}

TEST_F(UsbLinuxTest, UnpluggedDeviceGivesUpItsNumber) {
    velk_usb_device& first = Plug(test_vendor, 0x0002, 1);
    Plug(test_vendor, 0x0002, 2);
    velk::usb_link link;
    ASSERT_EQ(link.open(test_vendor, 0x0002), 1);
    EXPECT_EQ(link.device_handle()->device->file_name, "\\\\.\\velkusb-0002--0x4242-0x0002");
    link.close();

    umockdev_testbed_uevent(testbed, first.syspath().c_str(), "remove");
    umockdev_testbed_remove_device(testbed, first.syspath().c_str());
    velk::usb_core core;
    core.find_buses();
    // The device left keeps its number.
    EXPECT_EQ(ScanUntil(core, 1), std::vector<std::string>{"\\\\.\\velkusb-0002--0x4242-0x0002"});

    // A device attached later takes the lowest free number; the scan lists it first.
    Plug(test_vendor, 0x0002, 3);
    EXPECT_EQ(ScanUntil(core, 2), (std::vector<std::string>{"\\\\.\\velkusb-0001--0x4242-0x0002",
                                                            "\\\\.\\velkusb-0002--0x4242-0x0002"}));
}

TEST_F(UsbLinuxTest, ReadAnsweredAroundItsTimeoutEndsWithTheReplyOrATimeout) {
    velk_usb_device& device = Plug(test_vendor, 0x0002, 1);
    velk::usb_link link;
    ASSERT_EQ(link.open(test_vendor, 0x0002), 1);
    const auto request = SerialRequest();
    int replies = 0;
    int timeouts = 0;
    // The answer time sweeps from 8.5 to 11.5 ms across the read's 10 ms.
    for (int round = 0; round < 300; ++round) {
        device.set_answer_delay(8500us + round * 10us);
        device.set_serial(static_cast<uint32_t>(round));
        uint32_t count = 0;
        ASSERT_EQ(link.write(request.data(), 20, &count, 1000), 1u) << "round " << round;
        uint8_t reply[64] = {};
        const int result = link.core().bulk_read(link.device_handle(), velk::usb_link::in_endpoint,
                                                 reply, sizeof reply, 10);
        if (result == velk::usb_error_timeout) {
            ++timeouts;
            continue;
        }
        ASSERT_EQ(result, 20) << "round " << round;
        EXPECT_EQ(Word(reply + 16), static_cast<uint32_t>(round));
        ++replies;
    }
    RecordProperty("replies", replies);
    RecordProperty("timeouts", timeouts);
}

TEST_F(UsbLinuxTest, ReadWithNoTimeTakesTheAnswerAlreadyThere) {
    velk_usb_device& device = Plug(test_vendor, 0x0002, 1);
    velk::usb_link link;
    ASSERT_EQ(link.open(test_vendor, 0x0002), 1);
    const auto request = SerialRequest();
    for (uint32_t round = 0; round < 20; ++round) {
        device.set_serial(round);
        uint32_t count = 0;
        ASSERT_EQ(link.write(request.data(), 20, &count, 1000), 1u);
        uint8_t reply[64] = {};
        count = 99;
        ASSERT_EQ(link.read(reply, sizeof reply, &count, 0), 1u) << "round " << round;
        EXPECT_EQ(count, 20u);
        EXPECT_EQ(Word(reply + 16), round);
    }
}

TEST_F(UsbLinuxTest, AScanListsTheBusOnceNotAtEveryName) {
    struct scan_case {
        const char* attached;
        int devices;
        int most_lists; // the scan, then the descriptor reads of the new devices
    };
    const scan_case cases[] = {{"no device", 0, 1}, {"two Velk devices", 2, 3}};
    for (const scan_case& c : cases) {
        SCOPED_TRACE(c.attached);
        for (int bus = 1; bus <= c.devices; ++bus)
            Plug(test_vendor, 0x0002, bus);
        velk::usb_core core;
        core.find_buses();
        device_lists = 0;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(core.find_devices(test_vendor, 0x0002), c.devices);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LE(device_lists.load(), c.most_lists);
        EXPECT_GE(device_lists.load(), 1);
        RecordProperty(
            std::string("scan_us_") + std::to_string(c.devices),
            static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    }
}
