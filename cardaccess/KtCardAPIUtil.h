#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Writes the bytes of the hex digits in Text (either case; every other
// character is skipped) to Buf, which has room for BufSize bytes, and returns
// their number. Raises EKtCardAPIException with code 0 for fewer than two or
// an odd number of digits, and for more bytes than Buf holds (nothing is
// written then).
int32_t StringToByteStream(const std::string& Text, uint8_t* Buf, std::size_t BufSize);
