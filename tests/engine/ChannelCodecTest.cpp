// The channel's outer Base64 layer, XML escaping, the packet envelope, the
// server address rule and the progress event.

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "ChannelCodec.h"
#include "EngineTestSupport.h"
#include "UpdateNVProcess.h"

using namespace enginetest;

TEST(ChannelBase64, EncodesWithoutPadding) {
    struct {
        std::string In, Out;
    } cases[] = {{"", ""},           {"a", "YQ"},        {"ab", "YWI"},
                 {"abc", "YWJj"},    {"abcd", "YWJjZA"}, {std::string("\0\xff", 2), "AP8"},
                 {"\xfb\xff", "+/8"}};
    for (const auto& c : cases)
        EXPECT_EQ(ChannelBase64Encode(c.In), c.Out) << c.In;
}

TEST(ChannelBase64, DecodeTable) {
    struct {
        std::string In, Out;
    } cases[] = {
        {"YWJj", "abc"}, {"YWJj\r\nZg", "abcf"}, {"YW=Jj", "a"},     {"=A", ""},
        {"YQ", "a"},     {"YWI", "ab"},          {"YWJj ZA", "abc"}, {"YWJj\tZA", "abc"},
        {"\r\nYQ", "a"}, {"YQ==", "a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChannelBase64Decode(c.In), c.Out) << c.In;
}

TEST(ChannelBase64, ShortTextFailsWithRangeCheckError) {
    // The length is checked before anything is decoded, so "=" fails here while "=A" in the table
    // above gives an empty result.
    for (std::string s : {"", "Y", "="}) {
        try {
            ChannelBase64Decode(s);
            ADD_FAILURE() << "no error for '" << s << "'";
        } catch (const EChannelDecodeError& e) {
            EXPECT_EQ(e.Message(), "Range check error");
        }
    }
    // Two characters are enough, even when they decode to nothing.
    EXPECT_EQ(ChannelBase64Decode("\r\n"), "");
}

TEST(ChannelBase64, AgreesWithOpenSslForAllLengths) {
    // The fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (size_t n = 0; n < 200; ++n) {
        std::string bytes(n, '\0');
        for (auto& b : bytes)
            b = static_cast<char>(rng());
        const std::string text = ChannelBase64Encode(bytes);
        EXPECT_EQ(text, ServerOuterEncode(bytes));
        // This is 8 * n / 6 rounded up: 1 byte gives 2 characters, 2 give 3 and 3 give 4.
        EXPECT_EQ(text.size(), (8 * n + 5) / 6);
        EXPECT_EQ(text.find('='), std::string::npos);
        // An empty input encodes to an empty text, which the decoder refuses as too short, so this
        // length has no way back.
        if (n > 0) {
            EXPECT_EQ(ChannelBase64Decode(text), bytes);
        }
    }
}

TEST(XmlEscapeTest, EscapesTheSpecialsLineBreaksAndControlBytes) {
    EXPECT_EQ(XmlEscape("a'b\"c<d>e&f"), "a&apos;b&quot;c&lt;d&gt;e&amp;f");
    // Line breaks and tabs become character references because an XML parser would otherwise turn
    // them into blanks inside an attribute.
    EXPECT_EQ(XmlEscape("x\n\ry\tz"), "x&#10;&#13;y&#9;z");
    // Control bytes no XML 1.0 document may hold become "?".
    for (int c = 1; c < 0x20; ++c) {
        if (c == '\t' || c == '\n' || c == '\r')
            continue;
        EXPECT_EQ(XmlEscape(std::string("a") + char(c) + "b"), "a?b") << c;
    }
    // Bytes from 0x80 up pass as they are; they are neither checked nor converted to another
    // encoding.
    const std::string plain = "Norva \x80\xff caf\xe9 1.0";
    EXPECT_EQ(XmlEscape(plain), plain);
}

TEST(Envelope, PacketExampleIsOneLine) {
    TNorvaUpdate e;
    e.CardSerial = 7;
    const std::string packet =
        e.WrapPacket(e.WrapCommand(e.WrapBody("X", "cmdCardAuth"), "cmdCardAuth"), 5);
    EXPECT_EQ(packet, "<?xml version='1.0'?><x:packet xmlns:x='urn:Norva'><NVUpdate "
                      "ProtoVersion='1' SessionID='5' CardSerial='7'><Command "
                      "cmdName='cmdCardAuth'><Body><cmdCardAuth>X</cmdCardAuth></Body></"
                      "Command></NVUpdate></x:packet>");
}

TEST(Envelope, SessionAttributes) {
    TNorvaUpdate e;
    e.CardSerial = 4294967295u;
    // Session 0 means there is no session yet, and then CardSerial is left out too, although it is
    // set here.
    EXPECT_EQ(e.WrapPacket("C", 0), "<?xml version='1.0'?><x:packet xmlns:x='urn:Norva'><NVUpdate "
                                    "ProtoVersion='1'>C</NVUpdate></x:packet>");
    EXPECT_NE(e.WrapPacket("C", 5).find(
                  "<NVUpdate ProtoVersion='1' SessionID='5' CardSerial='4294967295'>C</NVUpdate>"),
              std::string::npos);
    // The largest 32-bit value shows that the number is written unsigned; as a signed one it would
    // be -1.
    EXPECT_NE(e.WrapPacket("C", 4294967295u).find("SessionID='4294967295'"), std::string::npos);
}

TEST(Envelope, ContentIsMarkupAndGoesInUnchanged) {
    // The content is already markup built from escaped texts; the envelope
    // does not touch it.
    TNorvaUpdate e;
    EXPECT_EQ(e.WrapBody("<A v='1'/>&amp;", "cmdX"), "<Body><cmdX><A v='1'/>&amp;</cmdX></Body>");
    EXPECT_EQ(e.WrapCommand("<Body/>", "cmdX"), "<Command cmdName='cmdX'><Body/></Command>");
}

TEST(ServerAddress, CommandLineRule) {
    TTestSettings settings("192.0.2.10");
    struct {
        std::vector<std::string> Args;
        std::string Want;
    } cases[] = {
        {{"nv"}, "192.0.2.10"},
        {{"nv", "--velksrvredirect", "10.1.2.3:8080"}, "10.1.2.3:8080"},
        {{"nv", "--velksrvredirect", ""}, ""},
        {{"nv", "--velksrvredirect", "h", "more"}, "h"},
        {{"nv", "--velksrvredirect"}, "192.0.2.10"},
        {{"nv", "x", "--velksrvredirect", "h"}, "192.0.2.10"},
        {{"nv", "--VelkSrvRedirect", "h"}, "192.0.2.10"},
        {{"nv", "--velksrvredirect ", "h"}, "192.0.2.10"},
    };
    for (const auto& c : cases) {
        SetProgramArguments(c.Args);
        EXPECT_EQ(GetServerAddress(), c.Want) << c.Args.size();
    }
    // The arguments outlive this test, so they are emptied for the ones that run after it.
    SetProgramArguments({});
}

TEST(Progress, HandlerCalledAndItsExceptionsPass) {
    TNorvaUpdate e;
    e.DoProgress(1, "ignored without a handler");
    std::vector<std::pair<int32_t, std::string>> seen;
    e.OnProgress = [&](int32_t c, const std::string& t) { seen.emplace_back(c, t); };
    e.DoProgress(1, "4294967295");
    e.DoProgress(100, "Done");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (std::pair<int32_t, std::string>{1, "4294967295"}));
    EXPECT_EQ(seen[1].first, 100);
    e.OnProgress = [](int32_t, const std::string&) { throw std::runtime_error("from handler"); };
    // DoProgress does not catch what a handler throws; dealing with it is left to the caller.
    EXPECT_THROW(e.DoProgress(4, "x"), std::runtime_error);
}

TEST(EngineObject, StartsEmpty) {
    TNorvaUpdate e;
    EXPECT_EQ(e.SessionID, 0u);
    EXPECT_EQ(e.CardSerial, 0u);
    EXPECT_TRUE(e.NextOperation.empty());
    EXPECT_TRUE(e.CardCommand.empty());
    // The connection object exists from the start but is not connected. The ASSERT keeps the next
    // line from using a null pointer.
    ASSERT_TRUE(e.Http);
    EXPECT_FALSE(e.Http->Connected());
    e.SetClientType("Norva Pro");
    EXPECT_EQ(e.ClientType, "Norva Pro");
}
