// The USB access core on the linux backend: the driver's requests carried by
// libusb, against Velk devices scripted in a umockdev test bed
// (umockdev_bed.h).

#include "umockdev_bed.h"
#include "velklib/UsbProtocol.h"
#include "velklib/os/linux/usb_libusb.h"
#include "velklib/os/os_services.h"
#include "velklib/usb_core.h"
#include "velklib/usb_link.h"
#include "velklib/velk_library.h"

#include <gtest/gtest.h>

#include <libusb.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
// Turns of event handling, begun and ended, as libusb was asked for them.
std::atomic<uint64_t> handling_begun{0};
std::atomic<uint64_t> handling_ended{0};

// The test bed's device nodes always poll ready, so libusb never waits in a
// turn here. While long turns are on, a turn of the carrier's event thread
// first waits as libusb would with nothing to report: until it is
// interrupted, or for 5 s.
struct long_turn_state {
    std::mutex mutex;
    std::condition_variable woken;
    bool on = false;
    bool interrupted = false;
};
long_turn_state long_turns;

void SetLongTurns(bool on) {
    {
        std::lock_guard lock(long_turns.mutex);
        long_turns.on = on;
        long_turns.interrupted = false;
    }
    long_turns.woken.notify_all();
}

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

// While armed, no std::thread starts, as when the process has no room for
// another thread; the C libraries' own thread starts go on.
std::atomic<bool> thread_starts_armed{false};
std::atomic<int> thread_starts_refused{0};

bool StartedByStdThread(void* (*routine)(void*)) {
    Dl_info info{};
    return dladdr(reinterpret_cast<void*>(routine), &info) != 0 && info.dli_fname != nullptr &&
           std::strstr(info.dli_fname, "libstdc++") != nullptr;
}

} // namespace

// Stands in for the C library's, to refuse std::thread starts while armed.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*routine)(void*), void* argument) noexcept {
    using create_function =
        int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) noexcept;
    static const auto real = reinterpret_cast<create_function>(dlsym(RTLD_NEXT, "pthread_create"));
    if (thread_starts_armed.load() && StartedByStdThread(routine)) {
        ++thread_starts_refused;
        return EAGAIN;
    }
    return real(thread, attributes, routine, argument);
}

// Stand in for libusb's own: the turns are counted, and a turn may wait long.
extern "C" int libusb_handle_events_timeout_completed(libusb_context* context, timeval* tv,
                                                      int* completed) {
    using handle_function = int (*)(libusb_context*, timeval*, int*);
    static const auto real = reinterpret_cast<handle_function>(
        dlsym(RTLD_NEXT, "libusb_handle_events_timeout_completed"));
    ++handling_begun;
    // The carrier's own turns are the ones of under a second.
    if (tv != nullptr && tv->tv_sec == 0) {
        std::unique_lock lock(long_turns.mutex);
        if (long_turns.on) {
            long_turns.woken.wait_for(lock, std::chrono::seconds(5),
                                      [] { return long_turns.interrupted || !long_turns.on; });
            long_turns.interrupted = false;
        }
    }
    const int result = real(context, tv, completed);
    ++handling_ended;
    return result;
}

// Stands in for libusb's own, to end a long turn as libusb's interrupt ends its wait.
extern "C" void libusb_interrupt_event_handler(libusb_context* context) {
    using interrupt_function = void (*)(libusb_context*);
    static const auto real =
        reinterpret_cast<interrupt_function>(dlsym(RTLD_NEXT, "libusb_interrupt_event_handler"));
    real(context);
    {
        std::lock_guard lock(long_turns.mutex);
        long_turns.interrupted = true;
    }
    long_turns.woken.notify_all();
}

