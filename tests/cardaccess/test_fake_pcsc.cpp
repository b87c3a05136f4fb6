// The card layer against a fake PC/SC library: the faults and call details
// that the real daemon cannot be made to show.

#include "FakePcsc.h"
#include "KtCardAPICards.h"
#include "KtCardAPIMain.h"
#include "KtCardAPIReaders.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr SCARDCONTEXT Ctx = static_cast<SCARDCONTEXT>(0x1234ABCD5678L);
constexpr SCARDHANDLE Handle = static_cast<SCARDHANDLE>(0x77AA0000BBL);

std::string FirstLine(const std::string& S) {
    return S.substr(0, S.find('\n'));
}

// Runs F, which must raise EKtCardAPIException, and hands it back.
template <typename F> EKtCardAPIException Raised(F&& Call) {
    try {
        Call();
    } catch (const EKtCardAPIException& E) {
        return E;
    }
    ADD_FAILURE() << "no EKtCardAPIException";
    return EKtCardAPIException("none", 0);
}

// ---- context and readers ----

TEST(FakeContext, ListsTheReadersInOrderUnderItsContext) {
    TFakePcscScope F;
    std::unique_ptr<TKtCardAPIReadersCollection> Readers;
    {
        TKtCardAPI Api(0);
        EXPECT_EQ(F->EstablishScopes, std::vector<DWORD>{0});
        EXPECT_EQ(Api.Context, static_cast<TKtSCardContext>(Ctx));
        EXPECT_TRUE(F->ListAutoAllocate);
        EXPECT_EQ(F->FreeCalls, 1);
        EXPECT_TRUE(F->FreedWhatWasListed);
        Readers = std::move(Api.Readers);
    }
    // The list outlives the context object that made it.
    EXPECT_EQ(F->Released, std::vector<SCARDCONTEXT>{Ctx});
    ASSERT_EQ(Readers->Count(), 2);
    EXPECT_EQ(Readers->Items(0).Name, "Reader A");
    EXPECT_EQ(Readers->Items(1).Name, "Reader B");
    EXPECT_EQ(Readers->Items(0).Context, static_cast<TKtSCardContext>(Ctx));
    EXPECT_EQ(Readers->Items(1).Context, static_cast<TKtSCardContext>(Ctx));
    EXPECT_THROW(Readers->Items(2), Exception);
    EXPECT_THROW(Readers->Items(-1), Exception);
}

TEST(FakeContext, ScopeGoesToThePlatform) {
    TFakePcscScope F;
    TKtCardAPI Api(2);
    EXPECT_EQ(F->EstablishScopes, std::vector<DWORD>{2});
}

TEST(FakeContext, ServiceNotRunning) {
    TFakePcscScope F;
    F->EstablishResult = static_cast<LONG>(0x8010001D);
    const auto E = Raised([] { TKtCardAPI Api(0); });
    EXPECT_EQ(E.ErrorCode, static_cast<int32_t>(0x8010001D));
    EXPECT_EQ(E.Message(), "Error when establishing context\n\rSmartCard API error "
                           "$8010001D\n\rThe Smart card resource manager is not running.");
    EXPECT_TRUE(F->Released.empty()); // nothing was established
    EXPECT_EQ(F->ListCalls, 0);
}

TEST(FakeContext, NoReaders) {
    TFakePcscScope F;
    F->ListResult = static_cast<LONG>(0x8010002E);
    const auto E = Raised([] { TKtCardAPI Api(0); });
    EXPECT_EQ(E.ErrorCode, static_cast<int32_t>(0x8010002E));
    EXPECT_EQ(E.Message(), "Error when listing readers!\x0A\x0DSmartCard API error "
                           "$8010002E\x0A\x0D"
                           "Cannot find a smart card reader.");
    EXPECT_EQ(F->Released, std::vector<SCARDCONTEXT>{Ctx});
    EXPECT_EQ(F->FreeCalls, 0);
}

TEST(FakeContext, FreeingTheListFails) {
    TFakePcscScope F;
    F->FreeResult = static_cast<LONG>(0x80100003);
    const auto E = Raised([] { TKtCardAPI Api(0); });
    EXPECT_EQ(E.ErrorCode, static_cast<int32_t>(0x80100003));
    EXPECT_EQ(E.Message(), "Error when freeing memory!\n\rSmartCard API error $80100003\n\rThe "
                           "supplied handle was invalid.");
    EXPECT_EQ(F->Released, std::vector<SCARDCONTEXT>{Ctx});
}

