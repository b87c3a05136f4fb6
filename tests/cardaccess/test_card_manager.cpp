// The virtual card's card manager through the real stack, driven by a host
// side of GlobalPlatform SCP02 written here from the published algorithm
// (it shares nothing with the card's own code).

#include "KtCardAPICards.h"
#include "KtCardAPIMain.h"
#include "KtCardAPIReaders.h"
#include "SandboxSuite.h"
#include "TestBytes.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>

namespace {

using nvtest::TPcscSandbox;
TBytes operator+(TBytes A, const TBytes& B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
}

TBytes Slice(const TBytes& B, std::size_t From, std::size_t N) {
    return TBytes(B.begin() + static_cast<std::ptrdiff_t>(From),
                  B.begin() + static_cast<std::ptrdiff_t>(From + N));
}

// ---- host side of SCP02 ----

// EDE with a 24-byte key in CBC mode, no padding.
TBytes Ede3Cbc(const TBytes& Key24, const TBytes& Data, const TBytes& Iv) {
    EVP_CIPHER_CTX* Ctx = EVP_CIPHER_CTX_new();
    TBytes Out(Data.size() + 8);
    int N = 0, M = 0;
    EVP_EncryptInit_ex(Ctx, EVP_des_ede3_cbc(), nullptr, Key24.data(), Iv.data());
    EVP_CIPHER_CTX_set_padding(Ctx, 0);
    EVP_EncryptUpdate(Ctx, Out.data(), &N, Data.data(), static_cast<int>(Data.size()));
    EVP_EncryptFinal_ex(Ctx, Out.data() + N, &M);
    EVP_CIPHER_CTX_free(Ctx);
    Out.resize(static_cast<std::size_t>(N + M));
    return Out;
}

TBytes TwoKey(const TBytes& K16) {
    return K16 + Slice(K16, 0, 8);
}
TBytes OneKey(const TBytes& K16) {
    const TBytes K = Slice(K16, 0, 8);
    return K + K + K;
}
TBytes Padded(TBytes D) {
    D.push_back(0x80);
    while (D.size() % 8)
        D.push_back(0);
    return D;
}
const TBytes Zero8(8, 0);
TBytes LastBlock(const TBytes& B) {
    return Slice(B, B.size() - 8, 8);
}

TBytes SessionKey(const TBytes& Static, const std::string& Constant, const TBytes& Counter) {
    return Ede3Cbc(TwoKey(Static), Hex(Constant) + Counter + TBytes(12, 0), Zero8);
}

// Full triple-DES MAC: the last block of 3DES-CBC over the padded data.
TBytes Cryptogram(const TBytes& SEnc, const TBytes& Data) {
    return LastBlock(Ede3Cbc(TwoKey(SEnc), Padded(Data), Zero8));
}

// ISO 9797-1 algorithm 3: single DES CBC over all blocks, the last one
// done again with triple DES from the chaining value before it.
TBytes RetailMac(const TBytes& SMac, const TBytes& Data, const TBytes& Icv) {
    const TBytes P = Padded(Data);
    TBytes Iv = Icv;
    if (P.size() > 8)
        Iv = LastBlock(Ede3Cbc(OneKey(SMac), Slice(P, 0, P.size() - 8), Icv));
    return Ede3Cbc(TwoKey(SMac), LastBlock(P), Iv);
}

const TBytes TestKey = Hex("404142434445464748494A4B4C4D4E4F");

struct THost {
    TBytes HostChallenge = Hex("0102030405060708");
    TBytes Counter, CardChallenge, SEnc, SMac, Icv;
    uint8_t Level = 1;

