#pragma once

// The device protocol's USB request and the library's USB link, for the USB
// exchanges and their tests. Internal.

#include <array>
#include <cstdint>

namespace velk {

class usb_link;

inline constexpr uint32_t usb_command_serial = 1;
inline constexpr uint32_t usb_command_version = 2;
inline constexpr uint32_t usb_command_reset = 0x86;
inline constexpr uint32_t usb_command_start_firmware = 0x87;

inline constexpr int32_t usb_velk_product_id = 0x0002;

// The 20-byte request as it goes on the wire: time-out, the constants 5, 0
// and 4, the command, zero parameters, the checksum of bytes 4 to 18.
struct usb_request {
    static constexpr uint32_t size = 20;
    std::array<uint8_t, size> bytes{};
};

// A time-out of -1 becomes 1000 ms.
usb_request usb_make_request(uint32_t command, int32_t timeout);

// The library's one USB link.
usb_link* usb_library_link();

} // namespace velk
