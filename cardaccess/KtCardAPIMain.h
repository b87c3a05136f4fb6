#pragma once

#include "KtCardAPIReaders.h"
#include "KtPCSC.h"
#include "SysUtils.h"

#include <cstdint>
#include <memory>
#include <string>

// Every failure of the card layer. The message is Msg, LF CR,
// "SmartCard API error $" and the code in upper-case hex, LF CR, and the
// code's description.
class EKtCardAPIException : public Exception {
public:
    EKtCardAPIException(const std::string& Msg, int32_t Code);

    // The PC/SC result of the failed call as its 32-bit pattern, or 0 when
    // one of the card layer's own checks failed.
    int32_t ErrorCode;
};

// One PC/SC context and the readers it knows at creation.
class TKtCardAPI {
public:
    // Opens the context with Scope (0: user scope) and lists the readers.
    // Raises EKtCardAPIException; then no context stays open.
    explicit TKtCardAPI(uint32_t Scope);
    // Releases Context (the result is ignored). A card connected through this
    // context must be freed first.
    virtual ~TKtCardAPI();

    TKtCardAPI(const TKtCardAPI&) = delete;
    TKtCardAPI& operator=(const TKtCardAPI&) = delete;

    TKtSCardContext Context = 0;
    // The reader list made at creation. Its user takes it over
    // (std::move(Api.Readers)) and may keep it beyond this object; a list
    // nobody took goes with this object.
    std::unique_ptr<TKtCardAPIReadersCollection> Readers;
};
