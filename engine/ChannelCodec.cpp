#include "ChannelCodec.h"

#include <array>
#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeDecodeTable() {
    std::array<int8_t, 256> t{};
    for (auto& v : t)
        v = -1;
    for (int i = 0; i < 64; ++i)
        t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
}

constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

} // namespace

std::string ChannelBase64Encode(const std::string& Bytes) {
    std::string out;
    out.reserve((Bytes.size() * 8 + 5) / 6);
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : Bytes) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
        }
    }
    if (bits > 0)
        out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
    return out;
}

std::string ChannelBase64Decode(const std::string& Text) {
    if (Text.size() < 2)
        throw EChannelDecodeError("Range check error");
    std::string out;
    out.reserve(Text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : Text) {
        if (c == '\r' || c == '\n')
            continue;
        const int v = kDecode[c];
        if (v < 0)
            break;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

std::string XmlEscape(const std::string& Text) {
    std::string out;
    out.reserve(Text.size());
    for (char c : Text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '\'':
            out += "&apos;";
            break;
        case '"':
            out += "&quot;";
            break;
        // A parser turns a literal CR into LF, and a tab or line break in an
        // attribute into a blank; references keep the text exact (the card
        // layer's messages hold LF CR).
        case '\r':
            out += "&#13;";
            break;
        case '\n':
            out += "&#10;";
            break;
        case '\t':
            out += "&#9;";
            break;
        default:
            // No XML 1.0 document may hold the other control bytes, not even
            // as references.
            out.push_back(static_cast<unsigned char>(c) < 0x20 && c != '\0' ? '?' : c);
        }
    }
    return out;
}
