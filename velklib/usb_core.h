#pragma once

// The USB access core of the device library: the bus and device lists, the
// descriptor tree, device handles with their configuration and interface
// state, and bulk and control transfers. It reaches the devices only through
// the Velk USB driver's requests, sent through the OS services table.
//
// Failures are negative error numbers (usb_error_*); success is 0 or a count
// of bytes. One caller at a time, no locks, every call synchronous.

#include "velklib/os/os_services.h"
#include "velklib/usb_driver_requests.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

inline constexpr int usb_error_no_device = -2;
inline constexpr int usb_error_io = -5;
inline constexpr int usb_error_no_memory = -12;
inline constexpr int usb_error_invalid = -22;
inline constexpr int usb_error_timeout = -116;

// Limits of the descriptor tree.
inline constexpr int usb_max_configurations = 8;
inline constexpr int usb_max_interfaces = 32;
inline constexpr int usb_max_endpoints = 32;

// The most a bulk call moves in its one transfer.
inline constexpr int usb_max_transfer_size = 65536;

// Names and file names are cut at this length.
inline constexpr size_t usb_max_name_length = 511;

inline constexpr uint8_t usb_descriptor_device = 1;
inline constexpr uint8_t usb_descriptor_configuration = 2;
inline constexpr uint8_t usb_descriptor_interface = 4;
inline constexpr uint8_t usb_descriptor_endpoint = 5;

// USB 2.0 9.6.1, 18 bytes.
struct usb_device_descriptor {
    uint8_t bLength = 0;
    uint8_t bDescriptorType = 0;
    uint16_t bcdUSB = 0;
    uint8_t bDeviceClass = 0;
    uint8_t bDeviceSubClass = 0;
    uint8_t bDeviceProtocol = 0;
    uint8_t bMaxPacketSize0 = 0;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t bcdDevice = 0;
    uint8_t iManufacturer = 0;
    uint8_t iProduct = 0;
    uint8_t iSerialNumber = 0;
    uint8_t bNumConfigurations = 0;

    static constexpr size_t size = 18;
    static usb_device_descriptor from_bytes(const uint8_t* bytes);
};

struct usb_endpoint {
    uint8_t bLength = 0;
    uint8_t bDescriptorType = 0;
    uint8_t bEndpointAddress = 0;
    uint8_t bmAttributes = 0;
    uint16_t wMaxPacketSize = 0;
    uint8_t bInterval = 0;
    uint8_t bRefresh = 0;      // audio-class 9-byte form only
    uint8_t bSynchAddress = 0; // audio-class 9-byte form only
    std::vector<uint8_t> extra;
};

struct usb_altsetting {
    uint8_t bLength = 0;
    uint8_t bDescriptorType = 0;
    uint8_t bInterfaceNumber = 0;
    uint8_t bAlternateSetting = 0;
    uint8_t bNumEndpoints = 0;
    uint8_t bInterfaceClass = 0;
    uint8_t bInterfaceSubClass = 0;
    uint8_t bInterfaceProtocol = 0;
    uint8_t iInterface = 0;
    std::vector<usb_endpoint> endpoints; // bNumEndpoints entries once parsed
    std::vector<uint8_t> extra;
};

struct usb_interface {
    std::vector<usb_altsetting> altsettings;
};

struct usb_config {
    uint8_t bLength = 0;
    uint8_t bDescriptorType = 0;
    uint16_t wTotalLength = 0;
    uint8_t bNumInterfaces = 0;
    uint8_t bConfigurationValue = 0;
    uint8_t iConfiguration = 0;
    uint8_t bmAttributes = 0;
    uint8_t MaxPower = 0;
    std::vector<usb_interface> interfaces; // bNumInterfaces entries once parsed
    std::vector<uint8_t> extra;
};

struct usb_bus;

// One listed device, or the root device of a bus.
struct usb_device {
    usb_device* next = nullptr;
    usb_device* previous = nullptr;
    std::string file_name; // "<driver device name>--0x<vendor>-0x<product>"
    usb_bus* bus = nullptr;
    usb_device_descriptor descriptor;
    std::vector<usb_config> configurations; // empty: none read
    uint8_t device_number = 0;
    uint8_t child_count = 0;
    std::vector<usb_device*> children; // root devices only; not owned
};

struct usb_bus {
    usb_bus* next = nullptr;
    usb_bus* previous = nullptr;
    std::string name;
    usb_device* devices = nullptr;     // first listed device; owned
    usb_device* root_device = nullptr; // owned
};

// One open device. It owns its driver device: a handle that goes without
// usb_core::close (as an exception leaves) closes it all the same.
struct usb_handle {
    usb_handle() = default;
    ~usb_handle();
    usb_handle(const usb_handle&) = delete;
    usb_handle& operator=(const usb_handle&) = delete;

    usb_bus* bus = nullptr;
    usb_device* device = nullptr;
    int32_t configuration = -1;
    int32_t interface = -1;
    int32_t alternate_setting = -1;
    velk_os_handle driver_device = VELK_OS_INVALID_HANDLE;
};

