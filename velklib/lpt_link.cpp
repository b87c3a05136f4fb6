#include "velklib/lpt_link.h"

#include "velklib/os/os_services.h"

#include <cstdint>

namespace velk {

namespace {

uint8_t port_in(uint16_t port) {
    return velk_os().port_in(port);
}
void port_out(uint16_t port, uint8_t value) {
    velk_os().port_out(port, value);
}

} // namespace

uint32_t deadline_after(uint32_t span) {
    constexpr uint32_t longest = 0x7FFFFFFF;
    return velk_os().tick_count() + (span > longest ? longest : span);
}

lpt_port::~lpt_port() {
    lpt_port::close();
}

int32_t lpt_port::open_mode(lpt_callback* cancel, lpt_callback* idle, uint32_t base_address,
                            uint8_t mode, const void* /*reserved*/) {
    const auto new_base = static_cast<uint16_t>(base_address & 0xFFFF);
    // Base 0 marks a closed link; opening it would drive ports 0, 2 and 0x402
    // (DMA controller registers on a PC), so it is refused and nothing changes.
    if (new_base == 0)
        return 0;
    cancel_cb = cancel;
    idle_cb = idle;
    base = new_base;
    saved_ecr = port_in(static_cast<uint16_t>(base + lpt_ecr_offset));
    saved_control = port_in(static_cast<uint16_t>(base + lpt_control_offset));
    port_out(static_cast<uint16_t>(base + lpt_ecr_offset),
             static_cast<uint8_t>((saved_ecr & 0x1F) | (mode & 0xE0)));
    control = lpt_control_init;
    write_control();
    return 1;
}

int32_t lpt_port::close() {
    if (base != 0) {
        port_out(static_cast<uint16_t>(base + lpt_ecr_offset), saved_ecr);
        port_out(static_cast<uint16_t>(base + lpt_control_offset), saved_control);
        base = 0;
    }
    return 1;
}

int32_t lpt_port::write_byte(uint32_t value, uint32_t timeout) {
    const auto byte = static_cast<uint8_t>(value & 0xFF);
    return write(&byte, 1, timeout);
}

int32_t lpt_port::read_byte(uint8_t* data, uint32_t timeout) {
    return read(data, 1, timeout);
}

void lpt_port::pulse_reset() {
    if (base == 0)
        return;
    const auto port = static_cast<uint16_t>(base + lpt_control_offset);
    port_out(port, static_cast<uint8_t>(control & ~lpt_control_init));
    velk_os().sleep(1);
    port_out(port, static_cast<uint8_t>(control | lpt_control_init));
}

void lpt_port::write_control() {
    port_out(static_cast<uint16_t>(base + lpt_control_offset), control);
}

uint32_t lpt_port::effective_timeout(uint32_t timeout) const {
    return timeout == lpt_default_timeout ? first_byte_timeout : timeout;
}

int32_t lpt_link::open(lpt_callback* cancel, lpt_callback* idle, uint32_t base_address,
                       const void* reserved) {
    // Byte mode (001): the host can turn the data lines into inputs.
    return open_mode(cancel, idle, base_address, 0x20, reserved);
}

bool lpt_link::status_level_is(uint32_t level) {
    const uint8_t status = port_in(static_cast<uint16_t>(base + lpt_status_offset));
    return static_cast<uint32_t>(status >> 7) == level;
}

int32_t lpt_link::wait_status(uint32_t deadline, uint32_t level) {
    for (;;) {
        if (status_level_is(level))
            return 1;
        if (idle_cb != nullptr)
            idle_cb->poll();
        if (deadline_passed(velk_os().tick_count(), deadline))
            return 0;
    }
}

int32_t lpt_link::wait_status_cancelable(uint32_t* status, uint32_t timeout, uint32_t level) {
    if (status_level_is(level))
        return 1;
    const uint32_t deadline = deadline_after(timeout);
    for (;;) {
        if (cancel_cb != nullptr && cancel_cb->poll() != 0) {
            *status = lpt_status_cancelled;
            return 0;
        }
        if (deadline_passed(velk_os().tick_count(), deadline)) {
            *status = lpt_status_timed_out;
            return 0;
        }
        if (status_level_is(level))
            return 1;
    }
}

void lpt_port::turn_to_sending() {
    control &= static_cast<uint8_t>(~lpt_control_input);
    write_control();
    control |= lpt_control_strobe;
    write_control();
}

void lpt_port::turn_to_receiving() {
    control |= lpt_control_input;
    write_control();
    control &= static_cast<uint8_t>(~lpt_control_strobe);
    write_control();
}

int32_t lpt_link::write(const void* data, uint32_t length, uint32_t timeout) {
    if (base == 0)
        return 0;
    if (!wait_status(deadline_after(effective_timeout(timeout)), 1))
        return 0;
    turn_to_sending();

    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < length; ++i) {
        // One deadline for both waits of the byte.
        const uint32_t deadline = deadline_after(byte_timeout);
        if (!wait_status(deadline, 1))
            return 0;
        port_out(static_cast<uint16_t>(base + lpt_data_offset), bytes[i]);
        control |= lpt_control_auto_feed;
        write_control();
        const int32_t answered = wait_status(deadline, 0);
        control &= static_cast<uint8_t>(~lpt_control_auto_feed);
        write_control();
        if (!answered)
            return 0;
    }
    return 1;
}

