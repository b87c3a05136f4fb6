// How the core puts its requests to the driver: names, records, control
// codes of control transfers, and the mapping of the last error.

#include "usb_sim_fixture.h"

#include "velklib/usb_core.h"

#include <array>
#include <cstring>

using velk::usb_core;

TEST(UsbDriverNames, FourDigitsFromOneTo255) {
    EXPECT_EQ(usb_core::device_name(1), "\\\\.\\velkusb-0001");
    EXPECT_EQ(usb_core::device_name(42), "\\\\.\\velkusb-0042");
    EXPECT_EQ(usb_core::device_name(255), "\\\\.\\velkusb-0255");
}

TEST(UsbDriverRecord, SixLittleEndianWords) {
    velk::usb_driver_request r;
    r.timeout = 0x11223344;
    r.word1 = 0x82;
    r.word5 = 0xA0B0C0D0;
    const auto wire = r.to_wire();
    const uint8_t expected[24] = {0x44, 0x33, 0x22, 0x11, 0x82, 0, 0, 0, 0,    0,    0,    0,
                                  0,    0,    0,    0,    0,    0, 0, 0, 0xD0, 0xC0, 0xB0, 0xA0};
    EXPECT_EQ(std::memcmp(wire.data(), expected, 24), 0);
    const auto back = velk::usb_driver_request::from_wire(wire.data());
    EXPECT_EQ(back.timeout, r.timeout);
    EXPECT_EQ(back.word1, r.word1);
    EXPECT_EQ(back.word5, r.word5);
}

// Claim, release, abort and bulk: where each puts its fields, and back.
TEST(UsbDriverRecord, EachRequestKindHasItsWordsAndTheWayBack) {
    const auto words = [](const velk::usb_driver_request& r) {
        return std::array<uint32_t, 6>{r.timeout, r.word1, r.word2, r.word3, r.word4, r.word5};
    };
    EXPECT_EQ(words(velk::usb_encode_interface(3)), (std::array<uint32_t, 6>{0, 3, 0, 0, 0, 0}));
    EXPECT_EQ(velk::usb_decode_interface(velk::usb_encode_interface(3)), 3u);
    EXPECT_EQ(words(velk::usb_encode_abort(0x82)),
              (std::array<uint32_t, 6>{5000, 0x82, 0, 0, 0, 0}));
    EXPECT_EQ(velk::usb_decode_abort(velk::usb_encode_abort(0x82)), 0x82);
    const velk::usb_bulk_words bulk{0x02, 512};
    EXPECT_EQ(words(velk::usb_encode_bulk(bulk)), (std::array<uint32_t, 6>{0, 0x02, 512, 0, 0, 0}));
    EXPECT_EQ(velk::usb_decode_bulk(velk::usb_encode_bulk(bulk)), bulk);
}

TEST(UsbErrorNumber, LastErrorsMapOntoTheCoresNumbers) {
    const struct {
        uint32_t last_error;
        int number;
    } cases[] = {
        {0, 0}, {8, 12}, {87, 22}, {121, 116}, {995, 116},
        {2, 5}, {5, 5},  {31, 5},  {997, 5},   {1167, 5},
    };
    for (const auto& c : cases) {
        velk_os().set_last_error(c.last_error);
        EXPECT_EQ(usb_core::error_number(), c.number) << "last error " << c.last_error;
    }
    velk_os().set_last_error(0);
}

using UsbDriverCallTest = UsbSimTest;

