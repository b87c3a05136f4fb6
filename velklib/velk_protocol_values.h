#pragma once

// The fixed values of the Velk device's parallel-port protocol, shared with
// the device's firmware (and with the device model that stands in for it).

#include <cstdint>

namespace velk {

// The byte the host sends in the reset handshake.
inline constexpr uint8_t velk_check_byte = 0xA5;

// The byte with which the device confirms the reset handshake and the
// firmware start.
inline constexpr uint8_t velk_answer_byte = 0x5A;

// The byte with which the boot loader announces itself after a reset pulse.
inline constexpr uint8_t velk_ready_byte = 0xC3;

// The firmware-start command, sent as 4 bytes, least significant first
// ("SRUN"). Its first byte differs from every request command and from the
// check byte, so the boot loader can tell them apart.
inline constexpr uint32_t velk_start_command = 0x4E555253;

// The status byte of a successful parallel-port reply.
inline constexpr uint8_t velk_status_ok = 0x20;

// The mark of the boot loader in the firmware_version word (top four bits).
inline constexpr uint32_t velk_boot_loader_mask = 0xF0000000;
inline constexpr uint32_t velk_boot_loader_mark = 0xB0000000;

} // namespace velk
