#include "velklib/usb_link.h"

namespace velk {

namespace {

constexpr uint32_t default_timeout_marker = 0xFFFFFFFFu;
constexpr uint32_t default_timeout = 1000;

uint32_t effective_timeout(uint32_t timeout) {
    return timeout == default_timeout_marker ? default_timeout : timeout;
}

} // namespace

int32_t usb_link::open(int32_t vendor, int32_t product) {
    close();
    // What the enumeration reports is not needed: the lists tell.
    core_.find_buses();
    core_.find_devices(vendor, product);

    int32_t listed = 0;
    for (usb_bus* bus = core_.buses(); bus != nullptr; bus = bus->next) {
        for (usb_device* device = bus->devices; device != nullptr; device = device->next) {
            listed = 1;
            close();
            // The link holds the device once it is set up: one that an
            // exception leaves half set up closes as it goes.
            std::unique_ptr<usb_handle> opened = core_.open(device);
            if (opened) {
                // A failure here shows at the first transfer, which the core refuses.
                core_.set_configuration(opened.get(), 1);
                core_.claim_interface(opened.get(), 0);
            }
            device_ = std::move(opened);
        }
    }
    return listed;
}

void usb_link::close() {
    if (device_)
        core_.close(std::move(device_));
    device_.reset();
}

uint32_t usb_link::read(void* buffer, int32_t size, uint32_t* count, uint32_t timeout) {
    if (!device_)
        return 0;
    const int result =
        core_.bulk_read(device_.get(), in_endpoint, buffer, size, effective_timeout(timeout));
    if (count != nullptr)
        *count = 0;
    if (result < 0)
        return 0;
    if (count != nullptr)
        *count = static_cast<uint32_t>(result);
    return 1;
}

uint32_t usb_link::write(const void* buffer, int32_t size, uint32_t* count, uint32_t timeout) {
    if (!device_)
        return 0;
    const int result =
        core_.bulk_write(device_.get(), out_endpoint, buffer, size, effective_timeout(timeout));
    if (count != nullptr)
        *count = 0;
    if (result < 0)
        return 0;
    if (count != nullptr)
        *count = static_cast<uint32_t>(result);
    return 1;
}

uint8_t usb_link::checksum(const void* data, uint32_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint8_t sum = 0;
    for (uint32_t i = 0; i < length; ++i)
        sum = static_cast<uint8_t>(sum + bytes[i]);
    return sum;
}

} // namespace velk
