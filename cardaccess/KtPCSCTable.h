#pragma once

// The PC/SC entry points the card layer binds by name, as pcsc-lite declares
// them (pcsc-lite names them without the A suffix of winscard.dll). Only
// KtPCSC.cpp and the tests' fakes see this header.

#include <string>

#include <winscard.h>

struct TKtPCSCTable {
    // (Scope, nullptr, nullptr, &Context): opens a context with the resource manager.
    decltype(&::SCardEstablishContext) SCardEstablishContext = nullptr;
    // (Context): closes it; the card layer ignores the result.
    decltype(&::SCardReleaseContext) SCardReleaseContext = nullptr;
    // (Context, nullptr, (LPSTR)&Buffer, &Length) with Length = SCARD_AUTOALLOCATE:
    // the multi-string of all readers, allocated by PC/SC.
    decltype(&::SCardListReaders) SCardListReaders = nullptr;
    // (Context, Buffer): hands back what SCardListReaders allocated.
    decltype(&::SCardFreeMemory) SCardFreeMemory = nullptr;
    // (Context, Reader, ShareMode, PreferredProtocols, &Card, &ActiveProtocol).
    decltype(&::SCardConnect) SCardConnect = nullptr;
    // (Card, Disposition); the card layer ignores the result.
    decltype(&::SCardDisconnect) SCardDisconnect = nullptr;
    // (Card, &SendPci, Send, SendLength, nullptr, Recv, &RecvLength).
    decltype(&::SCardTransmit) SCardTransmit = nullptr;
};

// What the card layer calls through: either all seven functions, or the
// reason why they are not there.
struct TKtPCSCBinding {
    TKtPCSCTable Functions;
    std::string Missing; // empty when every function is bound
};

// The PC/SC library of this platform.
inline constexpr const char* cKtPCSCLibrary = "libpcsclite.so.1";

// Opens LibraryName with dlopen and resolves the seven functions by name. A
// library that was opened stays loaded for the life of the process.
TKtPCSCBinding KtPCSCLoad(const std::string& LibraryName);

// Makes Binding the one every later card-layer call goes through, until the
// next call; nullptr returns to cKtPCSCLibrary, which is loaded on first use.
// Binding must stay alive while it is installed. Tests put fakes in here.
void KtPCSCInstall(const TKtPCSCBinding* Binding);
