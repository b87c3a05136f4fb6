#include "Format.h"

#include <charconv>
#include <cstddef>

#include "SysUtils.h"

namespace {

// Width and precision come from language files; a bound keeps a typo such as
// "%999999999d" from asking for a gigabyte.
constexpr int MaxWidth = 4096;

[[noreturn]] void Fail(const std::string& Fmt, const std::string& What) {
    throw Exception("Format \"" + Fmt + "\": " + What);
}

std::string Digits(uint64_t V, int Base) {
    char Buf[32];
    auto R = std::to_chars(Buf, Buf + sizeof Buf, V, Base);
    std::string S(Buf, R.ptr);
    for (char& C : S)
        if (C >= 'a' && C <= 'f')
            C = static_cast<char>(C - 'a' + 'A');
    return S;
}

// The unsigned reading of an integer argument: a negative 32-bit value is its
// 32-bit pattern (as the platform's 32-bit Integer prints); a wider negative
// value its 64-bit pattern.
uint64_t UnsignedOf(const std::variant<int64_t, uint64_t, std::string>& V) {
    if (const auto* U = std::get_if<uint64_t>(&V))
        return *U;
    int64_t I = std::get<int64_t>(V);
    if (I < 0 && I >= INT32_MIN)
        return static_cast<uint32_t>(static_cast<int32_t>(I));
    return static_cast<uint64_t>(I);
}

} // namespace

std::string Format(const std::string& Fmt, std::initializer_list<TFormatArg> Args) {
    std::string Out;
    Out.reserve(Fmt.size() + 16);
    const TFormatArg* Next = Args.begin();
    size_t ArgNo = 0;
    size_t I = 0;
    const size_t N = Fmt.size();
    while (I < N) {
        char C = Fmt[I];
        if (C != '%') {
            size_t J = Fmt.find('%', I);
            if (J == std::string::npos)
                J = N;
            Out.append(Fmt, I, J - I);
            I = J;
            continue;
        }
        const size_t Start = I++;
        if (I < N && Fmt[I] == '%') {
            Out += '%';
            ++I;
            continue;
        }
        bool Left = false;
        if (I < N && Fmt[I] == '-') {
            Left = true;
            ++I;
        }
        auto ReadNumber = [&](const char* What) {
            int V = 0;
            while (I < N && Fmt[I] >= '0' && Fmt[I] <= '9') {
                V = V * 10 + (Fmt[I] - '0');
                if (V > MaxWidth)
                    Fail(Fmt, std::string(What) + " larger than 4096");
                ++I;
            }
            return V;
        };
        int Width = ReadNumber("width");
        int Prec = -1;
        if (I < N && Fmt[I] == '.') {
            ++I;
            Prec = ReadNumber("precision");
        }
        if (I >= N)
            Fail(Fmt, "incomplete directive at the end");
        const char Type = Fmt[I++];
        const std::string Directive = Fmt.substr(Start, I - Start);
        if (Type != 's' && Type != 'S' && Type != 'd' && Type != 'D' && Type != 'u' &&
            Type != 'U' && Type != 'x' && Type != 'X')
            Fail(Fmt, "unknown directive \"" + Directive + "\"");
        if (Next == Args.end())
            Fail(Fmt, "too few arguments for \"" + Directive + "\" (" +
                          std::to_string(Args.size()) + " given)");
        const auto& V = Next->Value();
        ++Next;
        ++ArgNo;

        std::string Field;
        if (Type == 's' || Type == 'S') {
            const auto* S = std::get_if<std::string>(&V);
            if (!S)
                Fail(Fmt, "argument " + std::to_string(ArgNo) + " is an integer, but \"" +
                              Directive + "\" needs a text");
            Field = Prec >= 0 && static_cast<size_t>(Prec) < S->size() ? S->substr(0, Prec) : *S;
        } else {
            if (std::holds_alternative<std::string>(V))
                Fail(Fmt, "argument " + std::to_string(ArgNo) + " is a text, but \"" + Directive +
                              "\" needs an integer");
            bool Negative = false;
            uint64_t Magnitude;
            int Base = 10;
            if (Type == 'd' || Type == 'D') {
                if (const auto* S = std::get_if<int64_t>(&V); S && *S < 0) {
                    Negative = true;
                    Magnitude = 0 - static_cast<uint64_t>(*S);
                } else {
                    Magnitude = UnsignedOf(V);
                }
            } else {
                Magnitude = UnsignedOf(V);
                if (Type == 'x' || Type == 'X')
                    Base = 16;
            }
            std::string D = Digits(Magnitude, Base);
            if (Prec > 0 && D.size() < static_cast<size_t>(Prec))
                D.insert(0, Prec - D.size(), '0');
            Field = Negative ? "-" + D : D;
        }
        if (Field.size() < static_cast<size_t>(Width)) {
            if (Left)
                Field.append(Width - Field.size(), ' ');
            else
                Field.insert(0, Width - Field.size(), ' ');
        }
        Out += Field;
    }
    // Unused arguments are ignored, as the platform's Format does.
    return Out;
}
