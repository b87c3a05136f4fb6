// The USB access core's transfers: bulk transfers as overlapped driver
// requests with a bounded wait and an abort, and control transfers.

#include "velklib/usb_core.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace velk {

namespace {

constexpr uint32_t descriptor_timeout = 1000;

} // namespace

int usb_core::get_descriptor(usb_handle* handle, uint8_t type, uint8_t index, void* buffer,
                             int32_t size) {
    if (buffer != nullptr && size > 0)
        std::memset(buffer, 0, static_cast<size_t>(size));
    return control_transfer(handle, to_host, request_get_descriptor,
                            static_cast<uint32_t>(type) << 8 | index, 0, buffer, size,
                            descriptor_timeout);
}

int usb_core::control_transfer(usb_handle* handle, uint32_t request_type, uint32_t request,
                               uint32_t value, uint32_t index, void* buffer, int32_t size,
                               uint32_t timeout) {
    if (handle == nullptr || handle->driver_device == VELK_OS_INVALID_HANDLE)
        return usb_error_invalid;
    if (size < 0 || (size > 0 && buffer == nullptr))
        return usb_error_invalid;

    const bool device_to_host = (request_type & 0x80) != 0;
    usb_driver_request record;
    record.timeout = timeout;
    uint32_t code = 0;
    if (!usb_encode_control({request_type, request, value, index}, code, record))
        return usb_error_invalid;

    const auto wire = record.to_wire();
    if (device_to_host) {
        uint32_t count = 0;
        if (!driver_call(handle->driver_device, code, wire.data(), wire.size(), buffer,
                         static_cast<uint32_t>(size), &count))
            return -error_number();
        return static_cast<int>(count);
    }

    // Host to device: the data follows the record in one input block.
    const size_t block_size = wire.size() + static_cast<size_t>(size);
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[block_size]);
    if (!block)
        return usb_error_no_memory;
    std::memcpy(block.get(), wire.data(), wire.size());
    if (size > 0)
        std::memcpy(block.get() + wire.size(), buffer, static_cast<size_t>(size));
    if (!driver_call(handle->driver_device, code, block.get(), static_cast<uint32_t>(block_size),
                     nullptr, 0, nullptr))
        return -error_number();
    return size;
}

int usb_core::transfer(usb_handle* handle, direction dir, uint8_t endpoint, void* data,
                       int32_t size, uint32_t timeout) {
    if (size < 0 || (size > 0 && data == nullptr))
        return usb_error_invalid;
    std::unique_ptr<usb_transfer> state;
    const uint32_t code = dir == direction::write ? usb_ioctl_bulk_write : usb_ioctl_bulk_read;
    if (const int error = prepare_transfer(handle, code, endpoint, 0, state); error < 0)
        return error;
    // The release waits for a request still in flight, on every way out: the
    // buffer and the record stay until the driver has ended it.
    struct release_on_exit {
        usb_core* core;
        std::unique_ptr<usb_transfer>& transfer;
        ~release_on_exit() { core->release_transfer(std::move(transfer)); }
    } release{this, state};
    const auto length = static_cast<uint32_t>(std::min(size, usb_max_transfer_size));
    int result = submit_transfer(state.get(), data, length);
    if (result == 0)
        result = wait_transfer(state.get(), timeout, true);
    return result;
}

int usb_core::bulk_write(usb_handle* handle, uint8_t endpoint, const void* data, int32_t size,
                         uint32_t timeout) {
    // The driver only reads the data of a write.
    void* bytes = const_cast<void*>(data);
    const int written = transfer(handle, direction::write, endpoint, bytes, size, timeout);
    // The device takes a transfer that fills its last packet as unfinished
    // until a short packet comes: send an empty one.
    if (written >= 0 && (endpoint & 0x80) == 0 && size % 64 == 0) {
        const int zero = transfer(handle, direction::write, endpoint, nullptr, 0, timeout);
        if (zero < 0)
            return zero;
    }
    return written;
}

int usb_core::bulk_read(usb_handle* handle, uint8_t endpoint, void* buffer, int32_t size,
                        uint32_t timeout) {
    if (size < 0 || (size > 0 && buffer == nullptr))
        return usb_error_invalid;
    std::unique_ptr<uint8_t[]> received(new (std::nothrow) uint8_t[usb_max_transfer_size]);
    if (!received)
        return usb_error_no_memory;
    const int result =
        transfer(handle, direction::read, endpoint, received.get(), usb_max_transfer_size, timeout);
    if (result < 0)
        return result;
    const int n = std::min(result, size);
    if (n > 0)
        std::memcpy(buffer, received.get(), static_cast<size_t>(n));
    return n;
}

