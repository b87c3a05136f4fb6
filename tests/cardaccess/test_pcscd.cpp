// The card layer against the real stack: pcsc-lite's client library, a
// private pcscd, the vpcd reader driver and virtual cards.

#include "KtCardAPICards.h"
#include "KtCardAPIMain.h"
#include "KtCardAPIReaders.h"
#include "SandboxSuite.h"
#include "TestBytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

using nvtest::TPcscSandbox;

std::string FirstLine(const std::string& S) {
    return S.substr(0, S.find('\n'));
}

const std::string Data28 = "00112233445566778899AABBCCDDEEFF00112233445566778899AABB";

class Pcscd : public nvtest::TSandboxSuite {
protected:
    void TearDown() override {
        Card.reset();
        Api.reset();
        Readers.reset();
        for (int S = 0; S < TPcscSandbox::cSlots; ++S)
            Sandbox->RemoveCard(S);
    }

    // A card with Scenario in Slot, connected exclusively as the engine does.
    TKtCardAPICard& Connect(const std::string& Scenario, int Slot = 0) {
        Sandbox->InsertCard(Slot, Scenario);
        Api = std::make_unique<TKtCardAPI>(0);
        Readers = std::move(Api->Readers);
        Card = Readers->Items(Slot).Connect(1);
        return *Card;
    }

    std::unique_ptr<TKtCardAPI> Api;
    std::unique_ptr<TKtCardAPIReadersCollection> Readers;
    std::unique_ptr<TKtCardAPICard> Card;
    TKtCardAPIDataArray Resp;
};

TEST_F(Pcscd, TwoReadersInOrderWithTheirContext) {
    TKtCardAPI A(0);
    ASSERT_NE(A.Readers, nullptr);
    ASSERT_EQ(A.Readers->Count(), 2);
    EXPECT_EQ(A.Readers->Items(0).Name, "Virtual PCD 00 00");
    EXPECT_EQ(A.Readers->Items(1).Name, "Virtual PCD 00 01");
    EXPECT_EQ(A.Readers->Items(0).Context, A.Context);
    EXPECT_EQ(A.Readers->Items(1).Context, A.Context);
}

TEST_F(Pcscd, ReaderWithoutCard) {
    TKtCardAPI A(0);
    try {
        A.Readers->Items(1).Connect(1);
        FAIL() << "connected to an empty reader";
    } catch (const EKtCardAPIException& E) {
        EXPECT_EQ(E.ErrorCode, static_cast<int32_t>(0x8010000C));
        EXPECT_EQ(E.Message(),
                  "Error when connecting card in Virtual PCD 00 01\n\rSmartCard API error "
                  "$8010000C\n\rThe operation requires a Smart Card, but no Smart Card is "
                  "currently in the device.");
    }
}

TEST_F(Pcscd, SecondExclusiveConnectionIsRefusedUntilTheFirstIsFreed) {
    Connect("");
    TKtCardAPI Other(0);
    try {
        Other.Readers->Items(0).Connect(1);
        FAIL() << "second exclusive connection";
    } catch (const EKtCardAPIException& E) {
        EXPECT_EQ(E.ErrorCode, static_cast<int32_t>(0x8010000B));
        EXPECT_EQ(FirstLine(E.Message()), "Error when connecting card in Virtual PCD 00 00");
    }
    Card.reset();
    auto Again = Other.Readers->Items(0).Connect(1);
    EXPECT_EQ(Again->SelectAID("4D69726F76616E74615344"), 0x9000);
}

TEST_F(Pcscd, StatusWordAloneIsPaddedToTheExpectedLength) {
    auto& C = Connect("");
    EXPECT_EQ(C.Transmit(Hex("00A404000B4D69726F76616E74615344"), Resp, 255), 0x9000);
    TKtCardAPIDataArray Expected = Hex("9000");
    Expected.resize(255, 0);
    EXPECT_EQ(Resp, Expected);
}

TEST_F(Pcscd, GetResponseFetchesThePendingAnswer) {
    auto& C = Connect("on 8050 pending " + Data28 + "\n");
    EXPECT_EQ(C.Transmit(Hex("8050000008AABBCCDDEEFF0011"), Resp, 28), 0x9000);
    EXPECT_EQ(ToHex(Resp), Data28);
    EXPECT_EQ(Sandbox->CardCommands(0),
              (std::vector<std::string>{"8050000008AABBCCDDEEFF0011", "00C000001C"}));
}

TEST_F(Pcscd, GetResponseWithATrailingWarningStillGives9000) {
    auto& C = Connect("on 8050 pending " + Data28 + " sw 6282\n");
    EXPECT_EQ(C.Transmit(Hex("8050000008AABBCCDDEEFF0011"), Resp, 28), 0x9000);
    EXPECT_EQ(ToHex(Resp), Data28);
}

