#pragma once

// The GlobalPlatform SCP02 cryptography a card needs: two-key triple-DES
// with OpenSSL, the session keys, the cryptograms and the C-MAC. Single DES
// is triple-DES with one key three times, so OpenSSL's legacy provider is
// not needed.

#include "Bytes.h"

namespace vcard {

// ISO 9797-1 padding method 2: 80, then zeros up to a multiple of 8.
Bytes Pad80(const Bytes& Data);
// Removes that padding; false when there is none.
bool Unpad80(Bytes& Data);

// Triple-DES CBC with a 16-byte key (K1 K2 K1), no padding.
Bytes TdesCbcEncrypt(const Bytes& Key16, const Bytes& Data, const Bytes& Iv);
Bytes TdesCbcDecrypt(const Bytes& Key16, const Bytes& Data, const Bytes& Iv);
// Single DES ECB of one block with the first 8 bytes of Key.
Bytes DesEcbEncrypt(const Bytes& Key, const Bytes& Block);

// Session key: triple-DES CBC (zero IV) of Constant | Counter | 12 zero bytes.
Bytes Scp02SessionKey(const Bytes& StaticKey, uint16_t Constant, uint16_t Counter);
// The full triple-DES MAC of the cryptograms: last block of the CBC
// encryption of Data padded with 80...
Bytes FullTdesMac(const Bytes& Key16, const Bytes& Data);
// The C-MAC: ISO 9797-1 MAC algorithm 3 (single DES CBC, triple DES on the
// last block) over Data padded with 80..., starting from Icv.
Bytes RetailMac(const Bytes& Key16, const Bytes& Data, const Bytes& Icv);

Bytes RandomBytes(std::size_t N);

constexpr uint16_t cScp02ConstantCMac = 0x0101;
constexpr uint16_t cScp02ConstantRMac = 0x0102;
constexpr uint16_t cScp02ConstantEnc = 0x0182;
constexpr uint16_t cScp02ConstantDek = 0x0181;

} // namespace vcard
