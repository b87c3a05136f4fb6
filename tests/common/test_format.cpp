#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "Format.h"
#include "SysUtils.h"

namespace {

struct TCase {
    std::string Fmt;
    std::string Got;
    std::string Want;
};

TEST(Format, ProducesDelphiTexts) {
    const int32_t PcscCode = static_cast<int32_t>(0x8010002E);
    const uint32_t Version = 0x0105;
    const TCase Cases[] = {
        {"%X.%.2X", Format("%X.%.2X", {Version >> 8 & 0xFF, Version & 0xFF}), "1.05"},
        {"%X.%.2X wide", Format("%X.%.2X", {0x1A, 0xBC}), "1A.BC"},
        {"%x int32", Format("%x", {PcscCode}), "8010002E"},
        {"%X int32", Format("%X", {PcscCode}), "8010002E"},
        {"%u int32", Format("%u", {PcscCode}), "2148532270"},
        {"%u -1", Format("%u", {-1}), "4294967295"},
        {"%x -1", Format("%x", {-1}), "FFFFFFFF"},
        {"%d int32", Format("%d", {PcscCode}), "-2146435026"},
        {"%d int64", Format("%d", {INT64_MIN}), "-9223372036854775808"},
        {"%u uint64", Format("%u", {UINT64_MAX}), "18446744073709551615"},
        {"%x wide negative", Format("%x", {int64_t{-5000000000}}), "FFFFFFFED5FA0E00"},
        {"%d uint32", Format("%d", {uint32_t{4294967295u}}), "4294967295"},
        {"%u status word", Format("<CardResponse code='%u'/>", {uint16_t{0x9000}}),
         "<CardResponse code='36864'/>"},
        {"%x no leading zeros",
         Format("Boot version: %x Boot CRC: %x ", {uint32_t{0x0102}, uint32_t{0xDEADBEEF}}),
         "Boot version: 102 Boot CRC: DEADBEEF "},
        {"%s", Format("http://%s/norvaupdate", {"192.0.2.1"}), "http://192.0.2.1/norvaupdate"},
        {"%s std::string", Format("[%s]", {std::string("a\0b", 3)}), std::string("[a\0b]", 5)},
        {"%s 8-bit", Format("%s", {"\xC0\xFF"}), "\xC0\xFF"},
        {"%%", Format("100%% of %d", {5}), "100% of 5"},
        {"%8x", Format("%8x", {255}), "      FF"},
        {"%-8x", Format("%-8x|", {255}), "FF      |"},
        {"%08x is width 8", Format("%08x", {255}), "      FF"},
        {"%.8x", Format("%.8x", {255}), "000000FF"},
        {"%5d", Format("%5d", {-42}), "  -42"},
        {"%.4d", Format("%.4d", {-42}), "-0042"},
        {"%-6.3d", Format("%-6.3d|", {7}), "007   |"},
        {"%.0d of 0", Format("%.0d", {0}), "0"},
        {"%6s", Format("%6s", {"ab"}), "    ab"},
        {"%-6s", Format("%-6s|", {"ab"}), "ab    |"},
        {"%.2s", Format("%.2s", {"abcdef"}), "ab"},
        {"%5.2s", Format("%5.2s", {"abcdef"}), "   ab"},
        {"upper-case types", Format("%S %D %U", {"a", -1, 2}), "a -1 2"},
        {"extra arguments ignored", Format("%d", {1, 2, "three"}), "1"},
        {"no directives", Format("plain text", {}), "plain text"},
        {"empty", Format("", {}), ""},
        {"unsigned char is a number", Format("%d", {uint8_t{200}}), "200"},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(C.Got, C.Want) << C.Fmt;
}

TEST(Format, FormatsThatDoNotFitRaise) {
    struct TBad {
        std::string Fmt;
        std::function<void()> Call;
        std::string Fragment;
    };
    const TBad Cases[] = {
        {"%d %d", [] { Format("%d %d", {1}); }, "too few arguments"},
        {"%s", [] { Format("%s", {}); }, "too few arguments"},
        {"%d", [] { Format("%d", {"text"}); }, "is a text"},
        {"%x", [] { Format("%x", {"text"}); }, "is a text"},
        {"%s", [] { Format("%s", {5}); }, "is an integer"},
        {"%f", [] { Format("%f", {1}); }, "unknown directive \"%f\""},
        {"%p", [] { Format("%p", {1}); }, "unknown directive"},
        {"%n", [] { Format("%n", {1}); }, "unknown directive"},
        {"%0:s", [] { Format("%0:s", {"a"}); }, "unknown directive"},
        {"%*d",
         [] {
             Format("%*d", {3, 4});
         },
         "unknown directive"},
        {"abc %", [] { Format("abc %", {}); }, "incomplete directive"},
        {"abc %-5", [] { Format("abc %-5", {1}); }, "incomplete directive"},
        {"%.", [] { Format("%.", {1}); }, "incomplete directive"},
        {"%99999999d", [] { Format("%99999999d", {1}); }, "width larger than 4096"},
        {"%.99999999d", [] { Format("%.99999999d", {1}); }, "precision larger than 4096"},
    };
    for (const auto& C : Cases) {
        try {
            C.Call();
            ADD_FAILURE() << C.Fmt << " did not raise";
        } catch (const Exception& E) {
            EXPECT_NE(E.Message().find(C.Fragment), std::string::npos)
                << C.Fmt << ": " << E.Message();
            EXPECT_NE(E.Message().find(C.Fmt), std::string::npos) << "names the format";
        }
    }
}

TEST(Format, WidthUpToTheBoundWorks) {
    EXPECT_EQ(Format("%4096d", {1}).size(), 4096u);
    EXPECT_EQ(Format("%.4096x", {1}).size(), 4096u);
}

} // namespace
