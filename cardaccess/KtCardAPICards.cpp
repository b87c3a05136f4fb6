#include "KtCardAPICards.h"
#include "KtCardAPIMain.h"
#include "KtCardAPIUtil.h"

#include <algorithm>

namespace {

constexpr std::size_t MaxAIDBytes = 25;

} // namespace

TKtCardAPICard::TKtCardAPICard(TKtSCardContext Context, TKtSCardHandle CardHandle)
    : Context(Context), CardHandle(CardHandle) {}

TKtCardAPICard::~TKtCardAPICard() {
    KtSCardDisconnect(CardHandle, cSCardLeaveCard);
}

uint16_t TKtCardAPICard::SendCustomAPDU(TKtCardAPIDataArrayNew& Cmd, TKtCardAPIDataArrayNew& Resp,
                                        uint8_t ExpectedLen) {
    if (ExpectedLen < 2)
        throw Exception("Expected answer length below 2 in SendCustomAPDU!");
    Resp.SetLength(ExpectedLen);
    std::size_t Received = ExpectedLen;
    int32_t R =
        KtSCardTransmitT0(CardHandle, Cmd.Data.data(), Cmd.Data.size(), Resp.Data.data(), Received);
    if (R == cSCardECommDataLost) {
        Received = ExpectedLen;
        R = KtSCardTransmitT0(CardHandle, Cmd.Data.data(), Cmd.Data.size(), Resp.Data.data(),
                              Received);
    }
    if (R != cSCardSuccess)
        throw EKtCardAPIException("Error sending APDU!", R);
    // What the card did not send reads as zeros, also in a reused Resp.
    std::fill(Resp.Data.begin() + static_cast<std::ptrdiff_t>(Received), Resp.Data.end(), 0);

    uint16_t W = static_cast<uint16_t>(Resp.Data[0] << 8 | Resp.Data[1]);
    if (Resp.Data[0] == 0x61) {
        W = 0x9000;
        const uint8_t N = Resp.Data[1];
        // The answer and its status word must fit a one-byte receive length.
        if (N >= 254)
            throw Exception("Range check error");
        Resp.SetLength(N + 2u);
        const uint8_t GetResponse[5] = {0x00, 0xC0, 0x00, 0x00, N};
        Received = N + 2u;
        R = KtSCardTransmitT0(CardHandle, GetResponse, sizeof GetResponse, Resp.Data.data(),
                              Received);
        if (R != cSCardSuccess)
            throw EKtCardAPIException("Error fetching APDU command result!", R);
        if (Received != N + 2u)
            throw EKtCardAPIException("APDU returned result is not of expected size!", 0);
        // The status word after the data is not judged.
        Resp.SetLength(N);
    }
    return W;
}

uint16_t TKtCardAPICard::Transmit(const TKtCardAPIDataArray& Cmd, TKtCardAPIDataArray& Resp,
                                  uint8_t ExpectedLen) {
    TKtCardAPIDataArrayNew Command;
    Command.Data = Cmd;
    TKtCardAPIDataArrayNew Answer;
    const uint16_t W = SendCustomAPDU(Command, Answer, ExpectedLen);
    Resp = std::move(Answer.Data);
    return W;
}

uint16_t TKtCardAPICard::SelectAID(const std::string& HexAID) {
    std::size_t Digits = 0;
    for (char C : HexAID)
        Digits += (C >= '0' && C <= '9') || (C >= 'A' && C <= 'F') || (C >= 'a' && C <= 'f');
    if (Digits > 2 * MaxAIDBytes)
        throw EKtCardAPIException("AID of more than 25 bytes in SelectAID!", 0);
    uint8_t Buf[5 + MaxAIDBytes] = {0x00, 0xA4, 0x04, 0x00};
    const int32_t Length = StringToByteStream(HexAID, Buf + 5, MaxAIDBytes);
    Buf[4] = static_cast<uint8_t>(Length);
    // No Le byte: under T=0 the card announces its answer with 61 xx.
    const TKtCardAPIDataArray Cmd(Buf, Buf + 5 + Length);
    TKtCardAPIDataArray Resp;
    return Transmit(Cmd, Resp, 255);
}

uint16_t TKtCardAPICard::SelectCardManager() {
    const TKtCardAPIDataArray Cmd = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0,
                                     0x00, 0x00, 0x00, 0x03, 0x00, 0x00};
    TKtCardAPIDataArray Resp;
    return Transmit(Cmd, Resp, 255);
}

bool TKtCardAPICard::ReadCPLC(uint32_t& Serial, uint16_t& Personalizer, uint16_t& Date) {
    const TKtCardAPIDataArray Cmd = {0x80, 0xCA, 0x9F, 0x7F, 0x2D};
    TKtCardAPIDataArray A;
    if (Transmit(Cmd, A, 47) != 0x9F7F || A.size() != 47)
        return false;
    // The byte orders differ on purpose: the engine compares and reports
    // these values in exactly this reading.
    Personalizer = static_cast<uint16_t>(A[37] | A[38] << 8);
    Date = static_cast<uint16_t>(A[39] << 8 | A[40]);
    Serial = static_cast<uint32_t>(A[41]) | static_cast<uint32_t>(A[42]) << 8 |
             static_cast<uint32_t>(A[43]) << 16 | static_cast<uint32_t>(A[44]) << 24;
    return true;
}

extern "C" uint16_t TKtCardAPICard_SendCustomAPDU(TKtCardAPICard* Card, TKtCardAPIDataArrayNew* Cmd,
                                                  TKtCardAPIDataArrayNew* Resp,
                                                  uint8_t ExpectedLen) {
    return Card->SendCustomAPDU(*Cmd, *Resp, ExpectedLen);
}
