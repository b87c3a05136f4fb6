// The USB link over the core and the virtual Velk USB driver.

#include "usb_sim_fixture.h"

#include "velklib/usb_link.h"

#include <cstring>

using velk::usb_link;
using velksim::usb_device_config;
using velksim::usb_log_entry;

namespace {

std::vector<uint8_t> SerialRequest() {
    std::vector<uint8_t> r(20, 0);
    r[4] = 5;
    r[6] = 4;
    r[8] = 1;
    r[19] = 10;
    return r;
}

} // namespace

class UsbLinkTest : public UsbSimTest {
protected:
    void TearDown() override {
        link.close();
        UsbSimTest::TearDown();
    }
    usb_link link;
};

TEST(UsbLinkChecksum, SumOfTheBytesModulo256) {
    EXPECT_EQ(usb_link::checksum(nullptr, 0), 0);
    const uint8_t carry[] = {0xFF, 0x02};
    EXPECT_EQ(usb_link::checksum(carry, 2), 0x01);
    uint8_t run[15];
    for (int i = 0; i < 15; ++i)
        run[i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(usb_link::checksum(run, 15), 0x78);
}

TEST(UsbLinkEndpoints, FixedAtTwoInAndTwoOut) {
    EXPECT_EQ(usb_link::in_endpoint, 0x82);
    EXPECT_EQ(usb_link::out_endpoint, 0x02);
}

TEST_F(UsbLinkTest, ReadAndWriteWithoutADeviceFailAndLeaveCountAlone) {
    uint8_t buffer[20] = {};
    uint32_t count = 1234;
    EXPECT_EQ(link.read(buffer, 20, &count, 1000), 0u);
    EXPECT_EQ(link.write(buffer, 20, &count, 1000), 0u);
    EXPECT_EQ(count, 1234u);

    Attach(1);
    ASSERT_EQ(link.open(vendor, product), 1);
    link.close();
    EXPECT_EQ(link.device_handle(), nullptr);
    EXPECT_EQ(link.write(buffer, 20, &count, 1000), 0u);
    EXPECT_EQ(count, 1234u);
    EXPECT_TRUE(Driver().bulk_log().empty());
}

TEST_F(UsbLinkTest, OpenWithoutAMatchingDeviceReturnsZero) {
    usb_device_config other;
    other.product = 0x0001;
    Attach(1, other);
    EXPECT_EQ(link.open(vendor, product), 0);
    EXPECT_EQ(link.device_handle(), nullptr);
    EXPECT_EQ(Driver().open_files(), 0u);
}

TEST_F(UsbLinkTest, OpenConfiguresAndClaimsTheDevice) {
    Attach(1);
    EXPECT_EQ(link.open(vendor, product), 1);
    velk::usb_handle* h = link.device_handle();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->configuration, 1);
    EXPECT_EQ(h->interface, 0);
    EXPECT_EQ(h->alternate_setting, 0);
    EXPECT_EQ(Driver().device(1)->configuration(), 1);
    EXPECT_EQ(World().open_device_handles("\\\\.\\velkusb-0001"), 1u);
    link.close();
    EXPECT_EQ(World().open_device_handles("\\\\.\\velkusb-0001"), 0u);
    ASSERT_FALSE(Requests(velk::usb_ioctl_release_interface).empty());
}

TEST_F(UsbLinkTest, OpenVendorAndProductCompareAsSixteenBits) {
    Attach(1);
    EXPECT_EQ(link.open(0x10000 | vendor, 0x7FFF0000 | product), 1);
}

TEST_F(UsbLinkTest, TwoMatchingDevicesEndWithTheLaterOneHeld) {
    Attach(5);
    Attach(2);
    EXPECT_EQ(link.open(vendor, product), 1);
    ASSERT_NE(link.device_handle(), nullptr);
    EXPECT_EQ(link.device_handle()->device->device_number, 5);
    EXPECT_EQ(World().open_device_handles("\\\\.\\velkusb-0002"), 0u);
    EXPECT_EQ(World().open_device_handles("\\\\.\\velkusb-0005"), 1u);
    // Both were opened, configured and claimed in list order.
    const auto claims = Requests(velk::usb_ioctl_claim_interface);
    ASSERT_EQ(claims.size(), 2u);
    EXPECT_EQ(claims[0].device, 2);
    EXPECT_EQ(claims[1].device, 5);
}

TEST_F(UsbLinkTest, OpenClosesTheHeldDeviceBeforeEnumeratingEvenWhenNothingIsFound) {
    Attach(1);
    ASSERT_EQ(link.open(vendor, product), 1);
    Driver().unplug(1);
    Driver().clear_log();
    World().clear_os_calls();
    EXPECT_EQ(link.open(vendor, product), 0);
    EXPECT_EQ(link.device_handle(), nullptr);
    // The held device's handle went first, before any name was tried.
    const auto& calls = World().os_calls();
    const auto first_open = std::find_if(
        calls.begin(), calls.end(), [](const auto& c) { return c.rfind("CreateFile", 0) == 0; });
    ASSERT_NE(first_open, calls.end());
    EXPECT_NE(std::find(calls.begin(), first_open, "CloseHandle"), first_open);
    EXPECT_EQ(World().open_device_handles("\\\\.\\velkusb-0001"), 0u);
}

