#pragma once

// The parallel-port link: moves bytes to and from the Velk device with a
// four-step handshake per byte on the status Busy line and the control lines.

#include <cstdint>

namespace velk {

// Something the link consults while it waits.
class lpt_callback {
public:
    virtual ~lpt_callback() = default;
    virtual int32_t poll() = 0;
};

// Register distances from the port's base address.
inline constexpr uint16_t lpt_data_offset = 0;
inline constexpr uint16_t lpt_status_offset = 1;
inline constexpr uint16_t lpt_control_offset = 2;
inline constexpr uint16_t lpt_ecr_offset = 0x402;

// Control register bits.
inline constexpr uint8_t lpt_control_strobe = 0x01;    // 1 while the host sends
inline constexpr uint8_t lpt_control_auto_feed = 0x02; // the host's strobe per byte
inline constexpr uint8_t lpt_control_init = 0x04;      // 0 during the reset pulse
inline constexpr uint8_t lpt_control_input = 0x20;     // data lines are inputs

// A time-out argument that stands for first_byte_timeout.
inline constexpr uint32_t lpt_default_timeout = 0xFFFFFFFF;

// Codes of the cancellable transfers.
inline constexpr uint32_t lpt_status_done = 0;
inline constexpr uint32_t lpt_status_cancelled = 1;
inline constexpr uint32_t lpt_status_timed_out = 2;

class lpt_port {
public:
    lpt_callback* cancel_cb = nullptr;
    lpt_callback* idle_cb = nullptr;
    uint8_t saved_control = 0;
    uint8_t saved_ecr = 0;
    uint16_t base = 0; // 0: closed
    uint8_t control = 0;
    uint32_t first_byte_timeout = 1000;
    uint32_t byte_timeout = 1000;

    lpt_port() = default;
    lpt_port(const lpt_port&) = delete;
    lpt_port& operator=(const lpt_port&) = delete;

    // Closes the link, which puts an open port's registers back.
    virtual ~lpt_port();
    virtual int32_t open(lpt_callback* cancel, lpt_callback* idle, uint32_t base,
                         const void* reserved) = 0;
    virtual int32_t close();
    virtual int32_t write(const void* data, uint32_t length, uint32_t timeout) = 0;
    virtual int32_t read(void* data, uint32_t length, uint32_t timeout) = 0;
    virtual int32_t write_ex(uint32_t* status, const void* data, uint32_t length,
                             uint32_t timeout) = 0;
    virtual int32_t read_ex(uint32_t* status, void* data, uint32_t length, uint32_t timeout) = 0;
    virtual int32_t open_mode(lpt_callback* cancel, lpt_callback* idle, uint32_t base, uint8_t mode,
                              const void* reserved);

    int32_t write_byte(uint32_t value, uint32_t timeout);
    int32_t read_byte(uint8_t* data, uint32_t timeout);
    void pulse_reset();

protected:
    void write_control();
    // Data lines to outputs, then strobe up: the host is about to send.
    void turn_to_sending();
    // Data lines to inputs, then strobe down: the host is about to receive.
    void turn_to_receiving();
    uint32_t effective_timeout(uint32_t timeout) const;
};

class lpt_link : public lpt_port {
public:
    int32_t open(lpt_callback* cancel, lpt_callback* idle, uint32_t base,
                 const void* reserved) override;
    int32_t write(const void* data, uint32_t length, uint32_t timeout) override;
    int32_t read(void* data, uint32_t length, uint32_t timeout) override;
    int32_t write_ex(uint32_t* status, const void* data, uint32_t length,
                     uint32_t timeout) override;
    int32_t read_ex(uint32_t* status, void* data, uint32_t length, uint32_t timeout) override;

    // Busy-waits until status bit 7 shows `level` (1) or the tick counter has
    // passed `deadline` (0); the deadline itself is still in time.
    int32_t wait_status(uint32_t deadline, uint32_t level);

    // As wait_status, ending after `timeout` ms (code 2) or when the cancel
    // callback asks for it (code 1); the code is left alone on success.
    int32_t wait_status_cancelable(uint32_t* status, uint32_t timeout, uint32_t level);

private:
    bool status_level_is(uint32_t level);
};

// The tick value `span` ms from now. Spans are capped at 2^31 - 1 ms (about
// 24 days) so that deadline_passed stays right across the counter's wrap.
uint32_t deadline_after(uint32_t span);

// Whether tick `now` lies past `deadline`, the counter's wrap included.
inline bool deadline_passed(uint32_t now, uint32_t deadline) {
    return static_cast<int32_t>(now - deadline) > 0;
}

} // namespace velk
