// The USB access core's lists: buses, the devices a scan of the driver's
// names finds, their descriptor trees and each bus's root device.

#include "velklib/usb_core.h"

#include <cstdio>
#include <memory>
#include <new>

namespace velk {

namespace {

constexpr char bus_name[] = "bus-0";
constexpr char root_device_name[] = "virtual-hub";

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
            const usb_os_handle driver(open_driver_device(name));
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

} // namespace velk
