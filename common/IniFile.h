#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// An INI file read by the Windows profile-string rules: section and key
// without regard to case, blanks around the text dropped, one pair of
// enclosing quotes removed, at most 2047 characters, an empty text counts as
// missing, ";" starts a comment line, the first of repeated keys wins. The
// file is read afresh at every lookup; a missing or unreadable file answers
// like a file without keys.
class TIniFile {
public:
    explicit TIniFile(std::string FileName) : FFileName(std::move(FileName)) {}

    const std::string& FileName() const { return FFileName; }

    // The text of Key in Section, or Default when there is none.
    std::string ReadString(const std::string& Section, const std::string& Key,
                           const std::string& Default) const;

    // The whole file, or the empty text when it is missing, unreadable or not
    // a regular file.
    static std::string ReadFileText(const std::string& FileName);

    // The lookup itself, on the text of a file.
    static std::string ReadIniText(std::string_view Text, std::string_view Section,
                                   std::string_view Key, const std::string& Default);

private:
    std::string FFileName;
};

// The text rules of those files, for code that writes them by the same
// rules as TIniFile reads them.
namespace IniText {

// Blanks (spaces and tabs) around S dropped.
std::string_view Trim(std::string_view S);
// Equal but for the case of ASCII letters.
bool SameText(std::string_view A, std::string_view B);

// The lines of a file's text: a UTF-8 byte order mark dropped, each line
// without its LF or CR LF; a final LF gives no empty last line.
std::vector<std::string_view> Lines(std::string_view Text);

// What one line of the file is.
struct TLine {
    enum TKind {
        Ignored, // blank, a comment, or "[" without "]"
        Section, // "[Name]", running to the last "]"
        Key,     // "Name=Text"
        Other,   // any other text
    };
    TKind Kind = Ignored;
    std::string_view Name; // the section's or key's name, trimmed
    std::string_view Text; // a key's text, trimmed
};
TLine ParseLine(std::string_view Line);

} // namespace IniText
