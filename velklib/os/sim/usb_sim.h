#pragma once

// The sim world's Velk USB kernel driver and the Velk USB devices behind it.
//
// The driver shows each attached device as "\\.\velkusb-NNNN" (NNNN its
// number, 0001 to 0255) and takes the control requests of the real driver,
// each with its 24-byte request record. Behind it, each device model has its
// descriptors (good ones, or one of the broken sets below), bulk endpoints
// 0x02 (requests in) and 0x82 (replies out), a firmware and a boot loader,
// and replies that can come late, never, or cut short. Every request that
// reaches the driver is logged, so zero-length packets and aborts show.
//
// Tests in the process use the_usb_driver() after the_world().reset(...).
// A program that loads the sim build of the library sets the devices up with
// the scenario file's "usb." keys (see usb_driver::configure, and README.md
// beside this file for the keys).

#include "velklib/VelkLib.h"
#include "velklib/os/sim/sim_world.h"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velksim {

struct usb_device_config {
    enum class descriptor_set {
        good,
        short_device,        // the device descriptor comes one byte short (17 bytes)
        no_configurations,   // bNumConfigurations 0
        nine_configurations, // bNumConfigurations 9
        short_first_request, // the first configuration request gets 6 bytes
        short_total,         // wTotalLength claims more than the device sends
        bad_extra_length,    // a class descriptor with bLength 0 after the interface
        silent,              // descriptor requests are never answered
    };

    int number = 1;      // the driver's device number, 1 to 255
    uint16_t vendor = 0; // 0: the vendor id setting's built-in default
    uint16_t product = 0x0002;
    uint32_t serial = 0x00C0FFEE;
    velk_version_info version = {0x00010004, 0x1B00C0DE, 0x00020007, 0x2F00C0DE, 0x0000003F};
    uint32_t loader_firmware_version = 0xB0000104;
    bool boot_loader = false;
    bool refuse_start = false;
    descriptor_set descriptors = descriptor_set::good;
    std::vector<uint8_t> configuration;    // non-empty: replaces the configuration descriptor
    std::optional<uint8_t> configurations; // bNumConfigurations instead of the set's
    std::optional<uint8_t> stalled_configuration; // its descriptor requests stall
    // An abort request ends the endpoint's requests this long after it was
    // taken (0: at once); or fails (31) and ends nothing.
    uint32_t abort_delay = 0;
    bool abort_fails = false;
    std::optional<uint32_t> reply_delay = 0; // none: the device never replies
    std::optional<uint32_t> reply_length;    // replies cut to this many bytes
    std::optional<uint32_t> unplug_after;    // bulk transfers before it goes away
    std::optional<uint32_t> opens_allowed;   // later opens fail: another program holds it
};

// One request as the driver saw it.
struct usb_log_entry {
    enum class outcome { done, failed, pending, aborted };
    uint32_t tick = 0;                // when it reached the driver
    int device = 0;                   // the device number
    uint32_t code = 0;                // the control code
    uint32_t endpoint = 0;            // record word 1
    std::array<uint32_t, 6> record{}; // timeout and words 1 to 5, as received
    std::vector<uint8_t> input;       // what followed the record in the input buffer
    uint32_t requested = 0;           // the size of the data buffer
    uint32_t moved = 0;               // bytes moved when it ended
    uint32_t error = 0;               // last error when it failed
    outcome result = outcome::done;
    uint32_t ended = 0;        // tick it ended at
    std::vector<uint8_t> data; // the data of a write (the first 64 bytes)
};

class usb_device_model;

class usb_driver : public sim_driver {
public:
    explicit usb_driver(world& w);
    ~usb_driver() override;

    // --- set-up ---
    usb_device_model& attach(const usb_device_config& config);
    // The device goes away: its pending requests end with 1167, its open
    // handles fail every further request, and its name no longer opens.
    void unplug(int number);
    usb_device_model* device(int number);

    // --- observation ---
    const std::vector<usb_log_entry>& log() const { return log_; }
    void clear_log() { log_.clear(); }
    // Bulk requests only, in order.
    std::vector<usb_log_entry> bulk_log() const;
    // Device names tried since the last reset, whether they opened or not.
    const std::vector<std::string>& opens() const { return opens_; }
    size_t open_files() const;

