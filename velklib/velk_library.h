#pragma once

// The library-wide state of the device library and the parallel-port side of
// its device protocol. Internal: the C interface is VelkLib.h.

#include "velklib/VelkLib.h"
#include "velklib/lpt_link.h"
#include "velklib/os/os_services.h"

#include <array>
#include <cstdint>

namespace velk {

// 1 selects USB, any other value the parallel port.
extern int32_t communication_type;

// The CRC-32 table of the parallel-port requests; built when entry 1 is not 0.
extern std::array<uint32_t, 256> crc32_table;

// The PortTalk device, open only during a grant.
extern velk_os_handle porttalk_handle;

// The library's one parallel-port link.
extern lpt_link library_lpt_link;

// Parallel-port request, 16 bytes on the wire, multi-byte fields little-endian.
struct lpt_request {
    uint8_t command = 0;
    uint8_t parameter_byte = 0;
    uint16_t parameter_word = 0;
    uint32_t parameter1 = 0;
    uint32_t parameter2 = 0;
    uint32_t crc = 0; // CRC-32 of wire bytes 0 to 11

    static constexpr uint32_t wire_size = 16;
    std::array<uint8_t, wire_size> to_wire() const;
};

inline constexpr uint8_t velk_command_serial = 1;
inline constexpr uint8_t velk_command_version = 2;

// Fills crc32_table (reflected polynomial 0xEDB88320).
void crc32_build_table();

// The IEEE 802.3 CRC-32 of `length` bytes, through crc32_table (built first
// when it is not).
uint32_t crc32_compute(const uint8_t* data, uint32_t length);

// A request with the command, zero parameters and its CRC.
lpt_request lpt_make_request(uint8_t command);

// The parallel-port exchanges: request written, data read, status read.
int32_t lpt_velk_serial(uint32_t* serial);
int32_t lpt_velk_version(velk_version_info* info);

// Starts the firmware from the boot loader: 0 started; -1 the ready byte never
// came, -3 sending the start command failed, -4 no answer or a wrong one.
int32_t lpt_velk_start_firmware();

} // namespace velk
