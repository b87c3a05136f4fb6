#include "IniFile.h"

#include <sys/stat.h>

#include <fstream>

namespace {

// The longest text a lookup returns: the profile functions fill a buffer of
// 2048 characters, one of which is the terminating zero.
constexpr size_t MaxText = 2047;

bool IsBlank(char C) {
    return C == ' ' || C == '\t';
}

char Lower(char C) {
    return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C;
}

} // namespace

namespace IniText {

std::string_view Trim(std::string_view S) {
    while (!S.empty() && IsBlank(S.front()))
        S.remove_prefix(1);
    while (!S.empty() && IsBlank(S.back()))
        S.remove_suffix(1);
    return S;
}

bool SameText(std::string_view A, std::string_view B) {
    if (A.size() != B.size())
        return false;
    for (size_t I = 0; I < A.size(); ++I)
        if (Lower(A[I]) != Lower(B[I]))
            return false;
    return true;
}

std::vector<std::string_view> Lines(std::string_view Text) {
    if (Text.substr(0, 3) == "\xEF\xBB\xBF")
        Text.remove_prefix(3);
    std::vector<std::string_view> Result;
    size_t Pos = 0;
    while (Pos < Text.size()) {
        size_t End = Text.find('\n', Pos);
        if (End == std::string_view::npos)
            End = Text.size();
        std::string_view Line = Text.substr(Pos, End - Pos);
        Pos = End + 1;
        if (!Line.empty() && Line.back() == '\r')
            Line.remove_suffix(1);
        Result.push_back(Line);
    }
    return Result;
}

TLine ParseLine(std::string_view Line) {
    Line = Trim(Line);
    TLine R;
    if (Line.empty() || Line.front() == ';')
        return R;
    if (Line.front() == '[') {
        // A header runs to the last "]"; a line without one is no header.
        const size_t Close = Line.rfind(']');
        if (Close == std::string_view::npos)
            return R;
        R.Kind = TLine::Section;
        R.Name = Trim(Line.substr(1, Close - 1));
        return R;
    }
    const size_t Eq = Line.find('=');
    if (Eq == std::string_view::npos) {
        R.Kind = TLine::Other;
        return R;
    }
    R.Kind = TLine::Key;
    R.Name = Trim(Line.substr(0, Eq));
    R.Text = Trim(Line.substr(Eq + 1));
    return R;
}

} // namespace IniText

std::string TIniFile::ReadString(const std::string& Section, const std::string& Key,
                                 const std::string& Default) const {
    return ReadIniText(ReadFileText(FFileName), Section, Key, Default);
}

std::string TIniFile::ReadFileText(const std::string& FileName) {
    // Only regular files: a FIFO or a device named by mistake would block or
    // never end.
    struct stat St {};
    if (FileName.empty() || stat(FileName.c_str(), &St) != 0 || !S_ISREG(St.st_mode))
        return {};
    std::ifstream F(FileName, std::ios::binary);
    if (!F)
        return {};
    std::string Text;
    Text.resize(static_cast<size_t>(St.st_size));
    F.read(Text.data(), static_cast<std::streamsize>(Text.size()));
    Text.resize(static_cast<size_t>(F.gcount()));
    return Text;
}

std::string TIniFile::ReadIniText(std::string_view Text, std::string_view Section,
                                  std::string_view Key, const std::string& Default) {
    using namespace IniText;
    const std::string_view WantKey = Trim(Key);
    if (WantKey.empty())
        return Default;
    const std::string_view WantSection = Trim(Section);

    // Only the first section of that name counts, like the profile functions.
    bool Inside = false;
    for (const std::string_view Raw : Lines(Text)) {
        const TLine Line = ParseLine(Raw);
        if (Line.Kind == TLine::Section) {
            if (Inside)
                return Default;
            Inside = SameText(Line.Name, WantSection);
            continue;
        }
        if (!Inside || Line.Kind != TLine::Key || !SameText(Line.Name, WantKey))
            continue;
        // The first line of the key wins, even when its text is empty.
        std::string_view Value = Line.Text;
        if (Value.size() >= 2 && (Value.front() == '"' || Value.front() == '\'') &&
            Value.back() == Value.front())
            Value = Value.substr(1, Value.size() - 2);
        if (Value.size() > MaxText)
            Value = Value.substr(0, MaxText);
        return Value.empty() ? Default : std::string(Value);
    }
    return Default;
}
