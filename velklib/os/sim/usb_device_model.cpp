// The Velk device on USB: its descriptors, its two bulk pipes and its side of
// the device protocol.

#include "velklib/os/sim/usb_sim.h"

#include <algorithm>

namespace velksim {

namespace {

// Appends the value low byte first: 0x00C0FFEE becomes EE FF C0 00.
void put_word(std::vector<uint8_t>& bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Does not check the length, so callers must. The top byte is widened to unsigned before its
// shift, since 0x80 or more would reach the sign bit of an int.
uint32_t word_at(const std::vector<uint8_t>& bytes, size_t offset) {
    return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
           static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

// One configuration, one vendor-specific interface with the two bulk pipes.
const std::vector<uint8_t> good_configuration = {
    0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, // configuration 1, 32 bytes
    0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00, // interface 0, two endpoints
    0x07, 0x05, 0x82, 0x02, 0x40, 0x00, 0x00,             // bulk IN 2, 64 bytes
    0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00,             // bulk OUT 2, 64 bytes
};

// wTotalLength says 64; the device sends its 32 bytes only.
const std::vector<uint8_t> short_total_configuration = [] {
    // This copy needs good_configuration to be built already, which holds because these variables
    // are initialised in the order of their definitions in the source file.
    auto bytes = good_configuration;
    bytes[2] = 0x40;
    return bytes;
}();

// A class descriptor of length 0 after the interface descriptor.
const std::vector<uint8_t> bad_extra_configuration = {
    0x09, 0x02, 0x22, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, //
    0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00, //
    0x00, 0x24,                                           // bLength 0
    0x07, 0x05, 0x82, 0x02, 0x40, 0x00, 0x00,             //
    0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00,             //
};

constexpr uint32_t request_size = 20;
constexpr uint32_t packet_size = 64;

} // namespace

usb_device_model::usb_device_model(const usb_device_config& config) : config_(config) {
    restart();
}

// The transfer, open and reset counts and the request history survive this, so limits such as
// unplug_after keep counting across a restart.
void usb_device_model::restart() {
    in_loader_ = config_.boot_loader;
    configuration_ = 0;
    message_.clear();
    replies_.clear();
}

std::vector<uint8_t> usb_device_model::device_descriptor() const {
    using set = usb_device_config::descriptor_set;
    uint8_t configurations = 1;
    if (config_.descriptors == set::no_configurations)
        configurations = 0;
    else if (config_.descriptors == set::nine_configurations)
        configurations = 9;
    // An explicit count wins over the one from the descriptor set. get_descriptor reads this last
    // byte back to decide which configuration indexes exist.
    if (config_.configurations)
        configurations = *config_.configurations;
    return {0x12,
            0x01,
            0x00,
            0x02, // USB 2.0
            0xFF,
            0x00,
            0x00,
            0x40,
            static_cast<uint8_t>(config_.vendor),
            static_cast<uint8_t>(config_.vendor >> 8),
            static_cast<uint8_t>(config_.product),
            static_cast<uint8_t>(config_.product >> 8),
            0x00,
            0x01, // bcdDevice 1.00
            0x01,
            0x02,
            0x03,
            configurations};
}

// The index makes no difference: a device that claims nine configurations sends the same bytes for
// all nine. Explicit bytes in the config win over the descriptor set.
std::vector<uint8_t> usb_device_model::configuration_descriptor(uint32_t) const {
    using set = usb_device_config::descriptor_set;
    if (!config_.configuration.empty())
        return config_.configuration;
    switch (config_.descriptors) {
    case set::short_total:
        return short_total_configuration;
    case set::bad_extra_length:
        return bad_extra_configuration;
    default:
        return good_configuration;
    }
}

bool usb_device_model::silent_descriptors() const {
    return config_.descriptors == usb_device_config::descriptor_set::silent;
}

std::optional<std::vector<uint8_t>> usb_device_model::get_descriptor(uint8_t type, uint8_t index,
                                                                     uint32_t size) {
    std::vector<uint8_t> bytes;
    if (type == 1 && index == 0) {
        bytes = device_descriptor();
        if (config_.descriptors == usb_device_config::descriptor_set::short_device)
            bytes.resize(17);
    } else if (type == 2 && index < device_descriptor()[17] &&
               index != config_.stalled_configuration) {
        bytes = configuration_descriptor(index);
        // The first request of a reader asks for the 8-byte head.
        if (config_.descriptors == usb_device_config::descriptor_set::short_first_request &&
            size <= 8)
            bytes.resize(6);
    } else {
        return std::nullopt; // stalled
    }
    if (bytes.size() > size)
        bytes.resize(size);
    return bytes;
}

// 0 unconfigures the device. Other values must equal byte 5 of the configuration descriptor, which
// is 1 in the built-in ones; a replacement shorter than 6 bytes leaves only 0 acceptable.
bool usb_device_model::set_configuration(uint32_t value) {
    const auto configuration = configuration_descriptor(0);
    if (value != 0 && (configuration.size() < 6 || value != configuration[5]))
        return false;
    configuration_ = static_cast<uint8_t>(value);
    return true;
}

// With unplug_after 3 the third transfer returns true. 0 acts like 1, because the count is raised
// before the comparison.
bool usb_device_model::count_transfer() {
    ++transfers_;
    return config_.unplug_after && transfers_ >= *config_.unplug_after;
}

// Refused opens count too, and closing gives nothing back: with opens_allowed 2 the third open and
// all later ones fail.
bool usb_device_model::count_open() {
    ++opens_;
    return !config_.opens_allowed || opens_ <= *config_.opens_allowed;
}

void usb_device_model::bulk_out(const uint8_t* data, uint32_t size, uint32_t now) {
    // A message can span several calls: 64 bytes and then an empty packet make one 64-byte
    // message, while a 20-byte call is complete at once.
    message_.insert(message_.end(), data, data + size);
    // A short packet, or an empty one, ends the message; a full packet does not.
    if (size % packet_size != 0 || size == 0) {
        if (!message_.empty())
            handle_message(now);
        message_.clear();
    }
}

void usb_device_model::handle_message(uint32_t now) {
    // Recorded before the checks, so malformed messages show in requests() too.
    requests_.push_back(message_);
    const std::vector<uint8_t>& m = message_;
    // The checksum is the sum of bytes 4 to 18 modulo 256. For command 1 with zeros after it that
    // is 5 + 4 + 1, so byte 19 must be 0x0A. The size test in the loop covers short messages,
    // which are rejected only afterwards.
    uint8_t sum = 0;
    for (size_t i = 4; i < 19 && i < m.size(); ++i)
        sum = static_cast<uint8_t>(sum + m[i]);
    if (m.size() != request_size || m[4] != 5 || m[5] != 0 || m[6] != 4 || m[7] != 0 ||
        m[19] != sum) {
        ++bad_requests_; // not a request: no reply
        return;
    }
    const uint32_t command = word_at(m, 8);
    std::vector<uint8_t> data;
    switch (command) {
    case 1:
        put_word(data, config_.serial);
        queue_reply(command, status_ok, data, now);
        break;
    case 2: {
        const velk_version_info& v = config_.version;
        put_word(data, v.boot_version);
        put_word(data, v.boot_crc);
        put_word(data, in_loader_ ? config_.loader_firmware_version : v.firmware_version);
        put_word(data, v.firmware_crc);
        put_word(data, v.lock_bits);
        queue_reply(command, status_ok, data, now);
        break;
    }
    // The device returns to its configured start mode but keeps its USB configuration and queued
    // replies, unlike in restart().
    case 0x86:
        queue_reply(command, status_ok, data, now);
        ++resets_;
        in_loader_ = config_.boot_loader;
        break;
    case 0x87:
        if (in_loader_ && config_.refuse_start) {
            queue_reply(command, status_refused, data, now);
        } else {
            in_loader_ = false;
            queue_reply(command, status_ok, data, now);
        }
        break;
    default:
        queue_reply(command, status_unknown_command, data, now);
        break;
    }
}

void usb_device_model::queue_reply(uint32_t command, uint32_t status,
                                   const std::vector<uint8_t>& data, uint32_t now) {
    if (!config_.reply_delay)
        return; // a device that never answers
    // Sixteen header bytes come first: data size, command, status and 0. The serial reply is
    // therefore 20 bytes long, and its first word is 4.
    std::vector<uint8_t> bytes;
    put_word(bytes, static_cast<uint32_t>(data.size()));
    put_word(bytes, command);
    put_word(bytes, status);
    put_word(bytes, 0);
    bytes.insert(bytes.end(), data.begin(), data.end());
    // Cutting comes last, so the header still states the full data size.
    if (config_.reply_length && bytes.size() > *config_.reply_length)
        bytes.resize(*config_.reply_length);
    replies_.push_back({now + *config_.reply_delay, std::move(bytes)});
}

std::optional<std::vector<uint8_t>> usb_device_model::take_reply(uint32_t now) {
    // The signed difference keeps the order right when the tick counter wraps: with now 0xFFFFFFFB
    // and ready 5 it is -10, so the reply waits. Later replies never overtake the first one.
    if (replies_.empty() || static_cast<int32_t>(now - replies_.front().ready) < 0)
        return std::nullopt;
    std::vector<uint8_t> bytes = std::move(replies_.front().bytes);
    replies_.pop_front();
    return bytes;
}

std::optional<uint32_t> usb_device_model::next_reply_tick() const {
    if (replies_.empty())
        return std::nullopt;
    return replies_.front().ready;
}

} // namespace velksim
