#pragma once

// VelkLib: the plain C interface of the device library that drives the Velk
// device on a parallel port or on USB. Usable from C and C++.
//
// Every function returns a code and never throws; the library allocates
// nothing that the caller frees, and it expects one caller at a time.

#include <stdint.h>

// One macro carries both visibility and calling convention: exported and
// stdcall on Windows, default visibility elsewhere (where the version script
// VelkLib.map keeps the eight names and hides the rest). It stands between the result type and the
// name: `int32_t VELKLIB_API lpt_open(...)`.
#if defined(_WIN32)
#if defined(VELKLIB_BUILDING)
#define VELKLIB_API __declspec(dllexport) __stdcall
#else
#define VELKLIB_API __declspec(dllimport) __stdcall
#endif
#else
#define VELKLIB_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The device's version record, filled by velk_version_ex.
typedef struct velk_version_info {
    uint32_t boot_version;
    uint32_t boot_crc;
    uint32_t firmware_version; // top four bits 0xB: the device runs its boot loader
    uint32_t firmware_crc;
    uint32_t lock_bits;
} velk_version_info;

// Selects the transport of the following calls: 1 USB, anything else the
// parallel port. Returns the value stored (no validation).
int32_t VELKLIB_API set_communication_type(int32_t type);

// Opens the device. Parallel port: obtains the I/O-port right where the
// platform needs it and opens the port at `base` (low 16 bits); `reserved` is
// ignored; 1 opened, 0 failed. USB: opens every listed Velk device in turn
// and holds the last one, both arguments ignored; 1 when one is listed, even
// if its open failed (the next transfer then fails), else 0.
int32_t VELKLIB_API lpt_open(uint32_t base, const char* reserved);

// Closes the link of the current transport. Always 1.
int32_t VELKLIB_API lpt_close(void);

// Resets the device. With `check` nonzero on the parallel port, also runs the
// one-byte handshake and stores the device's answer in `*reply`. 0 success;
// -1 sending the check byte failed, -2 no answer, -3 a wrong answer.
int32_t VELKLIB_API reset_velk(uint32_t check, uint8_t* reply);

// Reads the device's serial number. 1 read, 0 failed.
int32_t VELKLIB_API velk_serial(uint32_t* serial);

// Reads the five version words; when the device runs its boot loader, starts
// the firmware and reads them again. 1 when the first read succeeded, else 0.
int32_t VELKLIB_API velk_version_ex(velk_version_info* info);

// Opens the USB link as lpt_open does on USB (holding the last listed Velk
// device), whatever the transport. 1 when such a device is listed, else 0.
int32_t VELKLIB_API usb_u2l_open(void);

// Closes the USB link.
void VELKLIB_API usb_u2l_close(void);

#ifdef __cplusplus
}
#endif
