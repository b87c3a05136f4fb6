#pragma once

// The library-wide state of the device library and the parallel-port side of
// its device protocol. Internal: the C interface is VelkLib.h.

#include "velklib/VelkLib.h"
#include "velklib/lpt_link.h"
#include "velklib/os/os_services.h"
#include "velklib/usb_link.h"

#include <array>
#include <cstdint>

namespace velk {

// Everything the library keeps from its load to its unload, in one object
// made while it loads. It is made in this order: the backend's start-up,
// the parallel-port link, the USB link. It is torn down in one stated
// order: the USB link is closed (a claimed interface released), the
// backend's USB access is ended, then the parallel-port link is closed, so
// that an open port gets its ECR and control register back.
class library_state {
public:
    library_state();
    ~library_state();
    library_state(const library_state&) = delete;
    library_state& operator=(const library_state&) = delete;

    // Back to the state as loaded, both links closed in the teardown's order;
    // for tests between their cases.
    void reset();

    // 1 selects USB, any other value the parallel port.
    int32_t communication_type = 0;
    // The CRC-32 table of the parallel-port requests; built when entry 1 is not 0.
    std::array<uint32_t, 256> crc32_table{};
    // The PortTalk device, open only during a grant.
    velk_os_handle porttalk_handle = VELK_OS_INVALID_HANDLE;

private:
    struct backend_started {
        backend_started();
    } backend_started_; // first: the backend's life spans the links'

public:
    // The library's one parallel-port link.
    lpt_link lpt;
    // The library's one USB link.
    usb_link usb;
};

// The library's state.
library_state& library();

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
