// The USB access core: lists, handles and transfers.

#include "velklib/usb_core.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace velk {

namespace {

constexpr char bus_name[] = "bus-0";
constexpr char root_device_name[] = "virtual-hub";
constexpr uint32_t descriptor_timeout = 1000;

template <typename Node> void unlink(Node*& first, Node* node) {
    if (node->previous != nullptr)
        node->previous->next = node->next;
    else
        first = node->next;
    if (node->next != nullptr)
        node->next->previous = node->previous;
    node->next = nullptr;
    node->previous = nullptr;
}

template <typename Node> void push_front(Node*& first, Node* node) {
    node->previous = nullptr;
    node->next = first;
    if (first != nullptr)
        first->previous = node;
    first = node;
}

usb_device_descriptor root_device_descriptor() {
    usb_device_descriptor d;
    d.bLength = 18;
    d.bDescriptorType = usb_descriptor_device;
    d.bcdUSB = 0x0200;
    d.bDeviceClass = 9; // hub
    d.bMaxPacketSize0 = 64;
    d.bcdDevice = 0x0100;
    return d;
}

} // namespace

usb_handle::~usb_handle() {
    if (driver_device != VELK_OS_INVALID_HANDLE)
        velk_os().close_handle(driver_device);
}

usb_os_handle::~usb_os_handle() {
    if (!valid())
        return;
    const velk_os_services& os = velk_os();
    const uint32_t error = os.get_last_error();
    os.close_handle(handle_);
    os.set_last_error(error);
}

usb_device_chain::~usb_device_chain() {
    while (first != nullptr) {
        usb_device* next = first->next;
        delete first; // the descriptor tree goes with it
        first = next;
    }
}

usb_core::~usb_core() {
    while (bus_list_ != nullptr) {
        usb_bus* bus = bus_list_;
        unlink(bus_list_, bus);
        free_bus(bus);
    }
}

void usb_core::free_device(usb_device* device) {
    delete device; // the descriptor tree goes with it
}

void usb_core::free_bus(usb_bus* bus) {
    while (bus->devices != nullptr) {
        usb_device* device = bus->devices;
        unlink(bus->devices, device);
        free_device(device);
    }
    free_device(bus->root_device);
    delete bus;
}

int usb_core::find_buses() {
    usb_bus* fresh = new (std::nothrow) usb_bus;
    if (fresh == nullptr)
        return usb_error_no_memory;
    try {
        fresh->name = bus_name;
    } catch (const std::bad_alloc&) {
        delete fresh;
        return usb_error_no_memory;
    }
    usb_bus* found = fresh; // the new list: one bus

    int changes = 0;
    for (usb_bus* bus = bus_list_; bus != nullptr;) {
        usb_bus* next = bus->next;
        if (found != nullptr && found->name == bus->name) {
            delete found; // the core's bus stays, with its devices
            found = nullptr;
        } else {
            unlink(bus_list_, bus);
            free_bus(bus);
            ++changes;
        }
        bus = next;
    }
    if (found != nullptr) {
        push_front(bus_list_, found);
        ++changes;
    }
    return changes;
}

int usb_core::find_devices(int32_t vendor, int32_t product) {
    int changes = 0;
    for (usb_bus* bus = bus_list_; bus != nullptr; bus = bus->next) {
        usb_device_chain scanned;
        const int result = scan_bus(bus, vendor, product, scanned.first);
        if (result < 0)
            return result;
        // The root device lists the bus's devices as they are, also when a
        // descriptor read ends the merge by an exception.
        struct root_update {
            usb_core* core;
            usb_bus* bus;
            ~root_update() { core->update_root_device(bus); }
        } update{this, bus};

        for (usb_device* device = bus->devices; device != nullptr;) {
            usb_device* next = device->next;
            usb_device* same = scanned.first;
            while (same != nullptr && same->file_name != device->file_name)
                same = same->next;
            if (same != nullptr) {
                unlink(scanned.first, same);
                free_device(same);
            } else {
                unlink(bus->devices, device);
                free_device(device);
                ++changes;
            }
            device = next;
        }

        while (scanned.first != nullptr) {
            usb_device* device = scanned.first;
            unlink(scanned.first, device);
            push_front(bus->devices, device);
            ++changes;
            read_descriptors(device);
        }
    }
    return changes;
}

void usb_core::update_root_device(usb_bus* bus) {
    if (bus->root_device == nullptr) {
        auto* root = new (std::nothrow) usb_device;
        if (root == nullptr)
            return; // the bus goes on without one
        try {
            root->file_name = root_device_name;
        } catch (const std::bad_alloc&) {
            delete root;
            return;
        }
        root->bus = bus;
        root->descriptor = root_device_descriptor();
        bus->root_device = root;
    }
    usb_device* root = bus->root_device;
    root->children.clear();
    root->children.shrink_to_fit();
    root->child_count = 0;
    size_t count = 0;
    for (usb_device* device = bus->devices; device != nullptr; device = device->next)
        ++count;
    try {
        root->children.reserve(count);
    } catch (const std::bad_alloc&) {
        return;
    }
    for (usb_device* device = bus->devices; device != nullptr; device = device->next)
        root->children.push_back(device);
    root->child_count = static_cast<uint8_t>(count);
}

void usb_core::read_descriptors(usb_device* device) {
    std::unique_ptr<usb_handle> handle = open(device);
    if (!handle)
        return;

    const int count = device->descriptor.bNumConfigurations;
    if (count == 0 || count > usb_max_configurations) {
        close(std::move(handle));
        return;
    }
    try {
        device->configurations.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
        close(std::move(handle));
        return;
    }

    for (int i = 0; i < count; ++i) {
        uint8_t head[8];
        if (get_descriptor(handle.get(), usb_descriptor_configuration, static_cast<uint8_t>(i),
                           head, sizeof head) < static_cast<int>(sizeof head)) {
            device->configurations.clear();
            break;
        }
        const int total = head[2] | head[3] << 8;
        std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[total > 0 ? total : 1]);
        if (!bytes || get_descriptor(handle.get(), usb_descriptor_configuration,
                                     static_cast<uint8_t>(i), bytes.get(), total) < total) {
            device->configurations.clear();
            break;
        }
        // A parse failure keeps whatever the parse filled in.
        parse_configuration(device->configurations[static_cast<size_t>(i)], bytes.get(),
                            static_cast<size_t>(total));
    }
    close(std::move(handle));
}

int usb_core::get_descriptor(usb_handle* handle, uint8_t type, uint8_t index, void* buffer,
                             int32_t size) {
    if (buffer != nullptr && size > 0)
        std::memset(buffer, 0, static_cast<size_t>(size));
    return control_transfer(handle, 0x80, 6, static_cast<uint32_t>(type) << 8 | index, 0, buffer,
                            size, descriptor_timeout);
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
    usb_driver_request request;
    request.timeout = usb_driver_request_timeout;
    request.word1 = static_cast<uint32_t>(value);
    if (const int error = send_request(handle, usb_ioctl_set_configuration, request); error < 0)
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
    usb_driver_request request;
    request.word1 = static_cast<uint32_t>(number);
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
    usb_driver_request request;
    request.word1 = static_cast<uint32_t>(number);
    if (const int error = send_request(handle, usb_ioctl_release_interface, request); error < 0)
        return error;
    handle->interface = -1;
    handle->alternate_setting = -1;
    return 0;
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

} // namespace velk
