#pragma once

// What the Velk USB kernel driver takes: its device names, its 24-byte request
// record and its control codes. Shared by the USB access core, which sends the
// requests, and the platform code that carries them where the driver is not.

#include <array>
#include <cstdint>

namespace velk {

// "\\.\velkusb-0001" to "\\.\velkusb-0255".
inline constexpr char usb_device_name_prefix[] = "\\\\.\\velkusb-";
inline constexpr int usb_first_device_number = 1;
inline constexpr int usb_last_device_number = 255;

// The request record: a timeout for the driver, then five words whose meaning
// depends on the request. Little-endian on the wire.
struct usb_driver_request {
    uint32_t timeout = 0;
    uint32_t word1 = 0;
    uint32_t word2 = 0;
    uint32_t word3 = 0;
    uint32_t word4 = 0;
    uint32_t word5 = 0;

    static constexpr uint32_t wire_size = 24;

    std::array<uint8_t, wire_size> to_wire() const;
    static usb_driver_request from_wire(const uint8_t* bytes);
};

// Control codes of the driver.
enum : uint32_t {
    usb_ioctl_set_configuration = 0x222004,
    usb_ioctl_get_configuration = 0x222008,
    usb_ioctl_set_interface = 0x22200C,
    usb_ioctl_get_interface = 0x222010,
    usb_ioctl_set_feature = 0x222014,
    usb_ioctl_clear_feature = 0x222018,
    usb_ioctl_get_status = 0x22201C,
    usb_ioctl_set_descriptor = 0x222020,
    usb_ioctl_get_descriptor = 0x222024,
    usb_ioctl_bulk_write = 0x222029, // direct-in: the data is the call's output buffer
    usb_ioctl_bulk_read = 0x22202E,  // direct-out
    usb_ioctl_vendor_write = 0x222030,
    usb_ioctl_vendor_read = 0x222034,
    usb_ioctl_abort_endpoint = 0x22203C,
    usb_ioctl_claim_interface = 0x222054,
    usb_ioctl_release_interface = 0x222058,
};

// A control transfer's setup: the fields of a USB setup packet.
struct usb_control_setup {
    uint32_t request_type = 0; // bit 7 device to host, bits 5-6 type, bits 0-4 recipient
    uint32_t request = 0;
    uint32_t value = 0;
    uint32_t index = 0;
    bool operator==(const usb_control_setup&) const = default;
};

// Standard requests (bRequest).
enum : uint32_t {
    request_get_status = 0,
    request_clear_feature = 1,
    request_set_feature = 3,
    request_get_descriptor = 6,
    request_set_descriptor = 7,
    request_get_configuration = 8,
    request_set_configuration = 9,
    request_get_interface = 10,
    request_set_interface = 11,
};

// Request types (bmRequestType): the direction and the recipient.
inline constexpr uint32_t to_host = 0x80;
inline constexpr uint32_t to_interface = 0x01;

// What the words of each control request carry, one way and back. Encoding
// gives the control code and fills the record's five words (the timeout is
// the caller's); false for a setup the driver has no request for (an unknown
// standard request, the reserved type). Decoding gives the setup a control
// code and its words stand for; false for a code that is no control transfer.
bool usb_encode_control(const usb_control_setup& setup, uint32_t& code, usb_driver_request& record);
bool usb_decode_control(uint32_t code, const usb_driver_request& record, usb_control_setup& setup);

// Driver-side timeout of the requests that carry one of their own.
inline constexpr uint32_t usb_driver_request_timeout = 5000;

// The words of the other requests, one way and back; each encoder gives the
// whole record, its timeout included.
// Claim and release: the interface number alone, no timeout for the driver.
usb_driver_request usb_encode_interface(uint32_t number);
uint32_t usb_decode_interface(const usb_driver_request& record);
// Abort of an endpoint's requests: the endpoint, with the driver's timeout.
usb_driver_request usb_encode_abort(uint8_t endpoint);
uint8_t usb_decode_abort(const usb_driver_request& record);
// Bulk write and read: the endpoint and the packet size (0: the endpoint's).
struct usb_bulk_words {
    uint8_t endpoint = 0;
    uint32_t packet_size = 0;
    bool operator==(const usb_bulk_words&) const = default;
};
usb_driver_request usb_encode_bulk(const usb_bulk_words& words);
usb_bulk_words usb_decode_bulk(const usb_driver_request& record);

// Class or vendor type in word 1 of the class-or-vendor requests.
inline constexpr uint32_t usb_request_type_class = 1;
inline constexpr uint32_t usb_request_type_vendor = 2;

} // namespace velk
