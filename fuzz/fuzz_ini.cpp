// Input: section, a NUL, key, a NUL, then the text of the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "IniFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    std::string_view In(reinterpret_cast<const char*>(Data), Size);
    size_t A = In.find('\0');
    if (A == std::string_view::npos)
        return 0;
    size_t B = In.find('\0', A + 1);
    if (B == std::string_view::npos)
        return 0;
    const std::string Default = "\x7F(no text)";
    std::string R = TIniFile::ReadIniText(In.substr(B + 1), In.substr(0, A),
                                          In.substr(A + 1, B - A - 1), Default);
    if (R == Default)
        return 0;
    // A found text is never empty, never longer than 2047 characters, and is
    // a piece of the file.
    if (R.empty() || R.size() > 2047 || In.substr(B + 1).find(R) == std::string_view::npos)
        std::abort();
    return 0;
}