TEST(FakeContext, EmptyListGivesNoReaders) {
    TFakePcscScope F;
    F->Readers = std::string("\0", 1);
    TKtCardAPI Api(0);
    EXPECT_EQ(Api.Readers->Count(), 0);
}

TEST(FakeContext, ListWithoutTheFinalZeroStopsAtItsLength) {
    TFakePcscScope F;
    F->Readers = std::string("One\0Two", 7);
    TKtCardAPI Api(0);
    ASSERT_EQ(Api.Readers->Count(), 2);
    EXPECT_EQ(Api.Readers->Items(1).Name, "Two");
}

// ---- connecting ----

TEST(FakeConnect, ExclusiveT0AndTheCardIsLeftOnFree) {
    TFakePcscScope F;
    TKtCardAPI Api(0);
    {
        auto Card = Api.Readers->Items(1).Connect(1);
        ASSERT_EQ(F->Connects.size(), 1u);
        EXPECT_EQ(F->Connects[0].Context, Ctx);
        EXPECT_EQ(F->Connects[0].Reader, "Reader B");
        EXPECT_EQ(F->Connects[0].ShareMode, 1u);
        EXPECT_EQ(F->Connects[0].Protocols, static_cast<DWORD>(SCARD_PROTOCOL_T0));
        EXPECT_EQ(Card->CardHandle, static_cast<TKtSCardHandle>(Handle));
        EXPECT_EQ(Card->Context, static_cast<TKtSCardContext>(Ctx));
        EXPECT_TRUE(F->Disconnects.empty());
    }
    ASSERT_EQ(F->Disconnects.size(), 1u);
    EXPECT_EQ(F->Disconnects[0].first, Handle);
    EXPECT_EQ(F->Disconnects[0].second, static_cast<DWORD>(SCARD_LEAVE_CARD));
}

TEST(FakeConnect, FailureNamesTheReader) {
    TFakePcscScope F;
    F->ConnectResult = static_cast<LONG>(0x8010000B);
    TKtCardAPI Api(0);
    const auto E = Raised([&] { Api.Readers->Items(0).Connect(1); });
    EXPECT_EQ(E.ErrorCode, static_cast<int32_t>(0x8010000B));
    EXPECT_EQ(FirstLine(E.Message()), "Error when connecting card in Reader A");
    EXPECT_EQ(Api.Readers->Count(), 2); // the list stays as it was
}

TEST(FakeConnect, OtherProtocolIsRefusedAndDisconnected) {
    TFakePcscScope F;
    F->ActiveProtocol = SCARD_PROTOCOL_T1;
    TKtCardAPI Api(0);
    const auto E = Raised([&] { Api.Readers->Items(0).Connect(1); });
    EXPECT_EQ(E.ErrorCode, 0);
    EXPECT_EQ(E.Message(), "Protocol T=0 is not supported for card in Reader A\n\rSmartCard API "
                           "error $0\n\rUnknown error code.");
    ASSERT_EQ(F->Disconnects.size(), 1u);
    EXPECT_EQ(F->Disconnects[0].first, Handle);
}

// ---- exchanging APDUs ----

class FakeCard : public ::testing::Test {
protected:
    void SetUp() override { Card = std::make_unique<TKtCardAPICard>(Ctx, Handle); }
    void TearDown() override { Card.reset(); }

    void Answer(const std::string& Reply) { F->Answers.push_back({SCARD_S_SUCCESS, Hex(Reply)}); }
    void Fail(uint32_t Code) { F->Answers.push_back({static_cast<LONG>(Code), {}}); }
    std::vector<TBytes> Commands() const {
        std::vector<TBytes> C;
        for (const auto& S : F->Sends)
            C.push_back(S.Command);
        return C;
    }

    TFakePcscScope F;
    std::unique_ptr<TKtCardAPICard> Card;
    TKtCardAPIDataArray Resp;
};

TEST_F(FakeCard, StatusWordAloneLeavesTheAnswerPaddedToTheExpectedLength) {
    Answer("9000");
    EXPECT_EQ(Card->Transmit(Hex("00A4040000"), Resp, 255), 0x9000);
    TBytes Expected = Hex("9000");
    Expected.resize(255, 0);
    EXPECT_EQ(Resp, Expected);
    ASSERT_EQ(F->Sends.size(), 1u);
    const TFakeSend& S = F->Sends[0];
    EXPECT_EQ(S.Card, Handle);
    EXPECT_EQ(S.Protocol, static_cast<DWORD>(SCARD_PROTOCOL_T0));
    EXPECT_EQ(S.PciLength, sizeof(SCARD_IO_REQUEST));
    EXPECT_FALSE(S.RecvPci);
    EXPECT_EQ(S.Room, 255u);
    EXPECT_EQ(S.Command, Hex("00A4040000"));
}

