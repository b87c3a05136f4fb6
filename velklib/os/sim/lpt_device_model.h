#pragma once

// The Velk device on a PC parallel port, at register level: the port's four
// registers (data, status, control, ECR) and, on the cable, the device's
// side of the four-step byte handshake and its firmware and boot loader.
//
// Handshake as the device plays it: it shows status bit 7 at 1 when it is
// ready; when the host raises control bit 1 it takes the byte from the data
// lines (host sending, control bit 5 clear) or drives its next byte onto them
// (host reading, bit 5 set and the port in byte mode) and shows 0; when the
// host drops bit 1 it shows 1 again. A reset pulse (control bit 2 low, then
// high) restarts it.

#include "velklib/os/sim/sim_world.h"

#include <cstdint>
#include <deque>
#include <vector>

namespace velksim {

class lpt_device_model {
public:
    explicit lpt_device_model(const lpt_device_config& config);

    // Whether `port` is one of the port's registers.
    bool claims(uint16_t port) const;
    // Register access at virtual time `tick`.
    uint8_t in(uint16_t port, uint32_t tick);
    void out(uint16_t port, uint8_t value, uint32_t tick);

    // --- observation ---
    bool running_firmware() const { return !in_loader_; }
    uint32_t resets() const { return resets_; }
    uint32_t handshakes() const { return handshakes_; }
    // Every complete 16-byte request received, and how many of them failed the CRC check.
    const std::vector<std::vector<uint8_t>>& requests() const { return requests_; }
    uint32_t crc_errors() const { return crc_errors_; }
    uint8_t control_register() const { return control_; }
    uint8_t ecr_register() const { return ecr_; }

    // The device's own CRC-32 (IEEE 802.3), bit by bit.
    static uint32_t crc32(const uint8_t* data, size_t length);

    static constexpr uint8_t status_bad_crc = 0x4E;
    static constexpr uint8_t status_unknown_command = 0x45;
    // Other status lines as this port reads them; only bit 7 carries the handshake.
    static constexpr uint8_t status_other_lines = 0x5F;

private:
    void control_written(uint8_t old_value, uint8_t new_value, uint32_t tick);
    void strobe_raised(uint32_t tick);
    void strobe_dropped(uint32_t tick);
    bool shown_level(uint32_t tick) const;
    void come_out_of_reset();
    void receive(uint8_t byte);
    void answer_request();
    void send(uint8_t byte) { output_.push_back(byte); }
    void send_word(uint32_t word);
    bool stalls_now() const;

    lpt_device_config config_;
    uint8_t data_latch_ = 0; // what the host last wrote to the data register
    uint8_t data_drive_ = 0; // what the device drives onto the data lines
    uint8_t control_;
    uint8_t ecr_;
    bool level_ = true; // status bit 7
    bool in_handshake_ = false;
    bool byte_pending_ = false;
    uint8_t pending_byte_ = 0;
    bool in_reset_ = false;
    bool stalled_ = false;
    bool stall_spent_ = false; // stall_at_byte strikes once
    bool in_loader_;
    bool start_after_drain_ = false;
    bool started_ = false;
    uint32_t since_start_ = 0;
    uint32_t since_reset_ = 0;
    uint32_t answer_due_ = 0; // tick from which a strobe's answer shows
    uint32_t ready_due_ = 0;  // tick from which ready shows again after a byte
    bool ready_delayed_ = false;
    bool status_next_ = false; // the status byte of a reply is the last one to send
    uint32_t resets_ = 0;
    uint32_t handshakes_ = 0;
    uint32_t crc_errors_ = 0;
    std::deque<uint8_t> output_;
    std::vector<uint8_t> frame_;
    bool frame_is_start_ = false;
    std::vector<std::vector<uint8_t>> requests_;
};

} // namespace velksim
