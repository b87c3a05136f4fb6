// The linux backend, with the kernel's port calls replaced by stubs: no test
// may run a real port instruction (CI runs as root, where they would work).

#include "velklib/VelkLib.h"
#include "velklib/os/linux/linux_backend.h"
#include "velklib/os/os_services.h"
#include "velklib/porttalk.h"
#include "velklib/velk_library.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct stub_kernel {
    bool ioperm_works = false;
    // Ports from here up are beyond ioperm, as on kernels before 2.6.8.
    unsigned long ioperm_limit = 0x10000;
    bool iopl_works = false;
    std::vector<std::string> calls;
};
stub_kernel kernel;

int stub_ioperm(unsigned long from, unsigned long count, int on) {
    kernel.calls.push_back("ioperm " + std::to_string(from) + " " + std::to_string(count) + " " +
                           std::to_string(on));
    if (kernel.ioperm_works && from + count <= kernel.ioperm_limit)
        return 0;
    errno = EPERM;
    return -1;
}

int stub_iopl(int level) {
    kernel.calls.push_back("iopl " + std::to_string(level));
    if (kernel.iopl_works)
        return 0;
    errno = EPERM;
    return -1;
}

uint8_t stub_inb(uint16_t port) {
    kernel.calls.push_back("inb " + std::to_string(port));
    return 0x5A;
}

void stub_outb(uint8_t value, uint16_t port) {
    kernel.calls.push_back("outb " + std::to_string(port) + " " + std::to_string(value));
}

class LinuxBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        kernel = {};
        velk_linux_set_port_calls({stub_ioperm, stub_iopl, stub_inb, stub_outb});
        velk::library().reset();
    }
    const velk_os_services& os = velk_os();
};

TEST_F(LinuxBackendTest, LptOpenWithoutThePortRightFailsCleanly) {
    EXPECT_EQ(lpt_open(0x378, ""), 0);
    EXPECT_EQ(velk::library().lpt.first_byte_timeout, 5000u);
    EXPECT_EQ(velk::library().lpt.base, 0);
    EXPECT_EQ(kernel.calls, (std::vector<std::string>{"ioperm 0 65536 1", "iopl 3"}));
    EXPECT_EQ(velk::library().porttalk_handle, VELK_OS_INVALID_HANDLE);
    uint8_t reply = 0x99;
    EXPECT_EQ(reset_velk(1, &reply), -1);
    EXPECT_EQ(reply, 0x99);
    EXPECT_EQ(kernel.calls.size(), 2u); // still no port instruction
}

TEST_F(LinuxBackendTest, GrantCoversEveryPortTheLinkUsesOrFails) {
    // The link uses base to base + 2 and the ECR at base + 0x402.
    struct grant_case {
        const char* kernel_gives;
        bool ioperm_works;
        unsigned long ioperm_limit;
        bool iopl_works;
        int32_t granted;
    };
    const grant_case cases[] = {
        {"ioperm over all ports", true, 0x10000, false, 1},
        {"iopl only", false, 0x10000, true, 1},
        {"ioperm below 0x400 only", true, 0x400, false, 0},
        {"nothing", false, 0x10000, false, 0},
    };
    for (const grant_case& c : cases) {
        SCOPED_TRACE(c.kernel_gives);
        velk_linux_set_port_calls({stub_ioperm, stub_iopl, stub_inb, stub_outb});
        kernel = {};
        kernel.ioperm_works = c.ioperm_works;
        kernel.ioperm_limit = c.ioperm_limit;
        kernel.iopl_works = c.iopl_works;
        os.set_last_error(0);
        EXPECT_EQ(velk::porttalk_grant_io(static_cast<uint32_t>(getpid())), c.granted);
        if (c.granted == 0) {
            EXPECT_EQ(os.get_last_error(), static_cast<uint32_t>(VELK_OS_ERROR_ACCESS_DENIED));
        }
        kernel.calls.clear();
        for (const uint16_t port : {uint16_t{0x379}, uint16_t{0x77A}, uint16_t{0xFFFF}})
            EXPECT_EQ(os.port_in(port), c.granted != 0 ? 0x5A : 0xFF) << port;
        // Without the grant not one port instruction runs.
        EXPECT_EQ(kernel.calls.size(), c.granted != 0 ? 3u : 0u);
    }
}

