#pragma once

// The card layer's view of the PC/SC API: the seven calls it makes, with
// types of our own. pcsc-lite's types (DWORD is 64 bits wide here, handles are
// long) stay in KtPCSC.cpp; KtPCSCTable.h holds the function table behind it.

#include <cstddef>
#include <cstdint>
#include <string>

// PC/SC handles, wide enough for every platform's (pcsc-lite: long).
using TKtSCardContext = std::uintptr_t;
using TKtSCardHandle = std::uintptr_t;

// PC/SC results as their 32-bit pattern; 0 is success.
constexpr int32_t cSCardSuccess = 0;
constexpr int32_t cSCardENoService = static_cast<int32_t>(0x8010001DU);
constexpr int32_t cSCardECommDataLost = static_cast<int32_t>(0x8010002FU);

constexpr uint32_t cSCardScopeUser = 0;
constexpr uint32_t cSCardShareExclusive = 1;
constexpr uint32_t cSCardProtocolT0 = 1;
constexpr uint32_t cSCardLeaveCard = 0;

// Each call below raises EKtCardAPIException with code 0x8010001D and a
// message naming what is missing when the PC/SC library or one of its seven
// functions could not be bound; otherwise it returns the PC/SC result. The
// two release calls never raise (there is nothing to release then).

int32_t KtSCardEstablishContext(uint32_t Scope, TKtSCardContext& Context);
int32_t KtSCardReleaseContext(TKtSCardContext Context) noexcept;

// All readers of all groups, in a multi-string that PC/SC allocates (names
// ended by a zero byte, an empty name after the last); Length counts every
// byte of it. Hand it back with KtSCardFreeMemory.
int32_t KtSCardListReaders(TKtSCardContext Context, const char*& MultiString, std::size_t& Length);
int32_t KtSCardFreeMemory(TKtSCardContext Context, const void* Memory);

int32_t KtSCardConnect(TKtSCardContext Context, const std::string& Reader, uint32_t ShareMode,
                       uint32_t PreferredProtocols, TKtSCardHandle& Card, uint32_t& ActiveProtocol);
int32_t KtSCardDisconnect(TKtSCardHandle Card, uint32_t Disposition) noexcept;

// One exchange under T=0, no receive protocol information. RecvLength is the
// room in Recv on entry and the number of bytes received on return.
int32_t KtSCardTransmitT0(TKtSCardHandle Card, const uint8_t* Send, std::size_t SendLength,
                          uint8_t* Recv, std::size_t& RecvLength);