TEST_F(FakeCard, StatusWordsAreReturnedWithoutFurtherExchange) {
    for (const char* Sw : {"6A82", "6C10", "6282", "6D00"}) {
        Answer(Sw);
        const uint16_t W = Card->Transmit(Hex("80CA9F7F00"), Resp, 2);
        EXPECT_EQ(W, static_cast<uint16_t>(std::stoul(Sw, nullptr, 16)));
        EXPECT_EQ(Resp, Hex(Sw));
    }
    EXPECT_EQ(F->Sends.size(), 4u); // neither GET RESPONSE nor a repeat with another length
}

TEST_F(FakeCard, PendingAnswerIsFetchedWithGetResponse) {
    const std::string Data = "00112233445566778899AABBCCDDEEFF00112233445566778899AABB";
    Answer("611C");
    Answer(Data + "9000");
    EXPECT_EQ(Card->Transmit(Hex("8050000008AABBCCDDEEFF0011"), Resp, 28), 0x9000);
    EXPECT_EQ(Resp, Hex(Data));
    ASSERT_EQ(F->Sends.size(), 2u);
    EXPECT_EQ(F->Sends[1].Command, Hex("00C000001C"));
    EXPECT_EQ(F->Sends[1].Room, 30u);
}

TEST_F(FakeCard, StatusWordAfterFetchedDataIsNotJudged) {
    Answer("611C");
    Answer(std::string(56, 'A') + "6282");
    EXPECT_EQ(Card->Transmit(Hex("8050000008AABBCCDDEEFF0011"), Resp, 28), 0x9000);
    EXPECT_EQ(Resp.size(), 28u);
}

TEST_F(FakeCard, FetchedDataOfAnotherSizeIsRefused) {
    Answer("611C");
    Answer(std::string(40, 'A') + "9000");
    Resp = Hex("0102");
    const auto E = Raised([&] { Card->Transmit(Hex("8050000008AABBCCDDEEFF0011"), Resp, 28); });
    EXPECT_EQ(E.ErrorCode, 0);
    EXPECT_EQ(FirstLine(E.Message()), "APDU returned result is not of expected size!");
    EXPECT_EQ(Resp, Hex("0102")); // untouched
}

TEST_F(FakeCard, EmptyPendingAnswer) {
    Answer("6100");
    Answer("9000");
    EXPECT_EQ(Card->Transmit(Hex("00A4040000"), Resp, 255), 0x9000);
    EXPECT_TRUE(Resp.empty());
    ASSERT_EQ(F->Sends.size(), 2u);
    EXPECT_EQ(F->Sends[1].Command, Hex("00C0000000"));
    EXPECT_EQ(F->Sends[1].Room, 2u);
}

TEST_F(FakeCard, DataBeginningWith61IsTakenAsAnnouncement) {
    Answer("6102AABB9000");
    Answer("CCDD9000");
    EXPECT_EQ(Card->Transmit(Hex("80CA000000"), Resp, 255), 0x9000);
    EXPECT_EQ(Resp, Hex("CCDD"));
    EXPECT_EQ(F->Sends[1].Command, Hex("00C0000002"));
}

TEST_F(FakeCard, AnnouncementsThatCannotBeFetchedAreRangeErrors) {
    for (const char* Sw : {"61FE", "61FF"}) {
        F->Sends.clear();
        Answer(Sw);
        try {
            Card->Transmit(Hex("80CA000000"), Resp, 255);
            ADD_FAILURE() << Sw << " accepted";
        } catch (const EKtCardAPIException&) {
            ADD_FAILURE() << Sw << " gave a card-layer exception";
        } catch (const Exception& E) {
            EXPECT_EQ(E.Message(), "Range check error");
        }
        EXPECT_EQ(F->Sends.size(), 1u) << Sw;
    }
    // 61 FD still fits: 253 bytes and the status word in 255.
    Answer("61FD");
    Answer(std::string(2 * 253, '0') + "9000");
    EXPECT_EQ(Card->Transmit(Hex("80CA000000"), Resp, 255), 0x9000);
    EXPECT_EQ(Resp.size(), 253u);
    EXPECT_EQ(F->Sends.back().Room, 255u);
}

TEST_F(FakeCard, LostDataIsRetriedOnce) {
    Fail(0x8010002F);
    Answer("9000");
    EXPECT_EQ(Card->Transmit(Hex("00A4040000"), Resp, 2), 0x9000);
    ASSERT_EQ(F->Sends.size(), 2u);
    EXPECT_EQ(F->Sends[1].Command, F->Sends[0].Command);
    EXPECT_EQ(F->Sends[1].Room, 2u);
}

