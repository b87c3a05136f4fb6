// How the USB access core puts its work to the Velk USB driver: device
// names, one request waited for, and the mapping of the OS services' last
// error onto the core's error numbers.

#include "velklib/usb_core.h"

#include <cstdio>

namespace velk {

usb_os_handle::~usb_os_handle() {
    if (!valid())
        return;
    const velk_os_services& os = velk_os();
    const uint32_t error = os.get_last_error();
    os.close_handle(handle_);
    os.set_last_error(error);
}

velk_os_handle usb_core::open_driver_device(const std::string& name) {
    return velk_os().open_device(name.c_str(), 0, VELK_OS_OPEN_OVERLAPPED);
}

std::string usb_core::device_name(int number) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%04d", usb_device_name_prefix, number);
    return name;
}

int usb_core::error_number() {
    switch (velk_os().get_last_error()) {
    case VELK_OS_ERROR_SUCCESS:
        return 0;
    case VELK_OS_ERROR_NOT_ENOUGH_MEMORY:
        return -usb_error_no_memory;
    case VELK_OS_ERROR_INVALID_PARAMETER:
        return -usb_error_invalid;
    case VELK_OS_ERROR_SEM_TIMEOUT:
    case VELK_OS_ERROR_OPERATION_ABORTED:
        return -usb_error_timeout;
    default:
        return -usb_error_io;
    }
}

bool usb_core::driver_call(velk_os_handle device, uint32_t code, const void* in, uint32_t in_size,
                           void* out, uint32_t out_size, uint32_t* count) {
    const velk_os_services& os = velk_os();
    if (count != nullptr)
        *count = 0;
    const usb_os_handle event(os.create_event(true, false));
    if (!event.valid())
        return false;
    velk_os_overlapped overlapped{};
    overlapped.event = event.get();
    if (!os.device_io_control(device, code, in, in_size, out, out_size, nullptr, &overlapped) &&
        os.get_last_error() != VELK_OS_ERROR_IO_PENDING)
        return false;
    // The driver ends every request within the record's own timeout.
    uint32_t transferred = 0;
    if (!os.get_overlapped_result(device, &overlapped, &transferred, true))
        return false;
    if (count != nullptr)
        *count = transferred;
    return true;
}

int usb_core::send_request(usb_handle* handle, uint32_t code, const usb_driver_request& request) {
    const auto record = request.to_wire();
    if (!driver_call(handle->driver_device, code, record.data(), record.size(), nullptr, 0,
                     nullptr))
        return -error_number();
    return 0;
}

} // namespace velk
