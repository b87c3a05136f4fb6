#pragma once

#include "KtCardAPICards.h"
#include "KtPCSC.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One smart-card reader as PC/SC names it.
class TKtCardAPIReader {
public:
    TKtCardAPIReader(std::string Name, TKtSCardContext Context);

    // Opens a T=0 connection to the card in this reader with ShareMode
    // (1: exclusive) and hands it to the caller. Raises EKtCardAPIException;
    // the reader list and the context stay as they were.
    std::unique_ptr<TKtCardAPICard> Connect(uint8_t ShareMode);

    const std::string Name;        // single-byte text, as PC/SC gives it
    const TKtSCardContext Context; // the context it was listed under
};

// The readers that PC/SC listed for one context, in its order. The list is
// made once, by the constructor; its items live and die with it.
class TKtCardAPIReadersCollection {
public:
    // Lists the readers at once. Raises EKtCardAPIException.
    explicit TKtCardAPIReadersCollection(TKtSCardContext Context);

    TKtCardAPIReadersCollection(const TKtCardAPIReadersCollection&) = delete;
    TKtCardAPIReadersCollection& operator=(const TKtCardAPIReadersCollection&) = delete;

    int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
    // Index 0 .. Count() - 1; any other raises Exception("List index out of bounds (Index)").
    TKtCardAPIReader& Items(int32_t Index) const;

    const TKtSCardContext Context;

private:
    void Refresh();

    std::vector<std::unique_ptr<TKtCardAPIReader>> FItems;
};
