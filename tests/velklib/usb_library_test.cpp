// A program linked with the sim build of the library, as the updater links
// the real one: its USB Velk device comes from the scenario file named in
// VELKSIM_SCENARIO, read while the library loads.

#include "TestFiles.h"
#include "velklib/VelkLib.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The child of ExitHandlerClosesUsbBeforeThePortIsPutBack: opens both links
// and leaves them open for the library's exit handlers.
struct exit_order_child {
    exit_order_child() {
        if (std::getenv("USB_EXIT_ORDER_CHILD") == nullptr)
            return;
        set_communication_type(0);
        const int lpt = lpt_open(0x378, "");
        set_communication_type(1);
        const int usb = lpt_open(0, "");
        std::exit(lpt == 1 && usb == 1 ? 0 : 3);
    }
} child;

std::vector<std::string> Lines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace

TEST(UsbLibrary, ReadsTheUsbDevicesSerialAndVersionThroughItsBootLoader) {
    ASSERT_NE(std::getenv("VELKSIM_SCENARIO"), nullptr);
    EXPECT_EQ(set_communication_type(1), 1);
    ASSERT_EQ(lpt_open(0x378, ""), 1);
    uint8_t reply = 0;
    EXPECT_EQ(reset_velk(1, &reply), 0);
    uint32_t serial = 0;
    EXPECT_EQ(velk_serial(&serial), 1);
    EXPECT_EQ(serial, 0x0BADCAFEu);
    velk_version_info info{};
    EXPECT_EQ(velk_version_ex(&info), 1);
    EXPECT_EQ(info.boot_version, 0x00010009u);
    EXPECT_EQ(info.boot_crc, 0xAAAA0001u);
    EXPECT_EQ(info.firmware_version, 0x00030002u); // started from the boot loader
    EXPECT_EQ(info.firmware_crc, 0xBBBB0002u);
    EXPECT_EQ(info.lock_bits, 0x0000000Fu);
    EXPECT_EQ(lpt_close(), 1);

    // Closed: the exchanges find no device.
    EXPECT_EQ(velk_serial(&serial), 0);
    EXPECT_EQ(usb_u2l_open(), 1);
    usb_u2l_close();
}

TEST(UsbLibrary, ExitHandlerClosesUsbBeforeThePortIsPutBack) {
    const TTempDir dir;
    const fs::path& folder = dir.Path();
    const fs::path scenario = folder / "scenario.txt";
    const fs::path log = folder / "world.log";
    {
        std::ofstream out(scenario);
        out << "log = " << log.string() << "\n"
            << "lpt.base = 0x378\n"
            << "usb.device = 1\n"
            << "usb.vendor = 0x4242\n";
    }
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("VELKSIM_SCENARIO", scenario.c_str(), 1);
        setenv("USB_EXIT_ORDER_CHILD", "1", 1);
        execl("/proc/self/exe", "usb_exit_order_child", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    const auto lines = Lines(log);
    size_t release = lines.size();
    size_t last_port_write = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == "call DeviceIoControl 0x00222058")
            release = i;
        if (lines[i].rfind("port ", 0) == 0 && lines[i].find(" out ") != std::string::npos)
            last_port_write = i;
    }
    ASSERT_LT(release, lines.size()) << "the USB link was never closed";
    ASSERT_LT(last_port_write, lines.size());
    // The USB device was released and closed, and only then were the port's
    // registers put back.
    EXPECT_LT(release, last_port_write);
    EXPECT_EQ(lines[release + 1], "call CloseHandle");
}
