// The exports on the linux backend, over USB against a Velk device in a
// umockdev test bed, with the allocations below an export failing from the
// N-th on, for every N, and with the N-th thread start failing. After each
// fault the export gives its failure result, leaves no device handle or
// interface open beyond what it found, and the library works on: the same
// call with faults off succeeds, and so does a transfer after it. Run under
// the sanitizers too, which see a transfer that outlives its buffer.

#include "fault_injection.h"
#include "umockdev_bed.h"

#include "velklib/VelkLib.h"
#include "velklib/os/linux/linux_backend.h"
#include "velklib/velk_library.h"

#include <libusb.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// Device handles libusb has open.
std::atomic<int> open_handles{0};

} // namespace

// Stand in for libusb's own, to count the handles; the carrier links to these.
extern "C" int libusb_open(libusb_device* device, libusb_device_handle** handle) {
    using open_function = int (*)(libusb_device*, libusb_device_handle**);
    static const auto real = reinterpret_cast<open_function>(dlsym(RTLD_NEXT, "libusb_open"));
    const int result = real(device, handle);
    if (result == 0)
        ++open_handles;
    return result;
}

extern "C" void libusb_close(libusb_device_handle* handle) {
    using close_function = void (*)(libusb_device_handle*);
    static const auto real = reinterpret_cast<close_function>(dlsym(RTLD_NEXT, "libusb_close"));
    if (handle != nullptr)
        --open_handles;
    real(handle);
}

