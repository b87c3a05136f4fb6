// The Velk USB driver's request record and the words of each request kind,
// one way and back.

#include "velklib/usb_driver_requests.h"

namespace velk {

namespace {

void put_word(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
    at[2] = static_cast<uint8_t>(value >> 16);
    at[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t get_word(const uint8_t* at) {
    return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
}

} // namespace

std::array<uint8_t, usb_driver_request::wire_size> usb_driver_request::to_wire() const {
    std::array<uint8_t, wire_size> bytes{};
    put_word(&bytes[0], timeout);
    put_word(&bytes[4], word1);
    put_word(&bytes[8], word2);
    put_word(&bytes[12], word3);
    put_word(&bytes[16], word4);
    put_word(&bytes[20], word5);
    return bytes;
}

usb_driver_request usb_driver_request::from_wire(const uint8_t* bytes) {
    usb_driver_request r;
    r.timeout = get_word(bytes);
    r.word1 = get_word(bytes + 4);
    r.word2 = get_word(bytes + 8);
    r.word3 = get_word(bytes + 12);
    r.word4 = get_word(bytes + 16);
    r.word5 = get_word(bytes + 20);
    return r;
}

bool usb_encode_control(const usb_control_setup& setup, uint32_t& code,
                        usb_driver_request& record) {
    const uint32_t recipient = setup.request_type & 0x1F;
    const uint32_t type = (setup.request_type >> 5) & 3;
    record.word1 = record.word2 = record.word3 = record.word4 = record.word5 = 0;
    if (type == usb_request_type_class || type == usb_request_type_vendor) {
        code = (setup.request_type & to_host) != 0 ? usb_ioctl_vendor_read : usb_ioctl_vendor_write;
        record.word1 = type;
        record.word2 = recipient;
        record.word3 = setup.request;
        record.word4 = setup.value;
        record.word5 = setup.index;
        return true;
    }
    if (type != 0)
        return false; // reserved
    switch (setup.request) {
    case request_get_status:
        code = usb_ioctl_get_status;
        record.word1 = recipient;
        record.word2 = setup.index;
        return true;
    case request_clear_feature:
    case request_set_feature:
        code = setup.request == request_clear_feature ? usb_ioctl_clear_feature
                                                      : usb_ioctl_set_feature;
        record.word1 = recipient;
        record.word2 = setup.value;
        record.word3 = setup.index;
        return true;
    case request_get_descriptor:
    case request_set_descriptor:
        code = setup.request == request_get_descriptor ? usb_ioctl_get_descriptor
                                                       : usb_ioctl_set_descriptor;
        record.word1 = (setup.value >> 8) & 0xFF; // type
        record.word2 = setup.value & 0xFF;        // index
        record.word3 = setup.index;               // language id
        record.word4 = recipient;
        return true;
    case request_get_configuration:
        code = usb_ioctl_get_configuration;
        return true;
    case request_set_configuration:
        code = usb_ioctl_set_configuration;
        record.word1 = setup.value;
        return true;
    case request_get_interface:
        code = usb_ioctl_get_interface;
        record.word1 = setup.index;
        return true;
    case request_set_interface:
        code = usb_ioctl_set_interface;
        record.word1 = setup.index;
        record.word2 = setup.value;
        return true;
    default:
        return false;
    }
}

bool usb_decode_control(uint32_t code, const usb_driver_request& record, usb_control_setup& setup) {
    setup = {};
    switch (code) {
    case usb_ioctl_get_status:
        setup = {to_host | (record.word1 & 0x1F), request_get_status, 0, record.word2};
        return true;
    case usb_ioctl_clear_feature:
    case usb_ioctl_set_feature:
        setup = {record.word1 & 0x1F,
                 code == usb_ioctl_clear_feature ? request_clear_feature : request_set_feature,
                 record.word2, record.word3};
        return true;
    case usb_ioctl_get_descriptor:
    case usb_ioctl_set_descriptor: {
        const bool get = code == usb_ioctl_get_descriptor;
        setup = {(get ? to_host : 0) | (record.word4 & 0x1F),
                 get ? request_get_descriptor : request_set_descriptor,
                 (record.word1 & 0xFF) << 8 | (record.word2 & 0xFF), record.word3};
        return true;
    }
    case usb_ioctl_get_configuration:
        setup = {to_host, request_get_configuration, 0, 0};
        return true;
    case usb_ioctl_set_configuration:
        setup = {0, request_set_configuration, record.word1, 0};
        return true;
    case usb_ioctl_get_interface:
        setup = {to_host | to_interface, request_get_interface, 0, record.word1};
        return true;
    case usb_ioctl_set_interface:
        setup = {to_interface, request_set_interface, record.word2, record.word1};
        return true;
    case usb_ioctl_vendor_read:
    case usb_ioctl_vendor_write:
        setup = {(code == usb_ioctl_vendor_read ? to_host : 0) | (record.word1 & 3) << 5 |
                     (record.word2 & 0x1F),
                 record.word3, record.word4, record.word5};
        return true;
    default:
        return false;
    }
}

usb_driver_request usb_encode_interface(uint32_t number) {
    usb_driver_request record;
    record.word1 = number;
    return record;
}

uint32_t usb_decode_interface(const usb_driver_request& record) {
    return record.word1;
}

usb_driver_request usb_encode_abort(uint8_t endpoint) {
    usb_driver_request record;
    record.timeout = usb_driver_request_timeout;
    record.word1 = endpoint;
    return record;
}

uint8_t usb_decode_abort(const usb_driver_request& record) {
    return static_cast<uint8_t>(record.word1);
}

usb_driver_request usb_encode_bulk(const usb_bulk_words& words) {
    usb_driver_request record;
    record.word1 = words.endpoint;
    record.word2 = words.packet_size;
    return record;
}

usb_bulk_words usb_decode_bulk(const usb_driver_request& record) {
    return {static_cast<uint8_t>(record.word1), record.word2};
}

} // namespace velk
