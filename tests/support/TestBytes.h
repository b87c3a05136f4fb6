#pragma once

// Byte strings written as hex in the tests ("00 A4 04 00", blanks allowed),
// and back as upper-case hex: the virtual card's helpers, the tests' only ones.

#include <string>

#include "vcard/Bytes.h"

using TBytes = vcard::Bytes;
using vcard::ToHex;

inline TBytes Hex(const std::string& Text) {
    return vcard::FromHex(Text);
}
