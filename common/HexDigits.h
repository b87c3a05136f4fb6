#pragma once

#include <cstdint>
#include <string_view>

// The value of a hex digit in either case, or -1; no locale involved.
inline int HexDigitValue(char C) {
    if (C >= '0' && C <= '9')
        return C - '0';
    if (C >= 'A' && C <= 'F')
        return C - 'A' + 10;
    if (C >= 'a' && C <= 'f')
        return C - 'a' + 10;
    return -1;
}

// The upper-case hex digit of the low four bits of V.
inline char HexDigitChar(unsigned V) {
    return "0123456789ABCDEF"[V & 15];
}

// Text of 1 to 8 hex digits in either case read as a 32-bit value; false for
// any other text, the empty one included.
inline bool HexTextToUInt32(std::string_view Text, uint32_t& Value) {
    if (Text.empty() || Text.size() > 8)
        return false;
    uint32_t V = 0;
    for (char C : Text) {
        const int D = HexDigitValue(C);
        if (D < 0)
            return false;
        V = V << 4 | static_cast<uint32_t>(D);
    }
    Value = V;
    return true;
}
