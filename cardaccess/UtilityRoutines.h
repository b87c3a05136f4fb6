#pragma once

#include <array>
#include <cstdint>
#include <string>

bool IsHexText(const std::string& S);

// S := 2 x Len upper-case hex digits of Buf[0 .. Len-1].
void BinToHexText(const uint8_t* Buf, int32_t Len, std::string& S);

// Buf (room for S.size() / 2 bytes) := the bytes of S. ExpectedBytes -1
// accepts any size. Raises Exception("invalid hex2bin string input: " + S).
void HexTextToBin(const std::string& S, uint8_t* Buf, int32_t ExpectedBytes);

// The transport cipher shared with the update server: triple-DES in 8-bit
// CFB, Base64 with "=" padding. Key and IV byte come from Settings().
std::string Encrypt3DES(const std::string& S);
std::string Decrypt3DES(const std::string& S);

// The same with an explicit key and IV byte.
std::string Encrypt3DES(const std::string& S, const std::array<uint8_t, 24>& Key, uint8_t IV);
std::string Decrypt3DES(const std::string& S, const std::array<uint8_t, 24>& Key, uint8_t IV);
