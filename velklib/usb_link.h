#pragma once

// The USB transport of the device library: at most one open Velk device,
// reached over its two fixed bulk endpoints. Results are 1 and 0; the core's
// error numbers stay inside.

#include "velklib/usb_core.h"

#include <cstdint>
#include <memory>

namespace velk {

class usb_link {
public:
    usb_link() = default;
    usb_link(const usb_link&) = delete;
    usb_link& operator=(const usb_link&) = delete;
    ~usb_link() { close(); }

    // Closes any held device, enumerates afresh and opens every listed device
    // with these ids in turn, keeping the last. 1 when one is listed, else 0.
    int32_t open(int32_t vendor, int32_t product);
    void close();
    // `timeout` 0xFFFFFFFF means 1000 ms. 1 with `count` set, or 0; without a
    // device, 0 and `count` untouched.
    uint32_t read(void* buffer, int32_t size, uint32_t* count, uint32_t timeout);
    uint32_t write(const void* buffer, int32_t size, uint32_t* count, uint32_t timeout);

    // The sum of `length` bytes modulo 256.
    static uint8_t checksum(const void* data, uint32_t length);

    usb_core& core() { return core_; }
    usb_handle* device_handle() const { return device_.get(); }

    static constexpr uint8_t in_endpoint = 0x82;
    static constexpr uint8_t out_endpoint = 0x02;

private:
    usb_core core_;
    std::unique_ptr<usb_handle> device_;
};

} // namespace velk
