// Input: an encrypted text as a reply of the server might bring it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "UtilityRoutines.h"

namespace {
const std::array<uint8_t, 24> Key = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                     13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string In(reinterpret_cast<const char*>(Data), Size);
    const std::string Plain = Decrypt3DES(In, Key, 0x5A);
    // Each whole group of four gives one to three bytes; the tail none.
    if (Plain.size() < Size / 4 || Plain.size() > Size / 4 * 3)
        std::abort();
    // Whatever came out goes back in and out unchanged.
    if (Decrypt3DES(Encrypt3DES(Plain, Key, 0x5A), Key, 0x5A) != Plain)
        std::abort();
    if (Decrypt3DES(Encrypt3DES(In, Key, 0x5A), Key, 0x5A) != In)
        std::abort();
    return 0;
}
