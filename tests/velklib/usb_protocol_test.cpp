// The device protocol over USB, through the library's exports and its one USB
// link, on the virtual Velk USB device.

#include "TestFiles.h"
#include "usb_sim_fixture.h"

#include "velklib/UsbProtocol.h"
#include "velklib/VelkLib.h"
#include "velklib/usb_link.h"
#include "velklib/usb_protocol.h"
#include "velklib/velk_library.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using velksim::usb_device_config;

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> Bytes(const velk::usb_request& r) {
    return {r.bytes.begin(), r.bytes.end()};
}

} // namespace

TEST(UsbRequest, LayoutAndChecksumOverBytesFourToEighteen) {
    EXPECT_EQ(
        Bytes(velk::usb_make_request(1, -1)),
        (std::vector<uint8_t>{0xE8, 0x03, 0, 0, 5, 0, 4, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10}));
    EXPECT_EQ(
        Bytes(velk::usb_make_request(2, 10000)),
        (std::vector<uint8_t>{0x10, 0x27, 0, 0, 5, 0, 4, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 11}));
    EXPECT_EQ(velk::usb_make_request(0x86, -1).bytes[19], 0x8F);
    EXPECT_EQ(velk::usb_make_request(0x87, -1).bytes[19], 0x90);
    // The time-out word is not covered.
    EXPECT_EQ(velk::usb_make_request(1, 0x7F7F7F7F).bytes[19], 10);
    EXPECT_EQ(velk::usb_make_request(0x01020304, 5).bytes[19],
              static_cast<uint8_t>(5 + 4 + 1 + 2 + 3 + 4));
}

class UsbProtocolTest : public UsbSimTest {
protected:
    void SetUp() override {
        UsbSimTest::SetUp();
        // The vendor id setting comes from a file of this test's own.
        dir = std::make_unique<TTempDir>();
        folder = dir->Path();
        setenv("NVUPDATER_CONFIG", (folder / "nvupdater.ini").c_str(), 1);
        velk::library().reset();
    }
    void TearDown() override {
        velk::library().reset();
        unsetenv("NVUPDATER_CONFIG");
        dir.reset();
        UsbSimTest::TearDown();
    }

    // The commands the device took, in order.
    std::vector<uint32_t> Commands(int number = 1) {
        std::vector<uint32_t> commands;
        for (const auto& r : Driver().device(number)->requests())
            commands.push_back(r.size() == 20 ? r[8] | r[9] << 8 : 0xFFFFFFFF);
        return commands;
    }

    std::unique_ptr<TTempDir> dir;
    fs::path folder;
};

TEST_F(UsbProtocolTest, ReadOutOverUsb) {
    usb_device_config config;
    config.serial = 0x12345678;
    config.version = {0x00010005, 0x11111111, 0x00020008, 0x22222222, 0x0000001F};
    Attach(1, config);

    EXPECT_EQ(set_communication_type(1), 1);
    EXPECT_EQ(lpt_open(0x378, ""), 1);
    // The reset over USB leaves the reply byte alone: whatever one value it
    // wrote would show on one of two markers, neither of them a byte of the
    // handshake (0xA5, 0x5A).
    for (const uint8_t marker : {uint8_t{0x3C}, uint8_t{0xC3}}) {
        uint8_t reply = marker;
        EXPECT_EQ(reset_velk(1, &reply), 0);
        EXPECT_EQ(reply, marker);
    }
    uint32_t serial = 0;
    EXPECT_EQ(velk_serial(&serial), 1);
    EXPECT_EQ(serial, 0x12345678u);
    velk_version_info info{};
    EXPECT_EQ(velk_version_ex(&info), 1);
    EXPECT_EQ(info.boot_version, 0x00010005u);
    EXPECT_EQ(info.boot_crc, 0x11111111u);
    EXPECT_EQ(info.firmware_version, 0x00020008u);
    EXPECT_EQ(info.firmware_crc, 0x22222222u);
    EXPECT_EQ(info.lock_bits, 0x1Fu);
    EXPECT_EQ(lpt_close(), 1);

    EXPECT_EQ(Commands(), (std::vector<uint32_t>{0x86, 0x86, 1, 2}));
    EXPECT_EQ(Driver().device(1)->bad_requests(), 0u);
    EXPECT_EQ(Driver().device(1)->resets(), 2u);
    EXPECT_EQ(World().open_device_handles("\\\\.\\velkusb-0001"), 0u);

    // Each exchange: one 20-byte write, then one read asking for 65,536 bytes,
    // the version read with its longer time-out word.
    const auto bulk = Driver().bulk_log();
    ASSERT_EQ(bulk.size(), 8u);
    for (size_t i = 0; i < bulk.size(); i += 2) {
        EXPECT_EQ(bulk[i].code, velk::usb_ioctl_bulk_write);
        EXPECT_EQ(bulk[i].requested, 20u);
        EXPECT_EQ(bulk[i + 1].code, velk::usb_ioctl_bulk_read);
        EXPECT_EQ(bulk[i + 1].requested, 65536u);
    }
    EXPECT_EQ(bulk[6].data[0] | bulk[6].data[1] << 8, 10000);
    EXPECT_EQ(bulk[4].data[0] | bulk[4].data[1] << 8, 1000);
}

