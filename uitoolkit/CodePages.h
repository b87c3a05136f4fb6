#pragma once

#include <cstdint>
#include <string>

// The code page that shows the 8-bit texts of a Windows font character set:
// 0 -> CP1252, 238 -> CP1250, 204 -> CP1251, 255 (the Persian texts) ->
// CP1256; any other set is read as CP1252.
const char* CodePageOf(uint8_t Charset);

// 8-bit text of a character set -> UTF-8. A byte the code page leaves
// undefined becomes U+FFFD.
std::string CharsetToUtf8(const std::string& Text, uint8_t Charset);

// UTF-8 -> 8-bit text of a character set. A character the code page cannot
// hold, and each byte of malformed UTF-8, becomes "?".
std::string Utf8ToCharset(const std::string& Utf8, uint8_t Charset);
