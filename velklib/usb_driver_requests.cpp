// How the USB access core puts its work to the Velk USB driver: device names,
// request records, overlapped requests, waiting and cancelling, and the
// mapping of the OS services' last error onto the core's error numbers.

#include "velklib/usb_core.h"

#include <cstdio>
#include <cstring>
#include <new>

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

velk_os_handle open_driver_device(const char* name) {
    return velk_os().open_device(name, 0, VELK_OS_OPEN_OVERLAPPED);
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

namespace {

// Standard requests (bRequest).
enum : uint32_t {
    request_get_status = 0,
    request_clear_feature = 1,
    request_set_feature = 3,
    request_get_descriptor = 6,
    request_set_descriptor = 7,
    request_get_configuration = 8,
    request_set_configuration = 9,
    request_get_interface = 10,
    request_set_interface = 11,
};

constexpr uint32_t to_host = 0x80;
constexpr uint32_t to_interface = 0x01;

} // namespace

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

int usb_core::scan_bus(usb_bus* bus, int32_t vendor, int32_t product, usb_device*& list) {
    list = nullptr;
    // What a scan that ends early has listed goes with it, also when it
    // ends by an exception.
    usb_device_chain scanned;
    // Every name is asked for the device's own descriptor.
    uint32_t code = 0;
    usb_driver_request request;
    usb_encode_control({to_host, request_get_descriptor, uint32_t{usb_descriptor_device} << 8, 0},
                       code, request);
    request.timeout = usb_driver_request_timeout;
    const auto record = request.to_wire();
    for (int number = usb_first_device_number; number <= usb_last_device_number; ++number) {
        const std::string name = device_name(number);
        std::unique_ptr<usb_device> device(new (std::nothrow) usb_device);
        if (!device)
            return usb_error_no_memory;
        device->bus = bus;
        device->device_number = static_cast<uint8_t>(number);

        uint8_t bytes[usb_device_descriptor::size] = {};
        uint32_t count = 0;
        {
            const usb_os_handle driver(open_driver_device(name.c_str()));
            if (!driver.valid())
                continue;
            // Only the byte count tells: a device that sent its descriptor counts.
            driver_call(driver.get(), code, record.data(), record.size(), bytes, sizeof bytes,
                        &count);
        }

        device->descriptor = usb_device_descriptor::from_bytes(bytes);
        if (count >= usb_device_descriptor::size &&
            device->descriptor.idVendor == static_cast<uint16_t>(vendor) &&
            device->descriptor.idProduct == static_cast<uint16_t>(product)) {
            char file_name[usb_max_name_length + 1];
            std::snprintf(file_name, sizeof file_name, "%s--0x%04x-0x%04x", name.c_str(),
                          device->descriptor.idVendor, device->descriptor.idProduct);
            device->file_name = file_name;
            device->next = scanned.first;
            if (scanned.first != nullptr)
                scanned.first->previous = device.get();
            scanned.first = device.release();
        }
    }
    list = scanned.first;
    scanned.first = nullptr;
    return 0;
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
    const velk_os_handle driver = open_driver_device(name.c_str());
    if (driver == VELK_OS_INVALID_HANDLE)
        return usb_error_no_device;
    handle->driver_device = driver;
    return 0;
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
    transfer->request.word1 = endpoint;
    transfer->request.word2 = packet_size;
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
            if (abort_endpoint(transfer->handle, static_cast<uint8_t>(transfer->request.word1)) !=
                0)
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
    usb_driver_request request;
    request.timeout = usb_driver_request_timeout;
    request.word1 = endpoint;
    const auto record = request.to_wire();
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

int usb_core::send_request(usb_handle* handle, uint32_t code, const usb_driver_request& request) {
    const auto record = request.to_wire();
    if (!driver_call(handle->driver_device, code, record.data(), record.size(), nullptr, 0,
                     nullptr))
        return -error_number();
    return 0;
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

} // namespace velk
