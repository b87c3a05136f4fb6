// The configuration descriptor walk. Its input comes from the device, so every
// read is bounded by the bytes received, whatever the lengths inside claim.

#include "velklib/usb_core.h"

#include <algorithm>
#include <new>

namespace velk {

namespace {

constexpr size_t header_size = 2;
constexpr size_t configuration_size = 9;
constexpr size_t interface_size = 9;
constexpr size_t endpoint_size = 7;
constexpr size_t audio_endpoint_size = 9;

bool is_main_descriptor(uint8_t type) {
    return type == usb_descriptor_device || type == usb_descriptor_configuration ||
           type == usb_descriptor_interface || type == usb_descriptor_endpoint;
}

// Where a walk stands in the bytes received.
struct cursor {
    const uint8_t* at;
    size_t left;

    uint8_t length() const { return at[0]; }
    uint8_t type() const { return at[1]; }
    void advance(size_t n) {
        at += n;
        left -= n;
    }
};

// Skips descriptors that are not main descriptors. False when a header is
// malformed: shorter than itself, or longer than the bytes left.
bool skip_extra(cursor& c) {
    while (c.left >= header_size) {
        if (c.length() < header_size || c.length() > c.left)
            return false;
        if (is_main_descriptor(c.type()))
            return true;
        c.advance(c.length());
    }
    return true;
}

// Copies a skipped run into `extra`; false without memory.
bool keep_extra(std::vector<uint8_t>& extra, const uint8_t* begin, const uint8_t* end) {
    try {
        extra.assign(begin, end);
        return true;
    } catch (const std::bad_alloc&) {
        extra.clear();
        return false;
    }
}

} // namespace

usb_device_descriptor usb_device_descriptor::from_bytes(const uint8_t* bytes) {
    uint16_t f[14];
    usb_core::parse_layout(bytes, size, "bbwbbbbwwwbbbb", f);
    usb_device_descriptor d;
    d.bLength = static_cast<uint8_t>(f[0]);
    d.bDescriptorType = static_cast<uint8_t>(f[1]);
    d.bcdUSB = f[2];
    d.bDeviceClass = static_cast<uint8_t>(f[3]);
    d.bDeviceSubClass = static_cast<uint8_t>(f[4]);
    d.bDeviceProtocol = static_cast<uint8_t>(f[5]);
    d.bMaxPacketSize0 = static_cast<uint8_t>(f[6]);
    d.idVendor = f[7];
    d.idProduct = f[8];
    d.bcdDevice = f[9];
    d.iManufacturer = static_cast<uint8_t>(f[10]);
    d.iProduct = static_cast<uint8_t>(f[11]);
    d.iSerialNumber = static_cast<uint8_t>(f[12]);
    d.bNumConfigurations = static_cast<uint8_t>(f[13]);
    return d;
}

int usb_core::parse_layout(const uint8_t* source, size_t available, std::string_view layout,
                           uint16_t* fields) {
    size_t used = 0;
    for (char code : layout) {
        if (code == 'b') {
            if (used + 1 > available)
                return -1;
            *fields++ = source[used];
            used += 1;
        } else if (code == 'w') {
            if (used + 2 > available)
                return -1;
            *fields++ = static_cast<uint16_t>(source[used] | source[used + 1] << 8);
            used += 2;
        } else {
            return -1;
        }
    }
    return static_cast<int>(used);
}

int usb_core::parse_endpoint(usb_endpoint& endpoint, const uint8_t* buffer, size_t size) {
    cursor c{buffer, size};
    if (c.left < header_size || c.length() > c.left)
        return -1;
    if (c.type() != usb_descriptor_endpoint)
        return 0;
    // Too short to hold the fields of either form.
    if (c.length() < endpoint_size)
        return -1;

    uint16_t f[8];
    if (c.length() >= audio_endpoint_size) {
        parse_layout(c.at, c.left, "bbbbwbbb", f);
        endpoint.bRefresh = static_cast<uint8_t>(f[6]);
        endpoint.bSynchAddress = static_cast<uint8_t>(f[7]);
    } else {
        parse_layout(c.at, c.left, "bbbbwb", f);
    }
    endpoint.bLength = static_cast<uint8_t>(f[0]);
    endpoint.bDescriptorType = static_cast<uint8_t>(f[1]);
    endpoint.bEndpointAddress = static_cast<uint8_t>(f[2]);
    endpoint.bmAttributes = static_cast<uint8_t>(f[3]);
    endpoint.wMaxPacketSize = f[4];
    endpoint.bInterval = static_cast<uint8_t>(f[5]);
    c.advance(c.length());

    const uint8_t* begin = c.at;
    if (!skip_extra(c))
        return -1;
    if (c.at != begin)
        keep_extra(endpoint.extra, begin, c.at); // without memory it simply has none
    return static_cast<int>(c.at - buffer);
}

int usb_core::parse_interface(usb_interface& interface, const uint8_t* buffer, size_t size) {
    cursor c{buffer, size};
    while (c.left >= interface_size) {
        try {
            interface.altsettings.emplace_back();
        } catch (const std::bad_alloc&) {
            return -1;
        }
        usb_altsetting& setting = interface.altsettings.back();
        uint16_t f[9];
        parse_layout(c.at, c.left, "bbbbbbbbb", f);
        setting.bLength = static_cast<uint8_t>(f[0]);
        setting.bDescriptorType = static_cast<uint8_t>(f[1]);
        setting.bInterfaceNumber = static_cast<uint8_t>(f[2]);
        setting.bAlternateSetting = static_cast<uint8_t>(f[3]);
        setting.bNumEndpoints = static_cast<uint8_t>(f[4]);
        setting.bInterfaceClass = static_cast<uint8_t>(f[5]);
        setting.bInterfaceSubClass = static_cast<uint8_t>(f[6]);
        setting.bInterfaceProtocol = static_cast<uint8_t>(f[7]);
        setting.iInterface = static_cast<uint8_t>(f[8]);
        if (setting.bLength < header_size || setting.bLength > c.left)
            return -1;
        c.advance(setting.bLength);

        const uint8_t* begin = c.at;
        if (!skip_extra(c))
            return -1;
        if (c.at != begin && !keep_extra(setting.extra, begin, c.at))
            return -1;

        if (c.left >= header_size &&
            (c.type() == usb_descriptor_configuration || c.type() == usb_descriptor_device))
            break;

        if (setting.bNumEndpoints > usb_max_endpoints)
            return -1;
        if (setting.bNumEndpoints > 0) {
            try {
                setting.endpoints.resize(setting.bNumEndpoints);
            } catch (const std::bad_alloc&) {
                return -1;
            }
            for (usb_endpoint& endpoint : setting.endpoints) {
                const int used = parse_endpoint(endpoint, c.at, c.left);
                if (used < 0)
                    return -1;
                c.advance(static_cast<size_t>(used));
            }
        }

        // Another alternate setting of the same interface follows?
        if (c.left < interface_size || c.type() != usb_descriptor_interface || c.at[3] == 0)
            break;
    }
    return static_cast<int>(c.at - buffer);
}

int usb_core::parse_configuration(usb_config& config, const uint8_t* buffer, size_t size) {
    if (buffer == nullptr || size < configuration_size)
        return -1;
    uint16_t f[8];
    parse_layout(buffer, size, "bbwbbbbb", f);
    config.bLength = static_cast<uint8_t>(f[0]);
    config.bDescriptorType = static_cast<uint8_t>(f[1]);
    config.wTotalLength = f[2];
    config.bNumInterfaces = static_cast<uint8_t>(f[3]);
    config.bConfigurationValue = static_cast<uint8_t>(f[4]);
    config.iConfiguration = static_cast<uint8_t>(f[5]);
    config.bmAttributes = static_cast<uint8_t>(f[6]);
    config.MaxPower = static_cast<uint8_t>(f[7]);
    if (config.bNumInterfaces > usb_max_interfaces)
        return -1;
    try {
        config.interfaces.resize(config.bNumInterfaces);
    } catch (const std::bad_alloc&) {
        return -1;
    }

    // The walk covers wTotalLength bytes, and never more than were received.
    const size_t total = std::min<size_t>(config.wTotalLength, size);
    if (config.bLength < header_size || config.bLength > total)
        return -1;
    cursor c{buffer + config.bLength, total - config.bLength};

    for (usb_interface& interface : config.interfaces) {
        const uint8_t* begin = c.at;
        if (!skip_extra(c))
            return -1;
        // Only the first run of skipped bytes is kept.
        if (c.at != begin && config.extra.empty() && !keep_extra(config.extra, begin, c.at))
            return -1;
        const int used = parse_interface(interface, c.at, c.left);
        if (used < 0)
            return -1;
        c.advance(static_cast<size_t>(used));
    }
    return 0;
}

} // namespace velk
