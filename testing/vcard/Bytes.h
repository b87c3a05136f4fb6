#pragma once

// Byte strings and hex text for the virtual card. The card shares no code
// with the system it plays against.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vcard {

using Bytes = std::vector<uint8_t>;

// Hex digits of either case; blanks are allowed between them.
inline Bytes FromHex(const std::string& Text) {
    Bytes Out;
    int High = -1;
    for (char C : Text) {
        int N;
        if (C >= '0' && C <= '9')
            N = C - '0';
        else if (C >= 'a' && C <= 'f')
            N = C - 'a' + 10;
        else if (C >= 'A' && C <= 'F')
            N = C - 'A' + 10;
        else if (C == ' ' || C == '\t')
            continue;
        else
            throw std::invalid_argument("not a hex text: " + Text);
        if (High < 0) {
            High = N;
        } else {
            Out.push_back(static_cast<uint8_t>(High << 4 | N));
            High = -1;
        }
    }
    if (High >= 0)
        throw std::invalid_argument("odd number of hex digits: " + Text);
    return Out;
}

inline std::string ToHex(const Bytes& B) {
    static const char Digits[] = "0123456789ABCDEF";
    std::string S;
    for (uint8_t X : B) {
        S += Digits[X >> 4];
        S += Digits[X & 15];
    }
    return S;
}

inline Bytes Sw(uint16_t W) {
    return {static_cast<uint8_t>(W >> 8), static_cast<uint8_t>(W)};
}

inline Bytes Cat(Bytes A, const Bytes& B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
}

} // namespace vcard