TEST_F(FakeCard, LostDataTwiceFails) {
    Fail(0x8010002F);
    Fail(0x8010002F);
    const auto E = Raised([&] { Card->Transmit(Hex("00A4040000"), Resp, 2); });
    EXPECT_EQ(E.ErrorCode, static_cast<int32_t>(0x8010002F));
    EXPECT_EQ(E.Message(), "Error sending APDU!\n\rSmartCard API error $8010002F\n\rA "
                           "communications error with the smart card has been detected.  Retry "
                           "the operation.");
    EXPECT_EQ(F->Sends.size(), 2u);
}

TEST_F(FakeCard, OtherFailuresAreNotRetried) {
    Fail(0x80100069);
    const auto E = Raised([&] { Card->Transmit(Hex("00A4040000"), Resp, 2); });
    EXPECT_EQ(E.ErrorCode, static_cast<int32_t>(0x80100069));
    EXPECT_EQ(FirstLine(E.Message()), "Error sending APDU!");
    EXPECT_EQ(F->Sends.size(), 1u);
}

TEST_F(FakeCard, AnswerLargerThanTheRoomFails) {
    Answer("0102039000");
    const auto E = Raised([&] { Card->Transmit(Hex("00B0000003"), Resp, 4); });
    EXPECT_EQ(E.ErrorCode, static_cast<int32_t>(0x80100008));
}

TEST_F(FakeCard, FailingGetResponse) {
    Answer("6110");
    Fail(0x80100016);
    const auto E = Raised([&] { Card->Transmit(Hex("00A4040000"), Resp, 255); });
    EXPECT_EQ(E.ErrorCode, static_cast<int32_t>(0x80100016));
    EXPECT_EQ(FirstLine(E.Message()), "Error fetching APDU command result!");
}

TEST_F(FakeCard, ReusedAnswerObjectHoldsNoStaleBytes) {
    TKtCardAPIDataArrayNew Cmd, Answer2;
    Cmd.Data = Hex("00B0000004");
    Answer("112233449000");
    Answer("6A82");
    EXPECT_EQ(Card->SendCustomAPDU(Cmd, Answer2, 8), 0x1122);
    EXPECT_EQ(Answer2.Data, Hex("1122334490000000"));
    EXPECT_EQ(Card->SendCustomAPDU(Cmd, Answer2, 8), 0x6A82);
    EXPECT_EQ(Answer2.Data, Hex("6A82000000000000"));
}

TEST_F(FakeCard, ExpectedLengthBelowTwoIsRefused) {
    EXPECT_THROW(Card->Transmit(Hex("00A4040000"), Resp, 1), Exception);
    EXPECT_TRUE(F->Sends.empty());
}

TEST_F(FakeCard, ExportedFunctionIsSendCustomAPDU) {
    TKtCardAPIDataArrayNew Cmd, Answer2;
    Cmd.Data = Hex("8050000000");
    Answer("6102");
    Answer("ABCD9000");
    EXPECT_EQ(TKtCardAPICard_SendCustomAPDU(Card.get(), &Cmd, &Answer2, 64), 0x9000);
    EXPECT_EQ(Answer2.Data, Hex("ABCD"));
}

// ---- the card commands ----

TEST_F(FakeCard, SelectAIDSendsHeaderLengthAndAid) {
    Answer("9000");
    EXPECT_EQ(Card->SelectAID("a0 00 00 00 03 00 00"), 0x9000);
    Answer("6A82");
    EXPECT_EQ(Card->SelectAID("4D69726F76616E74615344"), 0x6A82);
    ASSERT_EQ(F->Sends.size(), 2u);
    EXPECT_EQ(F->Sends[0].Command, Hex("00A4040007A0000000030000"));
    EXPECT_EQ(F->Sends[0].Room, 255u);
    EXPECT_EQ(F->Sends[1].Command, Hex("00A404000B4D69726F76616E74615344"));
}

TEST_F(FakeCard, SelectAIDTakesAtMost25Bytes) {
    Answer("9000");
    EXPECT_EQ(Card->SelectAID(std::string(50, '1')), 0x9000);
    EXPECT_EQ(F->Sends[0].Command.size(), 30u);
    const auto E = Raised([&] { Card->SelectAID(std::string(52, '1')); });
    EXPECT_EQ(E.ErrorCode, 0);
    EXPECT_EQ(FirstLine(E.Message()), "AID of more than 25 bytes in SelectAID!");
    const auto Odd = Raised([&] { Card->SelectAID("A00"); });
    EXPECT_EQ(FirstLine(Odd.Message()),
              "Text representation of binary data MUST have even length in StringToByteStream!");
    EXPECT_EQ(F->Sends.size(), 1u);
}

