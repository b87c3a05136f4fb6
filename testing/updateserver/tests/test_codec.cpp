// The simulator's codecs against the openssl and base64 tools and against a
// published SCP02 exchange.

#include "SimCodec.h"
#include "TestTools.h"

#include <gtest/gtest.h>

using namespace simcodec;

namespace {

TKey24 TestKey() {
    TKey24 k{};
    TBytes b = *FromHex(tt::kKeyHex);
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}

TKey16 Key16(const std::string& hex) {
    TKey16 k{};
    TBytes b = *FromHex(hex);
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}

std::string AllBytes() {
    std::string s;
    for (int i = 0; i < 256; ++i)
        s += static_cast<char>(i);
    return s;
}

} // namespace

TEST(SimCodec, TransportCipherAgreesWithOpensslBothWays) {
    const std::string plains[] = {
        "",
        "a",
        "ab",
        "abc",
        std::string("\0\x80\xff", 3),
        AllBytes(),
        tt::Packet("cmdCardAuth", "<CardResponse code='36864'/>", "5", "7")};
    for (const std::string& plain : plains) {
        SCOPED_TRACE(plain.size());
        std::string ours = Base64Encode(TdesCfb8(TestKey(), tt::kIV, plain, true));
        EXPECT_EQ(ours, tt::CliEncrypt(plain));
        EXPECT_EQ(ours.size(), 4 * ((plain.size() + 2) / 3));
        std::optional<std::string> cipher = Base64DecodeStrict(tt::CliEncrypt(plain), nullptr);
        ASSERT_TRUE(cipher);
        EXPECT_EQ(TdesCfb8(TestKey(), tt::kIV, *cipher, false), plain);
        // The whole channel: unpadded Base64 of the padded text.
        EXPECT_EQ(EncodeChannel(TestKey(), tt::kIV, plain), tt::EncodeBody(plain));
    }
}

TEST(SimCodec, ChannelBase64) {
    EXPECT_EQ(ChannelEncode("abc"), "YWJj");
    EXPECT_EQ(ChannelEncode("ab"), "YWI");
    EXPECT_EQ(ChannelEncode("a"), "YQ");
    EXPECT_EQ(ChannelEncode(AllBytes()), tt::CliBase64NoPad(AllBytes()));
    EXPECT_EQ(*ChannelDecodeStrict(tt::CliBase64NoPad(AllBytes()), nullptr), AllBytes());

    // Anything the client's encoder cannot produce is refused, with a reason.
    struct {
        const char* Text;
        const char* Why;
    } bad[] = {{"YWJj=", "outside the alphabet"},
               {"YW Jj", "outside the alphabet"},
               {"YWJj\r\n", "outside the alphabet"},
               {"YWJjZ", "lone character"},
               {"YR", "pad bits"}};
    for (const auto& c : bad) {
        std::string why;
        EXPECT_FALSE(ChannelDecodeStrict(c.Text, &why)) << c.Text;
        EXPECT_NE(why.find(c.Why), std::string::npos) << c.Text << ": " << why;
    }
}

TEST(SimCodec, PaddedBase64IsReadStrictly) {
    EXPECT_EQ(*Base64DecodeStrict("", nullptr), "");
    EXPECT_EQ(*Base64DecodeStrict("YQ==", nullptr), "a");
    EXPECT_EQ(*Base64DecodeStrict("YWI=", nullptr), "ab");
    EXPECT_EQ(Base64Encode("ab"), "YWI=");
    for (const char* t : {"YQ=", "YQ", "YWI", "YQ==YQ==", "YWJ=", "Y===", "YWI=="}) {
        std::string why;
        EXPECT_FALSE(Base64DecodeStrict(t, &why)) << t;
        EXPECT_FALSE(why.empty());
    }
}

// A published GlobalPlatform exchange with the test keys 40..4F: a card
// under key version FF answers INITIALIZE UPDATE with the host challenge
// A7C958B7D1B684E9, and the tool opens the channel at security level 0 with
// the EXTERNAL AUTHENTICATE shown.
TEST(SimCodec, Scp02AgreesWithAPublishedExchange) {
    const TKey16 base = Key16("404142434445464748494A4B4C4D4E4F");
    const TBytes hostChallenge = *FromHex("A7C958B7D1B684E9");
    const TBytes answer = *FromHex("000011600100"
                                   "8A790AF9"
                                   "FF02"
                                   "0031"
                                   "DFAA47166E97"
                                   "B802208F8EA01B88");
    const uint16_t seq = 0x0031;

    TKey16 enc = Scp02SessionKey(base, kScp02SEnc, seq);
    TKey16 mac = Scp02SessionKey(base, kScp02CMac, seq);
    // The session keys also from the command line, as a check of the derivation.
    auto cliKey = [](const std::string& constant) {
        TBytes data = *FromHex(constant + "0031" + std::string(24, '0'));
        std::string out = tt::Run("openssl enc -des-ede-cbc -nopad -K "
                                  "404142434445464748494A4B4C4D4E4F -iv 0000000000000000",
                                  std::string(data.begin(), data.end()));
        return ToHex(reinterpret_cast<const uint8_t*>(out.data()), out.size());
    };
    EXPECT_EQ(ToHex(enc.data(), 16), cliKey("0182"));
    EXPECT_EQ(ToHex(mac.data(), 16), cliKey("0101"));

    TBytes cardData = hostChallenge;
    cardData.insert(cardData.end(), answer.begin() + 12, answer.begin() + 20);
    TBlock cardCryptogram = FullTdesMac(enc, cardData);
    EXPECT_EQ(ToHex(cardCryptogram.data(), 8), "B802208F8EA01B88");

    TBytes hostData(answer.begin() + 12, answer.begin() + 20);
    hostData.insert(hostData.end(), hostChallenge.begin(), hostChallenge.end());
    TBlock hostCryptogram = FullTdesMac(enc, hostData);
    TBytes apdu = *FromHex("8482000010");
    apdu.insert(apdu.end(), hostCryptogram.begin(), hostCryptogram.end());
    TBlock cmac = RetailMac(mac, apdu, TBlock{});
    EXPECT_EQ(ToHex(apdu) + ToHex(cmac.data(), 8), "84820000100DD7A4DF75E4CA5C9EEE253F96A78A8B");
}

TEST(SimCodec, HexAndLatin1) {
    EXPECT_EQ(ToHex(*FromHex("00ab5F")), "00AB5F");
    EXPECT_FALSE(FromHex("ABC"));
    EXPECT_FALSE(FromHex("0G"));
    EXPECT_EQ(Utf8ToLatin1(Latin1ToUtf8(AllBytes())), AllBytes());
}