    // Reads the answer of INITIALIZE UPDATE; false when its card cryptogram
    // is wrong.
    bool Start(const TBytes& Answer) {
        Counter = Slice(Answer, 12, 2);
        CardChallenge = Slice(Answer, 14, 6);
        SEnc = SessionKey(TestKey, "0182", Counter);
        SMac = SessionKey(TestKey, "0101", Counter);
        return Cryptogram(SEnc, HostChallenge + Counter + CardChallenge) == Slice(Answer, 20, 8);
    }
    TBytes ExternalAuthenticate(bool WrongCryptogram = false, bool WrongMac = false) {
        TBytes Host = Cryptogram(SEnc, Counter + CardChallenge + HostChallenge);
        if (WrongCryptogram)
            Host[3] ^= 0x01;
        const TBytes Header = {0x84, 0x82, Level, 0x00, 0x10};
        Icv = RetailMac(SMac, Header + Host, Zero8);
        TBytes Mac = Icv;
        if (WrongMac)
            Mac[7] ^= 0x01;
        return Header + Host + Mac;
    }
    // A command with C-MAC (and encrypted data at level 3).
    TBytes Wrap(const TBytes& Plain) {
        const TBytes Data = Slice(Plain, 5, Plain.size() - 5);
        const TBytes Header = {static_cast<uint8_t>(Plain[0] | 0x04), Plain[1], Plain[2], Plain[3],
                               static_cast<uint8_t>(Data.size() + 8)};
        const TBytes NextIcv = Slice(Ede3Cbc(OneKey(SMac), Icv, Zero8), 0, 8);
        Icv = RetailMac(SMac, Header + Data, NextIcv);
        TBytes Body = Data;
        if ((Level & 2) && !Data.empty())
            Body = Ede3Cbc(TwoKey(SEnc), Padded(Data), Zero8);
        TBytes Out = {Header[0], Header[1], Header[2], Header[3],
                      static_cast<uint8_t>(Body.size() + 8)};
        return Out + Body + Icv;
    }
};

// DELETE, INSTALL [for load], two LOAD blocks, INSTALL [for install].
const std::vector<std::string> UpdateSequence = {
    "80E400000D4F0B4D69726F76616E74615344",
    "80E602001A0A4D69726F76616E746150000000000000000000000000000000",
    "80E80000100102030405060708090A0B0C0D0E0F10",
    "80E88001081112131415161718",
    "80E60C00280A4D69726F76616E7461500B4D69726F76616E746153440B4D69726F76616E74615344"
    "0100020000",
};

class CardManager : public nvtest::TSandboxSuite {
protected:
    void TearDown() override {
        Card.reset();
        Api.reset();
        Sandbox->RemoveCard(0);
    }

    TKtCardAPICard& Connect(const std::string& Scenario) {
        Sandbox->InsertCard(0, Scenario);
        Api = std::make_unique<TKtCardAPI>(0);
        Card = Api->Readers->Items(0).Connect(1);
        return *Card;
    }

    // Card manager selected, INITIALIZE UPDATE done as the engine does it.
    TBytes InitializeUpdate(THost& H) {
        EXPECT_EQ(Card->SelectCardManager(), 0x9000);
        TBytes Answer;
        EXPECT_EQ(Card->Transmit(Hex("8050000008") + H.HostChallenge, Answer, 28), 0x9000);
        EXPECT_EQ(Answer.size(), 28u);
        return Answer;
    }

    uint16_t Send(const TBytes& Cmd) {
        TBytes Resp;
        return Card->Transmit(Cmd, Resp, 255);
    }