TEST_F(FakeCard, SelectCardManager) {
    Answer("6112");
    Answer("6F108408A000000003000000A5049F6501FF9000");
    EXPECT_EQ(Card->SelectCardManager(), 0x9000);
    EXPECT_EQ(F->Sends[0].Command, Hex("00A4040007A0000000030000"));
    EXPECT_EQ(F->Sends[0].Room, 255u);
}

TEST_F(FakeCard, ReadCPLCReadsItsFieldsInMixedByteOrders) {
    TBytes A = Hex("9F7F2A");
    A.resize(37, 0xEE);
    A = [&] {
        TBytes B = A;
        for (uint8_t X : Hex("1122334455667788 9000"))
            B.push_back(X);
        return B;
    }();
    ASSERT_EQ(A.size(), 47u);
    F->Answers.push_back({SCARD_S_SUCCESS, A});
    uint32_t Serial = 0;
    uint16_t Personalizer = 0, Date = 0;
    EXPECT_TRUE(Card->ReadCPLC(Serial, Personalizer, Date));
    EXPECT_EQ(Personalizer, 0x2211);
    EXPECT_EQ(Date, 0x3344);
    EXPECT_EQ(Serial, 0x88776655u);
    EXPECT_EQ(F->Sends[0].Command, Hex("80CA9F7F2D"));
    EXPECT_EQ(F->Sends[0].Room, 47u);
}

TEST_F(FakeCard, ReadCPLCWithoutDataLeavesTheOutputs) {
    uint32_t Serial = 1;
    uint16_t Personalizer = 2, Date = 3;
    Answer("6A88");
    EXPECT_FALSE(Card->ReadCPLC(Serial, Personalizer, Date));
    // Fetched by GET RESPONSE the word is 9000, not the tag.
    Answer("612D");
    Answer("9F7F2A" + std::string(84, '1') + "9000");
    EXPECT_FALSE(Card->ReadCPLC(Serial, Personalizer, Date));
    EXPECT_EQ(Serial, 1u);
    EXPECT_EQ(Personalizer, 2);
    EXPECT_EQ(Date, 3);
}

// ---- the binding ----

TEST(Binding, TheSystemLibraryHasAllSevenFunctions) {
    const TKtPCSCBinding B = KtPCSCLoad(cKtPCSCLibrary);
    EXPECT_EQ(B.Missing, "");
    EXPECT_NE(B.Functions.SCardTransmit, nullptr);
}

TEST(Binding, MissingLibraryFailsEveryOperation) {
    const TKtPCSCBinding B = KtPCSCLoad("libnv-no-such-pcsc.so.1");
    ASSERT_EQ(B.Missing.rfind("PC/SC library libnv-no-such-pcsc.so.1 could not be loaded", 0), 0u)
        << B.Missing;
    KtPCSCInstall(&B);
    const std::string Tail =
        "\n\rSmartCard API error $8010001D\n\rThe Smart card resource manager is not running.";
    const auto E = Raised([] { TKtCardAPI Api(0); });
    EXPECT_EQ(E.ErrorCode, static_cast<int32_t>(0x8010001D));
    EXPECT_EQ(E.Message(), B.Missing + Tail);
    {
        TKtCardAPIReader Reader("Reader A", 1);
        EXPECT_EQ(Raised([&] { Reader.Connect(1); }).Message(), B.Missing + Tail);
        TKtCardAPICard Card(1, 2); // freeing it must not raise
        TKtCardAPIDataArray Resp;
        EXPECT_EQ(Raised([&] { Card.Transmit(Hex("00A4040000"), Resp, 2); }).ErrorCode,
                  static_cast<int32_t>(0x8010001D));
    }
    KtPCSCInstall(nullptr);
}

TEST(Binding, MissingFunctionIsNamed) {
    const TKtPCSCBinding B = KtPCSCLoad("libc.so.6");
    EXPECT_EQ(B.Missing, "PC/SC function SCardEstablishContext not found in the PC/SC library "
                         "libc.so.6");
    EXPECT_EQ(B.Functions.SCardTransmit, nullptr);
    KtPCSCInstall(&B);
    EXPECT_EQ(Raised([] { TKtCardAPI Api(0); }).ErrorCode, static_cast<int32_t>(0x8010001D));
    KtPCSCInstall(nullptr);
}

} // namespace