int usb_core::prepare_transfer(usb_handle* handle, uint32_t control_code, uint8_t endpoint,
                               uint32_t packet_size, std::unique_ptr<usb_transfer>& transfer) {
    const bool in_endpoint = (endpoint & 0x80) != 0;
    if ((control_code == usb_ioctl_bulk_write && in_endpoint) ||
        (control_code == usb_ioctl_bulk_read && !in_endpoint))
        return usb_error_invalid;

    transfer.reset(new (std::nothrow) usb_transfer);
    if (!transfer)
        return usb_error_no_memory;
    transfer->handle = handle;
    transfer->request = usb_encode_bulk({endpoint, packet_size});
    transfer->control_code = control_code;
    transfer->overlapped.event = velk_os().create_event(true, false);
    if (transfer->overlapped.event == VELK_OS_INVALID_HANDLE) {
        const int error = -error_number();
        transfer.reset();
        return error;
    }
    return 0;
}

int usb_core::submit_transfer(usb_transfer* transfer, void* buffer, uint32_t size) {
    if (transfer == nullptr || transfer->handle == nullptr ||
        transfer->handle->driver_device == VELK_OS_INVALID_HANDLE ||
        transfer->handle->configuration <= 0 || transfer->handle->interface < 0)
        return usb_error_invalid;

    const velk_os_services& os = velk_os();
    transfer->overlapped.offset = 0;
    transfer->buffer = buffer;
    transfer->size = size;
    os.reset_event(transfer->overlapped.event);

    const auto record = transfer->request.to_wire();
    // In flight once the driver has taken it; a call that throws took nothing.
    if (!os.device_io_control(transfer->handle->driver_device, transfer->control_code,
                              record.data(), record.size(), buffer, size, nullptr,
                              &transfer->overlapped) &&
        os.get_last_error() != VELK_OS_ERROR_IO_PENDING)
        return -error_number();
    transfer->in_flight = true;
    return 0;
}

int usb_core::wait_transfer(usb_transfer* transfer, uint32_t timeout, bool cancel) {
    if (transfer == nullptr)
        return usb_error_invalid;
    const velk_os_services& os = velk_os();
    if (os.wait_for_object(transfer->overlapped.event, timeout) == VELK_OS_WAIT_TIMEOUT) {
        if (cancel) {
            // Should the abort go nowhere, cancel the request outright, so
            // that it ends before its buffer is released.
            if (abort_endpoint(transfer->handle, usb_decode_bulk(transfer->request).endpoint) != 0)
                os.cancel_io(transfer->handle->driver_device);
            transfer->cancelled = true;
            os.wait_for_object(transfer->overlapped.event, 0);
        }
        return usb_error_timeout;
    }
    uint32_t transferred = 0;
    const bool ok = os.get_overlapped_result(transfer->handle->driver_device, &transfer->overlapped,
                                             &transferred, true);
    transfer->in_flight = false;
    if (!ok)
        return -error_number();
    return static_cast<int>(transferred);
}

int usb_core::abort_endpoint(usb_handle* handle, uint8_t endpoint) {
    if (handle == nullptr || handle->driver_device == VELK_OS_INVALID_HANDLE)
        return usb_error_invalid;
    const auto record = usb_encode_abort(endpoint).to_wire();
    if (!driver_call(handle->driver_device, usb_ioctl_abort_endpoint, record.data(), record.size(),
                     nullptr, 0, nullptr))
        return -error_number();
    return 0;
}

void usb_core::release_transfer(std::unique_ptr<usb_transfer> transfer) {
    if (!transfer)
        return;
    const velk_os_services& os = velk_os();
    if (transfer->in_flight) {
        // An aborted request owns the buffer and the record until the driver
        // has ended it; wait for that before they go away.
        const velk_os_handle device = transfer->handle->driver_device;
        if (!transfer->cancelled)
            os.cancel_io(device);
        uint32_t transferred = 0;
        os.get_overlapped_result(device, &transfer->overlapped, &transferred, true);
    }
    os.close_handle(transfer->overlapped.event);
}

} // namespace velk