TEST_F(UsbDriverCallTest, FailureOnABadHandleLeavesTheLastErrorAndCountZero) {
    uint32_t count = 77;
    uint8_t out[4];
    EXPECT_FALSE(usb_core::driver_call(VELK_OS_INVALID_HANDLE, velk::usb_ioctl_get_configuration,
                                       nullptr, 0, out, 4, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(velk_os().get_last_error(), VELK_OS_ERROR_INVALID_HANDLE);
    EXPECT_EQ(usb_core::error_number(), 5);
    EXPECT_EQ(World().open_handles(), 0u); // its event is closed again
}

TEST_F(UsbDriverCallTest, TransferFunctionsRefuseAMissingTransfer) {
    usb_core core;
    uint8_t buffer[4];
    EXPECT_EQ(core.submit_transfer(nullptr, buffer, 4), velk::usb_error_invalid);
    EXPECT_EQ(core.wait_transfer(nullptr, 10, true), velk::usb_error_invalid);
    std::unique_ptr<velk::usb_transfer> transfer;
    velk::usb_handle handle;
    EXPECT_EQ(core.prepare_transfer(&handle, velk::usb_ioctl_bulk_write, 0x81, 0, transfer),
              velk::usb_error_invalid);
    EXPECT_EQ(core.prepare_transfer(&handle, velk::usb_ioctl_bulk_read, 0x01, 0, transfer),
              velk::usb_error_invalid);
    EXPECT_FALSE(transfer);
    // A prepared transfer on a handle that is not open is refused at submission.
    ASSERT_EQ(core.prepare_transfer(&handle, velk::usb_ioctl_bulk_read, 0x81, 0, transfer), 0);
    EXPECT_EQ(transfer->request.word1, 0x81u);
    EXPECT_EQ(core.submit_transfer(transfer.get(), buffer, 4), velk::usb_error_invalid);
    velk_os().close_handle(transfer->overlapped.event);
}

// Each control transfer becomes one driver request with its own code and words.
struct ControlCase {
    const char* name;
    uint32_t request_type, request, value, index;
    uint32_t code;
    std::array<uint32_t, 5> words;
};

class UsbControlTransferTest : public UsbClaimedTest,
                               public ::testing::WithParamInterface<ControlCase> {};

TEST_P(UsbControlTransferTest, RequestCarriesTheSetupInItsWords) {
    const ControlCase& c = GetParam();
    uint8_t buffer[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    const int size = 4;
    core.control_transfer(handle.get(), c.request_type, c.request, c.value, c.index, buffer, size,
                          777);
    ASSERT_EQ(Driver().log().size(), 1u);
    const auto& e = Driver().log()[0];
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.record[0], 777u); // the call's timeout
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(e.record[i + 1], c.words[i]) << "word " << i + 1;
    if (c.request_type & 0x80) {
        EXPECT_EQ(e.requested, 4u); // the caller's buffer is the output
        EXPECT_TRUE(e.input.empty());
    } else {
        EXPECT_EQ(e.requested, 0u); // the data follows the record
        EXPECT_EQ(e.input, (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
    }
    // What carries the requests elsewhere reads the same setup back.
    const velk::usb_driver_request record{e.record[0], e.record[1], e.record[2],
                                          e.record[3], e.record[4], e.record[5]};
    velk::usb_control_setup setup;
    ASSERT_TRUE(velk::usb_decode_control(e.code, record, setup));
    EXPECT_EQ(setup, (velk::usb_control_setup{c.request_type, c.request, c.value, c.index}));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, UsbControlTransferTest,
    ::testing::Values(
        ControlCase{"GetStatus", 0x82, 0, 0, 0x81, 0x22201C, {2, 0x81, 0, 0, 0}},
        ControlCase{"ClearFeature", 0x02, 1, 0, 0x82, 0x222018, {2, 0, 0x82, 0, 0}},
        ControlCase{"SetFeature", 0x00, 3, 1, 0, 0x222014, {0, 1, 0, 0, 0}},
        ControlCase{"GetDescriptor", 0x80, 6, 0x0302, 0x0409, 0x222024, {3, 2, 0x0409, 0, 0}},
        ControlCase{"SetDescriptor", 0x00, 7, 0x0100, 0, 0x222020, {1, 0, 0, 0, 0}},
        ControlCase{"GetConfiguration", 0x80, 8, 0, 0, 0x222008, {0, 0, 0, 0, 0}},
        ControlCase{"SetConfiguration", 0x00, 9, 1, 0, 0x222004, {1, 0, 0, 0, 0}},
        ControlCase{"GetInterface", 0x81, 10, 0, 3, 0x222010, {3, 0, 0, 0, 0}},
        ControlCase{"SetInterface", 0x01, 11, 2, 3, 0x22200C, {3, 2, 0, 0, 0}},
        ControlCase{"VendorRead", 0xC1, 0x42, 0x1234, 0x0005, 0x222034, {2, 1, 0x42, 0x1234, 5}},
        ControlCase{"ClassWrite", 0x21, 0x09, 0x0200, 0x0001, 0x222030, {1, 1, 9, 0x0200, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbClaimedTest, ControlTransferResults) {
    uint8_t buffer[64] = {};
    // Device to host: the bytes received.
    EXPECT_EQ(core.control_transfer(handle.get(), 0x80, 6, 0x0100, 0, buffer, 64, 1000), 18);
    EXPECT_EQ(buffer[0], 18);
    EXPECT_EQ(core.get_descriptor(handle.get(), 2, 0, buffer, 9), 9);
    EXPECT_EQ(buffer[1], 2);
    // Host to device: the size sent, once the driver took it.
    EXPECT_EQ(core.control_transfer(handle.get(), 0x40, 1, 0, 0, buffer, 5, 1000), 5);
    // What the driver refuses comes back as its mapped error.
    EXPECT_EQ(core.control_transfer(handle.get(), 0x80, 6, 0x0305, 0, buffer, 64, 1000),
              velk::usb_error_io);
    // Unknown standard requests and the reserved type never reach the driver.
    Driver().clear_log();
    EXPECT_EQ(core.control_transfer(handle.get(), 0x80, 2, 0, 0, buffer, 4, 1000),
              velk::usb_error_invalid);
    EXPECT_EQ(core.control_transfer(handle.get(), 0xE0, 1, 0, 0, buffer, 4, 1000),
              velk::usb_error_invalid);
    EXPECT_TRUE(Driver().log().empty());
}

TEST_F(UsbClaimedTest, GetDescriptorClearsTheBufferFirst) {
    uint8_t buffer[32];
    std::memset(buffer, 0xAA, sizeof buffer);
    EXPECT_EQ(core.get_descriptor(handle.get(), 1, 0, buffer, 32), 18);
    for (int i = 18; i < 32; ++i)
        EXPECT_EQ(buffer[i], 0) << i;
    const auto e = Driver().log().back();
    EXPECT_EQ(e.record[0], 1000u);
    EXPECT_EQ(e.requested, 32u);
}