namespace {

class UsbLinuxTest : public UmockdevBedTest {
protected:
    // Ends the child process of a death test with `code`, its test bed gone.
    [[noreturn]] void Leave(int code, const std::string& why) {
        std::fprintf(stderr, "%s\n", why.c_str());
        devices.clear();
        g_object_unref(testbed);
        testbed = nullptr;
        dir.reset();
        std::_Exit(code);
    }
};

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

// --- the carrier's event thread and the callers that wait on it ---

namespace {

// Completions as a caller's thread may take them: each is held up this long
// before its result is stored, as if that thread were put aside right there.
struct held_completions {
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    std::chrono::milliseconds hold{0};
};
held_completions held;

void HeldComplete(velk_os_overlapped* overlapped, uint32_t error, uint32_t bytes) {
    std::chrono::milliseconds hold{};
    {
        std::lock_guard lock(held.mutex);
        ++held.entered;
        hold = held.hold;
    }
    held.changed.notify_all();
    std::this_thread::sleep_for(hold);
    std::atomic_ref<uintptr_t>(overlapped->internal_high).store(bytes, std::memory_order_relaxed);
    std::atomic_ref<uintptr_t>(overlapped->internal).store(error, std::memory_order_release);
}

bool Stored(velk_os_overlapped& overlapped) {
    return std::atomic_ref<uintptr_t>(overlapped.internal).load(std::memory_order_acquire) !=
           VELK_OS_ERROR_IO_PENDING;
}

// Bulk requests put straight to the carrier, on device files of its own.
class UsbCarrierTest : public UsbLinuxTest {
protected:
    void SetUp() override {
        UsbLinuxTest::SetUp();
        std::lock_guard lock(held.mutex);
        held.entered = 0;
        held.hold = 200ms;
    }
    void TearDown() override {
        // A request still in flight is cancelled by the close; short turns
        // again, so that the close need not wait out a long one.
        SetLongTurns(false);
        velk_linux_usb::settle();
        files.clear();
        UsbLinuxTest::TearDown();
    }

    velk_linux_usb::device_file* Open(int number) {
        char name[32];
        std::snprintf(name, sizeof name, "\\\\.\\velkusb-%04d", number);
        uint32_t error = 0;
        velk_linux_usb::file_ptr file = velk_linux_usb::open(name, error);
        if (file == nullptr)
            return nullptr;
        files.push_back(std::move(file));
        return files.back().get();
    }

    // The serial-number request, written and ended.
    static bool Ask(velk_linux_usb::device_file* file) {
        auto request = SerialRequest();
        const auto wire = velk::usb_encode_bulk({velk::usb_link::out_endpoint}).to_wire();
        uint32_t count = 0;
        uint32_t error = 0;
        return velk_linux_usb::control(file, velk::usb_ioctl_bulk_write, wire.data(), wire.size(),
                                       request.data(), static_cast<uint32_t>(request.size()),
                                       &count, nullptr, nullptr, error) &&
               count == request.size();
    }

    // A read of the reply into slot `n`, ended through HeldComplete.
    void StartRead(velk_linux_usb::device_file* file, size_t n) {
        const auto wire = velk::usb_encode_bulk({velk::usb_link::in_endpoint}).to_wire();
        uint32_t error = 0;
        EXPECT_FALSE(velk_linux_usb::control(file, velk::usb_ioctl_bulk_read, wire.data(),
                                             wire.size(), replies[n], sizeof replies[n], nullptr,
                                             &records[n], HeldComplete, error));
        EXPECT_EQ(error, static_cast<uint32_t>(VELK_OS_ERROR_IO_PENDING));
    }

    static bool Entered(int count) {
        std::unique_lock lock(held.mutex);
        return held.changed.wait_for(lock, 5s, [count] { return held.entered >= count; });
    }