TEST_F(UsbLinkTest, DeviceUnpluggedBetweenTwoOpensIsDropped) {
    Attach(1);
    Attach(3);
    ASSERT_EQ(link.open(vendor, product), 1);
    EXPECT_EQ(link.device_handle()->device->device_number, 3);
    Driver().unplug(3);
    EXPECT_EQ(link.open(vendor, product), 1);
    ASSERT_NE(link.device_handle(), nullptr);
    EXPECT_EQ(link.device_handle()->device->device_number, 1);
    const velk::usb_bus* bus = link.core().buses();
    EXPECT_EQ(bus->devices->next, nullptr);
}

TEST_F(UsbLinkTest, SecondOpenOfTheSameDeviceClosesAndReopensIt) {
    Attach(1);
    ASSERT_EQ(link.open(vendor, product), 1);
    ASSERT_EQ(link.open(vendor, product), 1);
    EXPECT_EQ(World().open_device_handles("\\\\.\\velkusb-0001"), 1u);
    EXPECT_EQ(link.device_handle()->interface, 0);
}

TEST_F(UsbLinkTest, ListedDeviceThatDoesNotOpenStillGivesOneAndTransfersFail) {
    usb_device_config busy;
    busy.opens_allowed = 2; // the scan and the descriptor read
    Attach(1, busy);
    EXPECT_EQ(link.open(vendor, product), 1);
    EXPECT_EQ(link.device_handle(), nullptr);
    uint32_t count = 9;
    const auto request = SerialRequest();
    EXPECT_EQ(link.write(request.data(), 20, &count, 1000), 0u);
    EXPECT_EQ(count, 9u);
}

TEST_F(UsbLinkTest, RefusedConfigurationLeavesAHandleThatTransfersNothing) {
    usb_device_config odd;
    odd.configuration = {0x09, 0x02, 0x20, 0x00, 0x01, 0x02, 0x00, 0x80, 0x32, // value 2
                         0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00, 0x07, 0x05, 0x82,
                         0x02, 0x40, 0x00, 0x00, 0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00};
    Attach(1, odd);
    EXPECT_EQ(link.open(vendor, product), 1);
    ASSERT_NE(link.device_handle(), nullptr);
    EXPECT_EQ(link.device_handle()->configuration, 0);
    uint32_t count = 9;
    const auto request = SerialRequest();
    EXPECT_EQ(link.write(request.data(), 20, &count, 1000), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(Driver().bulk_log().empty());
}

TEST_F(UsbLinkTest, WriteSendsOneTransferAndAZeroLengthPacketAfterSixtyFour) {
    Attach(1);
    ASSERT_EQ(link.open(vendor, product), 1);
    Driver().clear_log();
    const auto request = SerialRequest();
    uint32_t count = 0;
    EXPECT_EQ(link.write(request.data(), 20, &count, 1000), 1u);
    EXPECT_EQ(count, 20u);
    EXPECT_EQ(WriteSizes(), std::vector<uint32_t>{20});

    Driver().clear_log();
    uint8_t block[64] = {};
    EXPECT_EQ(link.write(block, 64, &count, 1000), 1u);
    EXPECT_EQ(count, 64u);
    EXPECT_EQ(WriteSizes(), (std::vector<uint32_t>{64, 0}));
}

TEST_F(UsbLinkTest, ReadGivesAtMostSizeAndTheRestIsDropped) {
    Attach(1);
    ASSERT_EQ(link.open(vendor, product), 1);
    const auto request = SerialRequest();
    uint32_t count = 0;
    link.write(request.data(), 20, &count, 1000);
    uint8_t buffer[8];
    EXPECT_EQ(link.read(buffer, 8, &count, 1000), 1u);
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(buffer[0], 4); // the header's data length
}

TEST_F(UsbLinkTest, DefaultTimeoutIsOneSecondAndZeroGivesNoTime) {
    usb_device_config silent;
    silent.reply_delay.reset();
    Attach(1, silent);
    ASSERT_EQ(link.open(vendor, product), 1);
    uint8_t buffer[64];
    uint32_t count = 55;
    uint32_t before = World().tick();
    EXPECT_EQ(link.read(buffer, 64, &count, 0xFFFFFFFF), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_GE(World().tick() - before, 1000u);
    EXPECT_LT(World().tick() - before, 1100u);

    count = 55;
    before = World().tick();
    EXPECT_EQ(link.read(buffer, 64, &count, 0), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_LT(World().tick() - before, 50u);
    const auto reads = Requests(velk::usb_ioctl_bulk_read);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[1].result, usb_log_entry::outcome::aborted);
    // A failed transfer leaves the link open.
    EXPECT_NE(link.device_handle(), nullptr);
}
