#include "UtilityRoutines.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <new>

#include "HexDigits.h"
#include "Settings.h"
#include "SysUtils.h"

namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(const std::string& B) {
    std::string Out;
    Out.reserve((B.size() + 2) / 3 * 4);
    size_t I = 0;
    auto At = [&](size_t K) { return static_cast<uint32_t>(static_cast<uint8_t>(B[K])); };
    for (; I + 3 <= B.size(); I += 3) {
        uint32_t V = At(I) << 16 | At(I + 1) << 8 | At(I + 2);
        Out += Alphabet[V >> 18 & 63];
        Out += Alphabet[V >> 12 & 63];
        Out += Alphabet[V >> 6 & 63];
        Out += Alphabet[V & 63];
    }
    if (B.size() - I == 1) {
        uint32_t V = At(I) << 16;
        Out += Alphabet[V >> 18 & 63];
        Out += Alphabet[V >> 12 & 63];
        Out += "==";
    } else if (B.size() - I == 2) {
        uint32_t V = At(I) << 16 | At(I + 1) << 8;
        Out += Alphabet[V >> 18 & 63];
        Out += Alphabet[V >> 12 & 63];
        Out += Alphabet[V >> 6 & 63];
        Out += '=';
    }
    return Out;
}

// Characters outside the alphabet (the server sends none) count as 0, as the
// pad does.
uint32_t Sextet(char C) {
    if (C >= 'A' && C <= 'Z')
        return C - 'A';
    if (C >= 'a' && C <= 'z')
        return C - 'a' + 26;
    if (C >= '0' && C <= '9')
        return C - '0' + 52;
    if (C == '+')
        return 62;
    if (C == '/')
        return 63;
    return 0;
}

// Group by group: a pad may stand inside the text, and 1 to 3 characters
// after the last whole group are ignored.
std::string Base64Decode(const std::string& S) {
    std::string Out;
    Out.reserve(S.size() / 4 * 3);
    for (size_t I = 0; I + 4 <= S.size(); I += 4) {
        uint32_t V =
            Sextet(S[I]) << 18 | Sextet(S[I + 1]) << 12 | Sextet(S[I + 2]) << 6 | Sextet(S[I + 3]);
        Out += static_cast<char>(V >> 16 & 0xFF);
        if (S[I + 2] != '=') {
            Out += static_cast<char>(V >> 8 & 0xFF);
            if (S[I + 3] != '=')
                Out += static_cast<char>(V & 0xFF);
        }
    }
    return Out;
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* C) const { EVP_CIPHER_CTX_free(C); }
};

// Triple-DES (keys K1, K2, K3 = bytes 0-7, 8-15, 16-23) in 8-bit CFB with the
// IV byte repeated as the initial register; n bytes in, n bytes out. A fresh
// context per call, so every message starts from the IV.
std::string Cfb8(const std::string& In, const std::array<uint8_t, 24>& Key, uint8_t IV,
                 bool Encrypt) {
    if (In.empty())
        return {};
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> Ctx(EVP_CIPHER_CTX_new());
    if (!Ctx)
        throw std::bad_alloc();
    unsigned char Iv[8];
    for (unsigned char& B : Iv)
        B = IV;
    if (EVP_CipherInit_ex(Ctx.get(), EVP_des_ede3_cfb8(), nullptr, Key.data(), Iv,
                          Encrypt ? 1 : 0) != 1)
        throw Exception("triple-DES is not available from the crypto library");
    std::string Out(In.size(), '\0');
    // EVP counts in int: feed long texts in pieces; CFB carries its register on.
    constexpr size_t Piece = 1 << 20;
    for (size_t Done = 0; Done < In.size(); Done += Piece) {
        int Len = static_cast<int>(std::min(Piece, In.size() - Done));
        int OutLen = 0;
        if (EVP_CipherUpdate(Ctx.get(), reinterpret_cast<unsigned char*>(Out.data() + Done),
                             &OutLen, reinterpret_cast<const unsigned char*>(In.data() + Done),
                             Len) != 1 ||
            OutLen != Len)
            throw Exception("triple-DES failed in the crypto library");
    }
    return Out;
}

} // namespace

bool IsHexText(const std::string& S) {
    for (char C : S)
        if (HexDigitValue(C) < 0)
            return false;
    return true;
}

void BinToHexText(const uint8_t* Buf, int32_t Len, std::string& S) {
    S.clear();
    if (Len <= 0)
        return;
    S.reserve(static_cast<size_t>(Len) * 2);
    for (int32_t I = 0; I < Len; ++I) {
        S += HexDigitChar(Buf[I] >> 4);
        S += HexDigitChar(Buf[I]);
    }
}

void HexTextToBin(const std::string& S, uint8_t* Buf, int32_t ExpectedBytes) {
    const size_t Bytes = S.size() / 2;
    if (S.size() % 2 != 0 ||
        (ExpectedBytes != -1 &&
         (ExpectedBytes < 0 || static_cast<size_t>(ExpectedBytes) != Bytes)) ||
        !IsHexText(S))
        throw Exception("invalid hex2bin string input: " + S);
    for (size_t I = 0; I < Bytes; ++I)
        Buf[I] = static_cast<uint8_t>(HexDigitValue(S[2 * I]) << 4 | HexDigitValue(S[2 * I + 1]));
}

std::string Encrypt3DES(const std::string& S, const std::array<uint8_t, 24>& Key, uint8_t IV) {
    return Base64Encode(Cfb8(S, Key, IV, true));
}

std::string Decrypt3DES(const std::string& S, const std::array<uint8_t, 24>& Key, uint8_t IV) {
    return Cfb8(Base64Decode(S), Key, IV, false);
}

std::string Encrypt3DES(const std::string& S) {
    const TSettings& Cfg = Settings();
    return Encrypt3DES(S, Cfg.TransportKey, Cfg.TransportIV);
}

std::string Decrypt3DES(const std::string& S) {
    const TSettings& Cfg = Settings();
    return Decrypt3DES(S, Cfg.TransportKey, Cfg.TransportIV);
}
