#include "FakePcsc.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

TFakePcsc State;
TKtPCSCBinding Binding;
char* Listed = nullptr;

LONG FakeEstablish(DWORD Scope, LPCVOID R1, LPCVOID R2, LPSCARDCONTEXT Context) {
    State.EstablishScopes.push_back(Scope);
    if (R1 || R2 || !Context)
        return SCARD_E_INVALID_PARAMETER;
    if (State.EstablishResult != SCARD_S_SUCCESS)
        return State.EstablishResult;
    *Context = State.NewContext;
    return SCARD_S_SUCCESS;
}

LONG FakeRelease(SCARDCONTEXT Context) {
    State.Released.push_back(Context);
    return SCARD_S_SUCCESS;
}

LONG FakeList(SCARDCONTEXT, LPCSTR Groups, LPSTR Readers, LPDWORD Length) {
    ++State.ListCalls;
    State.ListAutoAllocate = Length && *Length == SCARD_AUTOALLOCATE;
    if (Groups || !Readers || !State.ListAutoAllocate)
        return SCARD_E_INVALID_PARAMETER;
    if (State.ListResult != SCARD_S_SUCCESS)
        return State.ListResult;
    Listed = static_cast<char*>(std::malloc(State.Readers.size()));
    std::memcpy(Listed, State.Readers.data(), State.Readers.size());
    *reinterpret_cast<char**>(Readers) = Listed;
    *Length = State.Readers.size();
    return SCARD_S_SUCCESS;
}

LONG FakeFree(SCARDCONTEXT, LPCVOID Memory) {
    ++State.FreeCalls;
    State.FreedWhatWasListed = Memory && Memory == Listed;
    if (Memory == Listed) {
        std::free(Listed);
        Listed = nullptr;
    }
    return State.FreeResult;
}

LONG FakeConnect(SCARDCONTEXT Context, LPCSTR Reader, DWORD ShareMode, DWORD Protocols,
                 LPSCARDHANDLE Card, LPDWORD Active) {
    State.Connects.push_back({Context, Reader ? Reader : "", ShareMode, Protocols});
    if (State.ConnectResult != SCARD_S_SUCCESS)
        return State.ConnectResult;
    *Card = State.NewCard;
    *Active = State.ActiveProtocol;
    return SCARD_S_SUCCESS;
}

LONG FakeDisconnect(SCARDHANDLE Card, DWORD Disposition) {
    State.Disconnects.emplace_back(Card, Disposition);
    return SCARD_S_SUCCESS;
}

LONG FakeTransmit(SCARDHANDLE Card, const SCARD_IO_REQUEST* SendPci, LPCBYTE Send, DWORD SendLength,
                  SCARD_IO_REQUEST* RecvPci, LPBYTE Recv, LPDWORD RecvLength) {
    if (!SendPci || !Send || !Recv || !RecvLength)
        return SCARD_E_INVALID_PARAMETER;
    State.Sends.push_back({Card, SendPci->dwProtocol, SendPci->cbPciLength, RecvPci != nullptr,
                           TBytes(Send, Send + SendLength), *RecvLength});
    if (State.Answers.empty())
        throw std::logic_error("fake PC/SC: no answer left for a transmit");
    const TFakeAnswer A = State.Answers.front();
    State.Answers.pop_front();
    if (A.Result != SCARD_S_SUCCESS) {
        *RecvLength = 0;
        return A.Result;
    }
    if (A.Reply.size() > *RecvLength) {
        *RecvLength = A.Reply.size();
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::memcpy(Recv, A.Reply.data(), A.Reply.size());
    *RecvLength = A.Reply.size();
    return SCARD_S_SUCCESS;
}

} // namespace

TFakePcsc& Fake() {
    return State;
}

TFakePcscScope::TFakePcscScope() {
    State = TFakePcsc{};
    Binding.Functions = {FakeEstablish, FakeRelease,    FakeList,    FakeFree,
                         FakeConnect,   FakeDisconnect, FakeTransmit};
    Binding.Missing.clear();
    KtPCSCInstall(&Binding);
}

TFakePcscScope::~TFakePcscScope() {
    KtPCSCInstall(nullptr);
    std::free(Listed);
    Listed = nullptr;
}

TFakePcsc& TFakePcscScope::operator*() const {
    return State;
}
TFakePcsc* TFakePcscScope::operator->() const {
    return &State;
}