    // --- sim_driver ---
    bool serves(std::string_view device_name) const override;
    std::unique_ptr<sim_device_file> open(std::string_view device_name, uint32_t& error) override;
    bool configure(std::string_view key, std::string_view value) override;
    void reset() override;
    void run_until(uint32_t until) override;

private:
    friend class usb_file;
    struct pending_request {
        uint64_t id;
        class usb_file* file;
        uint32_t code;
        uint32_t endpoint;
        void* out;
        uint32_t out_size;
        uint32_t due; // for requests the driver ends on its own timeout, or aborts late
        bool has_due;
        size_t log_index;
        uint32_t due_error = 121; // the semaphore time-out code, or aborted for a late abort
    };

    void end_request(size_t index, uint32_t bytes, uint32_t error, usb_log_entry::outcome result);
    void end_requests_of(class usb_file* file, std::optional<uint32_t> endpoint, uint32_t error,
                         usb_log_entry::outcome result);
    void file_closed(class usb_file* file);

    world& world_;
    std::vector<std::unique_ptr<usb_device_model>> devices_;
    std::vector<class usb_file*> files_;
    std::vector<pending_request> pending_;
    std::vector<usb_log_entry> log_;
    std::vector<std::string> opens_;
};

// A Velk device on USB: descriptors, the two bulk pipes and the protocol.
class usb_device_model {
public:
    explicit usb_device_model(const usb_device_config& config);

    usb_device_config& config() { return config_; }
    const usb_device_config& config() const { return config_; }
    int number() const { return config_.number; }
    bool attached() const { return attached_; }
    bool in_boot_loader() const { return in_loader_; }
    uint32_t resets() const { return resets_; }
    // Every complete request message the device took from endpoint 0x02.
    const std::vector<std::vector<uint8_t>>& requests() const { return requests_; }
    uint32_t bad_requests() const { return bad_requests_; }
    uint8_t configuration() const { return configuration_; }

    // Its standard descriptors, as it sends them.
    std::vector<uint8_t> device_descriptor() const;
    std::vector<uint8_t> configuration_descriptor(uint32_t index) const;

    // --- what the driver asks of it ---
    // Bytes of a descriptor for a request of `size` bytes; none when the
    // device stalls it.
    std::optional<std::vector<uint8_t>> get_descriptor(uint8_t type, uint8_t index, uint32_t size);
    // Descriptor requests are never answered.
    bool silent_descriptors() const;
    bool set_configuration(uint32_t value);
    // One bulk packet sequence on endpoint 0x02, at tick `now`.
    void bulk_out(const uint8_t* data, uint32_t size, uint32_t now);
    // The reply ready by `now`, taken off the queue; none while none is.
    std::optional<std::vector<uint8_t>> take_reply(uint32_t now);
    // When the next queued reply is ready; none without one.
    std::optional<uint32_t> next_reply_tick() const;
    // Counts a bulk transfer; true when the device goes away after it.
    bool count_transfer();
    // Counts an open of its name; false when the open is refused.
    bool count_open();
    void detach() { attached_ = false; }
    // Power-on state: unconfigured, no message or reply in the pipes, in its
    // boot loader when so configured.
    void restart();

    static constexpr uint32_t reply_header_size = 16;
    static constexpr uint32_t status_ok = 0;
    static constexpr uint32_t status_unknown_command = 1;
    static constexpr uint32_t status_refused = 2;

private:
    void handle_message(uint32_t now);
    void queue_reply(uint32_t command, uint32_t status, const std::vector<uint8_t>& data,
                     uint32_t now);
    usb_device_config config_;
    bool attached_ = true;
    bool in_loader_ = false;
    uint32_t resets_ = 0;
    uint8_t configuration_ = 0;
    uint32_t transfers_ = 0;
    uint32_t opens_ = 0;
    std::vector<uint8_t> message_;
    struct reply {
        uint32_t ready;
        std::vector<uint8_t> bytes;
    };
    std::deque<reply> replies_;
    std::vector<std::vector<uint8_t>> requests_;
    uint32_t bad_requests_ = 0;
};

// The driver of this process's world.
usb_driver& the_usb_driver();

} // namespace velksim
