#pragma once

// A PC/SC library of our own behind the card layer's function table, for the
// faults that a real pcscd and vpcd cannot produce. It behaves as pcsc-lite
// does where the card layer relies on it (allocated reader list, receive
// length in and out, too small a buffer) and records every call.

#include "KtPCSCTable.h"
#include "TestBytes.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

struct TFakeAnswer {
    LONG Result = SCARD_S_SUCCESS;
    TBytes Reply; // data and status word, when Result is success
};

struct TFakeSend {
    SCARDHANDLE Card;
    DWORD Protocol;  // of the send protocol information
    DWORD PciLength; // of the send protocol information
    bool RecvPci;    // receive protocol information asked for
    TBytes Command;
    DWORD Room;
};

struct TFakePcsc {
    // What the fake answers.
    LONG EstablishResult = SCARD_S_SUCCESS;
    SCARDCONTEXT NewContext = static_cast<SCARDCONTEXT>(0x1234ABCD5678L); // wider than 32 bits
    LONG ListResult = SCARD_S_SUCCESS;
    std::string Readers{"Reader A\0Reader B\0\0", 19};
    LONG FreeResult = SCARD_S_SUCCESS;
    LONG ConnectResult = SCARD_S_SUCCESS;
    SCARDHANDLE NewCard = static_cast<SCARDHANDLE>(0x77AA0000BBL);
    DWORD ActiveProtocol = SCARD_PROTOCOL_T0;
    std::deque<TFakeAnswer> Answers; // one per SCardTransmit, in order

    // What the card layer did.
    std::vector<DWORD> EstablishScopes;
    std::vector<SCARDCONTEXT> Released;
    int ListCalls = 0;
    bool ListAutoAllocate = false;
    int FreeCalls = 0;
    bool FreedWhatWasListed = false;
    struct TConnect {
        SCARDCONTEXT Context;
        std::string Reader;
        DWORD ShareMode, Protocols;
    };
    std::vector<TConnect> Connects;
    std::vector<std::pair<SCARDHANDLE, DWORD>> Disconnects;
    std::vector<TFakeSend> Sends;
};

// Installs the fake for the life of this object, with fresh state in Fake().
class TFakePcscScope {
public:
    TFakePcscScope();
    ~TFakePcscScope();
    TFakePcsc& operator*() const;
    TFakePcsc* operator->() const;
};

// The state of the installed fake.
TFakePcsc& Fake();