    std::unique_ptr<TKtCardAPI> Api;
    std::unique_ptr<TKtCardAPICard> Card;
};

TEST_F(CardManager, InitializeUpdateMatchesAPublishedCardAnswer) {
    // Key diversification data, counter, card challenge and card cryptogram
    // as a real card gave them for the test keys and a zero host challenge.
    Connect("gp-diversification 00001160 01008A790AF9\ngp-key-version FF\n"
            "gp-sequence-counter 0011\ngp-card-challenge 7911365D7100\n");
    THost H;
    H.HostChallenge = TBytes(8, 0);
    const TBytes Answer = InitializeUpdate(H);
    EXPECT_EQ(ToHex(Answer), "0000116001008A790AF9FF0200117911365D7100A5A5EC63BBDC05CC");
    EXPECT_TRUE(H.Start(Answer));
    const auto Commands = Sandbox->CardCommands(0);
    ASSERT_GE(Commands.size(), 2u);
    EXPECT_EQ(Commands.back(), "00C000001C"); // 61 1C, then GET RESPONSE
}

class Levels : public CardManager, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(Levels, AuthenticatedSequenceInstallsTheNewApplet) {
    Connect("preset repair\ninstall-version 0200\ninstall-description Norva applet 2\n");
    THost H;
    H.Level = GetParam();
    ASSERT_TRUE(H.Start(InitializeUpdate(H)));
    TBytes Resp;
    EXPECT_EQ(Card->Transmit(H.ExternalAuthenticate(), Resp, 2), 0x9000);
    for (const std::string& C : UpdateSequence)
        EXPECT_EQ(Send(H.Wrap(Hex(C))), 0x9000) << C;
    EXPECT_EQ(Card->SelectAID("4D69726F76616E74615344"), 0x9000);
    EXPECT_EQ(Card->Transmit(Hex("1006000022"), Resp, 64), 0x0200);
    EXPECT_EQ(std::string(Resp.begin() + 2, Resp.begin() + 16), "Norva applet 2");
}

INSTANTIATE_TEST_SUITE_P(CMacAndEncryption, Levels, ::testing::Values(uint8_t{1}, uint8_t{3}));

TEST_F(CardManager, WrongHostCryptogramOrMacIsRefusedAndEndsTheSession) {
    struct {
        bool WrongCryptogram, WrongMac;
        uint16_t Sw;
    } Cases[] = {
        {true, false, 0x6300}, // the MAC fits, the cryptogram does not
        {false, true, 0x6982}, // one byte of the MAC changed
    };
    Connect("");
    for (const auto& C : Cases) {
        THost H;
        ASSERT_TRUE(H.Start(InitializeUpdate(H)));
        TBytes Resp;
        EXPECT_EQ(Card->Transmit(H.ExternalAuthenticate(C.WrongCryptogram, C.WrongMac), Resp, 2),
                  C.Sw);
        // No session: even the right answer now comes too late.
        EXPECT_EQ(Card->Transmit(H.ExternalAuthenticate(), Resp, 2), 0x6985);
        EXPECT_EQ(Send(H.Wrap(Hex(UpdateSequence[0]))), 0x6982);
    }
}

TEST_F(CardManager, SessionRulesAndScriptedStatusWords) {
    Connect("gp-reply 2 6A80\n");
    THost H;
    const TBytes First = InitializeUpdate(H);
    ASSERT_TRUE(H.Start(First));
    TBytes Resp;
    ASSERT_EQ(Card->Transmit(H.ExternalAuthenticate(), Resp, 2), 0x9000);
    EXPECT_EQ(Send(H.Wrap(Hex(UpdateSequence[0]))), 0x9000);
    EXPECT_EQ(Send(H.Wrap(Hex(UpdateSequence[1]))), 0x6A80);
    // A command without its C-MAC ends the session.
    EXPECT_EQ(Send(Hex(UpdateSequence[2])), 0x6982);
    EXPECT_EQ(Send(H.Wrap(Hex(UpdateSequence[2]))), 0x6982);
    // The next session counts on from the opened one.
    THost Next;
    const TBytes Second = InitializeUpdate(Next);
    EXPECT_EQ(Slice(Second, 12, 2), Hex("0002"));
    EXPECT_EQ(Slice(First, 12, 2), Hex("0001"));
    EXPECT_NE(Slice(Second, 14, 6), Slice(First, 14, 6)); // a fresh card challenge
}

TEST_F(CardManager, CardTakenOutInTheMiddleOfTheSequence) {
    Connect("gp-remove-after 2\n");
    THost H;
    ASSERT_TRUE(H.Start(InitializeUpdate(H)));
    TBytes Resp;
    ASSERT_EQ(Card->Transmit(H.ExternalAuthenticate(), Resp, 2), 0x9000);
    EXPECT_EQ(Send(H.Wrap(Hex(UpdateSequence[0]))), 0x9000);
    EXPECT_EQ(Send(H.Wrap(Hex(UpdateSequence[1]))), 0x9000); // its GET RESPONSE still answered
    ASSERT_TRUE(Sandbox->WaitForCard(0, false));
    try {
        Send(H.Wrap(Hex(UpdateSequence[2])));
        FAIL() << "a card out of the reader answered";
    } catch (const EKtCardAPIException& E) {
        EXPECT_EQ(E.ErrorCode, static_cast<int32_t>(0x80100069));
    }
}

TEST_F(CardManager, WithoutWaitingTheNextExchangeFailsAllTheSame) {
    // Whether pcscd has seen the card go decides between the two codes.
    Connect("gp-remove-after 1\n");
    THost H;
    ASSERT_TRUE(H.Start(InitializeUpdate(H)));
    TBytes Resp;
    ASSERT_EQ(Card->Transmit(H.ExternalAuthenticate(), Resp, 2), 0x9000);
    EXPECT_EQ(Send(H.Wrap(Hex(UpdateSequence[0]))), 0x9000);
    try {
        Send(H.Wrap(Hex(UpdateSequence[1])));
        FAIL() << "a card out of the reader answered";
    } catch (const EKtCardAPIException& E) {
        EXPECT_TRUE(E.ErrorCode == static_cast<int32_t>(0x80100069) ||
                    E.ErrorCode == static_cast<int32_t>(0x80100016))
            << std::hex << E.ErrorCode;
    }
}

} // namespace
