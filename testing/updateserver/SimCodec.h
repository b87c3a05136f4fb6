#pragma once

// The update server's own codecs: the transport cipher, both Base64 layers,
// hex text and the GlobalPlatform SCP02 computations. Written apart from the
// client on purpose, so that a fault in the client's codec shows up here.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simcodec {

using TBytes = std::vector<uint8_t>;
using TKey24 = std::array<uint8_t, 24>;
using TKey16 = std::array<uint8_t, 16>;
using TBlock = std::array<uint8_t, 8>;

// Hex text. ToHex writes upper case; FromHex accepts both cases and gives
// nothing for odd lengths or other characters.
std::string ToHex(const uint8_t* data, size_t len);
inline std::string ToHex(const TBytes& b) {
    return ToHex(b.data(), b.size());
}
std::optional<TBytes> FromHex(const std::string& text);

// Standard Base64 with "=" padding (the inner layer of the channel).
std::string Base64Encode(const std::string& bytes);
// Strict reading of the padded form: a length that is a multiple of four,
// "=" only as the last one or two characters, zero pad bits. On any
// deviation gives nothing and names it in *why.
std::optional<std::string> Base64DecodeStrict(const std::string& text, std::string* why);

// The outer layer: Base64 without padding and without line breaks.
std::string ChannelEncode(const std::string& bytes);
// Strict reading of the unpadded form: only alphabet characters, no length
// that leaves a lone character, zero pad bits.
std::optional<std::string> ChannelDecodeStrict(const std::string& text, std::string* why);

// Triple-DES (three keys) in 8-bit CFB, the IV being eight copies of one
// byte; as many output bytes as input bytes.
std::string TdesCfb8(const TKey24& key, uint8_t ivByte, const std::string& in, bool encrypt);

// The whole channel: ChannelEncode(Base64Encode(CFB-8 ciphertext)).
std::string EncodeChannel(const TKey24& key, uint8_t ivByte, const std::string& plain);

// SCP02 (GlobalPlatform 2.1.1 appendix E), static keys two-key triple-DES.
TKey16 Scp02SessionKey(const TKey16& staticKey, uint16_t constant, uint16_t sequenceCounter);
// Full triple-DES CBC MAC, zero IV, ISO 9797-1 padding method 2.
TBlock FullTdesMac(const TKey16& key, const TBytes& data);
// ISO 9797-1 MAC algorithm 3 (single DES CBC, triple-DES on the last block),
// padding method 2, with the given chaining value.
TBlock RetailMac(const TKey16& key, const TBytes& data, const TBlock& icv);

inline constexpr uint16_t kScp02SEnc = 0x0182;
inline constexpr uint16_t kScp02CMac = 0x0101;

// Latin-1 bytes <-> UTF-8, for the XML library, which keeps UTF-8 inside.
std::string Latin1ToUtf8(const std::string& s);
std::string Utf8ToLatin1(const std::string& s);

} // namespace simcodec