// Closes an OS handle as it goes, keeping the last error of the failure
// before it.
class usb_os_handle {
public:
    explicit usb_os_handle(velk_os_handle handle) : handle_(handle) {}
    ~usb_os_handle();
    usb_os_handle(const usb_os_handle&) = delete;
    usb_os_handle& operator=(const usb_os_handle&) = delete;
    velk_os_handle get() const { return handle_; }
    bool valid() const { return handle_ != VELK_OS_INVALID_HANDLE; }

private:
    velk_os_handle handle_;
};

// Owns a chain of listed devices, linked by `next`, till it is taken.
struct usb_device_chain {
    usb_device_chain() = default;
    ~usb_device_chain();
    usb_device_chain(const usb_device_chain&) = delete;
    usb_device_chain& operator=(const usb_device_chain&) = delete;
    usb_device* first = nullptr;
};

// The state of one bulk transfer, from its preparation to its release.
struct usb_transfer {
    usb_handle* handle = nullptr;
    usb_driver_request request;
    void* buffer = nullptr;
    uint32_t size = 0;
    uint32_t control_code = 0;
    velk_os_overlapped overlapped{};
    // Set while a submitted request may still be in flight.
    bool in_flight = false;
    // Set once the request was aborted after its wait ran out.
    bool cancelled = false;
};

class usb_core {
public:
    usb_core() = default;
    ~usb_core();
    usb_core(const usb_core&) = delete;
    usb_core& operator=(const usb_core&) = delete;

    // --- lists ---

    // Merges the known buses ("bus-0") into the list: the changes, or -12.
    int find_buses();
    // Merges a scan of every bus for devices with these ids into the lists.
    int find_devices(int32_t vendor, int32_t product);
    usb_bus* buses() const { return bus_list_; }

    // --- handles ---

    std::unique_ptr<usb_handle> open(usb_device* device);
    int close(std::unique_ptr<usb_handle> handle);
    int set_configuration(usb_handle* handle, int32_t value);
    int claim_interface(usb_handle* handle, int32_t number);
    int release_interface(usb_handle* handle, int32_t number);

    // --- transfers ---

    int bulk_write(usb_handle* handle, uint8_t endpoint, const void* data, int32_t size,
                   uint32_t timeout);
    int bulk_read(usb_handle* handle, uint8_t endpoint, void* buffer, int32_t size,
                  uint32_t timeout);
    int control_transfer(usb_handle* handle, uint32_t request_type, uint32_t request,
                         uint32_t value, uint32_t index, void* buffer, int32_t size,
                         uint32_t timeout);
    int get_descriptor(usb_handle* handle, uint8_t type, uint8_t index, void* buffer, int32_t size);

    // --- descriptor parsing (no device needed) ---

    // Reads fields by a layout of "b" (byte) and "w" (16-bit little-endian
    // word) codes into `fields`. The bytes consumed, or -1 when the layout
    // needs more than `available` bytes.
    static int parse_layout(const uint8_t* source, size_t available, std::string_view layout,
                            uint16_t* fields);
    // Parses a configuration descriptor with everything below it from the
    // `size` bytes received. 0 on success, -1 when the parse failed; on
    // failure `config` holds what was filled in before.
    static int parse_configuration(usb_config& config, const uint8_t* buffer, size_t size);
    // The bytes consumed from `buffer`, or -1.
    static int parse_interface(usb_interface& interface, const uint8_t* buffer, size_t size);
    static int parse_endpoint(usb_endpoint& endpoint, const uint8_t* buffer, size_t size);

    // --- driver requests ---

    // One request, waited for until the driver ends it. `count` gets the bytes
    // returned (0 on failure); after a failure the last error tells why.
    static bool driver_call(velk_os_handle device, uint32_t code, const void* in, uint32_t in_size,
                            void* out, uint32_t out_size, uint32_t* count);
    // Tries every driver device name and lists those with the given ids,
    // highest device number first. 0, or -12.
    int scan_bus(usb_bus* bus, int32_t vendor, int32_t product, usb_device*& list);
    int open_device(usb_handle* handle);
    int prepare_transfer(usb_handle* handle, uint32_t control_code, uint8_t endpoint,
                         uint32_t packet_size, std::unique_ptr<usb_transfer>& transfer);
    int submit_transfer(usb_transfer* transfer, void* buffer, uint32_t size);
    int wait_transfer(usb_transfer* transfer, uint32_t timeout, bool cancel);
    int abort_endpoint(usb_handle* handle, uint8_t endpoint);
    // The error number of the OS services' last error (positive; 0 success).
    static int error_number();

    // The driver device name of a device number.
    static std::string device_name(int number);

private:
    enum class direction { write, read };

    int transfer(usb_handle* handle, direction dir, uint8_t endpoint, void* data, int32_t size,
                 uint32_t timeout);
    void release_transfer(std::unique_ptr<usb_transfer> transfer);
    void read_descriptors(usb_device* device);
    void update_root_device(usb_bus* bus);
    int send_request(usb_handle* handle, uint32_t code, const usb_driver_request& request);
    static velk_os_handle open_driver_device(const std::string& name);

    static void free_device(usb_device* device);
    static void free_bus(usb_bus* bus);

    usb_bus* bus_list_ = nullptr;
};

} // namespace velk
