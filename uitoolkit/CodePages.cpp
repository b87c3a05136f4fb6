#include "CodePages.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "SysUtils.h"

namespace {

constexpr char32_t Replacement = 0xFFFD;

// One code page as two tables, made once from glibc's iconv: the character
// of every byte, and the byte of every character, sorted for lookup.
struct TCodePage {
    std::array<char32_t, 256> ToUnicode{};
    std::vector<std::pair<char32_t, uint8_t>> FromUnicode;

    explicit TCodePage(const char* Name) {
        iconv_t Cd = iconv_open("UTF-32LE", Name);
        if (Cd == reinterpret_cast<iconv_t>(-1))
            throw Exception(std::string("code page ") + Name + " is not available from iconv");
        for (int B = 0; B < 256; ++B) {
            char In = static_cast<char>(B);
            unsigned char Out[8] = {};
            char* InP = &In;
            char* OutP = reinterpret_cast<char*>(Out);
            size_t InLeft = 1, OutLeft = sizeof Out;
            iconv(Cd, nullptr, nullptr, nullptr, nullptr);
            if (iconv(Cd, &InP, &InLeft, &OutP, &OutLeft) == static_cast<size_t>(-1) ||
                sizeof Out - OutLeft != 4) {
                ToUnicode[B] = Replacement;
                continue;
            }
            char32_t C = Out[0] | Out[1] << 8 | Out[2] << 16 | static_cast<char32_t>(Out[3]) << 24;
            ToUnicode[B] = C;
            FromUnicode.emplace_back(C, static_cast<uint8_t>(B));
        }
        iconv_close(Cd);
        std::sort(FromUnicode.begin(), FromUnicode.end());
    }
};

const TCodePage& Table(uint8_t Charset) {
    static const TCodePage Cp1252("CP1252"), Cp1250("CP1250"), Cp1251("CP1251"), Cp1256("CP1256");
    const std::string_view Name = CodePageOf(Charset);
    if (Name == "CP1250")
        return Cp1250;
    if (Name == "CP1251")
        return Cp1251;
    if (Name == "CP1256")
        return Cp1256;
    return Cp1252;
}

void PutUtf8(std::string& Out, char32_t C) {
    if (C < 0x80) {
        Out += static_cast<char>(C);
    } else if (C < 0x800) {
        Out += static_cast<char>(0xC0 | C >> 6);
        Out += static_cast<char>(0x80 | (C & 0x3F));
    } else if (C < 0x10000) {
        Out += static_cast<char>(0xE0 | C >> 12);
        Out += static_cast<char>(0x80 | (C >> 6 & 0x3F));
        Out += static_cast<char>(0x80 | (C & 0x3F));
    } else {
        Out += static_cast<char>(0xF0 | C >> 18);
        Out += static_cast<char>(0x80 | (C >> 12 & 0x3F));
        Out += static_cast<char>(0x80 | (C >> 6 & 0x3F));
        Out += static_cast<char>(0x80 | (C & 0x3F));
    }
}

// The character at S[I], strictly by RFC 3629 (no overlong forms, no
// surrogates); Len := its byte count, or 1 with Replacement when malformed.
char32_t GetUtf8(const std::string& S, size_t I, size_t& Len) {
    const auto B = [&](size_t K) { return static_cast<unsigned char>(S[K]); };
    const unsigned char Lead = B(I);
    Len = 1;
    if (Lead < 0x80)
        return Lead;
    size_t N;
    char32_t C, Min;
    if ((Lead & 0xE0) == 0xC0) {
        N = 2, C = Lead & 0x1F, Min = 0x80;
    } else if ((Lead & 0xF0) == 0xE0) {
        N = 3, C = Lead & 0x0F, Min = 0x800;
    } else if ((Lead & 0xF8) == 0xF0) {
        N = 4, C = Lead & 0x07, Min = 0x10000;
    } else {
        return Replacement;
    }
    if (I + N > S.size())
        return Replacement;
    for (size_t K = 1; K < N; ++K) {
        if ((B(I + K) & 0xC0) != 0x80)
            return Replacement;
        C = C << 6 | (B(I + K) & 0x3F);
    }
    if (C < Min || C > 0x10FFFF || (C >= 0xD800 && C <= 0xDFFF))
        return Replacement;
    Len = N;
    return C;
}

} // namespace

const char* CodePageOf(uint8_t Charset) {
    switch (Charset) {
    case 238:
        return "CP1250";
    case 204:
        return "CP1251";
    case 255:
        return "CP1256";
    default:
        return "CP1252";
    }
}

std::string CharsetToUtf8(const std::string& Text, uint8_t Charset) {
    const TCodePage& Cp = Table(Charset);
    std::string Out;
    Out.reserve(Text.size() * 2);
    for (char Ch : Text)
        PutUtf8(Out, Cp.ToUnicode[static_cast<unsigned char>(Ch)]);
    return Out;
}

std::string Utf8ToCharset(const std::string& Utf8, uint8_t Charset) {
    const TCodePage& Cp = Table(Charset);
    std::string Out;
    Out.reserve(Utf8.size());
    for (size_t I = 0; I < Utf8.size();) {
        size_t Len;
        char32_t C = GetUtf8(Utf8, I, Len);
        I += Len;
        auto It = std::lower_bound(Cp.FromUnicode.begin(), Cp.FromUnicode.end(),
                                   std::make_pair(C, uint8_t{0}));
        Out += It != Cp.FromUnicode.end() && It->first == C ? static_cast<char>(It->second) : '?';
    }
    return Out;
}