TEST_F(LinuxBackendTest, GrantForAnotherProcessIsRefused) {
    kernel.ioperm_works = kernel.iopl_works = true;
    EXPECT_EQ(velk::porttalk_grant_io(static_cast<uint32_t>(getpid()) + 1), 0);
    EXPECT_TRUE(kernel.calls.empty());
    EXPECT_EQ(os.port_in(0x379), 0xFF);
}

TEST_F(LinuxBackendTest, ThereIsNoServiceManagerAndNoDriverFolder) {
    EXPECT_EQ(os.platform_id(), static_cast<uint32_t>(VELK_OS_PLATFORM_WIN32_NT));
    EXPECT_EQ(os.open_sc_manager(VELK_OS_SC_MANAGER_ALL_ACCESS), VELK_OS_INVALID_HANDLE);
    EXPECT_EQ(os.get_last_error(), static_cast<uint32_t>(VELK_OS_ERROR_ACCESS_DENIED));
    EXPECT_EQ(velk::porttalk_start(), 0);
    EXPECT_EQ(velk::porttalk_install(), 0);
    char folder[8];
    EXPECT_EQ(os.system_directory(folder, sizeof folder), 0u);
}

TEST_F(LinuxBackendTest, OnlyThePortTalkDeviceOpens) {
    // (The USB driver's names go to libusb; its tests run in a umockdev test bed.)
    EXPECT_EQ(os.open_device("\\\\.\\nosuchdevice", 0, VELK_OS_OPEN_OVERLAPPED),
              VELK_OS_INVALID_HANDLE);
    EXPECT_EQ(os.get_last_error(), static_cast<uint32_t>(VELK_OS_ERROR_FILE_NOT_FOUND));
    velk_os_handle device = os.open_device("\\\\.\\porttalk", VELK_OS_GENERIC_READ, 0);
    ASSERT_NE(device, VELK_OS_INVALID_HANDLE);
    EXPECT_FALSE(
        os.device_io_control(device, 0x12345678, nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(os.get_last_error(), static_cast<uint32_t>(VELK_OS_ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(os.close_handle(device));
}

TEST_F(LinuxBackendTest, ModuleDirectoryIsTheFolderOfTheCodeItself) {
    char folder[4096];
    const uint32_t length = os.module_directory(folder, sizeof folder);
    ASSERT_GT(length, 0u);
    const std::string text(folder, length);
    EXPECT_EQ(text.back(), '/');
    char self[4096];
    const ssize_t self_length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(self_length, 0);
    const std::string exe(self, static_cast<size_t>(self_length));
    EXPECT_EQ(exe.substr(0, exe.rfind('/') + 1), text);
    // Too small a buffer: nothing written, the size needed returned.
    char small[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(os.module_directory(small, sizeof small), length + 1);
    EXPECT_EQ(small[0], 'x');
}

TEST_F(LinuxBackendTest, EventsWaitAndTime) {
    velk_os_handle event = os.create_event(true, false);
    ASSERT_NE(event, VELK_OS_INVALID_HANDLE);
    EXPECT_EQ(os.wait_for_object(event, 0), VELK_OS_WAIT_TIMEOUT);
    velk_os_handle ready = os.create_event(false, true);
    EXPECT_EQ(os.wait_for_object(ready, 0), VELK_OS_WAIT_OBJECT_0);
    EXPECT_EQ(os.wait_for_object(ready, 0), VELK_OS_WAIT_TIMEOUT); // auto-reset
    EXPECT_TRUE(os.close_handle(event));
    EXPECT_TRUE(os.close_handle(ready));
    const uint32_t before = os.tick_count();
    os.sleep(5);
    EXPECT_GE(os.tick_count() - before, 5u);
}

} // namespace
