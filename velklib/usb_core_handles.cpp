// The USB access core's device handles: open and close, and the state of
// their configuration and interface.

#include "velklib/usb_core.h"

#include <new>

namespace velk {

usb_handle::~usb_handle() {
    if (driver_device != VELK_OS_INVALID_HANDLE)
        velk_os().close_handle(driver_device);
}

std::unique_ptr<usb_handle> usb_core::open(usb_device* device) {
    std::unique_ptr<usb_handle> handle(new (std::nothrow) usb_handle);
    if (!handle)
        return nullptr;
    handle->bus = device != nullptr ? device->bus : nullptr;
    handle->device = device;
    if (open_device(handle.get()) != 0)
        return nullptr;
    return handle;
}

int usb_core::open_device(usb_handle* handle) {
    if (handle == nullptr || handle->device == nullptr)
        return usb_error_invalid;
    handle->driver_device = VELK_OS_INVALID_HANDLE;
    handle->configuration = 0;
    handle->interface = -1;
    handle->alternate_setting = -1;

    const std::string& file_name = handle->device->file_name;
    const size_t cut = file_name.find("--");
    if (cut == std::string::npos)
        return usb_error_no_device;
    const std::string name = file_name.substr(0, cut);
    const velk_os_handle driver = open_driver_device(name);
    if (driver == VELK_OS_INVALID_HANDLE)
        return usb_error_no_device;
    handle->driver_device = driver;
    return 0;
}

int usb_core::close(std::unique_ptr<usb_handle> handle) {
    if (!handle)
        return 0;
    if (handle->driver_device != VELK_OS_INVALID_HANDLE) {
        // Should the release throw, the handle still closes its device as
        // it goes, and the driver gives back what the device had claimed.
        if (handle->interface >= 0)
            release_interface(handle.get(), handle->interface);
        velk_os().close_handle(handle->driver_device);
        handle->driver_device = VELK_OS_INVALID_HANDLE;
        handle->interface = -1;
        handle->alternate_setting = -1;
    }
    return 0;
}

int usb_core::set_configuration(usb_handle* handle, int32_t value) {
    if (handle == nullptr || handle->driver_device == VELK_OS_INVALID_HANDLE)
        return usb_error_invalid;
    if (handle->configuration == value)
        return 0;
    if (handle->interface >= 0)
        return usb_error_invalid;
    uint32_t code = 0;
    usb_driver_request request;
    usb_encode_control({0, request_set_configuration, static_cast<uint32_t>(value), 0}, code,
                       request);
    request.timeout = usb_driver_request_timeout;
    if (const int error = send_request(handle, code, request); error < 0)
        return error;
    handle->configuration = value;
    handle->interface = -1;
    handle->alternate_setting = -1;
    return 0;
}

int usb_core::claim_interface(usb_handle* handle, int32_t number) {
    if (handle == nullptr || handle->driver_device == VELK_OS_INVALID_HANDLE ||
        handle->configuration == 0)
        return usb_error_invalid;
    if (handle->interface == number)
        return 0;
    const usb_driver_request request = usb_encode_interface(static_cast<uint32_t>(number));
    if (const int error = send_request(handle, usb_ioctl_claim_interface, request); error < 0)
        return error;
    handle->interface = number;
    handle->alternate_setting = 0;
    return 0;
}

int usb_core::release_interface(usb_handle* handle, int32_t number) {
    if (handle == nullptr || handle->driver_device == VELK_OS_INVALID_HANDLE ||
        handle->configuration == 0)
        return usb_error_invalid;
    const usb_driver_request request = usb_encode_interface(static_cast<uint32_t>(number));
    if (const int error = send_request(handle, usb_ioctl_release_interface, request); error < 0)
        return error;
    handle->interface = -1;
    handle->alternate_setting = -1;
    return 0;
}

} // namespace velk