TEST_F(UsbProtocolTest, OpenIgnoresItsArgumentsAndTheParallelPortTimeout) {
    Attach(1);
    set_communication_type(1);
    EXPECT_EQ(lpt_open(0, nullptr), 1);
    EXPECT_EQ(velk::library().lpt.first_byte_timeout, 1000u);
    EXPECT_TRUE(World().port_log().empty());
}

TEST_F(UsbProtocolTest, WithoutADeviceOpenAndEveryExchangeFail) {
    set_communication_type(1);
    EXPECT_EQ(lpt_open(0x378, ""), 0);
    uint8_t reply = 7;
    EXPECT_EQ(reset_velk(1, &reply), -1);
    uint32_t serial = 99;
    EXPECT_EQ(velk_serial(&serial), 0);
    EXPECT_EQ(serial, 99u);
    velk_version_info info{1, 2, 3, 4, 5};
    EXPECT_EQ(velk_version_ex(&info), 0);
    EXPECT_EQ(info.lock_bits, 5u);
    EXPECT_EQ(lpt_close(), 1);
}

TEST_F(UsbProtocolTest, ShortRepliesReadAsZerosWhereTheyEnd) {
    usb_device_config config;
    config.serial = 0xA1B2C3D4;
    config.reply_length = 18; // header and two bytes of the serial number
    Attach(1, config);
    set_communication_type(1);
    ASSERT_EQ(lpt_open(0, ""), 1);
    uint32_t serial = 0xFFFFFFFF;
    EXPECT_EQ(velk_serial(&serial), 1);
    EXPECT_EQ(serial, 0x0000C3D4u);

    Driver().device(1)->config().reply_length = 16 + 12; // three of the five words
    velk_version_info info{9, 9, 9, 9, 9};
    EXPECT_EQ(velk_version_ex(&info), 1);
    EXPECT_EQ(info.boot_version, 0x00010004u);
    EXPECT_EQ(info.firmware_version, 0x00020007u);
    EXPECT_EQ(info.firmware_crc, 0u);
    EXPECT_EQ(info.lock_bits, 0u);
}

TEST_F(UsbProtocolTest, VersionThroughTheBootLoaderStartsTheFirmwareAndReadsAgain) {
    usb_device_config config;
    config.boot_loader = true;
    Attach(1, config);
    set_communication_type(1);
    ASSERT_EQ(lpt_open(0, ""), 1);
    velk_version_info info{};
    EXPECT_EQ(velk_version_ex(&info), 1);
    EXPECT_EQ(info.firmware_version, 0x00020007u);
    EXPECT_EQ(Commands(), (std::vector<uint32_t>{2, 0x87, 2}));
    EXPECT_FALSE(Driver().device(1)->in_boot_loader());
}

TEST_F(UsbProtocolTest, FirmwareThatRunsIsReadOnce) {
    Attach(1);
    set_communication_type(1);
    ASSERT_EQ(lpt_open(0, ""), 1);
    velk_version_info info{};
    EXPECT_EQ(velk_version_ex(&info), 1);
    EXPECT_EQ(Commands(), std::vector<uint32_t>{2});
}

TEST_F(UsbProtocolTest, BootLoaderThatRefusesTheStartLeavesItsOwnWords) {
    usb_device_config config;
    config.boot_loader = true;
    config.refuse_start = true;
    Attach(1, config);
    set_communication_type(1);
    ASSERT_EQ(lpt_open(0, ""), 1);
    velk_version_info info{};
    EXPECT_EQ(velk_version_ex(&info), 1);
    EXPECT_EQ(info.firmware_version, 0xB0000104u);
    EXPECT_EQ(Commands(), (std::vector<uint32_t>{2, 0x87, 2}));
}

