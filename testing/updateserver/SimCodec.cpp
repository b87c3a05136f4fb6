#include "SimCodec.h"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

namespace simcodec {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int SixBits(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

struct TCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using TCtx = std::unique_ptr<EVP_CIPHER_CTX, TCtxFree>;

// One call of an EVP cipher without padding; the input length must suit the
// mode (any length for CFB, whole blocks for CBC and ECB).
TBytes RunCipher(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv, const uint8_t* in,
                 size_t len, bool encrypt) {
    TCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1)
        throw std::runtime_error("cipher initialisation failed");
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    TBytes out(len + 16);
    int n = 0, m = 0;
    if (len > 0 && EVP_CipherUpdate(ctx.get(), out.data(), &n, in, static_cast<int>(len)) != 1)
        throw std::runtime_error("cipher update failed");
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) != 1)
        throw std::runtime_error("cipher final failed");
    out.resize(static_cast<size_t>(n + m));
    return out;
}

TBytes PadMethod2(const TBytes& data) {
    TBytes p = data;
    p.push_back(0x80);
    while (p.size() % 8 != 0)
        p.push_back(0x00);
    return p;
}

} // namespace

std::string ToHex(const uint8_t* data, size_t len) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

std::optional<TBytes> FromHex(const std::string& text) {
    if (text.size() % 2 != 0)
        return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    TBytes out;
    for (size_t i = 0; i < text.size(); i += 2) {
        int h = nibble(text[i]), l = nibble(text[i + 1]);
        if (h < 0 || l < 0)
            return std::nullopt;
        out.push_back(static_cast<uint8_t>(h * 16 + l));
    }
    return out;
}

std::string Base64Encode(const std::string& bytes) {
    std::string s = ChannelEncode(bytes);
    while (s.size() % 4 != 0)
        s += '=';
    return s;
}

std::string ChannelEncode(const std::string& bytes) {
    std::string s;
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            s += kAlphabet[(acc >> bits) & 63];
        }
    }
    if (bits > 0)
        s += kAlphabet[(acc << (6 - bits)) & 63];
    return s;
}

std::optional<std::string> ChannelDecodeStrict(const std::string& text, std::string* why) {
    auto fail = [&](std::string reason) -> std::optional<std::string> {
        if (why)
            *why = std::move(reason);
        return std::nullopt;
    };
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        int v = SixBits(static_cast<unsigned char>(text[i]));
        if (v < 0)
            return fail("character " + std::to_string(static_cast<unsigned char>(text[i])) +
                        " outside the alphabet at offset " + std::to_string(i));
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    if (text.size() % 4 == 1)
        return fail("length " + std::to_string(text.size()) + " leaves a lone character");
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return fail("pad bits of the last character are not zero");
    return out;
}

std::optional<std::string> Base64DecodeStrict(const std::string& text, std::string* why) {
    auto fail = [&](std::string reason) -> std::optional<std::string> {
        if (why)
            *why = std::move(reason);
        return std::nullopt;
    };
    if (text.size() % 4 != 0)
        return fail("length " + std::to_string(text.size()) + " is not a multiple of 4");
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=')
        ++pad;
    std::string core = text.substr(0, text.size() - pad);
    if (core.find('=') != std::string::npos)
        return fail("\"=\" before the end");
    std::string inner;
    auto r = ChannelDecodeStrict(core, &inner);
    if (!r)
        return fail(inner);
    // Padding must be exactly what the length of the data asks for.
    size_t expectPad = (3 - r->size() % 3) % 3;
    if (pad != expectPad)
        return fail("padding of " + std::to_string(pad) + " where " + std::to_string(expectPad) +
                    " belongs");
    return r;
}

std::string TdesCfb8(const TKey24& key, uint8_t ivByte, const std::string& in, bool encrypt) {
    TBlock iv;
    iv.fill(ivByte);
    TBytes out = RunCipher(EVP_des_ede3_cfb8(), key.data(), iv.data(),
                           reinterpret_cast<const uint8_t*>(in.data()), in.size(), encrypt);
    return std::string(out.begin(), out.end());
}

std::string EncodeChannel(const TKey24& key, uint8_t ivByte, const std::string& plain) {
    return ChannelEncode(Base64Encode(TdesCfb8(key, ivByte, plain, true)));
}

TKey16 Scp02SessionKey(const TKey16& staticKey, uint16_t constant, uint16_t sequenceCounter) {
    uint8_t data[16] = {static_cast<uint8_t>(constant >> 8), static_cast<uint8_t>(constant),
                        static_cast<uint8_t>(sequenceCounter >> 8),
                        static_cast<uint8_t>(sequenceCounter)};
    TBlock zero{};
    TBytes out = RunCipher(EVP_des_ede_cbc(), staticKey.data(), zero.data(), data, 16, true);
    TKey16 k;
    std::copy(out.begin(), out.begin() + 16, k.begin());
    return k;
}

TBlock FullTdesMac(const TKey16& key, const TBytes& data) {
    TBytes p = PadMethod2(data);
    TBlock zero{};
    TBytes out = RunCipher(EVP_des_ede_cbc(), key.data(), zero.data(), p.data(), p.size(), true);
    TBlock mac{};
    std::copy(out.end() - 8, out.end(), mac.begin());
    return mac;
}

TBlock RetailMac(const TKey16& key, const TBytes& data, const TBlock& icv) {
    TBytes p = PadMethod2(data);
    // Single DES as three-key triple-DES with K1 = K2 = K3, which the default
    // OpenSSL provider offers (plain DES lives in the legacy one).
    uint8_t k1x3[24];
    for (int i = 0; i < 3; ++i)
        std::copy(key.begin(), key.begin() + 8, k1x3 + 8 * i);
    TBlock chain = icv;
    if (p.size() > 8) {
        TBytes head = RunCipher(EVP_des_ede3_cbc(), k1x3, icv.data(), p.data(), p.size() - 8, true);
        std::copy(head.end() - 8, head.end(), chain.begin());
    }
    TBytes last =
        RunCipher(EVP_des_ede_cbc(), key.data(), chain.data(), p.data() + p.size() - 8, 8, true);
    TBlock mac{};
    std::copy(last.begin(), last.end(), mac.begin());
    return mac;
}

std::string Latin1ToUtf8(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string Utf8ToLatin1(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
            unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
            out += cp <= 0xFF ? static_cast<char>(cp) : '?';
            ++i;
        } else {
            // Outside Latin-1: cannot come from a Latin-1 document.
            out += '?';
            while (i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80)
                ++i;
        }
    }
    return out;
}

} // namespace simcodec
