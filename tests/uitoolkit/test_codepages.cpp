#include <gtest/gtest.h>

#include <string>

#include "CodePages.h"

namespace {

TEST(CodePages, CharacterSetsPickTheirCodePages) {
    EXPECT_STREQ(CodePageOf(0), "CP1252");
    EXPECT_STREQ(CodePageOf(238), "CP1250");
    EXPECT_STREQ(CodePageOf(204), "CP1251");
    EXPECT_STREQ(CodePageOf(255), "CP1256");
    EXPECT_STREQ(CodePageOf(1), "CP1252");
}

TEST(CodePages, KnownCharacters) {
    struct TCase {
        uint8_t Charset;
        std::string Bytes;
        std::string Utf8;
    };
    const TCase Cases[] = {
        {0, "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC"},   // é, €
        {0, "\x8A\x9F", "\xC5\xA0\xC5\xB8"},               // Š Ÿ
        {238, "\x8A\xE8\xB9", "\xC5\xA0\xC4\x8D\xC4\x85"}, // Š č ą
        {204, "\xC3\xEE\xF2\xEE\xE2\xEE", "\xD0\x93\xD0\xBE\xD1\x82\xD0\xBE\xD0\xB2\xD0\xBE"},
        {204, "\xB2\xBF", "\xD0\x86\xD1\x97"},                         // І ї (Ukrainian)
        {255, "\xC7\x81\x8D\x90", "\xD8\xA7\xD9\xBE\xDA\x86\xDA\xAF"}, // ا پ چ گ
        {0, "plain ASCII", "plain ASCII"},
        {0, std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& C : Cases) {
        EXPECT_EQ(CharsetToUtf8(C.Bytes, C.Charset), C.Utf8) << int(C.Charset);
        EXPECT_EQ(Utf8ToCharset(C.Utf8, C.Charset), C.Bytes) << int(C.Charset);
    }
}

TEST(CodePages, EveryDefinedByteRoundTrips) {
    for (int Cs : {0, 238, 204, 255}) {
        int Undefined = 0;
        for (int B = 0; B < 256; ++B) {
            const std::string In(1, static_cast<char>(B));
            const std::string U = CharsetToUtf8(In, static_cast<uint8_t>(Cs));
            if (U == "\xEF\xBF\xBD") {
                ++Undefined;
                continue;
            }
            EXPECT_EQ(Utf8ToCharset(U, static_cast<uint8_t>(Cs)), In) << Cs << " byte " << B;
        }
        EXPECT_LE(Undefined, 5) << Cs;
    }
    EXPECT_EQ(CharsetToUtf8("\x81", 0), "\xEF\xBF\xBD") << "undefined in CP1252";
}

TEST(CodePages, WhatTheCodePageCannotHoldBecomesAQuestionMark) {
    EXPECT_EQ(Utf8ToCharset("\xD0\x96x", 0), "?x") << "Cyrillic in CP1252";
    EXPECT_EQ(Utf8ToCharset("\xF0\x9F\x98\x80", 204), "?") << "one mark per character";
    EXPECT_EQ(Utf8ToCharset("\xC0\xAF", 0), "??") << "overlong form";
    EXPECT_EQ(Utf8ToCharset("\xED\xA0\x80", 0), "???") << "surrogate";
    EXPECT_EQ(Utf8ToCharset("a\xE2\x82", 0), "a??") << "cut short";
    EXPECT_EQ(Utf8ToCharset("\xFF", 0), "?");
}

} // namespace
