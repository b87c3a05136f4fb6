#pragma once

// PortTalk control: installs and starts the PortTalk I/O-port driver's
// service when needed and asks the driver to open the I/O ports to a process.
// Every operation returns 1 for success and 0 for failure.

#include <cstdint>

namespace velk {

inline constexpr const char* porttalk_service_name = "PortTalk";
inline constexpr const char* porttalk_driver_file = "PortTalk.sys";
inline constexpr const char* porttalk_destination_suffix = "\\Drivers\\PortTalk.sys";
inline constexpr const char* porttalk_service_path = "System32\\Drivers\\PortTalk.sys";
inline constexpr const char* porttalk_device_name = "\\\\.\\porttalk";

// Opens the driver's port map to all ports.
inline constexpr uint32_t porttalk_ioctl_allow_all = 0x9C402404;
// Applies the port map to the process whose id is the 4-byte input.
inline constexpr uint32_t porttalk_ioctl_enable_process = 0x9C40240C;

// Copies the driver file into the system's drivers folder and registers the
// demand-start kernel driver service; 1 when the service was created or
// exists already.
int32_t porttalk_install();

// Starts the service, installing it first when it does not exist; 1 when it
// started or was running already.
int32_t porttalk_start();

// Opens the driver's device into porttalk_handle, starting the service and
// trying once more when the first attempt fails.
int32_t porttalk_open();

// Sends the first control code through porttalk_handle.
int32_t porttalk_allow_all();

// Sends the second control code with the process id.
int32_t porttalk_enable_process(uint32_t process_id);

// Opens the device, sends both codes and closes the device again; the result
// of the second code.
int32_t porttalk_grant_io(uint32_t process_id);

} // namespace velk
