/*
 * Simulates the device purely from register reads and writes: it runs no thread or timer, and
 * delays are kept as due ticks that are compared with the caller's tick. A control write is split
 * into edges. A rising strobe takes a byte from the host or puts the next queued one on the lines,
 * and the falling strobe ends that byte and feeds a received one into the current frame. A full
 * frame queues its reply, which the host reads through the same handshake. A reset drops frame and
 * queue but keeps the totals and recorded requests.
 */
#include "velklib/os/sim/lpt_device_model.h"

#include "velklib/velk_protocol_values.h"

namespace velksim {

namespace {

constexpr uint8_t auto_feed_bit = 0x02;
constexpr uint8_t init_bit = 0x04;
constexpr uint8_t input_bit = 0x20;
constexpr uint8_t byte_mode = 0x20; // ECR bits 7 to 5 = 001

// The bytes the device shares with the host; the device's own copy of the
// request layout (16 bytes, the CRC in the last four, little-endian).
constexpr size_t request_size = 16;

uint32_t le32(const uint8_t* p) {
    // Each byte is widened before its shift, since a plain uint8_t becomes an int, which cannot
    // hold 0x80 << 24. The bytes 78 56 34 12 give 0x12345678.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

lpt_device_model::lpt_device_model(const lpt_device_config& config)
    : config_(config), control_(config.control_at_power_on), ecr_(config.ecr_at_power_on),
      in_loader_(config.boot_loader) {}

uint32_t lpt_device_model::crc32(const uint8_t* data, size_t length) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        // The subtraction gives all ones when the low bit is set and zero otherwise, so the
        // polynomial goes in without a branch.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Base 0 means no port at all. With base 0x378 the ports are 0x378, 0x379, 0x37A and 0x77A. `in`
// answers a port it cannot match with the ECR, so callers ask here first.
bool lpt_device_model::claims(uint16_t port) const {
    if (config_.base == 0)
        return false;
    const uint16_t base = config_.base;
    return port == base || port == static_cast<uint16_t>(base + 1) ||
           port == static_cast<uint16_t>(base + 2) || port == static_cast<uint16_t>(base + 0x402);
}

// The signed difference survives the wrap of the tick counter: due at 0xFFFFFFFE and read at 3
// gives 5, so the time has come. This holds while the distance stays below 2^31 ticks.
bool lpt_device_model::shown_level(uint32_t tick) const {
    if (config_.never_ready || in_reset_)
        return false;
    if (in_handshake_)
        return static_cast<int32_t>(tick - answer_due_) < 0; // not answered yet
    return level_ && (!ready_delayed_ || static_cast<int32_t>(tick - ready_due_) >= 0);
}

uint8_t lpt_device_model::in(uint16_t port, uint32_t tick) {
    const uint16_t base = config_.base;
    if (port == base) {
        // The data lines turn around only in byte mode with the direction bit set.
        const bool input = (control_ & input_bit) != 0 && (ecr_ & 0xE0) == byte_mode;
        return input ? data_drive_ : data_latch_;
    }
    if (port == static_cast<uint16_t>(base + 1)) {
        // Ready reads as 0xDF, busy as 0x5F.
        return static_cast<uint8_t>((shown_level(tick) ? 0x80 : 0x00) | status_other_lines);
    }
    if (port == static_cast<uint16_t>(base + 2))
        return control_;
    return ecr_;
}

void lpt_device_model::out(uint16_t port, uint8_t value, uint32_t tick) {
    const uint16_t base = config_.base;
    if (port == base) {
        data_latch_ = value;
    } else if (port == static_cast<uint16_t>(base + 2)) {
        const uint8_t old_value = control_;
        // Stored before the edges are handled, because strobe_raised takes the transfer direction
        // from `control_`.
        control_ = value;
        control_written(old_value, value, tick);
    } else if (port == static_cast<uint16_t>(base + 0x402)) {
        ecr_ = value;
    }
    // The status register is read-only.
}

// Acts on one edge per write, reset first: a write that raises init and strobe together only ends
// the reset, and the strobe must drop and rise again to count.
void lpt_device_model::control_written(uint8_t old_value, uint8_t new_value, uint32_t tick) {
    if ((old_value & init_bit) != 0 && (new_value & init_bit) == 0) {
        // Held in reset: everything in flight is lost.
        in_reset_ = true;
        in_handshake_ = false;
        byte_pending_ = false;
        output_.clear();
        status_next_ = false;
        frame_.clear();
        return;
    }
    if ((old_value & init_bit) == 0 && (new_value & init_bit) != 0) {
        come_out_of_reset();
        return;
    }
    if (in_reset_)
        return;
    if ((old_value & auto_feed_bit) == 0 && (new_value & auto_feed_bit) != 0)
        strobe_raised(tick);
    else if ((old_value & auto_feed_bit) != 0 && (new_value & auto_feed_bit) == 0)
        strobe_dropped(tick);
}

void lpt_device_model::come_out_of_reset() {
    in_reset_ = false;
    ++resets_;
    level_ = true;
    stalled_ = false;
    start_after_drain_ = false;
    started_ = false;
    since_reset_ = 0;
    ready_delayed_ = false;
    frame_.clear();
    output_.clear();
    status_next_ = false;
    in_loader_ = config_.boot_loader;
    // Queued only here, so a loader that was merely powered on sends no ready byte before its
    // first reset.
    if (in_loader_ && !config_.no_ready_byte)
        send(velk::velk_ready_byte);
}

// The counts do not yet include the current byte: a setting of 3 lets three bytes pass and stalls
// the fourth, and a negative one is off. `handshakes_` survives a reset, so without `stall_spent_`
// the first test would match again after it.
bool lpt_device_model::stalls_now() const {
    if (config_.stall_at_byte >= 0 && !stall_spent_ &&
        handshakes_ == static_cast<uint32_t>(config_.stall_at_byte))
        return true;
    if (config_.stall_after_reset >= 0 &&
        since_reset_ == static_cast<uint32_t>(config_.stall_after_reset))
        return true;
    return started_ && config_.stall_after_start >= 0 &&
           since_start_ == static_cast<uint32_t>(config_.stall_after_start);
}

void lpt_device_model::strobe_raised(uint32_t tick) {
    // A strobe the device does not see as its turn is ignored.
    if (!shown_level(tick) || stalled_)
        return;
    if (stalls_now()) {
        // Stops in the middle of the byte: the strobe is never answered, and
        // nothing more until the next reset.
        stalled_ = true;
        stall_spent_ = true;
        return;
    }
    if ((control_ & input_bit) == 0) {
        // The host drives the lines: whatever the device had to say is dropped.
        output_.clear();
        status_next_ = false;
        // Latched here but handed to `receive` when the strobe drops, so a data write in between
        // does not change the byte.
        pending_byte_ = data_latch_;
        byte_pending_ = true;
    } else {
        if (output_.empty())
            return; // nothing to send: the strobe goes unanswered
        data_drive_ = output_.front();
        output_.pop_front();
    }
    ++handshakes_;
    ++since_reset_;
    if (started_)
        ++since_start_;
    in_handshake_ = true;
    level_ = false;
    answer_due_ = tick + config_.answer_delay;
}

void lpt_device_model::strobe_dropped(uint32_t tick) {
    if (!in_handshake_)
        return;
    in_handshake_ = false;
    level_ = true;
    ready_due_ = tick + config_.ready_delay;
    ready_delayed_ = config_.ready_delay != 0;
    // Checked before `receive` can queue a new reply, so the delay falls between the last data
    // byte and the status. A serial reply has five bytes, which puts it after the fourth read.
    if (status_next_ && output_.size() == 1) {
        status_next_ = false;
        ready_due_ = tick + config_.status_delay;
        ready_delayed_ = config_.status_delay != 0;
    }
    if (byte_pending_) {
        byte_pending_ = false;
        receive(pending_byte_);
    }
    // The answer to the start command must be read first; the drop that sets the flag has just
    // queued that byte, so the firmware starts on a later one.
    if (start_after_drain_ && output_.empty()) {
        start_after_drain_ = false;
        in_loader_ = false;
        started_ = true;
        since_start_ = 0;
    }
}

void lpt_device_model::send_word(uint32_t word) {
    for (int i = 0; i < 4; ++i)
        send(static_cast<uint8_t>(word >> (8 * i)));
}

// The first byte fixes the frame's length, 4 for a start command in the loader and 16 otherwise. A
// check byte counts only between frames; inside one it is data. A partial frame waits until it is
// filled or a reset clears it.
void lpt_device_model::receive(uint8_t byte) {
    if (frame_.empty()) {
        if (byte == velk::velk_check_byte) {
            send(config_.answer.value_or(velk::velk_answer_byte));
            return;
        }
        frame_is_start_ = in_loader_ && byte == static_cast<uint8_t>(velk::velk_start_command);
    }
    frame_.push_back(byte);
    if (frame_is_start_ && frame_.size() == 4) {
        const bool start = le32(frame_.data()) == velk::velk_start_command && !config_.refuse_start;
        frame_.clear();
        if (start) {
            send(velk::velk_answer_byte);
            start_after_drain_ = true;
        } else {
            send(static_cast<uint8_t>(~velk::velk_answer_byte));
        }
        return;
    }
    if (!frame_is_start_ && frame_.size() == request_size) {
        answer_request();
        frame_.clear();
    }
}

// A known command with a bad CRC still gets a reply of full length, with zeros for data: command 2
// sends 20 zero bytes and then the status. An unknown command gets its status byte alone, whatever
// the CRC.
void lpt_device_model::answer_request() {
    requests_.push_back(frame_);
    const uint8_t command = frame_[0];
    const bool crc_ok = crc32(frame_.data(), 12) == le32(&frame_[12]);
    if (!crc_ok)
        ++crc_errors_;
    const uint8_t status = crc_ok ? config_.status.value_or(velk::velk_status_ok) : status_bad_crc;
    switch (command) {
    case 1:
        send_word(crc_ok ? config_.serial : 0);
        break;
    case 2: {
        velk_version_info words = config_.version;
        if (in_loader_)
            words.firmware_version = config_.loader_firmware_version;
        for (uint32_t word : {words.boot_version, words.boot_crc, words.firmware_version,
                              words.firmware_crc, words.lock_bits})
            send_word(crc_ok ? word : 0);
        break;
    }
    default:
        send(status_unknown_command);
        return;
    }
    status_next_ = true;
    send(status);
}

} // namespace velksim
