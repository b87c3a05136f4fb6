#include "KtCardAPIMain.h"
#include "KtCardAPIUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

const char* const EvenLength =
    "Text representation of binary data MUST have even length in StringToByteStream!";

TEST(StringToByteStream, KeepsHexDigitsOfEitherCaseAndSkipsTheRest) {
    struct {
        const char* Text;
        std::vector<uint8_t> Bytes;
    } Cases[] = {
        {"a0 00 00 00 03", {0xA0, 0x00, 0x00, 0x00, 0x03}},
        {"4D69726F76616E74615344",
         {0x4D, 0x69, 0x72, 0x6F, 0x76, 0x61, 0x6E, 0x74, 0x61, 0x53, 0x44}},
        {"ff:Ee-dD,01", {0xFF, 0xEE, 0xDD, 0x01}},
        {"x1y2 zz", {0x12}},  // letters beyond F are dropped
        {"\t0\n9\r", {0x09}}, // digits split by control characters pair up
    };
    for (const auto& C : Cases) {
        uint8_t Buf[32] = {};
        EXPECT_EQ(StringToByteStream(C.Text, Buf, sizeof Buf), static_cast<int32_t>(C.Bytes.size()))
            << C.Text;
        EXPECT_EQ(std::vector<uint8_t>(Buf, Buf + C.Bytes.size()), C.Bytes) << C.Text;
    }
}

TEST(StringToByteStream, RefusesTooFewOrAnOddNumberOfDigits) {
    for (const char* Text : {"ABC", "", "no digits here!", "A", "0 1 2"}) {
        uint8_t Buf[8] = {};
        try {
            StringToByteStream(Text, Buf, sizeof Buf);
            ADD_FAILURE() << "accepted " << Text;
        } catch (const EKtCardAPIException& E) {
            EXPECT_EQ(E.ErrorCode, 0);
            EXPECT_EQ(E.Message().substr(0, E.Message().find('\n')), EvenLength);
        }
    }
}

TEST(StringToByteStream, NeverWritesPastItsBuffer) {
    uint8_t Buf[4] = {0x55, 0x55, 0x55, 0x55};
    EXPECT_EQ(StringToByteStream("010203", Buf, 3), 3);
    EXPECT_EQ(Buf[3], 0x55);
    // A marker none of the refused call's bytes (01 02 03 04) could leave.
    std::fill(Buf, Buf + 3, 0xAA);
    try {
        StringToByteStream("01020304", Buf, 3);
        ADD_FAILURE() << "wrote four bytes into three";
    } catch (const EKtCardAPIException& E) {
        EXPECT_EQ(E.ErrorCode, 0);
    }
    for (int I = 0; I < 3; ++I)
        EXPECT_EQ(Buf[I], 0xAA) << "byte " << I << " written by the refused call";
    EXPECT_EQ(Buf[3], 0x55);
}

} // namespace
