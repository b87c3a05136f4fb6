#include "KtCardAPIReaders.h"
#include "KtCardAPIMain.h"

#include <cstring>

TKtCardAPIReader::TKtCardAPIReader(std::string Name, TKtSCardContext Context)
    : Name(std::move(Name)), Context(Context) {}

std::unique_ptr<TKtCardAPICard> TKtCardAPIReader::Connect(uint8_t ShareMode) {
    TKtSCardHandle Handle = 0;
    uint32_t Protocol = 0;
    const int32_t R = KtSCardConnect(Context, Name, ShareMode, cSCardProtocolT0, Handle, Protocol);
    if (R != cSCardSuccess)
        throw EKtCardAPIException("Error when connecting card in " + Name, R);
    if (Protocol != cSCardProtocolT0) {
        // Nobody else would ever close this connection.
        KtSCardDisconnect(Handle, cSCardLeaveCard);
        throw EKtCardAPIException("Protocol T=0 is not supported for card in " + Name, 0);
    }
    return std::make_unique<TKtCardAPICard>(Context, Handle);
}

TKtCardAPIReadersCollection::TKtCardAPIReadersCollection(TKtSCardContext Context)
    : Context(Context) {
    Refresh();
}

TKtCardAPIReader& TKtCardAPIReadersCollection::Items(int32_t Index) const {
    if (Index < 0 || Index >= Count())
        throw Exception("List index out of bounds (" + std::to_string(Index) + ")");
    return *FItems[static_cast<std::size_t>(Index)];
}

void TKtCardAPIReadersCollection::Refresh() {
    const char* List = nullptr;
    std::size_t Length = 0;
    int32_t R = KtSCardListReaders(Context, List, Length);
    if (R != cSCardSuccess)
        throw EKtCardAPIException("Error when listing readers!", R);
    try {
        // Names up to the empty one, never past the length PC/SC reported.
        for (std::size_t At = 0; At < Length && List[At] != '\0';) {
            const void* End = std::memchr(List + At, '\0', Length - At);
            const std::size_t NameLength =
                End ? static_cast<std::size_t>(static_cast<const char*>(End) - (List + At))
                    : Length - At;
            FItems.push_back(
                std::make_unique<TKtCardAPIReader>(std::string(List + At, NameLength), Context));
            At += NameLength + 1;
        }
    } catch (...) {
        KtSCardFreeMemory(Context, List);
        throw;
    }
    R = KtSCardFreeMemory(Context, List);
    if (R != cSCardSuccess)
        throw EKtCardAPIException("Error when freeing memory!", R);
}
