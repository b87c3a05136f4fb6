#pragma once

// A valid 20-byte request as the device takes it: the serial-number command.

#include <cstdint>
#include <vector>

inline std::vector<uint8_t> SerialRequest() {
    std::vector<uint8_t> r(20, 0);
    r[0] = 0xE8;
    r[1] = 0x03;
    r[4] = 5;
    r[6] = 4;
    r[8] = 1;
    r[19] = 5 + 4 + 1;
    return r;
}
