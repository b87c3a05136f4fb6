#pragma once

#include "KtPCSC.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Commands and answers between the engine and the card layer.
using TKtCardAPIDataArray = std::vector<uint8_t>;

// Holds one TKtCardAPIDataArray for SendCustomAPDU.
class TKtCardAPIDataArrayNew {
public:
    // Keeps the bytes already there; added bytes are 0.
    void SetLength(std::size_t Length) { Data.resize(Length, 0); }

    TKtCardAPIDataArray Data;
};

// One card connected under T=0; it owns the connection. Free it before the
// TKtCardAPI whose context it uses.
class TKtCardAPICard {
public:
    TKtCardAPICard(TKtSCardContext Context, TKtSCardHandle CardHandle);
    // Disconnects, leaving the card as it is (neither reset nor powered down).
    virtual ~TKtCardAPICard();

    TKtCardAPICard(const TKtCardAPICard&) = delete;
    TKtCardAPICard& operator=(const TKtCardAPICard&) = delete;

    // Sends Cmd's whole APDU with room for ExpectedLen (2 to 255) answer bytes
    // and returns the first two answer bytes big-endian. An answer 61 xx is
    // fetched with GET RESPONSE: the result is then 0x9000 and Resp holds
    // just the xx data bytes; otherwise Resp holds ExpectedLen bytes, the
    // answer followed by zeros. A lost-data failure is retried once.
    // Raises EKtCardAPIException, and Exception for 61 FE, 61 FF and an
    // ExpectedLen below 2.
    uint16_t SendCustomAPDU(TKtCardAPIDataArrayNew& Cmd, TKtCardAPIDataArrayNew& Resp,
                            uint8_t ExpectedLen);
    // SendCustomAPDU on copies; Resp is written only when it succeeds.
    uint16_t Transmit(const TKtCardAPIDataArray& Cmd, TKtCardAPIDataArray& Resp,
                      uint8_t ExpectedLen);
    // SELECT by name with the AID given in hex (at most 25 bytes); the answer
    // bytes are dropped.
    uint16_t SelectAID(const std::string& HexAID);
    // SELECT of the card manager, A0 00 00 00 03 00 00.
    uint16_t SelectCardManager();
    // GET DATA for the CPLC. True when the card gave the 47-byte answer with
    // the CPLC tag; only then are the outputs written. Personalizer and
    // Serial are read little-endian, Date big-endian.
    bool ReadCPLC(uint32_t& Serial, uint16_t& Personalizer, uint16_t& Date);

    const TKtSCardContext Context;
    const TKtSCardHandle CardHandle;
};

// SendCustomAPDU for callers outside the program. It raises like
// SendCustomAPDU, so its callers must be C++ of the same runtime.
extern "C" __attribute__((visibility("default"))) uint16_t
TKtCardAPICard_SendCustomAPDU(TKtCardAPICard* Card, TKtCardAPIDataArrayNew* Cmd,
                              TKtCardAPIDataArrayNew* Resp, uint8_t ExpectedLen);
