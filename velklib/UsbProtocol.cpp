// The device protocol over USB: one 20-byte request written, one reply read.

#include "velklib/UsbProtocol.h"

#include "Settings.h"
#include "velklib/usb_link.h"
#include "velklib/usb_protocol.h"
#include "velklib/velk_library.h"

#include <array>
#include <cstring>

namespace velk {

namespace {

constexpr uint32_t reply_header_size = 16;
constexpr int32_t short_reply_size = 2096;
constexpr int32_t serial_reply_size = 2100;
constexpr int32_t version_reply_size = 2116;
constexpr uint32_t exchange_timeout = 1000;
constexpr uint32_t version_timeout = 10000;

uint32_t get_word(const uint8_t* at) {
    return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
}

bool write_request(uint32_t command, int32_t timeout) {
    const usb_request request = usb_make_request(command, timeout);
    uint32_t written = 0;
    return library().usb.write(request.bytes.data(), usb_request::size, &written,
                               exchange_timeout) != 0;
}

// Reads one reply into a buffer cleared first, so that a short reply leaves
// zeros where its bytes did not come.
template <size_t N> bool read_reply(std::array<uint8_t, N>& reply, uint32_t timeout) {
    reply.fill(0);
    uint32_t received = 0;
    return library().usb.read(reply.data(), static_cast<int32_t>(N), &received, timeout) != 0;
}

// A request answered by a reply nobody looks at.
int32_t command_only(uint32_t command) {
    if (!write_request(command, -1))
        return -1;
    std::array<uint8_t, short_reply_size> reply;
    read_reply(reply, exchange_timeout);
    return 0;
}

} // namespace

usb_request usb_make_request(uint32_t command, int32_t timeout) {
    usb_request request;
    request.bytes.fill(0);
    const uint32_t t = timeout == -1 ? exchange_timeout : static_cast<uint32_t>(timeout);
    uint8_t* b = request.bytes.data();
    b[0] = static_cast<uint8_t>(t);
    b[1] = static_cast<uint8_t>(t >> 8);
    b[2] = static_cast<uint8_t>(t >> 16);
    b[3] = static_cast<uint8_t>(t >> 24);
    b[4] = 5;
    b[5] = 0;
    b[6] = 4;
    b[7] = 0;
    b[8] = static_cast<uint8_t>(command);
    b[9] = static_cast<uint8_t>(command >> 8);
    b[10] = static_cast<uint8_t>(command >> 16);
    b[11] = static_cast<uint8_t>(command >> 24);
    // Bytes 12 to 18 (the parameters and the reserved byte) stay 0.
    b[19] = usb_link::checksum(b + 4, 15);
    return request;
}

usb_link* usb_library_link() {
    return &library().usb;
}

int32_t usb_velk_open() {
    return library().usb.open(ReadUsbVendorId(), usb_velk_product_id);
}

void usb_velk_close() {
    library().usb.close();
}

int32_t usb_velk_reset() {
    return command_only(usb_command_reset);
}

int32_t usb_velk_start_firmware() {
    return command_only(usb_command_start_firmware);
}

int32_t usb_velk_serial(uint32_t* serial) {
    if (!write_request(usb_command_serial, -1))
        return 0;
    std::array<uint8_t, serial_reply_size> reply;
    if (!read_reply(reply, exchange_timeout))
        return 0;
    if (serial != nullptr)
        *serial = get_word(&reply[reply_header_size]);
    return 1;
}

int32_t usb_velk_version(velk_version_info* info) {
    if (!write_request(usb_command_version, static_cast<int32_t>(version_timeout)))
        return 0;
    std::array<uint8_t, version_reply_size> reply;
    if (!read_reply(reply, version_timeout))
        return 0;
    if (info != nullptr) {
        const uint8_t* words = &reply[reply_header_size];
        info->boot_version = get_word(words);
        info->boot_crc = get_word(words + 4);
        info->firmware_version = get_word(words + 8);
        info->firmware_crc = get_word(words + 12);
        info->lock_bits = get_word(words + 16);
    }
    return 1;
}

} // namespace velk
