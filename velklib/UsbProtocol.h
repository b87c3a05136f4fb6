#pragma once

// The USB side of the device protocol, as the exports call it: the library's
// one USB link and the four USB exchanges.

#include "velklib/VelkLib.h"

#include <cstdint>

namespace velk {

// Opens the USB link on the Velk device (the vendor id setting, product
// 0x0002). 1 when a matching device is listed, else 0.
int32_t usb_velk_open();

// Closes the USB link.
void usb_velk_close();

// Sends the reset request. 0 when the request was written, else -1.
int32_t usb_velk_reset();

// Sends the firmware-start request. 0 when the request was written, else -1.
int32_t usb_velk_start_firmware();

// Reads the serial number into *serial. 1 read, 0 failed.
int32_t usb_velk_serial(uint32_t* serial);

// Reads the five version words into *info. 1 read, 0 failed.
int32_t usb_velk_version(velk_version_info* info);

} // namespace velk