    std::vector<velk_linux_usb::file_ptr> files;
    // Closed files have ended every request on them: these outlive the files.
    velk_os_overlapped records[2] = {};
    uint8_t replies[2][64] = {};
};

} // namespace

TEST_F(UsbCarrierTest, SettleReturnsOnlyOnceAnAnswerBeingCompletedIsStored) {
    Plug(test_vendor, 0x0002, 1);
    velk_linux_usb::device_file* file = Open(1);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(Ask(file));
    StartRead(file, 0);
    // The event thread has the answer and is storing its result.
    ASSERT_TRUE(Entered(1));
    velk_linux_usb::settle();
    EXPECT_TRUE(Stored(records[0])) << "settle() came back before the answer's result was stored";
}

TEST_F(UsbCarrierTest, SettleReturnsOnlyOnceTheTurnBegunAfterItHasEnded) {
    Plug(test_vendor, 0x0002, 1);
    Plug(test_vendor, 0x0002, 2);
    // A turn reaps the files in the order they were opened: the later one
    // first, so that the turn held up by the busy one has passed it by.
    velk_linux_usb::device_file* later = Open(2);
    velk_linux_usb::device_file* busy = Open(1);
    ASSERT_NE(later, nullptr);
    ASSERT_NE(busy, nullptr);
    ASSERT_TRUE(Ask(later));
    ASSERT_TRUE(Ask(busy));
    StartRead(busy, 0);
    ASSERT_TRUE(Entered(1));
    // The later answer comes while the event thread is busy with the first:
    // the next turn takes it in, and settle() must wait for that turn to end,
    // not only to begin.
    StartRead(later, 1);
    velk_linux_usb::settle();
    EXPECT_TRUE(Stored(records[1])) << "settle() came back before the later answer was stored";
}

TEST_F(UsbCarrierTest, SettleWakesTheEventThreadOutOfItsWait) {
    velk_usb_device& device = Plug(test_vendor, 0x0002, 1);
    device.set_silent(true);
    velk_linux_usb::device_file* file = Open(1);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(Ask(file));
    StartRead(file, 0); // never answered
    SetLongTurns(true);
    const uint64_t before = handling_begun.load();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (handling_begun.load() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    // The event thread is now in a wait that nothing the device does ends.
    const uint64_t waiting = handling_begun.load();
    ASSERT_GT(waiting, before);
    velk_linux_usb::settle();
    EXPECT_GE(handling_ended.load(), waiting + 1)
        << "settle() came back without a turn of event handling begun after it";
    EXPECT_FALSE(Stored(records[0]));
}

TEST_F(UsbLinuxTest, ResultPolledWhileTheAnswerArrivesIsPendingOrWhole) {
    velk_usb_device& device = Plug(test_vendor, 0x0002, 1);
    const velk_os_services& os = velk_os();
    const velk_os_handle file = os.open_device("\\\\.\\velkusb-0001", 0, VELK_OS_OPEN_OVERLAPPED);
    ASSERT_NE(file, VELK_OS_INVALID_HANDLE);
    const velk_os_handle event = os.create_event(true, false);
    auto request = SerialRequest();
    const auto out_wire = velk::usb_encode_bulk({velk::usb_link::out_endpoint}).to_wire();
    const auto in_wire = velk::usb_encode_bulk({velk::usb_link::in_endpoint}).to_wire();
    for (uint32_t round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        device.set_serial(round);
        device.set_answer_delay(std::chrono::microseconds(500 + 100 * round));
        uint32_t count = 0;
        ASSERT_TRUE(os.device_io_control(file, velk::usb_ioctl_bulk_write, out_wire.data(),
                                         out_wire.size(), request.data(), 20, &count, nullptr));
        velk_os_overlapped overlapped{};
        overlapped.event = event;
        os.reset_event(event);
        uint8_t reply[64] = {};
        ASSERT_FALSE(os.device_io_control(file, velk::usb_ioctl_bulk_read, in_wire.data(),
                                          in_wire.size(), reply, sizeof reply, nullptr,
                                          &overlapped));
        ASSERT_EQ(os.get_last_error(), static_cast<uint32_t>(VELK_OS_ERROR_IO_PENDING));
        // No wait on the event first: only the result call stands between
        // this thread and the event thread storing the result.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        bool ended = false;
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            count = 99;
            ended = os.get_overlapped_result(file, &overlapped, &count, false);
            if (!ended) {
                ASSERT_EQ(os.get_last_error(), static_cast<uint32_t>(VELK_OS_ERROR_IO_INCOMPLETE));
                std::this_thread::yield();
            }
        }
        ASSERT_TRUE(ended);
        EXPECT_EQ(count, 20u);
        EXPECT_EQ(Word(reply + 16), round);
    }
    EXPECT_TRUE(os.close_handle(event));
    EXPECT_TRUE(os.close_handle(file));
}

// The library's teardown ends USB access for the rest of the process: each of
// these runs in a child process of its own.

TEST_F(UsbLinuxTest, LibraryTeardownReleasesTheInterfaceBeforeUsbAccessEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            velk_usb_device& device = Plug(test_vendor, 0x0002, 1);
            auto state = std::make_unique<velk::library_state>();
            if (state->usb.open(test_vendor, 0x0002) != 1 || device.claimed() != 0)
                Leave(2, "the link did not open the device");
            state.reset();
            Leave(device.claimed() == -1 ? 0 : 1,
                  "interface claimed after the teardown: " + std::to_string(device.claimed()));
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(UsbLinuxTest, ExportWhoseThreadCannotStartReturnsItsFailureResult) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            thread_starts_armed = true;
            const int32_t opened = usb_u2l_open();
            thread_starts_armed = false;
            if (thread_starts_refused == 0)
                Leave(2, "no thread start below the export");
            Leave(opened == 0 ? 0 : 1, "usb_u2l_open gave " + std::to_string(opened));
        },
        ::testing::ExitedWithCode(0), "");
}