TEST_F(Pcscd, GetResponseReturningFewerBytesFails) {
    auto& C = Connect("on 8050 pending " + Data28 + " give 20\n");
    try {
        C.Transmit(Hex("8050000008AABBCCDDEEFF0011"), Resp, 28);
        FAIL() << "short answer accepted";
    } catch (const EKtCardAPIException& E) {
        EXPECT_EQ(E.ErrorCode, 0);
        EXPECT_EQ(FirstLine(E.Message()), "APDU returned result is not of expected size!");
    }
    // The card stays connected and usable.
    EXPECT_EQ(C.SelectAID("4D69726F76616E74615344"), 0x9000);
}

TEST_F(Pcscd, ErrorAndWrongLengthAnswersAreNotFollowedUp) {
    auto& C = Connect("on 80CA00FE reply 6A82\non 80CA00FF reply 6C10\n");
    EXPECT_EQ(C.Transmit(Hex("80CA00FE00"), Resp, 255), 0x6A82);
    EXPECT_EQ(C.Transmit(Hex("80CA00FF00"), Resp, 255), 0x6C10);
    EXPECT_EQ(Sandbox->CardCommands(0), (std::vector<std::string>{"80CA00FE00", "80CA00FF00"}));
}

TEST_F(Pcscd, AnnouncementOf254BytesIsARangeError) {
    auto& C = Connect("on 80CA00FE reply 61FE\n");
    EXPECT_THROW(C.Transmit(Hex("80CA00FE00"), Resp, 255), Exception);
    EXPECT_EQ(Sandbox->CardCommands(0).size(), 1u);
}

TEST_F(Pcscd, NorvaCardAnswersTheProgramsOwnCommands) {
    auto& C = Connect("preset norva\n"
                      "cplc-personalizer 1122\ncplc-date 3344\ncplc-serial 55667788\n"
                      "applet-version 0102\napplet-description AB\n");
    EXPECT_EQ(C.SelectAID("4D69726F76616E74615344"), 0x9000);
    EXPECT_EQ(C.Transmit(Hex("1006000022"), Resp, 64), 0x0102);
    ASSERT_EQ(Resp.size(), 64u);
    EXPECT_EQ(ToHex(Resp).substr(0, 76), "01024142" + std::string(60, '0') + "9000" + "0000");
    EXPECT_EQ(C.SelectCardManager(), 0x9000);
    uint32_t Serial = 0;
    uint16_t Personalizer = 0, Date = 0;
    EXPECT_TRUE(C.ReadCPLC(Serial, Personalizer, Date));
    EXPECT_EQ(Personalizer, 0x2211);
    EXPECT_EQ(Date, 0x3344);
    EXPECT_EQ(Serial, 0x88776655u);
    // The card manager's answer came with 61 xx and GET RESPONSE.
    const auto Commands = Sandbox->CardCommands(0);
    EXPECT_NE(std::find(Commands.begin(), Commands.end(), "00C0000012"), Commands.end());
}

TEST_F(Pcscd, ForeignCardAndCardWithoutCplc) {
    auto& Foreign = Connect("preset foreign\n", 0);
    EXPECT_EQ(Foreign.SelectAID("4D69726F76616E74615344"), 0x6A82);
    uint32_t Serial = 7;
    uint16_t Personalizer = 7, Date = 7;
    EXPECT_TRUE(Foreign.ReadCPLC(Serial, Personalizer, Date));
    EXPECT_EQ(Personalizer, 0x9047);

    Sandbox->InsertCard(1, "preset no-cplc\n");
    auto Plain = Readers->Items(1).Connect(1);
    EXPECT_EQ(Plain->SelectAID("4D69726F76616E74615344"), 0x6A82);
    Serial = 7;
    EXPECT_FALSE(Plain->ReadCPLC(Serial, Personalizer, Date));
    EXPECT_EQ(Serial, 7u);
}

TEST_F(Pcscd, TwoCardsInTwoReaders) {
    auto& First = Connect("applet-version 0001\n", 0);
    Sandbox->InsertCard(1, "applet-version 0002\n");
    auto Second = Readers->Items(1).Connect(1);
    EXPECT_EQ(First.SelectAID("4D69726F76616E74615344"), 0x9000);
    EXPECT_EQ(Second->SelectAID("4D69726F76616E74615344"), 0x9000);
    EXPECT_EQ(First.Transmit(Hex("1006000022"), Resp, 64), 0x0001);
    EXPECT_EQ(Second->Transmit(Hex("1006000022"), Resp, 64), 0x0002);
}

TEST_F(Pcscd, RemovedCardFailsTheNextExchange) {
    auto& C = Connect("remove-after 1\n");
    EXPECT_EQ(C.SelectAID("4D69726F76616E74615344"), 0x9000);
    ASSERT_TRUE(Sandbox->WaitForCard(0, false));
    try {
        C.SelectAID("4D69726F76616E74615344");
        FAIL() << "a removed card answered";
    } catch (const EKtCardAPIException& E) {
        EXPECT_EQ(E.ErrorCode, static_cast<int32_t>(0x80100069));
        EXPECT_EQ(FirstLine(E.Message()), "Error sending APDU!");
    }
}

} // namespace
