// The one place that knows pcsc-lite's types: DWORD and handles are 64-bit
// longs on x86_64 Linux, SCARD_AUTOALLOCATE is (DWORD)-1 there, and results
// are longs that hold the 32-bit pattern of the code.

#include "KtPCSC.h"
#include "KtCardAPIMain.h"
#include "KtPCSCTable.h"

#include <atomic>
#include <dlfcn.h>

namespace {

template <typename F>
bool Resolve(void* Library, const char* Name, F& Function, std::string& Missing) {
    Function = reinterpret_cast<F>(dlsym(Library, Name));
    if (Function)
        return true;
    if (Missing.empty())
        Missing = std::string("PC/SC function ") + Name + " not found in the PC/SC library";
    return false;
}

const TKtPCSCBinding& SystemBinding() {
    // Loaded on first use rather than by a static initialiser, so that no
    // start-up order between translation units matters.
    static const TKtPCSCBinding Binding = KtPCSCLoad(cKtPCSCLibrary);
    return Binding;
}

std::atomic<const TKtPCSCBinding*> Installed{nullptr};

const TKtPCSCBinding& Current() {
    const TKtPCSCBinding* B = Installed.load();
    return B ? *B : SystemBinding();
}

// The bound functions, or the card layer's exception when there are none.
const TKtPCSCTable& Functions() {
    const TKtPCSCBinding& B = Current();
    if (!B.Missing.empty())
        throw EKtCardAPIException(B.Missing, cSCardENoService);
    return B.Functions;
}

int32_t Code(LONG Result) {
    return static_cast<int32_t>(static_cast<uint32_t>(Result));
}

// pcsc-lite's own SCARD_PCI_T0 lives in the library as data; ours has the
// same contents: protocol T=0 and the size of the record.
const SCARD_IO_REQUEST T0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};

} // namespace

TKtPCSCBinding KtPCSCLoad(const std::string& LibraryName) {
    TKtPCSCBinding B;
    void* Library = dlopen(LibraryName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!Library) {
        const char* Why = dlerror();
        B.Missing = "PC/SC library " + LibraryName + " could not be loaded" +
                    (Why ? std::string(": ") + Why : std::string());
        return B;
    }
    TKtPCSCTable& F = B.Functions;
    bool Ok = Resolve(Library, "SCardEstablishContext", F.SCardEstablishContext, B.Missing);
    Ok &= Resolve(Library, "SCardReleaseContext", F.SCardReleaseContext, B.Missing);
    Ok &= Resolve(Library, "SCardListReaders", F.SCardListReaders, B.Missing);
    Ok &= Resolve(Library, "SCardFreeMemory", F.SCardFreeMemory, B.Missing);
    Ok &= Resolve(Library, "SCardConnect", F.SCardConnect, B.Missing);
    Ok &= Resolve(Library, "SCardDisconnect", F.SCardDisconnect, B.Missing);
    Ok &= Resolve(Library, "SCardTransmit", F.SCardTransmit, B.Missing);
    if (!Ok) {
        B.Missing += " " + LibraryName;
        B.Functions = TKtPCSCTable{};
    }
    return B;
}

void KtPCSCInstall(const TKtPCSCBinding* Binding) {
    Installed.store(Binding);
}

int32_t KtSCardEstablishContext(uint32_t Scope, TKtSCardContext& Context) {
    const TKtPCSCTable& F = Functions();
    SCARDCONTEXT C = 0;
    const int32_t R = Code(F.SCardEstablishContext(Scope, nullptr, nullptr, &C));
    Context = static_cast<TKtSCardContext>(C);
    return R;
}

int32_t KtSCardReleaseContext(TKtSCardContext Context) noexcept {
    const TKtPCSCBinding& B = Current();
    if (!B.Missing.empty())
        return cSCardENoService;
    return Code(B.Functions.SCardReleaseContext(static_cast<SCARDCONTEXT>(Context)));
}

int32_t KtSCardListReaders(TKtSCardContext Context, const char*& MultiString, std::size_t& Length) {
    const TKtPCSCTable& F = Functions();
    char* Buffer = nullptr;
    DWORD Size = SCARD_AUTOALLOCATE;
    const int32_t R = Code(F.SCardListReaders(static_cast<SCARDCONTEXT>(Context), nullptr,
                                              reinterpret_cast<LPSTR>(&Buffer), &Size));
    MultiString = Buffer;
    Length = (R == cSCardSuccess && Buffer) ? static_cast<std::size_t>(Size) : 0;
    return R;
}

int32_t KtSCardFreeMemory(TKtSCardContext Context, const void* Memory) {
    const TKtPCSCTable& F = Functions();
    return Code(F.SCardFreeMemory(static_cast<SCARDCONTEXT>(Context), Memory));
}

int32_t KtSCardConnect(TKtSCardContext Context, const std::string& Reader, uint32_t ShareMode,
                       uint32_t PreferredProtocols, TKtSCardHandle& Card,
                       uint32_t& ActiveProtocol) {
    const TKtPCSCTable& F = Functions();
    SCARDHANDLE H = 0;
    DWORD Protocol = 0;
    const int32_t R = Code(F.SCardConnect(static_cast<SCARDCONTEXT>(Context), Reader.c_str(),
                                          ShareMode, PreferredProtocols, &H, &Protocol));
    Card = static_cast<TKtSCardHandle>(H);
    ActiveProtocol = static_cast<uint32_t>(Protocol);
    return R;
}

int32_t KtSCardDisconnect(TKtSCardHandle Card, uint32_t Disposition) noexcept {
    const TKtPCSCBinding& B = Current();
    if (!B.Missing.empty())
        return cSCardENoService;
    return Code(B.Functions.SCardDisconnect(static_cast<SCARDHANDLE>(Card), Disposition));
}

int32_t KtSCardTransmitT0(TKtSCardHandle Card, const uint8_t* Send, std::size_t SendLength,
                          uint8_t* Recv, std::size_t& RecvLength) {
    const TKtPCSCTable& F = Functions();
    DWORD Room = static_cast<DWORD>(RecvLength);
    const int32_t R = Code(F.SCardTransmit(static_cast<SCARDHANDLE>(Card), &T0Pci, Send,
                                           static_cast<DWORD>(SendLength), nullptr, Recv, &Room));
    // Never report more than the buffer holds, whatever the library says.
    RecvLength = Room < RecvLength ? static_cast<std::size_t>(Room) : RecvLength;
    return R;
}