namespace {

// Ends the run when a call does not return in time: a hang shows as a
// failure naming the call, not as the test's own time-out.
class watchdog {
public:
    watchdog()
        : thread_([this] {
              while (!stopping_.load()) {
                  const auto due = due_.load();
                  if (due != 0 && now() > due) {
                      std::fprintf(stderr, "hung: %s\n", what_.load()->c_str());
                      std::_Exit(1);
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
              }
          }) {}
    ~watchdog() {
        stopping_ = true;
        thread_.join();
    }
    // Allocates nothing of its own, as it runs while allocations fail.
    template <typename Body> auto run(const std::string& what, const Body& body) {
        what_ = &what;
        due_ = now() + std::chrono::duration_cast<std::chrono::milliseconds>(bound).count();
        auto result = body();
        due_ = 0;
        return result;
    }

private:
    static constexpr auto bound = std::chrono::seconds(60);
    static int64_t now() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    std::atomic<const std::string*> what_{nullptr};
    std::atomic<int64_t> due_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// No port is ever touched: the right to the ports is refused.
int refuse_ioperm(unsigned long, unsigned long, int) {
    return -1;
}
int refuse_iopl(int) {
    return -1;
}
uint8_t no_inb(uint16_t) {
    return 0xFF;
}
void no_outb(uint8_t, uint16_t) {}

struct guard_case {
    const char* export_name;
    bool usb;
    bool device_open; // the export runs on an open device
    bool silent;      // the device never answers, so a read times out and is aborted
    std::function<int32_t()> call;
    int32_t failure;
    int32_t success;
    // Whether the device is open after the call has succeeded.
    bool open_after;
    bool reply_unread = false;
};

class ExportGuardLinuxTest : public UmockdevBedTest {
protected:
    void SetUp() override {
        UmockdevBedTest::SetUp();
        velk_linux_set_port_calls({refuse_ioperm, refuse_iopl, no_inb, no_outb});
        device = &Plug(test_vendor, 0x0002, 1);
        device->set_serial(0x00C0FFEE);
    }
    void TearDown() override {
        Cleanup();
        UmockdevBedTest::TearDown();
    }

    // The library as loaded and the carrier stopped, so that the next open
    // starts libusb and the event thread afresh.
    void Cleanup() {
        velk::library().reset();
        velk_linux_usb::shutdown();
        device->set_silent(false);
    }

    void Prepare(const guard_case& c, const std::string& what) {
        dog.run(what + ", clean-up", [this] { return Cleanup(), 0; });
        set_communication_type(1);
        ASSERT_EQ(lpt_open(0, nullptr), 1);
        dog.run(what + ", dropping replies", [] { return DropReplies(), 0; });
        if (!c.device_open)
            Cleanup();
        set_communication_type(c.usb ? 1 : 0);
        device->set_silent(c.silent);
    }

    // Reads what replies the device still holds for requests whose reads an
    // earlier fault ended: the replies carry no number to tell them apart.
    static void DropReplies() {
        velk::usb_link& link = velk::library().usb;
        uint8_t reply[64];
        while (link.core().bulk_read(link.device_handle(), velk::usb_link::in_endpoint, reply,
                                     sizeof reply, 20) >= 0) {
        }
    }

    static bool LinkOpen() { return velk::library().usb.device_handle() != nullptr; }

    // Nothing open but the link's device, with its interface claimed.
    void ExpectHandles() {
        EXPECT_EQ(open_handles.load(), LinkOpen() ? 1 : 0);
        EXPECT_EQ(device->claimed(), LinkOpen() ? 0 : -1);
    }

    // A transfer goes through: the library is not left with a carrier that
    // reaps nothing.
    void ExpectTransfers(const std::string& what) {
        set_communication_type(1);
        if (!LinkOpen()) {
            ASSERT_EQ(dog.run(what + ", open", [] { return lpt_open(0, nullptr); }), 1);
        }
        dog.run(what + ", dropping replies", [] { return DropReplies(), 0; });
        uint32_t serial = 0;
        EXPECT_EQ(dog.run(what + ", serial", [&] { return velk_serial(&serial); }), 1);
        EXPECT_EQ(serial, 0x00C0FFEEu);
    }

    void Run(const guard_case& c, fault::kind kind) {
        const char* fault_name = kind == fault::kind::allocation ? "allocation" : "thread start";
        for (long from = 0; from < 10000; ++from) {
            const std::string what =
                std::string(c.export_name) + ", " + fault_name + " " + std::to_string(from);
            SCOPED_TRACE(what);
            Prepare(c, what);
            std::optional<int32_t> result;
            fault::arm(kind, from);
            try {
                result = dog.run(what, c.call);
            } catch (...) {
            }
            fault::disarm();
            ASSERT_TRUE(result.has_value()) << "an exception left the export";
            if (fault::refused() == 0) {
                // The export ran to its end with every operation it made.
                const bool answered = !c.silent || c.reply_unread;
                EXPECT_EQ(*result, answered ? c.success : c.failure) << "without a fault";
                break;
            }
            if (*result != c.success) {
                EXPECT_EQ(*result, c.failure);
                EXPECT_EQ(LinkOpen(), c.device_open);
            } else if (c.device_open) {
                // Reset looks at no reply: a read that failed leaves its
                // result as it was. An open tells whether a device is listed,
                // by the lists of an earlier scan when the scan failed.
                EXPECT_TRUE(c.reply_unread || c.success == c.failure);
                EXPECT_EQ(LinkOpen(), c.open_after);
            }
            ExpectHandles();

            device->set_silent(false);
            EXPECT_EQ(dog.run(what + ", again", c.call), c.success);
            EXPECT_EQ(LinkOpen(), c.open_after);
            ExpectHandles();
            if (c.usb)
                ExpectTransfers(what);
            if (HasFatalFailure())
                return;
        }
    }

    velk_usb_device* device = nullptr;
    watchdog dog;
};

// Where the exports write what they read.
uint32_t serial_out = 0;
velk_version_info info_out{};
uint8_t reply_out = 0;

const guard_case cases[] = {
    {"lpt_open", false, false, false, [] { return lpt_open(0x378, ""); }, 0, 0, false},
    {"lpt_open_over_usb", true, false, false, [] { return lpt_open(0, nullptr); }, 0, 1, true},
    {"usb_u2l_open", true, false, false, [] { return usb_u2l_open(); }, 0, 1, true},
    {"reset_velk", true, true, false, [] { return reset_velk(1, &reply_out); }, -1, 0, true, true},
    {"reset_velk_silent", true, true, true, [] { return reset_velk(1, &reply_out); }, -1, 0, true,
     true},
    {"velk_serial", true, true, false, [] { return velk_serial(&serial_out); }, 0, 1, true},
    {"velk_serial_silent", true, true, true, [] { return velk_serial(&serial_out); }, 0, 1, true},
    {"velk_version_ex", true, true, false, [] { return velk_version_ex(&info_out); }, 0, 1, true},
    {"lpt_close", true, true, false, [] { return lpt_close(); }, 1, 1, false},
    {"usb_u2l_close", true, true, false,
     [] {
         usb_u2l_close();
         return 0;
     },
     0, 0, false},
    {"set_communication_type", false, false, false, [] { return set_communication_type(7); }, 7, 7,
     false},
};

class ExportFaultTest : public ExportGuardLinuxTest,
                        public ::testing::WithParamInterface<std::tuple<size_t, fault::kind>> {};

TEST_P(ExportFaultTest, FailsWholeAndTheLibraryWorksOn) {
    Run(cases[std::get<0>(GetParam())], std::get<1>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Exports, ExportFaultTest,
                         ::testing::Combine(::testing::Range(size_t{0}, std::size(cases)),
                                            ::testing::Values(fault::kind::allocation,
                                                              fault::kind::thread_start)),
                         [](const auto& info) {
                             return std::string(cases[std::get<0>(info.param)].export_name) +
                                    (std::get<1>(info.param) == fault::kind::allocation
                                         ? "_allocation"
                                         : "_thread_start");
                         });

} // namespace
