#include "velklib/velk_library.h"
#include "velklib/velk_protocol_values.h"

#include <array>
#include <cstdint>

namespace velk {

namespace {

void put_le32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t get_le32(const uint8_t* in) {
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
           static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

// Request written, `size` data bytes read into `data`, status byte read.
bool lpt_exchange(uint8_t command, uint8_t* data, uint32_t size, uint32_t data_timeout) {
    const std::array<uint8_t, lpt_request::wire_size> request = lpt_make_request(command).to_wire();
    lpt_link& link = library().lpt;
    if (!link.write(request.data(), lpt_request::wire_size, lpt_default_timeout))
        return false;
    if (!link.read(data, size, data_timeout))
        return false;
    uint8_t status = 0;
    if (!link.read_byte(&status, lpt_default_timeout))
        return false;
    return status == velk_status_ok;
}

} // namespace

std::array<uint8_t, lpt_request::wire_size> lpt_request::to_wire() const {
    std::array<uint8_t, wire_size> wire{};
    wire[0] = command;
    wire[1] = parameter_byte;
    wire[2] = static_cast<uint8_t>(parameter_word);
    wire[3] = static_cast<uint8_t>(parameter_word >> 8);
    put_le32(&wire[4], parameter1);
    put_le32(&wire[8], parameter2);
    put_le32(&wire[12], crc);
    return wire;
}

void crc32_build_table() {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t entry = i;
        for (int bit = 0; bit < 8; ++bit)
            entry = (entry & 1) != 0 ? (entry >> 1) ^ 0xEDB88320 : entry >> 1;
        library().crc32_table[i] = entry;
    }
}

uint32_t crc32_compute(const uint8_t* data, uint32_t length) {
    const std::array<uint32_t, 256>& table = library().crc32_table;
    if (table[1] == 0)
        crc32_build_table();
    uint32_t crc = 0xFFFFFFFF;
    for (uint32_t i = 0; i < length; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

lpt_request lpt_make_request(uint8_t command) {
    lpt_request request;
    request.command = command;
    const auto wire = request.to_wire();
    request.crc = crc32_compute(wire.data(), 12);
    return request;
}

int32_t lpt_velk_serial(uint32_t* serial) {
    // The bytes land in the caller's word as they arrive, least significant
    // first; those of a failed read stay as they were.
    uint8_t bytes[4];
    put_le32(bytes, *serial);
    const bool ok = lpt_exchange(velk_command_serial, bytes, sizeof bytes, lpt_default_timeout);
    *serial = get_le32(bytes);
    return ok ? 1 : 0;
}

int32_t lpt_velk_version(velk_version_info* info) {
    uint8_t bytes[20];
    uint32_t* words[5] = {&info->boot_version, &info->boot_crc, &info->firmware_version,
                          &info->firmware_crc, &info->lock_bits};
    for (int i = 0; i < 5; ++i)
        put_le32(&bytes[4 * i], *words[i]);
    const bool ok = lpt_exchange(velk_command_version, bytes, sizeof bytes, 5000);
    for (int i = 0; i < 5; ++i)
        *words[i] = get_le32(&bytes[4 * i]);
    return ok ? 1 : 0;
}

int32_t lpt_velk_start_firmware() {
    lpt_link& link = library().lpt;
    const uint8_t command[4] = {
        static_cast<uint8_t>(velk_start_command),
        static_cast<uint8_t>(velk_start_command >> 8),
        static_cast<uint8_t>(velk_start_command >> 16),
        static_cast<uint8_t>(velk_start_command >> 24),
    };
    int32_t result = -1;
    for (int attempt = 0; attempt < 5; ++attempt) {
        link.pulse_reset();
        uint8_t received = 0;
        const uint32_t deadline = deadline_after(2000);
        do {
            link.read_byte(&received, 100);
        } while (received != velk_ready_byte &&
                 static_cast<int32_t>(velk_os().tick_count() - deadline) < 0);
        if (received != velk_ready_byte)
            continue;
        if (!link.write(command, sizeof command, lpt_default_timeout)) {
            result = -3;
            continue;
        }
        uint8_t answer = 0;
        const bool answered = link.read_byte(&answer, lpt_default_timeout) != 0;
        result = answered && answer == velk_answer_byte ? 0 : -4;
        if (result == 0)
            break;
    }
    return result;
}

} // namespace velk
