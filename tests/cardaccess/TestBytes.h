#pragma once

// Byte strings written as hex in the card tests ("00 A4 04 00", blanks
// allowed), and back as upper-case hex.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using TBytes = std::vector<uint8_t>;

inline TBytes Hex(const std::string& Text) {
    TBytes B;
    std::string Digits;
    for (char C : Text)
        if (C != ' ')
            Digits += C;
    for (std::size_t I = 0; I + 1 < Digits.size(); I += 2)
        B.push_back(static_cast<uint8_t>(std::stoul(Digits.substr(I, 2), nullptr, 16)));
    return B;
}

inline std::string ToHex(const TBytes& B) {
    static const char D[] = "0123456789ABCDEF";
    std::string S;
    for (uint8_t X : B) {
        S += D[X >> 4];
        S += D[X & 15];
    }
    return S;
}