TEST_F(UsbProtocolTest, FailedFirmwareStartReturnsOneWithTheBootLoadersWords) {
    usb_device_config config;
    config.boot_loader = true;
    config.unplug_after = 2; // gone after the first exchange
    Attach(1, config);
    set_communication_type(1);
    ASSERT_EQ(lpt_open(0, ""), 1);
    velk_version_info info{};
    EXPECT_EQ(velk_version_ex(&info), 1);
    EXPECT_EQ(info.firmware_version, 0xB0000104u);
}

TEST_F(UsbProtocolTest, FailedSecondReadKeepsTheFirstReadsWords) {
    usb_device_config config;
    config.boot_loader = true;
    config.unplug_after = 4; // gone after the firmware start
    Attach(1, config);
    set_communication_type(1);
    ASSERT_EQ(lpt_open(0, ""), 1);
    velk_version_info info{};
    EXPECT_EQ(velk_version_ex(&info), 1);
    EXPECT_EQ(info.firmware_version, 0xB0000104u);
    EXPECT_EQ(info.boot_version, 0x00010004u);
}

TEST_F(UsbProtocolTest, ResetSucceedsOnceWrittenWhateverTheDeviceAnswers) {
    usb_device_config config;
    config.reply_delay.reset();
    Attach(1, config);
    set_communication_type(1);
    ASSERT_EQ(lpt_open(0, ""), 1);
    const uint32_t before = World().tick();
    EXPECT_EQ(reset_velk(0, nullptr), 0);
    // The reply was waited for, up to its second.
    EXPECT_GE(World().tick() - before, 1000u);
    EXPECT_EQ(Commands(), std::vector<uint32_t>{0x86});
}

TEST_F(UsbProtocolTest, VersionReplyIsWaitedForTenSeconds) {
    usb_device_config config;
    config.reply_delay = 9000;
    Attach(1, config);
    set_communication_type(1);
    ASSERT_EQ(lpt_open(0, ""), 1);
    velk_version_info info{};
    EXPECT_EQ(velk_version_ex(&info), 1);
    uint32_t serial = 0;
    EXPECT_EQ(velk_serial(&serial), 0); // a second is not enough for this device
}

TEST_F(UsbProtocolTest, SerialAndVersionNeedTheirReply) {
    usb_device_config config;
    config.reply_delay.reset();
    Attach(1, config);
    set_communication_type(1);
    ASSERT_EQ(lpt_open(0, ""), 1);
    uint32_t serial = 3;
    EXPECT_EQ(velk_serial(&serial), 0);
    EXPECT_EQ(serial, 3u);
    velk_version_info info{1, 2, 3, 4, 5};
    const uint32_t before = World().tick();
    EXPECT_EQ(velk_version_ex(&info), 0);
    EXPECT_EQ(info.boot_version, 1u);
    EXPECT_GE(World().tick() - before, 10000u);
}

TEST_F(UsbProtocolTest, U2lOpenAndCloseWorkWhateverTheCommunicationType) {
    Attach(1);
    set_communication_type(0);
    EXPECT_EQ(usb_u2l_open(), 1);
    EXPECT_EQ(World().open_device_handles("\\\\.\\velkusb-0001"), 1u);
    usb_u2l_close();
    EXPECT_EQ(World().open_device_handles("\\\\.\\velkusb-0001"), 0u);
}

TEST_F(UsbProtocolTest, TheVendorIdComesFromTheSettings) {
    {
        std::ofstream ini(folder / "nvupdater.ini");
        ini << "[settings]\nUsbVendorId = 0x4242\n";
    }
    usb_device_config maker;
    maker.vendor = 0x4242;
    Attach(2, maker);
    Attach(1); // the built-in default vendor id
    set_communication_type(1);
    EXPECT_EQ(lpt_open(0, ""), 1);
    EXPECT_EQ(World().open_device_handles("\\\\.\\velkusb-0002"), 1u);
    EXPECT_EQ(World().open_device_handles("\\\\.\\velkusb-0001"), 0u);
}

TEST_F(UsbProtocolTest, ChangeOfTypeLeavesTheUsbLinkOpenUntilClosedOnUsb) {
    Attach(1);
    set_communication_type(1);
    ASSERT_EQ(lpt_open(0, ""), 1);
    set_communication_type(0);
    lpt_close(); // the parallel port's
    EXPECT_EQ(World().open_device_handles("\\\\.\\velkusb-0001"), 1u);
    set_communication_type(1);
    lpt_close();
    EXPECT_EQ(World().open_device_handles("\\\\.\\velkusb-0001"), 0u);
}
