#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Settings.h"
#include "SysUtils.h"
#include "TestFiles.h"
#include "UtilityRoutines.h"

namespace {

const std::array<uint8_t, 24> TestKey = {
    0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98,
    0x76, 0x54, 0x32, 0x10, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67,
};
const char* TestKeyHex = "0123456789ABCDEFFEDCBA987654321089ABCDEF01234567";
constexpr uint8_t TestIV = 0x5A;

std::string AllBytes() {
    std::string S;
    for (int B = 0; B < 256; ++B)
        S += static_cast<char>(B);
    return S;
}

// The openssl command-line tool, given the plain text in a file: an
// implementation of the cipher and of Base64 that shares no code of ours.
std::string OpenSslEncrypt(const std::string& Plain, const TTempDir& Dir) {
    std::string In = Dir.Write("plain.bin", Plain);
    std::string Cmd = std::string("openssl enc -des-ede3-cfb8 -K ") + TestKeyHex +
                      " -iv 5A5A5A5A5A5A5A5A -nopad -a -A -in '" + In + "'";
    FILE* P = popen(Cmd.c_str(), "r");
    if (!P)
        throw std::runtime_error("cannot run openssl");
    std::string Out;
    char Buf[4096];
    size_t N;
    while ((N = fread(Buf, 1, sizeof Buf, P)) > 0)
        Out.append(Buf, N);
    if (pclose(P) != 0)
        throw std::runtime_error("openssl failed: " + Cmd);
    while (!Out.empty() && (Out.back() == '\n' || Out.back() == '\r'))
        Out.pop_back();
    return Out;
}

// The ciphertext bytes of an encrypted text (standard Base64 with padding).
std::string RawCipher(const std::string& B64) {
    std::vector<unsigned char> Out(B64.size() / 4 * 3 + 3);
    int N = EVP_DecodeBlock(Out.data(), reinterpret_cast<const unsigned char*>(B64.data()),
                            static_cast<int>(B64.size()));
    if (N < 0)
        throw std::runtime_error("not Base64");
    N -= (B64.size() >= 1 && B64.end()[-1] == '=') + (B64.size() >= 2 && B64.end()[-2] == '=');
    return std::string(reinterpret_cast<char*>(Out.data()), N);
}

TEST(HexText, IsHexText) {
    const std::pair<std::string, bool> Cases[] = {
        {"", true},      {"0a1B", true},  {"0123456789abcdefABCDEF", true},
        {"0x12", false}, {"12G4", false}, {" 12", false},
        {"12 ", false},  {"1:", false},   {std::string("1\0", 2), false},
        {"\xC0", false}, {"g", false},    {"-1", false},
    };
    for (const auto& [S, Want] : Cases)
        EXPECT_EQ(IsHexText(S), Want) << S;
}

TEST(HexText, BinToHexText) {
    std::string S = "old";
    const uint8_t B[] = {0x00, 0xAB, 0x5F};
    BinToHexText(B, 3, S);
    EXPECT_EQ(S, "00AB5F");
    BinToHexText(B, 0, S);
    EXPECT_EQ(S, "");
    std::string All = AllBytes(), Hex;
    BinToHexText(reinterpret_cast<const uint8_t*>(All.data()), 256, Hex);
    ASSERT_EQ(Hex.size(), 512u);
    EXPECT_EQ(Hex.substr(0, 8), "00010203");
    EXPECT_EQ(Hex.substr(504), "FCFDFEFF");
    std::vector<uint8_t> Back(256);
    HexTextToBin(Hex, Back.data(), 256);
    EXPECT_EQ(std::string(Back.begin(), Back.end()), All);
}

TEST(HexText, HexTextToBin) {
    struct TCase {
        std::string S;
        int32_t Expected;
        bool Ok;
    };
    const TCase Cases[] = {
        {"00ab5F", -1, true}, {"00ab5F", 3, true}, {"00ab5F", 2, false}, {"00ab5F", 4, false},
        {"ABC", -1, false},   {"0G", -1, false},   {"1:", -1, false},    {"", -1, true},
        {"", 0, true},        {"", 1, false},      {"00", -2, false},    {" 00", -1, false},
    };
    for (const auto& C : Cases) {
        uint8_t Buf[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        if (C.Ok) {
            HexTextToBin(C.S, Buf, C.Expected);
            for (size_t I = 0; I < C.S.size() / 2; ++I)
                EXPECT_EQ(Buf[I], (std::array<uint8_t, 3>{0x00, 0xAB, 0x5F}[I])) << C.S;
            EXPECT_EQ(Buf[C.S.size() / 2], 0xEE) << "nothing written past the bytes";
        } else {
            try {
                HexTextToBin(C.S, Buf, C.Expected);
                ADD_FAILURE() << C.S << " " << C.Expected << " did not raise";
            } catch (const Exception& E) {
                EXPECT_EQ(E.Message(), "invalid hex2bin string input: " + C.S);
            }
        }
    }
}

TEST(TransportCipher, MatchesTheOpensslTool) {
    // Checked in, made by:
    //   printf 'hello world, 3DES!' | openssl enc -des-ede3-cfb8 -nopad -a -A
    //     -K 0123456789ABCDEFFEDCBA987654321089ABCDEF01234567 -iv 5A5A5A5A5A5A5A5A
    EXPECT_EQ(Encrypt3DES("hello world, 3DES!", TestKey, TestIV), "Bu74Ch4SNDOHP/orAazWpu0Z");
    EXPECT_EQ(Decrypt3DES("Bu74Ch4SNDOHP/orAazWpu0Z", TestKey, TestIV), "hello world, 3DES!");

    // And the tool itself, for every length class and every byte value.
    TTempDir Dir;
    std::mt19937 Rng(7);
    std::vector<std::string> Plains = {"A",    "AB",       "ABC",
                                       "ABCD", AllBytes(), "<?xml version='1.0'?><x:packet/>"};
    std::string Random(1000, '\0');
    for (char& C : Random)
        C = static_cast<char>(Rng());
    Plains.push_back(Random);
    for (const auto& P : Plains) {
        const std::string Want = OpenSslEncrypt(P, Dir);
        EXPECT_EQ(Encrypt3DES(P, TestKey, TestIV), Want) << P.size() << " bytes";
        EXPECT_EQ(Decrypt3DES(Want, TestKey, TestIV), P) << P.size() << " bytes";
    }
}

// CFB-8 written out from its definition over the plain block function: the
// IV is the first register, each byte is XORed with the first byte of the
// register's encryption, and the ciphertext byte shifts in.
TEST(TransportCipher, IsEightBitCfbFromTheIv) {
    EVP_CIPHER_CTX* Ecb = EVP_CIPHER_CTX_new();
    ASSERT_TRUE(EVP_EncryptInit_ex(Ecb, EVP_des_ede3_ecb(), nullptr, TestKey.data(), nullptr));
    EVP_CIPHER_CTX_set_padding(Ecb, 0);
    const std::string Plain = AllBytes() + AllBytes();
    unsigned char R[8];
    for (unsigned char& B : R)
        B = TestIV;
    std::string Want;
    for (char P : Plain) {
        unsigned char O[8];
        int N = 0;
        ASSERT_TRUE(EVP_EncryptUpdate(Ecb, O, &N, R, 8));
        ASSERT_EQ(N, 8);
        unsigned char C = static_cast<unsigned char>(P) ^ O[0];
        Want += static_cast<char>(C);
        std::memmove(R, R + 1, 7);
        R[7] = C;
    }
    EVP_CIPHER_CTX_free(Ecb);
    EXPECT_EQ(RawCipher(Encrypt3DES(Plain, TestKey, TestIV)), Want);
}

TEST(TransportCipher, LengthsAndPadding) {
    EXPECT_EQ(Encrypt3DES("", TestKey, TestIV), "");
    EXPECT_EQ(Decrypt3DES("", TestKey, TestIV), "");
    for (size_t N = 1; N <= 20; ++N) {
        std::string E = Encrypt3DES(std::string(N, 'q'), TestKey, TestIV);
        ASSERT_EQ(E.size(), 4 * ((N + 2) / 3)) << N;
        const bool Two = E.size() >= 2 && E.substr(E.size() - 2) == "==";
        const bool One = !Two && E.back() == '=';
        EXPECT_EQ(Two, N % 3 == 1) << N;
        EXPECT_EQ(One, N % 3 == 2) << N;
        EXPECT_EQ(E.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        EXPECT_EQ(RawCipher(E).size(), N);
    }
}

TEST(TransportCipher, EveryByteValueRoundTrips) {
    for (int B = 0; B < 256; ++B) {
        const std::string S(1, static_cast<char>(B));
        EXPECT_EQ(Decrypt3DES(Encrypt3DES(S, TestKey, TestIV), TestKey, TestIV), S) << B;
    }
    std::mt19937 Rng(11);
    for (size_t N : {2u, 3u, 255u, 256u, 257u, 4099u}) {
        std::string S(N, '\0');
        for (char& C : S)
            C = static_cast<char>(Rng());
        EXPECT_EQ(Decrypt3DES(Encrypt3DES(S, TestKey, TestIV), TestKey, TestIV), S) << N;
    }
    const std::string All = AllBytes();
    EXPECT_EQ(Decrypt3DES(Encrypt3DES(All, TestKey, TestIV), TestKey, TestIV), All);
}

TEST(TransportCipher, EveryMessageStartsFromTheIvAndChainsOn) {
    const std::string A = "<Body>same prefix, then A</Body>";
    const std::string B = "<Body>same prefix, then B</Body>";
    EXPECT_EQ(Encrypt3DES(A, TestKey, TestIV), Encrypt3DES(A, TestKey, TestIV));
    const std::string Ca = RawCipher(Encrypt3DES(A, TestKey, TestIV));
    const std::string Cb = RawCipher(Encrypt3DES(B, TestKey, TestIV));
    const size_t K = A.find('A', 6);
    EXPECT_EQ(Ca.substr(0, K), Cb.substr(0, K));
    for (size_t I = K; I < Ca.size(); ++I)
        EXPECT_NE(Ca[I], Cb[I]) << "byte " << I;

    // Key and IV byte both matter.
    auto OtherKey = TestKey;
    OtherKey[23] ^= 0x02; // not a parity bit
    EXPECT_NE(Encrypt3DES(A, OtherKey, TestIV), Encrypt3DES(A, TestKey, TestIV));
    EXPECT_NE(Encrypt3DES(A, TestKey, TestIV + 1), Encrypt3DES(A, TestKey, TestIV));
}

TEST(TransportCipher, DecodesBase64GroupByGroup) {
    const std::string Plain = "ABCDEFGH";
    const std::string E = Encrypt3DES(Plain, TestKey, TestIV); // 12 chars, one "="
    const std::string Raw = RawCipher(E);
    auto Dec = [](const std::string& S) { return Decrypt3DES(S, TestKey, TestIV); };
    // Each group of the encoding of one byte, then of two bytes, re-encoded
    // separately: a pad inside the text and groups after it.
    auto Enc1 = [](const std::string& B) {
        // Base64 of one or two bytes, standard alphabet, padded.
        static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const unsigned V = static_cast<unsigned char>(B[0]) << 16 |
                           (B.size() > 1 ? static_cast<unsigned char>(B[1]) << 8 : 0);
        std::string S = {A[V >> 18 & 63], A[V >> 12 & 63]};
        S += B.size() > 1 ? std::string(1, A[V >> 6 & 63]) + "=" : "==";
        return S;
    };
    std::string Split;
    for (size_t I = 0; I < Raw.size();) {
        size_t Take = (I / 3) % 2 == 0 ? 1 : 2;
        Take = std::min(Take, Raw.size() - I);
        Split += Enc1(Raw.substr(I, Take));
        I += Take;
    }
    EXPECT_EQ(Dec(Split), Plain) << Split;

    // 1 to 3 characters after the last whole group are ignored.
    for (const char* Tail : {"Q", "QU", "QUJ", "===", "\n"})
        EXPECT_EQ(Dec(E + Tail), Plain) << Tail;
    EXPECT_EQ(Dec("QUJ"), "");

    // A pad in the third place ends the group's bytes after the first, also
    // when the fourth character is a letter; in the fourth place after two.
    const std::string G = E.substr(0, 4); // the first three cipher bytes
    EXPECT_EQ(Dec(G.substr(0, 2) + "=A"), Plain.substr(0, 1));
    EXPECT_EQ(Dec(G.substr(0, 3) + "="), Plain.substr(0, 2));
    EXPECT_EQ(Dec(G), Plain.substr(0, 3));

    // Whatever comes, a text of bytes comes back; nothing raises.
    EXPECT_EQ(Dec("!!!!").size(), 3u);
    EXPECT_EQ(Dec("====").size(), 1u);
}

TEST(TransportCipher, OneArgumentFormsUseTheSettings) {
    TTempDir Dir;
    std::string File = Dir.Write("s.ini", std::string("[settings]\nTransportKey=") + TestKeyHex +
                                              "\nTransportIV=5A\n");
    setenv("NVUPDATER_CONFIG", File.c_str(), 1);
    ResetSettings();
    EXPECT_EQ(Encrypt3DES("hello world, 3DES!"), "Bu74Ch4SNDOHP/orAazWpu0Z");
    EXPECT_EQ(Decrypt3DES("Bu74Ch4SNDOHP/orAazWpu0Z"), "hello world, 3DES!");

    // Without a usable key there is no silent default.
    Dir.Write("s.ini", "[settings]\nTransportIV=5A\n");
    ResetSettings();
    EXPECT_THROW(Encrypt3DES("x"), Exception);
    unsetenv("NVUPDATER_CONFIG");
    ResetSettings();
}

} // namespace
