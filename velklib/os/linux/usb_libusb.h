#pragma once

// The Velk USB driver's device names and control requests, carried over
// libusb-1.0 where there is no such driver.
//
// The driver shows every attached device with the Velk device's ids (the
// vendor id setting and product 0x0002), as a kernel driver bound to exactly
// those would. Each gets the lowest free number from 1 to 255 when it is
// first seen, in the order of bus number and port path, and keeps it while it
// stays attached. Control requests run as libusb's synchronous calls; bulk
// requests as asynchronous libusb transfers, reaped by an event thread of the
// carrier, so that a caller can bound its wait and abort them.
//
// The linux backend hands "\\.\velkusb-" names and the requests on their
// handles to these functions. Internal to the library.

#include "velklib/os/os_services.h"

#include <cstdint>
#include <memory>

namespace velk_linux_usb {

struct device_file;

// How the carrier tells the backend that an overlapped request has ended:
// `error` is the last error (0 on success), `bytes` the bytes moved. The
// backend stores both in the record and signals its event in one step, under
// the event's lock, so a waiter that saw the result may free the record and
// the event at once. The carrier touches neither afterwards.
using complete_function = void (*)(velk_os_overlapped* overlapped, uint32_t error, uint32_t bytes);

// Whether the name is one of the driver's ("\\.\velkusb-...").
bool serves(const char* name);

// Closes a file as close() does.
struct file_closer {
    void operator()(device_file* file) const noexcept;
};
using file_ptr = std::unique_ptr<device_file, file_closer>;

// Opens a device; null with `error` set (FILE_NOT_FOUND, ACCESS_DENIED, ...).
// Throws what an allocation or the start of the event thread throws, with
// nothing opened or started left behind.
file_ptr open(const char* name, uint32_t& error);

// Carries one request. Without `overlapped` it returns when the request has
// ended. With it, a request that cannot end at once returns false with
// `error` IO_PENDING and `internal` of the record reads IO_PENDING until
// `complete` is called for it, from the carrier's event thread; one that
// ended at once has had `complete` called before the call returns.
bool control(device_file* file, uint32_t code, const void* in, uint32_t in_size, void* out,
             uint32_t out_size, uint32_t* bytes_returned, velk_os_overlapped* overlapped,
             complete_function complete, uint32_t& error);

// Lets the event thread take in every request that the devices have ended by
// now: returns once the event thread has handled libusb's events at least
// once after the call began (at most about a second), at once when nothing
// is in flight. A wait that runs out calls it, so that an answer already
// there is not missed for want of a turn of the event thread.
void settle();

// Cancels every request in flight on the file; each ends with 995.
void cancel(device_file* file);

// Cancels what is in flight, waits for it to end, releases the interfaces the
// file claimed, and closes the device.
void close(device_file* file) noexcept;

// Ends all USB access: every open device is closed (its handle stays valid
// and fails every request with 1167), the event thread stops and libusb's
// context goes. Tests call it between test beds; the next open starts afresh.
void shutdown();

// Ends all USB access for good, as the library's state is torn down (after
// its USB link was closed): no device opens from then on.
void end();

// The last error for a libusb error code, and for a transfer status.
uint32_t error_of(int libusb_error);
uint32_t error_of_status(int transfer_status);

} // namespace velk_linux_usb