int32_t lpt_link::read(void* data, uint32_t length, uint32_t timeout) {
    if (base == 0)
        return 0;
    if (!wait_status(deadline_after(effective_timeout(timeout)), 1))
        return 0;
    turn_to_receiving();

    auto* bytes = static_cast<uint8_t*>(data);
    for (uint32_t i = 0; i < length; ++i) {
        const uint32_t deadline = deadline_after(byte_timeout);
        if (!wait_status(deadline, 1))
            return 0;
        control |= lpt_control_auto_feed;
        write_control();
        const int32_t answered = wait_status(deadline, 0);
        if (answered)
            bytes[i] = port_in(static_cast<uint16_t>(base + lpt_data_offset));
        control &= static_cast<uint8_t>(~lpt_control_auto_feed);
        write_control();
        if (!answered)
            return 0;
    }
    return 1;
}

int32_t lpt_link::write_ex(uint32_t* status, const void* data, uint32_t length, uint32_t timeout) {
    if (base == 0) {
        *status = lpt_status_timed_out;
        return 0;
    }
    if (!wait_status_cancelable(status, effective_timeout(timeout), 1))
        return 0;
    turn_to_sending();

    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < length; ++i) {
        if (!wait_status_cancelable(status, byte_timeout, 1))
            return 0;
        port_out(static_cast<uint16_t>(base + lpt_data_offset), bytes[i]);
        control |= lpt_control_auto_feed;
        write_control();
        const int32_t answered = wait_status_cancelable(status, byte_timeout, 0);
        control &= static_cast<uint8_t>(~lpt_control_auto_feed);
        write_control();
        if (!answered)
            return 0;
    }
    *status = lpt_status_done;
    return 1;
}

int32_t lpt_link::read_ex(uint32_t* status, void* data, uint32_t length, uint32_t timeout) {
    if (base == 0) {
        *status = lpt_status_timed_out;
        return 0;
    }
    if (!wait_status_cancelable(status, effective_timeout(timeout), 1))
        return 0;
    turn_to_receiving();

    auto* bytes = static_cast<uint8_t*>(data);
    for (uint32_t i = 0; i < length; ++i) {
        if (!wait_status_cancelable(status, byte_timeout, 1))
            return 0;
        control |= lpt_control_auto_feed;
        write_control();
        const int32_t answered = wait_status_cancelable(status, byte_timeout, 0);
        if (answered)
            bytes[i] = port_in(static_cast<uint16_t>(base + lpt_data_offset));
        control &= static_cast<uint8_t>(~lpt_control_auto_feed);
        write_control();
        if (!answered)
            return 0;
    }
    *status = lpt_status_done;
    return 1;
}

} // namespace velk
