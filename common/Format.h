#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <variant>

// One argument of Format: an integer (kept with its signedness) or a text.
class TFormatArg {
public:
    template <typename I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                               !std::is_same_v<I, char>,
                                           int> = 0>
    TFormatArg(I v) {
        if constexpr (std::is_signed_v<I>)
            FValue = static_cast<int64_t>(v);
        else
            FValue = static_cast<uint64_t>(v);
    }
    TFormatArg(const std::string& s) : FValue(s) {}
    TFormatArg(const char* s) : FValue(std::string(s ? s : "")) {}

    const std::variant<int64_t, uint64_t, std::string>& Value() const { return FValue; }

private:
    std::variant<int64_t, uint64_t, std::string> FValue;
};

// Delphi-style formatting of 8-bit texts: %s %d %u %x %X with optional
// width and precision ("%.2X"), and %%. %x and %X both give upper-case
// digits; a negative integer under %x/%X/%u is its 32-bit pattern. A format
// that does not fit its arguments (wrong kind, too few, unknown directive)
// raises Exception; format strings come from language files, so this must
// never be undefined behaviour.
std::string Format(const std::string& Fmt, std::initializer_list<TFormatArg> Args);
